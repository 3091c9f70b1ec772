// `$bucket` and `$bucketAuto` through the pipeline engine, and the
// preferred-number series of `$bucketAuto`'s granularity.
#include "morvalen_core/bucket.h"

#include <gtest/gtest.h>

#include "../expressions/expressions_test_json.h"
#include "morvalen_core/aggregate.h"

namespace morvalen_core::group {
namespace {

using aggregate::Documents;
using testjson::J;

// Reads a JSON array of documents, used for the input and the expected output of each case. The
// local keeps the parsed values alive for the loop.
Documents docs_of(std::string_view json_array) {
  Documents out;
  const BsonValue arr = J(json_array);
  for (const BsonValue& v : arr.as_array()) out.push_back(v.as_document());
  return out;
}

// Gives one string for the whole list, so a comparison covers the order of buckets, the order of
// fields and the number types, and a failure prints both sides in full.
std::string render(const Documents& docs) {
  BsonArray a;
  for (const BsonDocument& d : docs) a.emplace_back(d);
  return debug_string(BsonValue(a));
}

// One table row. It holds a single stage, not an array of stages; check() adds the array around
// it.
struct Case {
  const char* docs;
  const char* stage;     // the stage document
  const char* expected;  // documents, or nullptr for the bare signal
};

// Runs a single stage and expects either a bare error or the exact documents. A failed ASSERT
// returns from here to the calling loop, so the remaining rows are still run.
void check(const Case& c) {
  const BsonArray stages{J(c.stage)};
  auto r = aggregate::apply_pipeline(docs_of(c.docs), stages, BsonDocument{});
  if (c.expected == nullptr) {
    ASSERT_FALSE(r.has_value()) << c.stage;
    EXPECT_TRUE(r.error().is_bare()) << c.stage << " " << r.error().message();
    // Leaves before the null expectation would be parsed as JSON.
    return;
  }
  ASSERT_TRUE(r.has_value()) << c.stage << " " << r.error().message();
  EXPECT_EQ(render(*r), render(docs_of(c.expected))) << c.stage;
}

// Against the boundaries 0, 10, 20 these give one value in the first range, two in the second,
// with 10 exactly on its lower bound, and 25 outside both.
constexpr const char* kValues = R"([{"v": 5}, {"v": 10}, {"v": 15}, {"v": 25}])";

// A range includes its lower bound and excludes its upper one: with [0, 10], 9.99 is placed in
// bucket 0 while 10 goes to the default. Without a default, one value outside is enough to fail
// the stage, as 25 does for kValues. The default bucket comes after the ranges in these results.
// An output specification replaces the count, except an empty one, which still gives the count. A
// null default is accepted as long as no value needs it.
TEST(Bucket, PlacesDocumentsIntoRanges) {
  const Case cases[] = {
      {kValues, R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10, 20], "default": "other"}})",
       R"([{"_id": 0, "count": 1}, {"_id": 10, "count": 2}, {"_id": "other", "count": 1}])"},
      {kValues, R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10, 20]}})", nullptr},
      {R"([{"v": 0}, {"v": 9.99}, {"v": 10}])",
       R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10], "default": "x"}})",
       R"([{"_id": 0, "count": 2}, {"_id": "x", "count": 1}])"},
      // A value of another type lies outside every numeric range.
      {R"([{"v": "5"}, {"v": 5}])",
       R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10], "default": -1}})",
       R"([{"_id": 0, "count": 1}, {"_id": -1, "count": 1}])"},
      // Empty buckets produce nothing; no input, no output.
      {R"([{"v": 15}])", R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10, 20]}})",
       R"([{"_id": 10, "count": 1}])"},
      {"[]", R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10]}})", "[]"},
      {R"([{"v": 1, "x": 2}, {"v": 2, "x": 3}])",
       R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10],
                       "output": {"total": {"$sum": "$x"}, "xs": {"$push": "$x"}}}})",
       R"([{"_id": 0, "total": 5, "xs": [2, 3]}])"},
      {R"([{"v": 1}])", R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10], "output": {}}})",
       R"([{"_id": 0, "count": 1}])"},
      // Mixed numeric boundaries are one type.
      {R"([{"v": 3}])",
       R"({"$bucket": {"groupBy": "$v", "boundaries": [1, 2.5, {"$numberLong": "4"}]}})",
       R"([{"_id": 2.5, "count": 1}])"},
      {kValues, R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10, 20], "default": 30}})",
       R"([{"_id": 0, "count": 1}, {"_id": 10, "count": 2}, {"_id": 30, "count": 1}])"},
      {kValues, R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 30], "default": null}})",
       R"([{"_id": 0, "count": 4}])"},
  };
  for (const Case& c : cases) check(c);
}

