// Positional projections ("path.$").
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "morvalen_core/projection.h"

namespace morvalen_core::projection {
namespace {

using D = BsonDocument;
using A = BsonArray;

std::string show(const D& d) { return debug_string(d); }

// The elements of items differ in x, so a result shows which one was picked. items is stored
// before n and tags, which makes a changed field order visible.
const D kDoc{{"_id", 1},
             {"items", A{D{{"x", 1}}, D{{"x", 2}}, D{{"x", 3}}}},
             {"n", 7},
             {"tags", A{"a", "b", "c"}}};

// A filter that takes the first element whatever it is.
const D kAnyItem{{"items", D{{"$elemMatch", D{}}}}};

// Each row carries its own filter, because a positional projection is resolved against the query
// condition on the array.
struct Case {
  std::string label;
  D doc;
  D spec;
  D filter;
  std::optional<D> want;  // none: the bare signal
};

// Passes the address of the row's filter, so a null filter cannot be expressed here and is tested
// separately.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = apply_projection(c.doc, c.spec, &c.filter);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.label << " gave " << show(*got);
      EXPECT_TRUE(got.error().is_bare()) << c.label << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().code() << " "
                                 << got.error().message();
    EXPECT_EQ(show(*got), show(*c.want)) << c.label;
  }
}

TEST(ProjectionPositionalTest, ShapeOfTheResult) {
  const D first_item{{"x", 1}};
  // The positional array is added after the plain included fields, so n precedes items although it
  // is stored later. Slices come after that, which puts tags behind items. For a.b.$ the enclosing
  // document is rebuilt around the one element. With no array or an empty one the field is left
  // out, and the call still succeeds.
  run({
      {"alone", kDoc, D{{"items.$", 1}}, kAnyItem, D{{"_id", 1}, {"items", A{first_item}}}},
      {"positional written last", kDoc, D{{"items.$", 1}, {"n", 1}}, kAnyItem,
       D{{"_id", 1}, {"n", 7}, {"items", A{first_item}}}},
      {"_id left out", kDoc, D{{"items.$", true}, {"_id", 0}}, kAnyItem,
       D{{"items", A{first_item}}}},
      {"slice after the positional field", kDoc, D{{"items.$", 1}, {"tags", D{{"$slice", 1}}}},
       kAnyItem, D{{"_id", 1}, {"items", A{first_item}}, {"tags", A{"a"}}}},
      {"nested array path", D{{"a", D{{"b", A{1, 2}}}}}, D{{"a.b.$", 1}},
       D{{"a.b", D{{"$elemMatch", D{}}}}}, D{{"a", D{{"b", A{1}}}}}},
      {"no array at the path", D{{"_id", 1}, {"items", 5}}, D{{"items.$", 1}}, kAnyItem,
       D{{"_id", 1}}},
      {"empty array", D{{"_id", 1}, {"items", A{}}}, D{{"items.$", 1}}, kAnyItem, D{{"_id", 1}}},
      // A "$slice" value makes the key a slice entry, and "$" indexes nothing.
      {"slice on the positional key", kDoc, D{{"items.$", D{{"$slice", 1}}}}, kAnyItem, kDoc},
  });
}

