// `$group`, its keys and its accumulators.
#include "morvalen_core/group.h"

#include <gtest/gtest.h>

#include "../expressions/expressions_test_json.h"
#include "morvalen_core/aggregate.h"

namespace morvalen_core::group {
namespace {

using testjson::D;
using testjson::J;

// Turns a JSON array literal into pipeline input. The elements are copied out because `arr` is
// local. Each element has to be an object, since it is read with `as_document()`. The tables use
// it for expected results too.
std::vector<BsonDocument> docs_of(std::string_view json_array) {
  std::vector<BsonDocument> out;
  const BsonValue arr = J(json_array);
  for (const BsonValue& v : arr.as_array()) out.push_back(v.as_document());
  return out;
}

// Wraps the documents in one array and prints that, so a single text comparison covers how many
// documents there are, their order and their contents, and a failure shows both sides whole.
std::string render(const std::vector<BsonDocument>& docs) {
  BsonArray a;
  for (const BsonDocument& d : docs) a.emplace_back(d);
  return debug_string(BsonValue(a));
}

// Runs the stage as a one-stage pipeline with no variables, so the cases below go through
// `apply_pipeline` and its choice of stage as well as the grouping itself. Refusals come back in
// the Result for the caller to inspect.
Result<std::vector<BsonDocument>> group(std::string_view docs, std::string_view stage) {
  const BsonValue st = BsonValue(BsonArray{BsonValue(BsonDocument{{"$group", J(stage)}})});
  return aggregate::apply_pipeline(docs_of(docs), st.as_array(), BsonDocument{});
}

struct Case {
  const char* docs;
  const char* stage;
  const char* expected;  // nullptr: the bare signal
};

// The deviation rows can be checked by hand. For 1 and 3 the mean is 2 and the squared distances
// add up to 2, so the population form is sqrt(2/2) = 1 and the sample form sqrt(2/1) =
// 1.4142135623730951. With 2 as the one usable number the population form is 0 and the sample
// form, which would divide by zero, is null.
TEST(GroupStage, Table) {
  // Several rows sit on a limit of a number type. 2147483647 plus 1 leaves int32 and is expected
  // as a long, while 9223372036854775807 plus 1 has no wider integer to go to and is refused. A
  // long 0 added to 5 still makes the sum a long. The refused `$avg` row adds 1 to 2^53, a total
  // that a double cannot hold exactly.
  const Case cases[] = {
      {"[]", R"({"_id":null,"n":{"$sum":"$x"}})", "[]"},
      // Only operator names are checked before documents are read.
      {"[]", R"({"_id":null,"n":{"$avg":{"$bogusOp":1}}})", "[]"},
      {"[]", R"({"_id":null,"n":{"$nope":1}})", nullptr},
      {"[]", R"({"_id":null,"n":5})", nullptr},
      {"[]", R"({"_id":null,"n":{"$sum":1,"$avg":1}})", nullptr},
      {R"([{"a":1},{"a":2}])", R"({"_id":null})", R"([{"_id":null}])"},
      {R"([{"a":1},{"a":2}])", R"({"_id":"k","n":{"$sum":1}})", R"([{"_id":"k","n":2}])"},
      {R"([{"a":1},{"a":2}])", R"({"_id":"$zz","n":{"$sum":1}})", R"([{"_id":null,"n":2}])"},
      // Numbers equal in value are one group; the first _id is kept as it was.
      {R"([{"k":1},{"k":1.0},{"k":{"$numberDecimal":"1.00"}},{"k":{"$numberLong":"1"}}])",
       R"({"_id":"$k","n":{"$sum":1}})", R"([{"_id":1,"n":4}])"},
      {R"([{"k":{"$numberDouble":"NaN"}},{"k":{"$numberDecimal":"NaN"}},{"k":{"$numberDouble":"-0.0"}},{"k":0}])",
       R"({"_id":"$k","n":{"$sum":1}})",
       R"([{"_id":{"$numberDouble":"NaN"},"n":2},{"_id":{"$numberDouble":"-0.0"},"n":2}])"},
      {R"([{"k":{"a":1,"b":2}},{"k":{"b":2,"a":1}},{"k":[1,2]},{"k":[2,1]}])",
       R"({"_id":"$k","n":{"$sum":1}})",
       R"([{"_id":{"a":1,"b":2},"n":2},{"_id":[1,2],"n":1},{"_id":[2,1],"n":1}])"},
      {R"([{"k":"a"},{"k":"A"},{"k":"a"}])", R"({"_id":"$k","n":{"$count":{}}})",
       R"([{"_id":"a","n":2},{"_id":"A","n":1}])"},
      {R"([{"x":1},{"y":1},{"x":null}])", R"({"_id":{"a":"$x"},"n":{"$sum":1}})",
       R"([{"_id":{"a":1},"n":1},{"_id":{},"n":1},{"_id":{"a":null},"n":1}])"},
      {R"([{"k":{"$symbol":"s"}}])", R"({"_id":"$k"})", nullptr},
      // $sum.
      {R"([{"x":2147483647},{"x":1}])", R"({"_id":null,"s":{"$sum":"$x"}})",
       R"([{"_id":null,"s":{"$numberLong":"2147483648"}}])"},
      {R"([{"x":{"$numberLong":"5"}}])", R"({"_id":null,"s":{"$sum":"$x"}})",
       R"([{"_id":null,"s":{"$numberLong":"5"}}])"},
      {R"([{"x":5},{"x":{"$numberLong":"0"}}])", R"({"_id":null,"s":{"$sum":"$x"}})",
       R"([{"_id":null,"s":{"$numberLong":"5"}}])"},
      {R"([{"x":{"$numberLong":"9223372036854775807"}},{"x":{"$numberLong":"1"}}])",
       R"({"_id":null,"s":{"$sum":"$x"}})", nullptr},
      {R"([{"x":1},{"x":0.5}])", R"({"_id":null,"s":{"$sum":"$x"}})", R"([{"_id":null,"s":1.5}])"},
      {R"([{"x":1},{"x":0.5},{"x":{"$numberDecimal":"1"}}])", R"({"_id":null,"s":{"$sum":"$x"}})",
       R"([{"_id":null,"s":{"$numberDecimal":"2.5"}}])"},
      {R"([{},{},{}])",
       R"({"_id":null,"a":{"$sum":1},"b":{"$sum":1.0},"c":{"$sum":{"$numberDecimal":"1"}}})",
       R"([{"_id":null,"a":3,"b":3,"c":{"$numberDecimal":"3"}}])"},
      {R"([{"x":"s"},{"x":true},{"x":null},{"x":[1]},{}])",
       R"({"_id":null,"s":{"$sum":"$x"},"a":{"$avg":"$x"}})", R"([{"_id":null,"s":0,"a":null}])"},
      // $avg.
      {R"([{"x":1},{"x":2}])", R"({"_id":null,"a":{"$avg":"$x"}})", R"([{"_id":null,"a":1.5}])"},
      {R"([{"x":{"$numberLong":"9007199254740992"}},{"x":{"$numberLong":"1"}}])",
       R"({"_id":null,"a":{"$avg":"$x"}})", nullptr},
      {R"([{"x":{"$numberDecimal":"1"}},{"x":2}])", R"({"_id":null,"a":{"$avg":"$x"}})",
       R"([{"_id":null,"a":{"$numberDecimal":"1.5"}}])"},
      // $min, $max, $first, $last.
      {R"([{"x":null},{"x":3},{},{"x":1},{"x":1.0}])",
       R"({"_id":null,"lo":{"$min":"$x"},"hi":{"$max":"$x"}})", R"([{"_id":null,"lo":1,"hi":3}])"},
      {R"([{"x":null},{}])", R"({"_id":null,"lo":{"$min":"$x"},"hi":{"$max":"$x"}})",
       R"([{"_id":null,"lo":null,"hi":null}])"},
      {R"([{"x":null},{"x":1},{"x":2},{"x":null}])",
       R"({"_id":null,"f":{"$first":"$x"},"l":{"$last":"$x"}})",
       R"([{"_id":null,"f":null,"l":null}])"},
      // $push and $addToSet.
      {R"([{"x":1},{},{"x":null},{"x":1.0}])",
       R"({"_id":null,"p":{"$push":"$x"},"q":{"$push":{"$ifNull":["$x","d"]}},"s":{"$addToSet":"$x"}})",
       R"([{"_id":null,"p":[1,null,1.0],"q":[1,"d","d",1.0],"s":[1,null]}])"},
      {R"([{"y":1}])", R"({"_id":null,"p":{"$push":{"$cond":[true,"$x",0]}}})",
       R"([{"_id":null,"p":[null]}])"},
      // $mergeObjects and the standard deviations.
      {R"([{"m":{"a":1,"b":1}},{"m":null},{},{"m":{"a":2,"c":3}}])",
       R"({"_id":null,"m":{"$mergeObjects":"$m"}})", R"([{"_id":null,"m":{"a":2,"b":1,"c":3}}])"},
      {R"([{"m":5}])", R"({"_id":null,"m":{"$mergeObjects":"$m"}})", nullptr},
      {R"([{"x":2},{"x":"s"},{"x":{"$numberDouble":"NaN"}}])",
       R"({"_id":null,"p":{"$stdDevPop":"$x"},"s":{"$stdDevSamp":"$x"}})",
       R"([{"_id":null,"p":0.0,"s":null}])"},
      {R"([{"x":1},{"x":3}])", R"({"_id":null,"p":{"$stdDevPop":"$x"},"s":{"$stdDevSamp":"$x"}})",
       R"([{"_id":null,"p":1.0,"s":1.4142135623730951}])"},
      // Groups in order of first appearance; accumulators in stage order.
      {R"([{"k":"b","x":1},{"k":"a","x":2},{"k":"b","x":3}])",
       R"({"_id":"$k","last":{"$last":"$x"},"n":{"$sum":1}})",
       R"([{"_id":"b","last":3,"n":2},{"_id":"a","last":2,"n":1}])"},
  };
  for (const Case& c : cases) {
    auto r = group(c.docs, c.stage);
    // A refusal has to be the bare one, without a server error of its own. The `continue` keeps
    // the code below from reading a result that is not there.
    if (c.expected == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.stage;
      EXPECT_TRUE(r.error().is_bare()) << c.stage << " " << r.error().message();
      continue;
    }
    // Has to be an ASSERT: the next line dereferences `r`, so going on after a failure would read
    // a missing value.
    ASSERT_TRUE(r.has_value()) << c.docs << " " << c.stage << " " << r.error().message();
    // The expected text is parsed and printed the same way as the result, so spacing in the
    // literal makes no difference.
    EXPECT_EQ(render(*r), render(docs_of(c.expected))) << c.docs << " " << c.stage;
  }
}

// Plain field paths are read in place rather than evaluated: the groups
// and accumulated values must be those of the evaluated path ($let hides the
// path from the in-place read) for present, missing, null, undefined,
// array and document values.
TEST(GroupStage, InPlaceFieldsEqualEvaluated) {
  // The keys 1, 1.0 and long 1 are equal in value and fall into one group, whose `x` values are 2,
  // 2.5 and decimal 1.5. That makes its accumulators mix number types as well. The key [1,2] also
  // occurs twice, with an array and then a number to accumulate.
  const char* docs = R"([{"k":1,"x":2},{"k":1.0,"x":2.5},{"x":3},{"k":null,"x":null},
      {"k":{"$undefined":true},"x":{"$undefined":true}},{"k":[1,2],"x":[1]},{"k":{"a":1},"x":{"a":1}},
      {"k":"s","x":"t"},{"k":{"$numberLong":"1"},"x":{"$numberDecimal":"1.5"}},{"k":[1,2],"x":7}])";
  const char* accs[] = {"$sum", "$avg", "$min", "$max", "$first", "$last", "$stdDevPop"};
  for (const char* acc : accs) {
    // For `$sum` this gives {"_id":"$k","v":{"$sum":"$x"},"n":{"$sum":1}}. The count `n` shows a
    // document that landed in the wrong group even when `v` happens to come out the same.
    const std::string direct =
        std::string(R"({"_id":"$k","v":{")") + acc + R"(":"$x"},"n":{"$sum":1}})";
    // A `$let` with empty `vars` binds nothing and yields the value of its `in` path, so this
    // stage means the same as the direct one.
    const std::string evaluated = std::string(R"({"_id":{"$let":{"vars":{},"in":"$k"}},"v":{")") +
                                  acc + R"(":{"$let":{"vars":{},"in":"$x"}}},"n":{"$sum":1}})";
    auto a = group(docs, direct);
    auto b = group(docs, evaluated);
    // Both forms have to succeed or both be refused. A refusal is acceptable here as long as the
    // two messages agree.
    ASSERT_EQ(a.has_value(), b.has_value()) << acc;
    if (!a) {
      EXPECT_EQ(a.error().message(), b.error().message()) << acc;
      continue;
    }
    EXPECT_EQ(render(*a), render(*b)) << acc;
  }
}