// Bad specifications must be refused with a bare error. Where the boundaries are 0 and 10, the
// value 1 would find its bucket, so the failure can only come from the specification. Boundaries
// must be at least two, strictly ascending and of one type, and arrays and decimals are not taken.
// A default of 5 is refused because it lies inside the range from 0 to 10, while 10, the excluded
// upper bound, is accepted below.
TEST(Bucket, RefusesSpecificationsItCannotRun) {
  const char* refused[] = {
      R"({"$bucket": 1})",
      R"({"$bucket": {"boundaries": [0, 10]}})",
      R"({"$bucket": {"groupBy": null, "boundaries": [0, 10]}})",
      R"({"$bucket": {"groupBy": "$v", "boundaries": [0]}})",
      R"({"$bucket": {"groupBy": "$v", "boundaries": [0, "a"]}})",
      R"({"$bucket": {"groupBy": "$v", "boundaries": [10, 5]}})",
      R"({"$bucket": {"groupBy": "$v", "boundaries": [5, 5]}})",
      R"({"$bucket": {"groupBy": "$v", "boundaries": [[1], [2]]}})",
      R"({"$bucket": {"groupBy": "$v", "boundaries": [{"$numberDecimal": "1"}, {"$numberDecimal": "2"}]}})",
      R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10], "default": 5}})",
      R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10], "output": 1}})",
      R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10], "output": {"n": {"$nope": 1}}}})",
      R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10], "output": {"n": 1}}})",
  };
  for (const char* stage : refused) check({R"([{"v": 1}])", stage, nullptr});
  // A default that sorts after the boundaries or is not comparable is fine.
  check({R"([{"v": 1}])", R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10], "default": 10}})",
         R"([{"_id": 0, "count": 1}])"});
  // A text default does not compare with numeric boundaries as a number would, so it cannot clash
  // with a range. The value 11 is outside and lands in it.
  check({R"([{"v": 11}])",
         R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10], "default": "x"}})",
         R"([{"_id": "x", "count": 1}])"});
}

// A plain field is read where it lies rather than evaluated; the answer
// must be the evaluator's, whatever the field holds or lacks. Each form is
// run beside the same stage with its paths wrapped in $let, which always
// goes through the evaluator.
TEST(Bucket, FieldsReadInPlaceAnswerAsEvaluated) {
  // Ten documents that give "x" and "v" the awkward forms: missing, null, undefined, an array, a
  // string, a fraction and a nested value where a number might be expected. A shortcut that reads
  // fields directly could go wrong on any of these while ordinary numbers still agree.
  constexpr const char* kMixed =
      R"([{"v": 1}, {"v": 2, "x": 5}, {"v": 3, "x": null}, {"v": 4, "x": [7, 8]},
          {"v": 5, "x": "s"}, {"v": 6, "x": {"$undefined": true}}, {"v": 7, "x": 2.5},
          {"x": 1}, {"v": {"$undefined": true}, "x": 3}, {"v": [1], "x": 4}])";
  // Takes a bare path and adds the quotes itself, so "$v" becomes {"$let": {"vars": {}, "in":
  // "$v"}}. With no variables bound, the $let yields what the path yields.
  const auto wrapped = [](std::string_view path) {
    return R"({"$let": {"vars": {}, "in": ")" + std::string(path) + R"("}})";
  };
  // Seven accumulators with two groupBy fields make 14 pairs of runs. Grouping by "$x" puts the
  // missing, null and undefined values through placement as well as through the accumulator.
  for (std::string_view op : {"$sum", "$avg", "$min", "$max", "$first", "$last", "$stdDevPop"}) {
    for (std::string_view group_by : {"$v", "$x"}) {
      // Both arguments are JSON text that already carries its quotes, which is why the plain form
      // adds them at the call. The default is needed because many values lie outside 0 to 100 or
      // are not numbers, and without it the stage would fail before anything could be compared.
      const auto stage = [&](const std::string& by, const std::string& arg) {
        return R"({"$bucket": {"groupBy": )" + by +
               R"(, "boundaries": [0, 3, 100], "default": "rest", "output": {"o": {")" +
               std::string(op) + R"(": )" + arg + "}}}}";
      };
      const std::string plain = stage('"' + std::string(group_by) + '"', R"("$x")");
      const std::string evaluated = stage(wrapped(group_by), wrapped("$x"));
      SCOPED_TRACE(plain);
      auto got = aggregate::apply_pipeline(docs_of(kMixed), BsonArray{J(plain)}, BsonDocument{});
      auto want =
          aggregate::apply_pipeline(docs_of(kMixed), BsonArray{J(evaluated)}, BsonDocument{});
      // The evaluated form is the reference, so it has to succeed before the plain form is
      // compared with it. No expected values are written out; the two runs just have to agree.
      ASSERT_TRUE(want.has_value()) << want.error().message();
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(render(*got), render(*want));
    }
  }
}

