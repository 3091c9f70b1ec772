/*
 * Checks how dotted paths read, write and remove values inside BSON documents, mostly through
 * tables of a document, a path and the expected outcome. The functions differ in how they treat
 * arrays: get_path only follows an index, while get_path_values and sort_path_values also look for
 * the field inside document elements. The writing functions change the document they are given, so
 * those loops work on a copy of each case. Lookups hand back pointers into the document, which
 * therefore has to outlive them.
 */
#include "morvalen_core/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvalen_core::paths {
namespace {

using D = BsonDocument;
using A = BsonArray;

std::string show(const BsonValue* v) { return v == nullptr ? "<none>" : debug_string(*v); }

// A path with n dots gives n + 1 parts, so ".a..b." gives five and the empty path gives one empty
// part. The parts are views into the path text and are valid only as long as it is.
TEST(PathsTest, SplitKeepsEmptyComponents) {
  EXPECT_EQ(split_path(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split_path("a"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(split_path(".a..b."), (std::vector<std::string_view>{"", "a", "", "b", ""}));
}

TEST(PathsTest, GetPath) {
  const D arr{{"a", A{5, 6}}};
  const D nested{{"a", A{D{{"b", 1}}}}};
  const D numeric_top{{"0", 7}};
  const D empty_name{{"a", D{{"", 3}}}};
  struct Case {
    const D* doc;
    std::string path;
    std::optional<BsonValue> want;
  };
  // A component is an index only when the value at hand is an array; in a document "0" is a plain
  // field name. Leading zeros are accepted, so "01" reads element 1. The long number is 2^64 + 1:
  // cut to 64 bits it would become 1 and wrongly find 6, so overflow must count as absent.
  const std::vector<Case> cases = {
      {&arr, "a.1", BsonValue(6)},
      {&arr, "a.01", BsonValue(6)},
      {&arr, "a.2", std::nullopt},
      {&arr, "a.x", std::nullopt},
      {&arr, "a.18446744073709551617", std::nullopt},
      {&arr, "a", BsonValue(A{5, 6})},
      {&arr, "b", std::nullopt},
      {&nested, "a.b", std::nullopt},  // no expansion
      {&nested, "a.0.b", BsonValue(1)},
      {&numeric_top, "0", BsonValue(7)},
      {&empty_name, "a.", BsonValue(3)},
      {&empty_name, "a.b", std::nullopt},
      {&arr, "a.1.c", std::nullopt},
  };
  for (const auto& c : cases) {
    const BsonValue* got = get_path(*c.doc, c.path);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.path << " gave " << show(got);
    } else {
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_EQ(*got, *c.want) << c.path;
    }
  }
}

// Of the four elements, the first and third have "b"; the one without it and the bare 4 add
// nothing. The value [3] is returned whole, because an array at the end of the path is not
// expanded.
TEST(PathsTest, GetPathValuesExpandsOneLevelPerComponent) {
  const D doc{{"a", A{D{{"b", 1}}, D{{"c", 2}}, D{{"b", A{3}}}, 4}}};
  PathValues pv = get_path_values(doc, "a.b");
  ASSERT_EQ(pv.values.size(), 2u);
  EXPECT_EQ(*pv.values[0], BsonValue(1));
  EXPECT_EQ(*pv.values[1], BsonValue(A{3}));
  EXPECT_TRUE(pv.crossed_array);

  const D plain{{"a", D{{"b", A{1, 2}}}}};
  pv = get_path_values(plain, "a.b");
  ASSERT_EQ(pv.values.size(), 1u);
  EXPECT_EQ(*pv.values[0], BsonValue(A{1, 2}));
  // The flag tells of an array passed on the way, not of one found as the value.
  EXPECT_FALSE(pv.crossed_array);

  // Element by index first, then the field of the document elements.
  const D both{{"a", A{D{{"0", 8}}, 9}}};
  pv = get_path_values(both, "a.0");
  ASSERT_EQ(pv.values.size(), 2u);
  EXPECT_EQ(*pv.values[0], BsonValue(D{{"0", 8}}));
  EXPECT_EQ(*pv.values[1], BsonValue(8));

  // Nested arrays are not descended.
  const D deep{{"a", A{A{D{{"b", 1}}}}}};
  EXPECT_TRUE(get_path_values(deep, "a.b").values.empty());
  EXPECT_TRUE(get_path_values(deep, "missing.b").values.empty());
}

// The flag separates the two ways a component can match in an array. For "a.1" only the outer
// index applies, giving [3]; the inner array [1, 2] is not entered, so its 2 is no candidate.
TEST(PathsTest, SortPathValuesMarksValuesTakenByIndex) {
  const D doc{{"a", A{A{1, 2}, A{3}}}};
  auto cands = sort_path_values(doc, "a.1");
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(*cands[0].value, BsonValue(A{3}));
  EXPECT_TRUE(cands[0].flag);

  const D both{{"a", A{D{{"0", 8}}, 9}}};
  cands = sort_path_values(both, "a.0");
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_TRUE(cands[0].flag);
  EXPECT_FALSE(cands[1].flag);

  cands = sort_path_values(both, "a");
  // With no component left after the array, it is a single candidate in itself and its elements
  // are not listed.
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_FALSE(cands[0].flag);
}

TEST(PathsTest, SetPath) {
  struct Case {
    D doc;
    std::string path;
    D want;
    SetPathStatus status;
  };
  // The round brackets matter: they select the constructor taking a count, where braces would make
  // a list of two values.
  auto nulls = [](size_t n) { return A(n, BsonValue()); };
  // Index 100000 is the highest that padding may reach, and it needs 100001 elements: the old 0,
  // the nulls between, and the new 1.
  A padded = nulls(100001);
  padded[0] = 0;
  padded[100000] = 1;
  // Missing fields are created as documents, but a scalar in the way blocks the write. Only the
  // last component may pad an array, so "a.5.b" stops past the end of a one-element array. The
  // number before ".b" is 2^64, which would wrap to index 0 if it were cut to 64 bits. In each
  // refused case the document must stay unchanged.
  const std::vector<Case> cases = {
      {D{}, "a.b.c", D{{"a", D{{"b", D{{"c", 1}}}}}}, SetPathStatus::kWritten},
      {D{{"a", 5}}, "a.b.c", D{{"a", 5}}, SetPathStatus::kBlocked},
      {D{{"a", A{0}}}, "a.3", D{{"a", A{0, BsonValue(), BsonValue(), 1}}}, SetPathStatus::kWritten},
      {D{{"a", A{0}}}, "a.100000", D{{"a", padded}}, SetPathStatus::kWritten},
      {D{{"a", A{0}}}, "a.100001", D{{"a", A{0}}}, SetPathStatus::kIndexTooLarge},
      {D{{"a", A{0}}}, "a.18446744073709551616.b", D{{"a", A{0}}}, SetPathStatus::kIndexTooLarge},
      {D{{"a", A{0}}}, "a.5.b", D{{"a", A{0}}}, SetPathStatus::kPastEnd},
      {D{{"a", A{0}}}, "a.x", D{{"a", A{0}}}, SetPathStatus::kNotAnIndex},
      {D{{"a", A{0}}}, "a.", D{{"a", A{0}}}, SetPathStatus::kNotAnIndex},
      {D{{"a", A{0}}}, "a.0.b", D{{"a", A{0}}}, SetPathStatus::kBlocked},
      {D{{"a", A{D{}}}}, "a.0.b", D{{"a", A{D{{"b", 1}}}}}, SetPathStatus::kWritten},
      {D{{"a", A{A{}}}}, "a.0.2", D{{"a", A{A{BsonValue(), BsonValue(), 1}}}},
       SetPathStatus::kWritten},
      {D{{"a", 1}, {"b", 1}, {"c", 1}}, "b", D{{"a", 1}, {"b", 1}, {"c", 1}},
       SetPathStatus::kWritten},
      {D{{"a", 1}}, "", D{{"a", 1}, {"", 1}}, SetPathStatus::kWritten},
  };
  for (auto c : cases) {
    const SetPathResult r = set_path(c.doc, c.path, BsonValue(1));
    EXPECT_EQ(r.status, c.status) << c.path;
    // The result converts to true for an index that is too large, and to false for a write as well
    // as for the other refusals, so it must not be read as success.
    EXPECT_EQ(static_cast<bool>(r), c.status == SetPathStatus::kIndexTooLarge) << c.path;
    // The text is cut to 200 characters because the padded document would otherwise print over
    // 100000 elements.
    EXPECT_EQ(c.doc, c.want) << c.path << ": " << debug_string(c.doc).substr(0, 200);
  }
}

TEST(PathsTest, SetPathReplacesInPlace) {
  D doc{{"a", 1}, {"b", 1}, {"c", 1}};
  set_path(doc, "b", BsonValue(2));
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc.at(1).first, "b");
  EXPECT_EQ(doc.at(1).second, BsonValue(2));
}

// A removed array element becomes null, so the elements behind it keep their indexes: [1, 2, 3]
// without index 1 is [1, null, 3]. A document field is really taken out. Paths that do not resolve
// change nothing.
TEST(PathsTest, UnsetInDoc) {
  struct Case {
    D doc;
    std::vector<std::string> parts;
    D want;
  };
  const std::vector<Case> cases = {
      {D{{"a", A{1, 2, 3}}}, {"a", "1"}, D{{"a", A{1, BsonValue(), 3}}}},
      {D{{"a", A{1, 2, 3}}}, {"a", "7"}, D{{"a", A{1, 2, 3}}}},
      {D{{"a", A{1, 2, 3}}}, {"a", "x"}, D{{"a", A{1, 2, 3}}}},
      {D{{"x", 3}}, {"x", "y"}, D{{"x", 3}}},
      {D{{"a", 1}, {"b", 2}, {"c", 3}}, {"b"}, D{{"a", 1}, {"c", 3}}},
      {D{{"a", D{{"b", 1}, {"c", 2}}}}, {"a", "b"}, D{{"a", D{{"c", 2}}}}},
      {D{{"a", A{D{{"b", 1}}}}}, {"a", "0", "b"}, D{{"a", A{D{}}}}},
      {D{{"a", A{A{1, 2}}}}, {"a", "0", "1"}, D{{"a", A{A{1, BsonValue()}}}}},
      {D{{"a", A{5}}}, {"a", "0", "b"}, D{{"a", A{5}}}},
  };
  for (auto c : cases) {
    unset_in_doc(c.doc, c.parts);
    EXPECT_EQ(c.doc, c.want) << debug_string(c.want);
  }
  D doc{{"a", D{{"b", 1}}}};
  // The table passes owned strings and this call passes views, so both kinds of parts have to be
  // accepted.
  const std::vector<std::string_view> views = split_path("a.b");
  unset_in_doc(doc, views);
  EXPECT_EQ(doc, (D{{"a", D{}}}));
}

TEST(PathsTest, AmbiguousSortPath) {
  const D doc{{"a", A{D{{"0", 1}}, 2}}};
  auto r = ambiguous_sort_path(doc, "a.0");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->component, "0");
  // Compares addresses: the result points at the document's own array, not at a copy.
  EXPECT_EQ(r->elements, &doc.get("a")->as_array());
  EXPECT_EQ(ambiguous_sort_message(r->component, *r->elements),
            "Ambiguous field name found in array (do not use numeric field names in embedded "
            "elements in an array), field: '0' for array: { 0: { 0: 1 }, 1: 2 }");

  // "00" can serve as an index but names no field in the elements, so there is nothing to confuse
  // it with. The next case has the index but no document elements at all.
  EXPECT_FALSE(ambiguous_sort_path(doc, "a.00").has_value());
  EXPECT_FALSE(ambiguous_sort_path(D{{"a", A{1, 2}}}, "a.0").has_value());
  EXPECT_FALSE(ambiguous_sort_path(doc, "b.0").has_value());
  EXPECT_FALSE(ambiguous_sort_path(doc, "a").has_value());

  const D inner{{"a", A{D{{"b", A{D{{"0", 1}}}}}}}};
  r = ambiguous_sort_path(inner, "a.b.0");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->component, "0");
  EXPECT_EQ(BsonValue(*r->elements), BsonValue(A{D{{"0", 1}}}));

