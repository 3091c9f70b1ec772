// Reading projections: truthiness, classification, path trees, positional
// predicates and validation.
#include "morvalen_core/projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace morvalen_core::projection {
namespace {

using D = BsonDocument;
using A = BsonArray;

BsonValue dec(const char* text) { return *Decimal128::from_string(text); }

// The tree as text: children in order, "name(children)".
std::string show_tree(const SpecTree& t) {
  std::string out;
  // Children are printed in the order the tree holds them and are not sorted here, so the text
  // shows the tree's own sorting.
  for (const auto& [name, child] : t.children()) {
    if (!out.empty()) out += ",";
    out += name;
    // A node with an empty name prints as its parentheses alone, so a..b reads a((b)).
    if (!child.is_leaf()) out += "(" + show_tree(child) + ")";
  }
  return out;
}

// NaN and the infinities count as true, and zero of either sign as false.
TEST(ProjectionSpecTest, Truthiness) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    BsonValue value;
    bool want;
  };
  // The decimal 1E-400 is not zero, but it lies below the smallest double, about 4.9E-324, and
  // counts as false. 1E-300 is within the range of a double and counts as true.
  const std::vector<Case> cases = {
      {1, true},
      {0, false},
      {int64_t{0}, false},
      {int64_t{-3}, true},
      {0.0, false},
      {-0.0, false},
      {nan, true},
      {0.5, true},
      {true, true},
      {false, false},
      {dec("0E-6176"), false},
      {dec("-0"), false},
      {dec("1E-400"), false},
      {dec("NaN"), true},
      {dec("Infinity"), true},
      {dec("1E-300"), true},
      {dec("-Infinity"), true},
      {dec("2.5"), true},
  };
  for (const auto& c : cases) {
    auto got = spec_truthy(c.value);
    ASSERT_TRUE(got.has_value()) << debug_string(c.value);
    EXPECT_EQ(*got, c.want) << debug_string(c.value);
  }
  // Values that are neither numbers nor booleans give a bare error and not false, so a caller has
  // to handle three outcomes.
  for (const BsonValue& v : {BsonValue("a"), BsonValue(), BsonValue(A{1}), BsonValue(D{})}) {
    auto got = spec_truthy(v);
    ASSERT_FALSE(got.has_value()) << debug_string(v);
    EXPECT_TRUE(got.error().is_bare());
  }
}

// is_drop_id answers with a plain bool, so a value that spec_truthy would refuse is simply not a
// request to drop _id.
TEST(ProjectionSpecTest, DropId) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const BsonValue& v : {BsonValue(false), BsonValue(0), BsonValue(int64_t{0}), BsonValue(-0.0),
                             dec("0E+3"), dec("1E-400")}) {
    EXPECT_TRUE(is_drop_id(v)) << debug_string(v);
  }
  // The string "0", the default value and empty containers do not drop _id; it takes false or a
  // numeric zero.
  for (const BsonValue& v : {BsonValue(true), BsonValue(1), BsonValue(nan), dec("NaN"),
                             BsonValue("0"), BsonValue(), BsonValue(A{}), BsonValue(D{})}) {
    EXPECT_FALSE(is_drop_id(v)) << debug_string(v);
  }
}

TEST(ProjectionSpecTest, ComputedSpec) {
  // One unknown operator is enough: {$slice: 2, $x: 1} is computed although $slice alone is not.
  // $meta is computed unless its argument is textScore, as the second list shows.
  const std::vector<BsonValue> computed = {
      "$a",
      "text",
      A{1},
      BsonValue(),
      D{{"$add", A{1, 2}}},
      D{{"$slice", 2}, {"$x", 1}},
      D{{"$meta", 1}},
      BsonValue(BsonUndefined{}),
      BsonValue(ObjectId{}),
  };
  for (const auto& v : computed) EXPECT_TRUE(is_computed_spec(v)) << debug_string(v);
  // Sub-documents without an operator key are nested projections, including the empty one and one
  // whose key is the empty string.
  const std::vector<BsonValue> not_computed = {
      D{{"$slice", 2}},
      D{{"$elemMatch", D{}}},
      D{{"$meta", "textScore"}},
      D{{"b", 1}},
      D{},
      D{{"", 1}},
      1,
      true,
      dec("0"),
      2.5,
  };
  for (const auto& v : not_computed) EXPECT_FALSE(is_computed_spec(v)) << debug_string(v);
}

TEST(ProjectionSpecTest, SpecTreeSharesAndSortsNodes) {
  // b.x and b.y share one node b, although a stands between them in the input.
  std::vector<std::string_view> paths = {"b.x", "a", "b.y", "a.z"};
  EXPECT_EQ(show_tree(spec_tree(paths)), "a(z),b(x,y)");
  // The longer path turns the leaf a into an inner node, so the tree does not show that a was also
  // asked for by itself.
  paths = {"a", "a.b"};
  EXPECT_EQ(show_tree(spec_tree(paths)), "a(b)");
  // Two dots in a row make a segment with an empty name, which is kept as a node of its own.
  paths = {"a..b"};
  EXPECT_EQ(show_tree(spec_tree(paths)), "a((b))");
  const SpecTree t = spec_tree(paths);
  // Fatal because the next line dereferences this child.
  ASSERT_NE(t.child("a"), nullptr);
  EXPECT_NE(t.child("a")->child(""), nullptr);
  EXPECT_EQ(t.child("b"), nullptr);
}