// Numbers are placed by their values, whatever their kinds; those a double
// cannot hold exactly (int64 past 2^53, decimals) and NaN by the full
// order, which puts NaN below every other number.
TEST(Bucket, PlacesNumbersOfEveryKindByValue) {
  // Collects the grouped values themselves with $push, so a result shows which value went where
  // and that its number type was kept on the way.
  const auto stage = [](std::string bounds) {
    return R"({"$bucket": {"groupBy": "$v", "boundaries": )" + bounds +
           R"(, "default": "out", "output": {"vs": {"$push": "$v"}}}})";
  };
  const struct {
    std::string docs;
    // Owned strings, because the lambda returns a temporary and a pointer into it would dangle
    // once the table is built.
    std::string stage;
    const char* expected;
  } cases[] = {
      {R"([{"v": 9.999999}, {"v": 10.0}, {"v": {"$numberLong": "10"}}, {"v": {"$numberDouble": "-0.0"}},
           {"v": -0.5}, {"v": 20}])",
       stage("[0, 10, 20]"),
       R"([{"_id": 0, "vs": [9.999999, {"$numberDouble": "-0.0"}]},
           {"_id": 10, "vs": [10.0, {"$numberLong": "10"}]}, {"_id": "out", "vs": [-0.5, 20]}])"},
      {R"([{"v": {"$numberDouble": "NaN"}}, {"v": {"$numberDecimal": "5"}}, {"v": {"$numberDecimal": "10"}},
           {"v": {"$numberDouble": "Infinity"}}, {"v": 1e308}])",
       stage(R"([{"$numberDouble": "-Infinity"}, 0, 10, {"$numberDouble": "Infinity"}])"),
       R"([{"_id": 0, "vs": [{"$numberDecimal": "5"}]},
           {"_id": 10, "vs": [{"$numberDecimal": "10"}, 1e308]},
           {"_id": "out", "vs": [{"$numberDouble": "NaN"}, {"$numberDouble": "Infinity"}]}])"},
      // 2^53 + 1 and 2^53 + 2 as int64 against bounds that doubles round.
      {R"([{"v": {"$numberLong": "9007199254740992"}}, {"v": {"$numberLong": "9007199254740993"}},
           {"v": {"$numberLong": "9007199254740994"}}, {"v": 9007199254740994.0}])",
       stage(R"([0, {"$numberLong": "9007199254740993"}, {"$numberLong": "9007199254740995"}])"),
       R"([{"_id": 0, "vs": [{"$numberLong": "9007199254740992"}]},
           {"_id": {"$numberLong": "9007199254740993"},
            "vs": [{"$numberLong": "9007199254740993"}, {"$numberLong": "9007199254740994"},
                   9007199254740994.0]}])"},
      {R"([{"v": {"$numberLong": "9007199254740993"}}, {"v": {"$numberLong": "9007199254740992"}}])",
       stage(R"([0, {"$numberLong": "9007199254740992"}])"),
       R"([{"_id": "out", "vs": [{"$numberLong": "9007199254740993"},
                                 {"$numberLong": "9007199254740992"}]}])"},
  };
  // In the second row NaN is below even the -Infinity bound and goes to "out", and so does
  // Infinity, which equals the excluded upper bound. In the third row the bound is 2^53 + 1, which
  // a double rounds to 2^53; compared as doubles, 9007199254740992 would wrongly enter the second
  // bucket. Exact comparison keeps it in the first one and places 9007199254740993 in the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    auto r = aggregate::apply_pipeline(docs_of(c.docs), BsonArray{J(c.stage)}, BsonDocument{});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(render(*r), render(docs_of(c.expected)));
  }
}