// Dotted paths are read in place only through documents; a path that meets
// an array, a scalar, a missing field or an undefined value must still
// group and accumulate as the evaluated path does.
TEST(GroupStage, InPlaceDottedPathsEqualEvaluated) {
  // The name 0 occurs both as a field of a document and inside an array element, so that `$c.0` is
  // tried as a field name and not just as something resembling an array index.
  const char* docs = R"([{"c":{"k":1,"x":2,"d":{"k":5}}},{"c":[{"k":1,"x":3}]},{"c":5},{},
      {"c":null},{"c":{"k":{"$undefined":true},"x":{"$undefined":true}}},
      {"c":{"k":[1,2],"x":{"a":1},"d":[{"k":5}]}},{"c":{"0":4,"x":1.5}},{"c":[{"0":4},{"x":9}]},
      {"c":{"d":{"k":5,"x":6}}},{"c":{"k":"s","d":null}}])";
  // Each pair is the group key and the accumulator argument. `$c.d.k` and `$c.d.x` go one document
  // deeper than the others.
  const char* paths[][2] = {{"$c.k", "$c.x"}, {"$c.d.k", "$c.d.x"}, {"$c.0", "$c.x"}};
  const char* accs[] = {"$sum", "$min", "$max", "$first", "$last"};
  // Counts the forms where both sides gave groups. Three path pairs times five accumulators make
  // 15 forms, and the check at the end asks for at least 10 of them, so up to five may be refused
  // alike.
  int compared = 0;
  for (const auto& [key, arg] : paths) {
    for (const char* acc : accs) {
      // Returns a whole JSON object as text, which is why the evaluated stage below puts no quotes
      // around it while the direct stage quotes its plain paths.
      const auto let = [](const char* path) {
        return std::string(R"({"$let":{"vars":{},"in":")") + path + R"("}})";
      };
      const std::string direct = std::string(R"({"_id":")") + key + R"(","v":{")" + acc +
                                 R"(":")" + arg + R"("},"n":{"$sum":1}})";
      const std::string evaluated = std::string(R"({"_id":)") + let(key) + R"(,"v":{")" + acc +
                                    R"(":)" + let(arg) + R"(},"n":{"$sum":1}})";
      // The inner assertions carry no message of their own, so this trace is what names the
      // failing path and accumulator.
      SCOPED_TRACE(direct);
      auto a = group(docs, direct);
      auto b = group(docs, evaluated);
      ASSERT_EQ(a.has_value(), b.has_value());
      if (!a) {
        EXPECT_EQ(a.error().message(), b.error().message());
        continue;
      }
      EXPECT_EQ(render(*a), render(*b));
      ++compared;
    }
  }
  // Most of the forms run: the comparison is not between two refusals.
  EXPECT_GE(compared, 10);
}