  // An index beyond the array walks the matches instead.
  const D past{{"a", A{D{{"5", A{D{{"0", 1}}}}}}}};
  // The array has one element, so 5 can only be a field name here. Following it leads to the inner
  // array, where "0" is both an index and a field.
  r = ambiguous_sort_path(past, "a.5.0");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(BsonValue(*r->elements), BsonValue(A{D{{"0", 1}}}));
}

TEST(PathsTest, PathBlock) {
  struct Case {
    D doc;
    std::string path;
    std::optional<std::tuple<std::string, BsonValue, std::string>> want;
  };
  // The prefix is only the component that holds the blocker, not the path up to it: "a.0.c"
  // reports "0". A null blocks like any other scalar, whereas a missing field or an index past the
  // end is no block. A path that ends at a scalar has nothing left to enter.
  const std::vector<Case> cases = {
      {D{{"a", 5}}, "a.b", std::tuple{"a", BsonValue(5), "b"}},
      {D{{"a", A{1}}}, "a.b", std::tuple{"a", BsonValue(A{1}), "b"}},
      {D{{"a", A{1}}}, "a.", std::tuple{"a", BsonValue(A{1}), ""}},
      {D{{"a", A{1}}}, "a.0.c", std::tuple{"0", BsonValue(1), "c"}},
      {D{{"a", D{{"b", BsonValue()}}}}, "a.b.c", std::tuple{"b", BsonValue(), "c"}},
      {D{{"a", A{1}}}, "a.5", std::nullopt},
      {D{{"a", A{1}}}, "a.0", std::nullopt},
      {D{{"a", D{}}}, "a.b", std::nullopt},
      {D{}, "a.b", std::nullopt},
      {D{{"a", 5}}, "a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = path_block(c.doc, c.path);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(got->prefix, std::get<0>(*c.want)) << c.path;
    ASSERT_NE(got->blocker, nullptr);
    EXPECT_EQ(*got->blocker, std::get<1>(*c.want)) << c.path;
    EXPECT_EQ(got->part, std::get<2>(*c.want)) << c.path;
  }
}

}  // namespace
}  // namespace morvalen_core::paths