// Several accumulators, some reading the groupBy field and one field twice,
// are fed each document alike.
TEST(Bucket, AccumulatorsSharingFieldsSeeEveryDocument) {
  // Bucket 0 gets v 1, 3 and 4, so "sv" is 8 and "n" is 3, although "x" is a number just once.
  // "sx" and "ax" skip the undefined and the missing "x" and both come to 2, while "px" keeps the
  // undefined value and leaves out the missing one. In bucket 10 the array [1] is pushed but adds
  // nothing to the sum, which stays 4. "e" needs the evaluator, so computed arguments run beside
  // plain field reads.
  check(
      {R"([{"v": 1, "x": 2}, {"v": 12, "x": 4}, {"v": 3, "x": {"$undefined": true}},
             {"v": 4}, {"v": 15, "x": [1]}])",
       R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10, 20],
                         "output": {"sv": {"$sum": "$v"}, "sx": {"$sum": "$x"}, "ax": {"$avg": "$x"},
                                    "px": {"$push": "$x"}, "n": {"$sum": 1},
                                    "e": {"$max": {"$add": ["$v", 100]}}}}})",
       R"([{"_id": 0, "sv": 8, "sx": 2, "ax": 2.0, "px": [2, {"$undefined": true}], "n": 3, "e": 104},
             {"_id": 10, "sv": 27, "sx": 4, "ax": 4.0, "px": [4, [1]], "n": 2, "e": 115}])"});
}

// A document outside every range without a default fails the stage even
// when an accumulator failed on an earlier one; of two failing
// accumulators, the one of the lower bucket reports.
TEST(Bucket, FailuresReportedInPlacementThenBucketOrder) {
  // Dividing by "$x" lets a document choose its own failure: 0 gives a division by zero and "s"
  // gives a type error. There is no default, so a value outside 0 to 20 fails the placement.
  const BsonArray divide{J(R"({"$bucket": {"groupBy": "$v", "boundaries": [0, 10, 20],
      "output": {"q": {"$sum": {"$divide": [1, "$x"]}}}}})")};
  // The first document fails in the accumulator and the second has no bucket. The bare error
  // expected here belongs to the placement, so the accumulator's message must not come out first.
  auto placed = aggregate::apply_pipeline(docs_of(R"([{"v": 1, "x": 0}, {"v": 50, "x": 1}])"),
                                          divide, BsonDocument{});
  ASSERT_FALSE(placed.has_value());
  EXPECT_TRUE(placed.error().is_bare()) << placed.error().message();

  // Each failure is first produced alone to learn its message, so the test does not depend on the
  // exact wording of either.
  auto by_zero =
      aggregate::apply_pipeline(docs_of(R"([{"v": 1, "x": 0}])"), divide, BsonDocument{});
  auto by_string =
      aggregate::apply_pipeline(docs_of(R"([{"v": 1, "x": "s"}])"), divide, BsonDocument{});
  ASSERT_FALSE(by_zero.has_value());
  ASSERT_FALSE(by_string.has_value());
  // The final comparison proves something only if the two messages differ.
  ASSERT_NE(by_zero.error().message(), by_string.error().message());
  // The document for the upper bucket comes first in the input and the one for the lower bucket
  // second. Reporting in input order would name the division by zero; reporting in bucket order
  // names the error of the string, which is what is expected.
  auto both = aggregate::apply_pipeline(docs_of(R"([{"v": 15, "x": 0}, {"v": 5, "x": "s"}])"),
                                        divide, BsonDocument{});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), by_string.error().message());
}

// Ten distinct values already in order, so the expected buckets follow from the counts alone.
constexpr const char* kOneToTen =
    R"([{"v": 1}, {"v": 2}, {"v": 3}, {"v": 4}, {"v": 5},
        {"v": 6}, {"v": 7}, {"v": 8}, {"v": 9}, {"v": 10}])";