// An error raised while the `_id` expression is handled must reach the caller with its own
// wording, unlike the bare refusals in the table above.
TEST(GroupStage, IdErrorPassesThrough) {
  auto r = group(R"([{"a":"s"}])", R"({"_id":{"$cond":{"if":"$a","then":1}}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Missing 'else' parameter to $cond");
}

// Sets the counter by hand, because reaching the limit through `add` would take more than two
// billion documents. 2147483647 is the largest int32, so one more has to switch the output type.
TEST(Num, CountOutputsInt64AboveInt32) {
  Acc acc = *new_acc("$count");
  acc.count = 2147483647;
  EXPECT_TRUE(finalize_window_value(acc)->is_int32());
  acc.count = 2147483648;
  EXPECT_TRUE(finalize_window_value(acc)->is_int64());
}

// Groups are found by hashed key, which works only if keys that compare equal also hash equal. A
// pair that broke this could split one group in two.
TEST(GKey, EqualKeysHashAlike) {
  // The pairs differ in number type or in the sign of zero, at the top level and inside nested
  // arrays and documents, where the same rule has to hold.
  const char* same[][2] = {
      {"1", "1.0"},
      {R"({"$numberLong":"1"})", R"({"$numberDecimal":"1.00"})"},
      {R"({"$numberDouble":"-0.0"})", "0"},
      {R"({"a":[1,{"b":2}]})", R"({"a":[1.0,{"b":{"$numberLong":"2"}}]})"},
  };
  for (const auto& p : same) {
    auto a = gkey(J(p[0]));
    auto b = gkey(J(p[1]));
    // Checks that both keys exist before they are dereferenced, since `gkey` can return nothing,
    // as the last line of this test shows.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << p[0] << " " << p[1];
    EXPECT_EQ(GKeyHash{}(*a), GKeyHash{}(*b));
  }
  // These must stay apart although they look alike: a string and code with the same text, or one
  // string "ab" and two strings "a" and "b", which would merge if element boundaries were lost.
  const char* different[][2] = {
      {"1", "true"},
      {R"({"$numberDouble":"Infinity"})", R"({"$numberDouble":"-Infinity"})"},
      {R"("a")", R"({"$code":"a"})"},
      {R"(["ab"])", R"(["a","b"])"},
      {R"({"a":1})", R"({"a":1,"b":null})"},
  };
  // Hashes are not compared here, because unequal keys are allowed to share one.
  for (const auto& p : different) EXPECT_NE(*gkey(J(p[0])), *gkey(J(p[1]))) << p[0] << " " << p[1];
  // An undefined value inside an array gives no key at all, so callers have to test the result
  // before using it.
  EXPECT_FALSE(gkey(J(R"([{"$undefined":true}])")));
}