TEST(ProjectionSpecTest, PositionalPredicate) {
  // arrx merely starts with the same letters and must not be taken for a condition on arr.
  const D filter{{"arr.x", 1}, {"arr", D{{"$gt", 0}}}, {"arrx", 2}};
  auto p = positional_predicate(&filter, "arr");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(debug_string(p->element_conditions), debug_string(D{{"x", 1}}));
  ASSERT_TRUE(p->whole_element.has_value());
  EXPECT_EQ(*p->whole_element, BsonValue(D{{"$gt", 0}}));

  // $elemMatch spreads its clauses; later clauses replace earlier ones in place.
  const D elem{{"arr.x", 1}, {"arr", D{{"$elemMatch", D{{"y", 2}, {"x", 3}}}}}};
  p = positional_predicate(&elem, "arr");
  ASSERT_TRUE(p.has_value());
  // x starts as 1 from arr.x and is overwritten with 3 but keeps its first place, so the result is
  // {x: 3, y: 2}.
  EXPECT_EQ(debug_string(p->element_conditions), debug_string(D{{"x", 3}, {"y", 2}}));
  EXPECT_FALSE(p->whole_element.has_value());

  // A trailing dot leaves an empty remainder, which is still a condition, stored under the empty
  // name.
  const D empty_rest{{"arr.", 1}};
  p = positional_predicate(&empty_rest, "arr");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(debug_string(p->element_conditions), debug_string(D{{"", 1}}));

  const D non_doc_elem{{"arr", D{{"$elemMatch", 5}}}};
  p = positional_predicate(&non_doc_elem, "arr");
  // The filter does name arr, so a predicate exists even though it holds no condition. That
  // differs from the empty optional below.
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->element_conditions.empty());
  EXPECT_FALSE(p->whole_element.has_value());

  const D other{{"other", 1}};
  const D nested{{"$and", A{D{{"arr", 5}}}}};
  // No predicate comes from a filter that does not name arr at its top level: $and is not
  // searched, and a null filter is accepted.
  EXPECT_FALSE(positional_predicate(&other, "arr").has_value());
  EXPECT_FALSE(positional_predicate(&nested, "arr").has_value());
  EXPECT_FALSE(positional_predicate(nullptr, "arr").has_value());
}

// The code depends on the order of the keys: 31249 when a longer path follows its prefix, 31250
// when the prefix comes second.
TEST(ProjectionSpecTest, ValidatePathCollisions) {
  struct Case {
    D spec;
    int32_t code;  // 0: passes
    std::string message;
  };
  // The remaining portion is what follows the first shared segment: for a.b.c.d after a.b it is
  // b.c.d, not c.d. Paths are compared by segment, so ab and a do not collide. A textScore $meta
  // is left out of the check, whereas $meta: 1 counts as a computed field and collides.
  const std::vector<Case> cases = {
      {D{{"a", 1}, {"a.b", 1}}, 31249, "Path collision at a.b remaining portion b"},
      {D{{"a.b", 1}, {"a", 1}}, 31250, "Path collision at a"},
      {D{{"a.b", 1}, {"a.b.c.d", 0}}, 31249, "Path collision at a.b.c.d remaining portion b.c.d"},
      {D{{"x", 1}, {"a.b.c", 1}, {"a.b", 1}}, 31250, "Path collision at a.b"},
      {D{{"a.b", 1}, {"a.c", 1}}, 0, ""},
      {D{{"ab", 1}, {"a", 1}}, 0, ""},
      {D{{"arr.$", 1}, {"arr", 1}}, 0, ""},
      {D{{"s", D{{"$meta", "textScore"}}}, {"s.x", 1}}, 0, ""},
      {D{{"s", D{{"$meta", 1}}}, {"s.x", 1}}, 31249, "Path collision at s.x remaining portion x"},
  };
  // Names arr because the arr.$ row would be refused without a condition on that array.
  const D filter{{"arr", 5}};
  for (const auto& c : cases) {
    auto got = validate_projection(c.spec, &filter);
    if (c.code == 0) {
      EXPECT_TRUE(got.has_value()) << debug_string(c.spec);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << debug_string(c.spec);
    EXPECT_EQ(got.error().code(), c.code) << debug_string(c.spec);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ProjectionSpecTest, ValidatePositionalForm) {
  const D spec{{"arr.$", 1}};
  // A direct condition, one on a sub-field, an $elemMatch or a key with a trailing dot is enough
  // to accept arr.$.
  const std::vector<D> accepted = {
      D{{"arr", 5}},
      D{{"arr.x", 5}},
      D{{"arr", D{{"$elemMatch", D{{"x", 5}}}}}},
      D{{"arr.", 1}},
  };
  for (const auto& f : accepted)
    EXPECT_TRUE(validate_projection(spec, &f).has_value()) << debug_string(f);

  auto expect_bare = [](const D& s, const D* f) {
    auto got = validate_projection(s, f);
    ASSERT_FALSE(got.has_value()) << debug_string(s);
    EXPECT_TRUE(got.error().is_bare()) << debug_string(s);
  };
  const D other{{"other", 1}};
  const D nested{{"$and", A{D{{"arr", 5}}}}};
  const D arr_filter{{"arr", 5}};
  expect_bare(spec, &other);
  expect_bare(spec, &nested);
  expect_bare(spec, nullptr);
  expect_bare(D{{"arr.$", 0}}, &arr_filter);
  expect_bare(D{{"arr.$", "yes"}}, &arr_filter);
  // Both arrays have a condition here, so the refusal can only come from having two positional
  // keys.
  const D two{{"a", 1}, {"b", 1}};
  expect_bare(D{{"a.$", 1}, {"b.$", 1}}, &two);
  // A true Decimal128 counts.
  EXPECT_TRUE(validate_projection(D{{"arr.$", dec("1")}}, &arr_filter).has_value());
}

}  // namespace
}  // namespace morvalen_core::projection