// Ten values in three buckets give sizes 4, 3 and 3. A bucket's max is the min of the next one,
// and the last max is the largest value itself: 1 to 5 holds 1, 2, 3 and 4, while 8 to 10 holds
// the 10 too. Fewer buckets than asked for may come out: two values asked into five give two
// buckets, and four equal values all stay in the first of two.
TEST(BucketAuto, EqualSizedBuckets) {
  // With a granularity, the edges are rounded outwards to numbers of the series. Under R5 the
  // values 3, 12 and 50 get the edges 2.5, 4, 16 and 63. Under POWERSOF2 the values 5 and 8 lie
  // between 4 and 16, since 8 is rounded up past itself. Zero stays 0, so under 1-2-5 two zeros
  // and a 3 give the edges 0, 2 and 5.
  const Case cases[] = {
      {kOneToTen, R"({"$bucketAuto": {"groupBy": "$v", "buckets": 3}})",
       R"([{"_id": {"min": 1, "max": 5}, "count": 4}, {"_id": {"min": 5, "max": 8}, "count": 3},
           {"_id": {"min": 8, "max": 10}, "count": 3}])"},
      {kOneToTen, R"({"$bucketAuto": {"groupBy": "$v", "buckets": 3.0}})",
       R"([{"_id": {"min": 1, "max": 5}, "count": 4}, {"_id": {"min": 5, "max": 8}, "count": 3},
           {"_id": {"min": 8, "max": 10}, "count": 3}])"},
      // Equal values never straddle two buckets.
      {R"([{"v": 1}, {"v": 1}, {"v": 1}, {"v": 1}, {"v": 2}])",
       R"({"$bucketAuto": {"groupBy": "$v", "buckets": 2}})",
       R"([{"_id": {"min": 1, "max": 2}, "count": 4}, {"_id": {"min": 2, "max": 2}, "count": 1}])"},
      {R"([{"v": 1}, {"v": 2}])", R"({"$bucketAuto": {"groupBy": "$v", "buckets": 5}})",
       R"([{"_id": {"min": 1, "max": 2}, "count": 1}, {"_id": {"min": 2, "max": 2}, "count": 1}])"},
      // 1 and 1.0 are one value, kept in input order.
      {R"([{"v": 1.0, "i": 0}, {"v": 0, "i": 9}, {"v": 1, "i": 1}])",
       R"({"$bucketAuto": {"groupBy": "$v", "buckets": 3, "output": {"i": {"$push": "$i"}}}})",
       R"([{"_id": {"min": 0, "max": 1.0}, "i": [9]}, {"_id": {"min": 1.0, "max": 1}, "i": [0, 1]}])"},
      // Input already in order, equal values among it: still in input order.
      {R"([{"v": 1, "i": 0}, {"v": 1.0, "i": 1}, {"v": 2, "i": 2}, {"v": 3, "i": 3}])",
       R"({"$bucketAuto": {"groupBy": "$v", "buckets": 2, "output": {"i": {"$push": "$i"}}}})",
       R"([{"_id": {"min": 1, "max": 2}, "i": [0, 1]}, {"_id": {"min": 2, "max": 3}, "i": [2, 3]}])"},
      {"[]", R"({"$bucketAuto": {"groupBy": "$v", "buckets": 2}})", "[]"},
      // Granularity.
      {R"([{"v": 3}, {"v": 12}, {"v": 50}])",
       R"({"$bucketAuto": {"groupBy": "$v", "buckets": 3, "granularity": "R5"}})",
       R"([{"_id": {"min": 2.5, "max": 4.0}, "count": 1}, {"_id": {"min": 4.0, "max": 16.0}, "count": 1},
           {"_id": {"min": 16.0, "max": 63.0}, "count": 1}])"},
      {R"([{"v": 5}, {"v": 8}])",
       R"({"$bucketAuto": {"groupBy": "$v", "buckets": 1, "granularity": "POWERSOF2"}})",
       R"([{"_id": {"min": 4.0, "max": 16.0}, "count": 2}])"},
      {R"([{"v": 0}, {"v": 0}, {"v": 3}])",
       R"({"$bucketAuto": {"groupBy": "$v", "buckets": 2, "granularity": "1-2-5"}})",
       R"([{"_id": {"min": 0.0, "max": 2.0}, "count": 2}, {"_id": {"min": 2.0, "max": 5.0}, "count": 1}])"},
  };
  for (const Case& c : cases) check(c);
}