// Beside a positional key, _id: 0 is accepted, but another exclusion, a computed field or a nested
// projection is not. The positional value itself must be true and not a string.
TEST(ProjectionPositionalTest, RefusedForms) {
  run({
      {"exclusion beside it", kDoc, D{{"items.$", 1}, {"n", 0}}, kAnyItem, std::nullopt},
      {"computed beside it", kDoc, D{{"items.$", 1}, {"c", "$x"}}, kAnyItem, std::nullopt},
      {"false positional", kDoc, D{{"items.$", 0}}, kAnyItem, std::nullopt},
      {"string positional", kDoc, D{{"items.$", "1"}}, kAnyItem, std::nullopt},
      {"two positional keys", kDoc, D{{"items.$", 1}, {"tags.$", 1}}, kAnyItem, std::nullopt},
      {"no condition on the array", kDoc, D{{"items.$", 1}}, D{{"n", 7}}, std::nullopt},
      {"_id not a number", kDoc, D{{"items.$", 1}, {"_id", "x"}}, kAnyItem, std::nullopt},
      {"nested projection beside it", kDoc, D{{"items.$", 1}, {"n", D{{"b", 1}}}}, kAnyItem,
       std::nullopt},
      {"$elemMatch argument not a document", kDoc,
       D{{"items.$", 1}, {"tags", D{{"$elemMatch", 1}}}}, kAnyItem, std::nullopt},
  });
  // Without a filter there is nothing to be positional about.
  auto got = apply_projection(kDoc, D{{"items.$", 1}}, nullptr);
  // The same spec succeeds with kAnyItem, so the null filter is what causes the refusal.
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is_bare());
}

// Without a positional key the same empty document is reported with code 51270.
TEST(ProjectionPositionalTest, EmptySubProjectionIsNotCheckedHere) {
  // With a positional key the projection is not flattened, so an empty
  // sub-projection is refused as a non-numeric value, not reported.
  run({{"empty sub-projection", kDoc, D{{"items.$", 1}, {"n", D{}}}, kAnyItem, std::nullopt}});
}

TEST(ProjectionPositionalTest, FirstMatchingElement) {
  // There is no _id here, so a projection without a match gives an empty document.
  const D arr{{"arr", A{5, 8, 9}}};
  const D nested{{"_id", 1}, {"m", A{A{1, 2}, A{3}}}};
  // The filter picks the element: on {5, 8, 9}, $gt 6 yields 8, the first that qualifies.
  // Conditions on items.x and on items must hold for the same element: x of at least 2 admits 2
  // and 3, and the document {x: 3} leaves 3. A condition on arr.x finds nothing among scalars. In
  // the last row tags gets its own $elemMatch, giving b, and still comes before the positional
  // items.
  run({
      {"element condition", kDoc, D{{"items.$", 1}}, D{{"items.x", D{{"$gt", 1}}}},
       D{{"_id", 1}, {"items", A{D{{"x", 2}}}}}},
      {"$elemMatch condition", kDoc, D{{"items.$", 1}},
       D{{"items", D{{"$elemMatch", D{{"x", 3}}}}}}, D{{"_id", 1}, {"items", A{D{{"x", 3}}}}}},
      {"whole-element document", kDoc, D{{"items.$", 1}}, D{{"items", D{{"x", 2}}}},
       D{{"_id", 1}, {"items", A{D{{"x", 2}}}}}},
      {"whole-element operator", arr, D{{"arr.$", 1}}, D{{"arr", D{{"$gt", 6}}}}, D{{"arr", A{8}}}},
      {"no document elements", arr, D{{"arr.$", 1}}, D{{"arr.x", 1}}, D{}},
      {"no element qualifies", kDoc, D{{"items.$", 1}}, D{{"items.x", 9}}, D{{"_id", 1}}},
      {"both kinds of condition", kDoc, D{{"items.$", 1}},
       D{{"items.x", D{{"$gte", 2}}}, {"items", D{{"x", 3}}}},
       D{{"_id", 1}, {"items", A{D{{"x", 3}}}}}},
      // An element that is an array is read as an array field by the clause.
      {"array elements", nested, D{{"m.$", 1}}, D{{"m", 3}}, D{{"_id", 1}, {"m", A{A{3}}}}},
      {"with $elemMatch projection", kDoc,
       D{{"items.$", 1}, {"tags", D{{"$elemMatch", D{{"$gt", "a"}}}}}}, D{{"items.x", 3}},
       D{{"_id", 1}, {"tags", A{"b"}}, {"items", A{D{{"x", 3}}}}}},
  });
}

}  // namespace
}  // namespace morvalen_core::projection
