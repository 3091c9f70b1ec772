// Positional update paths expanded into concrete paths.
#include <gtest/gtest.h>

#include "morvalen_core/update.h"
#include "update_test_support.h"

namespace morvalen_core::update {
namespace {

using update_test::D;
using update_test::outcome;

// The concrete paths joined by " ", or the failure.
std::string expand(std::string_view doc, std::string_view path, std::string_view positional = "{}",
                   std::initializer_list<std::pair<std::string, std::string_view>> filters = {}) {
  // The map stores pointers to the filter documents, so they need an owner that lives until the
  // paths have been expanded.
  std::vector<BsonDocument> owned;
  // Without the reserved space a later push_back could move the documents and leave the pointers
  // already in the map dangling.
  owned.reserve(filters.size());
  ArrayFilterMap map;
  for (const auto& [id, f] : filters) {
    owned.push_back(D(f));
    map.emplace(id, &owned.back());
  }
  auto r = expand_path(D(doc), path, map, D(positional));
  if (!r) return outcome(r);
  std::string out;
  for (const auto& p : *r) out += (out.empty() ? "" : " ") + p;
  // An expansion that selects nothing is a success and must look different from a failure, which
  // returned earlier.
  return out.empty() ? "(none)" : out;
}

// The marker has to fill a whole component: a lone dollar, the empty brackets or the brackets with
// an identifier.
TEST(UpdatePositional, HasPositional) {
  for (std::string_view p : {"a.$", "a.$[]", "a.$[x]", "$", "a.$[].b"}) {
    EXPECT_TRUE(has_positional(p)) << p;
  }
  // An unclosed bracket, or a dollar that is just a part of a name, is treated as an ordinary
  // field name.
  for (std::string_view p : {"a.$x", "a.$[", "a", "a.b$", "a.x$[]"}) {
    EXPECT_FALSE(has_positional(p)) << p;
  }
}

// After a marker, the last field may be missing in a document but the steps before it may not: the
// element {} yields a.1.b and no a.1.b.c. In a nested array the index must exist, so 5 on two
// elements selects nothing. An index keeps its spelling, as 01 does, and a path without a marker
// comes back as it is.
TEST(UpdatePositional, AllElementsAndPlainComponents) {
  struct Case {
    std::string_view doc, path, result;
  };
  const Case cases[] = {
      {"{_id: 1, a: [1, 2, 3]}", "a.$[]", "a.0 a.1 a.2"},
      {"{a: [{b: {c: 1}}, {}]}", "a.$[].b.c", "a.0.b.c"},
      {"{a: [{b: {c: 1}}, {}]}", "a.$[].b", "a.0.b a.1.b"},
      {"{a: [[1, 2]]}", "a.$[].5", "(none)"},
      {"{a: [[1, 2]]}", "a.$[].1", "a.0.1"},
      {"{a: [7, 8]}", "a.01", "a.01"},
      {"{a: [[7, 8]]}", "a.$[].01", "a.0.01"},
      {"{a: [[7, 8]]}", "a.$[].x", "(none)"},
      {"{a: [[7, 8]]}", "a.$[].99999999999999999999", "(none)"},
      {"{a: 5}", "a.$[]", "(none)"},
      {"{}", "a.$[]", "(none)"},
      {"{a: [[1], [2, 3]]}", "a.$[].$[]", "a.0.0 a.1.0 a.1.1"},
      {"{a: {b: [1]}}", "a.b.$[]", "a.b.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand(c.doc, c.path), c.result) << c.path << " on " << c.doc;
  }
}

// The index is looked up under the path in front of the dollar, such as n.b. Integers and true,
// read as 1, are accepted, while a double, a negative index or one past the end fails.
TEST(UpdatePositional, QueryPosition) {
  const std::string_view doc = "{a: [{x: 1}, {x: 2}], n: {b: [5, 6]}}";
  EXPECT_EQ(expand(doc, "a.$", "{a: 1L}"), "a.1");
  EXPECT_EQ(expand(doc, "a.$.x", "{a: 0}"), "a.0.x");
  EXPECT_EQ(expand(doc, "a.$", "{a: true}"), "a.1");
  EXPECT_EQ(expand(doc, "n.b.$", "{n.b: 1L}"), "n.b.1");
  EXPECT_EQ(expand(doc, "a.$", "{a: 5L}"), "bare");
  EXPECT_EQ(expand(doc, "a.$", "{a: -1L}"), "bare");
  EXPECT_EQ(expand(doc, "a.$", "{a: 1.0}"), "bare");
  EXPECT_EQ(expand(doc, "a.$", "{}"), "bare");
  // The same empty positions fail for a in the line above, but n is a document, so the lookup is
  // not reached.
  EXPECT_EQ(expand(doc, "n.$", "{}"), "(none)");  // not an array: nothing selected
}

TEST(UpdatePositional, ArrayFilters) {
  // An identifier without a filter fails on an array, but on the scalar in the next line nothing
  // is selected and the filter is not missed.
  EXPECT_EQ(expand("{a: [1, 2, 3]}", "a.$[y]"), "bare");
  EXPECT_EQ(expand("{a: 1}", "a.$[y]"), "(none)");
  // 2 and 3 are above 1, so their indexes 1 and 2 are returned.
  EXPECT_EQ(expand("{a: [1, 2, 3]}", "a.$[x]", "{}", {{"x", "{x: {$gt: 1}}"}}), "a.1 a.2");
  EXPECT_EQ(expand("{a: [1, 2, 3]}", "a.$[x]", "{}", {{"x", "{x: {$gt: 5}}"}}), "(none)");
  // The filter looks at v to choose element 0, and the path then adds w, which need not exist yet.
  EXPECT_EQ(expand("{a: [{v: 1}, {v: 2}]}", "a.$[x].w", "{}", {{"x", "{x.v: 1}"}}), "a.0.w");
}

}  // namespace
}  // namespace morvalen_core::update