// As for $bucket: a plain groupBy field, and a number given as an
// accumulator's argument, are taken as they stand; the answers must be the
// evaluator's.
TEST(BucketAuto, FieldsAndNumbersReadInPlaceAnswerAsEvaluated) {
  // An undefined groupBy value has no place in the order: the last set
  // is refused both ways.
  constexpr const char* kSets[] = {
      R"([{"v": 1}, {"v": 2, "x": 5}, {"v": 3, "x": null}, {"v": 4, "x": [7, 8]},
          {"v": 5, "x": "s"}, {"v": 7, "x": 2.5}, {"x": 1}, {"v": [1], "x": 4}])",
      R"([{"v": 1, "x": 1}, {"v": {"$undefined": true}, "x": {"$undefined": true}}])",
  };
  // Takes a complete JSON expression, quotes included, so that numbers can be wrapped as well as
  // paths.
  const auto wrapped = [](std::string_view expr) {
    return R"({"$let": {"vars": {}, "in": )" + std::string(expr) + "}}";
  };
  // Two document sets, two groupBy fields and four arguments make 16 comparisons. Constants in
  // three number types are among the arguments, because the type of a sum or a first value shows
  // in the rendered result.
  for (const char* docs : kSets) {
    for (std::string_view group_by : {R"("$v")", R"("$x")"}) {
      for (std::string_view arg : {"1", "2.5", R"({"$numberLong": "3"})", R"("$v")"}) {
        // The same argument feeds four accumulators in one stage, so a value read in place is used
        // by $sum, $avg, $max and $first side by side.
        const auto stage = [](const std::string& by, const std::string& a) {
          return R"({"$bucketAuto": {"groupBy": )" + by +
                 R"(, "buckets": 3, "output": {"s": {"$sum": )" + a + R"(}, "a": {"$avg": )" + a +
                 R"(}, "m": {"$max": )" + a + R"(}, "f": {"$first": )" + a + "}}}}";
        };
        const std::string plain = stage(std::string(group_by), std::string(arg));
        const std::string evaluated = stage(wrapped(group_by), wrapped(arg));
        SCOPED_TRACE(plain);
        auto got = aggregate::apply_pipeline(docs_of(docs), BsonArray{J(plain)}, BsonDocument{});
        auto want =
            aggregate::apply_pipeline(docs_of(docs), BsonArray{J(evaluated)}, BsonDocument{});
        // Here both forms may fail, unlike in the $bucket test, but they have to fail together.
        // The set with an undefined value depends on this.
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!want) {
          // When both fail, the errors must match in kind and message. The loop then moves on,
          // because there are no documents to render.
          EXPECT_EQ(got.error().is_bare(), want.error().is_bare());
          EXPECT_EQ(got.error().message(), want.error().message());
          continue;
        }
        EXPECT_EQ(render(*got), render(*want));
      }
    }
  }
  // The count of a stage without an output is a $sum of 1.
  check(
      {kOneToTen, R"({"$bucketAuto": {"groupBy": "$v", "buckets": 2}})",
       R"([{"_id": {"min": 1, "max": 6}, "count": 5}, {"_id": {"min": 6, "max": 10}, "count": 5}])"});
}