// The `_id` comes from the first argument and leads the result, so the specification holds
// accumulators alone. Two documents with `x` 1 and 2 give n = 2 and t = 3.
TEST(AccumulateInto, RunsOverOneBucket) {
  auto docs = docs_of(R"([{"x":1},{"x":2}])");
  auto r = accumulate_into(BsonValue("b"), D(R"({"n":{"$sum":1},"t":{"$sum":"$x"}})"), docs,
                           BsonDocument{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(debug_string(*r), debug_string(D(R"({"_id":"b","n":2,"t":3})")));
  // An empty bucket still yields a document: the sum starts at 0, the average has nothing to
  // divide and is null, and a default BsonValue serves as the null `_id`.
  auto none =
      accumulate_into(BsonValue(), D(R"({"n":{"$sum":1},"a":{"$avg":"$x"}})"), {}, BsonDocument{});
  EXPECT_EQ(debug_string(*none), debug_string(D(R"({"_id":null,"n":0,"a":null})")));
}

// An empty set and nullopt mean different things. The empty set says that no field is read, as
// with a `$literal`, while nullopt says that the fields could not be narrowed down, so a caller
// must keep whole documents.
TEST(ReferencedTopLevelFields, Table) {
  using Names = std::set<std::string>;
  // Paths count by their first part, so `$a.b` gives a. The variable `$$v` adds no name, but
  // `$$ROOT` stands for the whole document and gives nullopt, as does a stage without `_id`.
  const std::pair<const char*, std::optional<Names>> cases[] = {
      {R"({"_id":"$a.b","n":{"$sum":"$c"}})", Names{"a", "c"}},
      {R"({"_id":"$$ROOT"})", std::nullopt},
      {R"({"_id":null,"t":{"$top":{"output":"$a","sortBy":{"a":1}}}})", std::nullopt},
      {R"({"_id":{"$literal":"$x"}})", Names{}},
      {R"({"_id":{"k":["$p",{"$add":["$q","$$v"]}]}})", Names{"p", "q"}},
      {R"({"_id":{"$getField":"a"}})", std::nullopt},
      {R"({"n":{"$sum":1}})", std::nullopt},
  };
  for (const auto& [stage, expected] : cases) {
    EXPECT_EQ(referenced_top_level_fields(J(stage)), expected) << stage;
  }
}

// Both bucket stages are covered, told apart by `boundaries` and `buckets`. Names come from
// `groupBy` and from the accumulator arguments, not from the output field names: t and m are
// absent from the set v, x, y.
TEST(ReferencedBucketFields, Table) {
  using Names = std::set<std::string>;
  const std::pair<const char*, std::optional<Names>> cases[] = {
      {R"({"groupBy":"$v","boundaries":[0,5]})", Names{"v"}},
      {R"({"groupBy":"$v.w","boundaries":[0,5],"output":{"t":{"$sum":"$x"},"m":{"$avg":"$y"}}})",
       Names{"v", "x", "y"}},
      {R"({"groupBy":"$u","buckets":4,"output":{"n":{"$sum":1}}})", Names{"u"}},
      {R"({"groupBy":"$$ROOT","buckets":4})", std::nullopt},
      {R"({"groupBy":"$v","boundaries":[0,5],"output":{"t":{"$topN":{"n":1,"output":"$a","sortBy":{"a":1}}}}})",
       std::nullopt},
      {R"({"groupBy":"$v","boundaries":[0,5],"output":{"t":{"$push":"$$CURRENT"}}})", std::nullopt},
      {R"({"boundaries":[0,5]})", std::nullopt},
  };
  for (const auto& [stage, expected] : cases) {
    EXPECT_EQ(referenced_bucket_fields(J(stage)), expected) << stage;
  }
}

}  // namespace
}  // namespace morvalen_core::group