// The number of buckets must be a positive whole number; 3.0 is taken in the table above, but 2.5,
// 0 and "3" are not. Granularity names are matched exactly, so "r5" is refused although "R5"
// exists.
TEST(BucketAuto, RefusesSpecificationsAndValuesItCannotRun) {
  const char* refused[] = {
      R"({"$bucketAuto": {"buckets": 2}})",
      R"({"$bucketAuto": {"groupBy": "$v"}})",
      R"({"$bucketAuto": {"groupBy": "$v", "buckets": 0}})",
      R"({"$bucketAuto": {"groupBy": "$v", "buckets": -1}})",
      R"({"$bucketAuto": {"groupBy": "$v", "buckets": 2.5}})",
      R"({"$bucketAuto": {"groupBy": "$v", "buckets": "3"}})",
      R"({"$bucketAuto": {"groupBy": "$v", "buckets": 2, "output": 1}})",
      R"({"$bucketAuto": {"groupBy": "$v", "buckets": 2, "granularity": "r5"}})",
      R"({"$bucketAuto": {"groupBy": "$v", "buckets": 2, "granularity": "E3"}})",
      R"({"$bucketAuto": {"groupBy": "$v", "buckets": 2, "granularity": 5}})",
  };
  for (const char* stage : refused) check({R"([{"v": 1}])", stage, nullptr});
  // The stage is valid in these runs and the values are at fault: a negative number, a string and
  // a decimal cannot be rounded to a series. Zero is not among them, as it has its own place in
  // the rounding.
  for (const char* docs :
       {R"([{"v": -1}])", R"([{"v": "a"}])", R"([{"v": {"$numberDecimal": "1"}}])"}) {
    check({docs, R"({"$bucketAuto": {"groupBy": "$v", "buckets": 2, "granularity": "E6"}})",
           nullptr});
  }
}

// Checks each table by its size, its ends and its strict order, then checks that rounding carries
// on correctly from one power of ten to the next, where a lookup has to wrap from the end of the
// table to its start.
TEST(BucketAuto, SeriesTablesAreAscendingAndWrapAtEachDecade) {
  const struct {
    const char* name;
    size_t size;
    double first;
    double last;
  } series[] = {
      {"R5", 5, 10, 63},     {"R10", 10, 100, 800}, {"R20", 20, 100, 900}, {"R40", 40, 100, 950},
      {"R80", 80, 100, 975}, {"1-2-5", 3, 10, 50},  {"E6", 6, 10, 68},     {"E12", 12, 10, 82},
      {"E24", 24, 10, 91},   {"E48", 48, 100, 953}, {"E96", 96, 100, 976}, {"E192", 192, 100, 988},
  };
  for (const auto& s : series) {
    const auto held = series_for(s.name);
    // An ASSERT, because front() and back() on an empty series would be invalid.
    ASSERT_EQ(held.size(), s.size) << s.name;
    EXPECT_EQ(held.front(), s.first) << s.name;
    EXPECT_EQ(held.back(), s.last) << s.name;
    for (size_t i = 1; i < held.size(); ++i) EXPECT_LT(held[i - 1], held[i]) << s.name << " " << i;
    EXPECT_TRUE(is_valid_granularity(s.name));
    // Across the decade boundary: the series' last number before the next
    // power of ten, and its first number after it.
    const double top = s.last * (1000 / s.first);  // the last number below 10000
    // For R5 the table runs from 10 to 63, so "top" is 63 * (1000 / 10) = 6300. Rounding it up
    // must give 10000, not 6300 again: a number that is itself in the series moves on to its
    // neighbour. The comparison allows for the tiny error that scaling by powers of ten can leave.
    EXPECT_DOUBLE_EQ(granularity_round_up(s.name, top), 10000) << s.name;
    // The way back over the same edge: 10000 goes down to 6300 for R5, and 1000 goes down to 630
    // in the next line, so the wrap is tested at two powers of ten.
    EXPECT_DOUBLE_EQ(granularity_round_down(s.name, 10000), top) << s.name;
    EXPECT_DOUBLE_EQ(granularity_round_down(s.name, 1000), top / 10) << s.name;
  }
  // POWERSOF2 is a valid name without a table, so an empty series must not be taken to mean an
  // unknown granularity.
  EXPECT_TRUE(is_valid_granularity("POWERSOF2"));
  EXPECT_FALSE(is_valid_granularity("powersof2"));
  EXPECT_TRUE(series_for("POWERSOF2").empty());
  // 5 lies between two powers and goes down to 4. The number 8 is a power itself and moves both
  // ways, up to 16 and down to 4.
  EXPECT_EQ(granularity_round_down("POWERSOF2", 5), 4);
  EXPECT_EQ(granularity_round_up("POWERSOF2", 8), 16);
  EXPECT_EQ(granularity_round_down("POWERSOF2", 8), 4);
  // Zero has no next number in a series that is scaled by powers of ten, so it is returned
  // unchanged.
  EXPECT_EQ(granularity_round_up("R5", 0), 0);
}

}  // namespace
}  // namespace morvalen_core::group
