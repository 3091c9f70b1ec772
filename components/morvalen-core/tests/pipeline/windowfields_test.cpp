// `$setWindowFields`: partitions, sort order, frames and the window
// functions, run through the pipeline engine.
#include "morvalen_core/windowfields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "../expressions/expressions_test_json.h"
#include "morvalen_core/aggregate.h"

namespace morvalen_core::windowfields {
namespace {

using testjson::J;

// The text must be a JSON array of documents. The parsed value is held in a local so that it
// outlives the loop over its array; looping over the result of J directly could walk the array of
// a temporary that is already destroyed. An empty array gives an empty list, which the empty input
// cases rely on.
Documents docs_of(std::string_view json_array) {
  Documents out;
  const BsonValue arr = J(json_array);
  for (const BsonValue& v : arr.as_array()) out.push_back(v.as_document());
  return out;
}

// Results are compared as the text of one array, so a difference in the order of documents or of
// fields inside a document fails a case just as a wrong value does. Comparing text also lets an
// expected NaN match a computed one, which a floating-point comparison would refuse.
std::string render(const Documents& docs) {
  BsonArray a;
  for (const BsonDocument& d : docs) a.emplace_back(d);
  return debug_string(BsonValue(a));
}

// Takes the documents by value, so a test that runs one input many times passes it as an lvalue
// and keeps its own copy intact, while the table cases hand over a temporary.
aggregate::Result<Documents> run(Documents docs, const BsonValue& spec) {
  const BsonArray stages{BsonValue(BsonDocument{{"$setWindowFields", spec}})};
  return aggregate::apply_pipeline(std::move(docs), stages, BsonDocument{});
}

// One row of a table-driven test. The name appears only in failure messages. A null expected text
// means the run must fail with a bare error; the Accumulators test also puts the word error there
// and handles that row itself, because check would try to parse it as documents.
struct Case {
  const char* name;
  const char* docs;
  const char* spec;      // the $setWindowFields argument
  const char* expected;  // documents, or nullptr for the bare signal
};

// The stage over the documents' bytes, decoded again; none where it
// declines.
std::optional<Documents> run_stored(const Documents& docs, const BsonValue& spec) {
  // The documents are encoded one by one into their own strings, since the raw entry point takes
  // stored bytes. No filter is passed to it here, so a result that claims to be filtered is
  // reported as a failure. An empty optional is the normal answer for a specification the raw path
  // does not serve, and the callers decide whether that is acceptable.
  std::vector<std::string> stored;
  for (const BsonDocument& d : docs) stored.push_back(encode_document(d));
  auto out = set_window_fields_raw(spec, stored, BsonDocument{});
  if (!out) return std::nullopt;
  EXPECT_FALSE(out->filtered);
  Documents decoded;
  for (const std::string& bytes : out->docs) decoded.push_back(*decode_document(bytes));
  return decoded;
}

// Over decoded documents the case's result; over their bytes, where the
// stage runs there at all, the same documents, and never a result where
// the decoded run fails.
void check(const Case& c) {
  // Both runs happen before the outcome is judged, each on its own freshly parsed documents. The
  // function returns void, so a failed ASSERT leaves only this call and the caller's loop goes on
  // to the next case.
  auto r = run(docs_of(c.docs), J(c.spec));
  const auto stored = run_stored(docs_of(c.docs), J(c.spec));
  if (c.expected == nullptr) {
    ASSERT_FALSE(r.has_value()) << c.name << ": " << render(*r);
    // Failing is not enough: the error must be the bare signal. An error with a code and message
    // of its own, such as one raised by an expression, would fail the case here.
    EXPECT_TRUE(r.error().is_bare()) << c.name;
    EXPECT_FALSE(stored.has_value()) << c.name << ": " << render(*stored);
    return;
  }
  ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
  EXPECT_EQ(render(*r), render(docs_of(c.expected))) << c.name;
  // A declined raw run passes without remark, so a case that goes through here does not prove that
  // the raw path served it. StoredBytesGiveTheDecodedResult is the test that pins which
  // specifications are served.
  if (stored) {
    EXPECT_EQ(render(*stored), render(*r)) << c.name << " (stored bytes)";
  }
}

// Output order matters as much as the numbers. With p values 1, 2, 1 the third document moves up
// beside the first, and numbering restarts at 1 for the partition of 2. A missing p and a null p
// share a partition, so those two documents get 1 and 2, while int 1, long 1 and double 1.0 each
// start their own.
TEST(SetWindowFields, PartitionsAndSortOrder) {
  // Direction depends on the type of the sort value: integer -1 descends, but double -1.0 ascends.
  // The sort has to be stable, since 1 and 1.0 tie and must stay in input order. In the $top case
  // the output x becomes 2 in both documents, yet t is 1, the smallest input x; reading the
  // freshly written x would give 2.
  const Case cases[] = {
      {"empty input", "[]", R"({"output": {"n": {"$documentNumber": {}}}})", "[]"},
      {"partitions are regrouped in order of first appearance",
       R"([{"p": 1, "v": 1}, {"p": 2, "v": 2}, {"p": 1, "v": 3}])",
       R"({"partitionBy": "$p", "output": {"n": {"$documentNumber": {}}}})",
       R"([{"p": 1, "v": 1, "n": 1}, {"p": 1, "v": 3, "n": 2}, {"p": 2, "v": 2, "n": 1}])"},
      {"numbers of three types are three partitions; missing and null are one",
       R"([{"p": 1}, {"p": {"$numberLong": "1"}}, {"p": 1.0}, {}, {"p": null}])",
       R"({"partitionBy": "$p", "output": {"n": {"$documentNumber": null}}})",
       R"([{"p": 1, "n": 1}, {"p": {"$numberLong": "1"}, "n": 1}, {"p": 1.0, "n": 1},
           {"n": 1}, {"p": null, "n": 2}])"},
      {"an integer -1 sorts descending", R"([{"x": 1}, {"x": 3}, {"x": 2}])",
       R"({"sortBy": {"x": -1}, "output": {"n": {"$documentNumber": {}}}})",
       R"([{"x": 3, "n": 1}, {"x": 2, "n": 2}, {"x": 1, "n": 3}])"},
      {"a double -1.0 sorts ascending", R"([{"x": 1}, {"x": 3}, {"x": 2}])",
       R"({"sortBy": {"x": -1.0}, "output": {"n": {"$documentNumber": {}}}})",
       R"([{"x": 1, "n": 1}, {"x": 2, "n": 2}, {"x": 3, "n": 3}])"},
      {"equal sort keys keep the input order",
       R"([{"x": 1, "i": "a"}, {"x": 0, "i": "b"}, {"x": 1.0, "i": "c"}])",
       R"({"sortBy": {"x": 1}, "output": {"n": {"$documentNumber": {}}}})",
       R"([{"x": 0, "i": "b", "n": 1}, {"x": 1, "i": "a", "n": 2}, {"x": 1.0, "i": "c", "n": 3}])"},
      {"two keys order lexicographically",
       R"([{"a": 1, "b": 1}, {"a": 0, "b": 5}, {"a": 1, "b": 0}])",
       R"({"sortBy": {"a": 1, "b": -1}, "output": {"n": {"$documentNumber": {}}}})",
       R"([{"a": 0, "b": 5, "n": 1}, {"a": 1, "b": 1, "n": 2}, {"a": 1, "b": 0, "n": 3}])"},
      {"a sort value that cannot be compared", R"([{"x": {"$dbPointer": "db.c"}}])",
       R"({"sortBy": {"x": 1}, "output": {"n": {"$documentNumber": {}}}})", nullptr},
      {"outputs read the input documents, not each other", R"([{"x": 1, "a": "old"}])",
       R"({"output": {"a": {"$sum": "$x"}, "b": {"$push": "$a"}}})",
       R"([{"x": 1, "a": 1, "b": ["old"]}])"},
      {"a dotted output path creates the embedded document", R"([{"x": 1}])",
       R"({"output": {"a.b": {"$sum": "$x"}}})", R"([{"x": 1, "a": {"b": 1}}])"},
      {"a scalar on the output path leaves the document as it is", R"([{"a": 5}])",
       R"({"output": {"a.b": {"$sum": 1}}})", R"([{"a": 5}])"},
      {"an output path to a far array index is refused", R"([{"a": []}])",
       R"({"output": {"a.100001": {"$sum": 1}}})", nullptr},
      {"a refused write while outputs are read back", R"([{"a": []}])",
       R"({"output": {"a.100001": {"$sum": 1}, "b": {"$push": "$a"}}})", nullptr},
      {"top reads its sort field by name, not the output", R"([{"x": 2}, {"x": 1}])",
       R"({"output": {"x": {"$sum": 1},
                      "t": {"$top": {"sortBy": {"x": 1}, "output": "$x"}}}})",
       R"([{"x": 2, "t": 1}, {"x": 2, "t": 1}])"},
  };
  for (const Case& c : cases) check(c);
}

// Each specification here must end in the bare signal over one ordinary document. The near misses
// mark the accepted types: $shift refuses a double by of 1.0, and alpha refuses the integer 1 and
// both 0.0 and 1.0, so it has to be a double strictly between them. N and alpha exclude each
// other, one of them is required, and N cannot be 0.
TEST(SetWindowFields, SpecificationChecks) {
  const char* docs = R"([{"x": 1}])";
  // Several entries differ from a valid form by one detail. Rank, dense rank and $locf take no
  // window, not even an empty one; $rank, $shift, $locf and $integral are refused without a
  // sortBy; frame bounds need two entries; and a unit on a range is refused because x is a number
  // and not a date.
  const char* refused[] = {
      R"({"output": {}})",
      R"({"sortBy": 1, "output": {"n": {"$sum": 1}}})",
      R"({"output": {"n": 1}})",
      R"({"output": {"n": {"$sum": 1, "$avg": 1}}})",
      R"({"output": {"n": {"window": {}}}})",
      R"({"output": {"n": {"$sum": 1, "window": 1}}})",
      R"({"output": {"n": {"$mergeObjects": "$x"}}})",
      R"({"output": {"n": {"$unknownAcc": "$x"}}})",
      R"({"output": {"n": {"$rank": {}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$rank": {"a": 1}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$denseRank": {}, "window": {}}}})",
      R"({"output": {"n": {"$documentNumber": 1}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$shift": {"output": "$x"}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$shift": {"output": "$x", "by": 1.0}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$shift": {"by": 1}}}})",
      R"({"output": {"n": {"$shift": {"output": "$x", "by": 1}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$expMovingAvg": {"input": "$x"}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$expMovingAvg": {"input": "$x", "N": 2, "alpha": 0.5}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$expMovingAvg": {"input": "$x", "N": 0}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$expMovingAvg": {"input": "$x", "alpha": 1}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$expMovingAvg": {"input": "$x", "alpha": 1.0}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$expMovingAvg": {"input": "$x", "alpha": 0.0}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$expMovingAvg": {"N": 2}}}})",
      R"({"output": {"n": {"$locf": "$x"}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$locf": "$x", "window": {}}}})",
      R"({"output": {"n": {"$integral": {"input": "$x"}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$derivative": {}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$sum": "$x", "window": {"documents": [0]}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$sum": "$x", "window": {"documents": [0, 1.0]}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$sum": "$x", "window": {"documents": ["now", 1]}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$sum": "$x", "window": {"range": [0, "x"]}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$sum": "$x", "window": {"range": 5}}}})",
      R"({"sortBy": {"x": 1}, "output": {"n": {"$sum": "$x", "window": {"range": [0, 1], "unit": "day"}}}})",
  };
  // The specification doubles as the case name, so a failure message prints the very text that was
  // accepted by mistake.
  for (const char* spec : refused) check({spec, docs, spec, nullptr});
  // An empty input still has its specification checked.
  check({"empty input", "[]", R"({"output": {"n": {"$mergeObjects": "$x"}}})", nullptr});
}

// Document frames count positions relative to the current row and are cut at the partition's ends:
// [-1, 1] at the first of three rows gives rows one and two. A frame that lies wholly outside,
// like [5, 10] here, is empty, and then $push gives an empty array and $sum gives 0 instead of
// null.
TEST(SetWindowFields, DocumentAndRangeFrames) {
  // The gaps of 4, 7 and 8 put some bounds exactly on a value, which shows that both ends are
  // inclusive. With [0, 7] the row at 5 reaches 12 and includes it, while the row at 12 reaches 19
  // and leaves 20 out. With a lower offset of -4.5 the row at 5 starts at 0.5 and so takes in 1.
  const char* xs = R"([{"x": 1}, {"x": 5}, {"x": 12}, {"x": 20}])";
  // Range bounds are added to the sort value, which therefore must be one ascending key holding
  // numbers or dates. One day before 86400001 is 1, so the date 0 drops out and the count is 2. In
  // the week case the far bound must land beyond all dates: saturating at the largest int64 would
  // still admit the last document and give b the value 1, not 0.
  const Case cases[] = {
      {"documents [-1, 1]", R"([{"x": 1}, {"x": 2}, {"x": 3}])",
       R"({"sortBy": {"x": 1}, "output": {"w": {"$push": "$x", "window": {"documents": [-1, 1]}}}})",
       R"([{"x": 1, "w": [1, 2]}, {"x": 2, "w": [1, 2, 3]}, {"x": 3, "w": [2, 3]}])"},
      {"documents [5, 10] past the end", R"([{"x": 1}, {"x": 2}, {"x": 3}])",
       R"({"sortBy": {"x": 1}, "output": {"w": {"$push": "$x", "window": {"documents": [5, 10]}},
                                          "s": {"$sum": "$x", "window": {"documents": [5, 10]}}}})",
       R"([{"x": 1, "w": [], "s": 0}, {"x": 2, "w": [], "s": 0}, {"x": 3, "w": [], "s": 0}])"},
      {"documents with current and unbounded", R"([{"x": 1}, {"x": 2}, {"x": 3}])",
       R"({"sortBy": {"x": 1},
           "output": {"w": {"$push": "$x", "window": {"documents": ["current", "unbounded"]}}}})",
       R"([{"x": 1, "w": [1, 2, 3]}, {"x": 2, "w": [2, 3]}, {"x": 3, "w": [3]}])"},
      {"range [-10, 0]", xs,
       R"({"sortBy": {"x": 1}, "output": {"w": {"$push": "$x", "window": {"range": [-10, 0]}}}})",
       R"([{"x": 1, "w": [1]}, {"x": 5, "w": [1, 5]}, {"x": 12, "w": [5, 12]},
           {"x": 20, "w": [12, 20]}])"},
      {"range with double bounds and unbounded", xs,
       R"({"sortBy": {"x": 1},
           "output": {"w": {"$push": "$x", "window": {"range": [-4.5, "unbounded"]}}}})",
       R"([{"x": 1, "w": [1, 5, 12, 20]}, {"x": 5, "w": [1, 5, 12, 20]}, {"x": 12, "w": [12, 20]},
           {"x": 20, "w": [20]}])"},
      {"range wins over documents, unit without range is ignored", xs,
       R"({"sortBy": {"x": 1}, "output": {
           "w": {"$push": "$x", "window": {"range": [0, 7], "documents": [0, 0]}},
           "u": {"$sum": 1, "window": {"documents": [0, 0], "unit": "month"}}}})",
       R"([{"x": 1, "w": [1, 5], "u": 1}, {"x": 5, "w": [5, 12], "u": 1},
           {"x": 12, "w": [12], "u": 1}, {"x": 20, "w": [20], "u": 1}])"},
      {"range on dates with a day unit",
       R"([{"t": {"$date": 0}}, {"t": {"$date": 86400000}}, {"t": {"$date": 86400001}}])",
       R"({"sortBy": {"t": 1},
           "output": {"n": {"$sum": 1, "window": {"range": [-1, 0], "unit": "day"}}}})",
       R"([{"t": {"$date": 0}, "n": 1}, {"t": {"$date": 86400000}, "n": 2},
           {"t": {"$date": 86400001}, "n": 2}])"},
      {"range on dates without unit", R"([{"t": {"$date": 0}}])",
       R"({"sortBy": {"t": 1}, "output": {"n": {"$sum": 1, "window": {"range": [-1, 0]}}}})",
       nullptr},
      {"range on dates by month", R"([{"t": {"$date": 0}}])",
       R"({"sortBy": {"t": 1},
           "output": {"n": {"$sum": 1, "window": {"range": [-1, 0], "unit": "month"}}}})",
       nullptr},
      {"range with a descending sort", xs,
       R"({"sortBy": {"x": -1}, "output": {"n": {"$sum": 1, "window": {"range": [-1, 0]}}}})",
       nullptr},
      {"range with two sort keys", xs,
       R"({"sortBy": {"x": 1, "y": 1}, "output": {"n": {"$sum": 1, "window": {"range": [-1, 0]}}}})",
       nullptr},
      {"range over a string sort value", R"([{"x": 1}, {"x": "a"}])",
       R"({"sortBy": {"x": 1}, "output": {"n": {"$sum": 1, "window": {"range": [-1, 0]}}}})",
       nullptr},
      // Extreme offsets clamp to outside the partition instead of wrapping.
      {"documents at the int64 limits", R"([{"x": 1}, {"x": 2}])",
       R"({"sortBy": {"x": 1}, "output": {
           "all": {"$sum": "$x", "window": {"documents": [-9223372036854775807, 9223372036854775807]}},
           "after": {"$sum": "$x", "window": {"documents": [9223372036854775807, 9223372036854775807]}},
           "before": {"$sum": "$x", "window": {"documents": ["unbounded", -9223372036854775807]}},
           "min": {"$sum": "$x", "window": {"documents": [{"$numberLong": "-9223372036854775808"}, 0]}}}})",
       R"([{"x": 1, "all": 3, "after": 0, "before": 0, "min": 1},
           {"x": 2, "all": 3, "after": 0, "before": 0, "min": 3}])"},
      {"date range at the int64 limits",
       R"([{"t": {"$date": -9223372036854775807}}, {"t": {"$date": 9223372036854775807}}])",
       R"({"sortBy": {"t": 1}, "output": {
           "a": {"$sum": 1, "window": {"range": [-9223372036854775807, 9223372036854775807], "unit": "week"}},
           "b": {"$sum": 1, "window": {"range": [9223372036854775807, "unbounded"], "unit": "week"}}}})",
       R"([{"t": {"$date": -9223372036854775807}, "a": 2, "b": 0},
           {"t": {"$date": 9223372036854775807}, "a": 2, "b": 0}])"},
      {"NaN sort values come first and stop the range scans",
       R"([{"x": 3}, {"x": {"$numberDouble": "NaN"}}, {"x": 1}])",
       R"({"sortBy": {"x": 1}, "output": {"w": {"$push": "$x", "window": {"range": [-1, 0]}}}})",
       R"([{"x": {"$numberDouble": "NaN"}, "w": [{"$numberDouble": "NaN"}, 1, 3]},
           {"x": 1, "w": [{"$numberDouble": "NaN"}, 1]}, {"x": 3, "w": [{"$numberDouble": "NaN"}, 1, 3]}])"},
  };
  for (const Case& c : cases) check(c);
}

// A week is 7 times 86400000 ms, which makes 604800000. Names are matched with their case, so Day
// is unknown. A year has no fixed number of milliseconds and yields no value, in line with the
// month range that the frame cases above expect to be refused.
TEST(SetWindowFields, WindowUnits) {
  EXPECT_EQ(window_unit_ms("week"), 604800000);
  EXPECT_EQ(window_unit_ms("millisecond"), 1);
  EXPECT_EQ(window_unit_ms("Day"), std::nullopt);
  EXPECT_EQ(window_unit_ms("year"), std::nullopt);
}

// A rank is one more than the number of rows before the tied group, while a dense rank counts
// groups. Sorted as 10, 20, 20, 30 the ranks run 1, 2, 2, 4 and the dense ranks 1, 2, 2, 3, and
// the document number goes on through ties. Int 5 and double 5.0 tie.
TEST(WindowFunctions, Ranks) {
  // An empty sortBy is accepted, unlike an absent one: with no keys to tell rows apart, all of
  // them share rank 1 and keep their input order.
  const Case cases[] = {
      {"ties", R"([{"x": 20}, {"x": 10}, {"x": 30}, {"x": 20}])",
       R"({"sortBy": {"x": 1}, "output": {"r": {"$rank": {}}, "d": {"$denseRank": {}},
                                          "n": {"$documentNumber": {}}}})",
       R"([{"x": 10, "r": 1, "d": 1, "n": 1}, {"x": 20, "r": 2, "d": 2, "n": 2},
           {"x": 20, "r": 2, "d": 2, "n": 3}, {"x": 30, "r": 4, "d": 3, "n": 4}])"},
      {"int and double tie", R"([{"x": 5}, {"x": 5.0}])",
       R"({"sortBy": {"x": -1}, "output": {"r": {"$rank": null}}})",
       R"([{"x": 5, "r": 1}, {"x": 5.0, "r": 1}])"},
      {"empty sortBy ties everything", R"([{"x": 2}, {"x": 1}])",
       R"({"sortBy": {}, "output": {"r": {"$rank": {}}, "d": {"$denseRank": {}},
                                   "n": {"$documentNumber": {}}}})",
       R"([{"x": 2, "r": 1, "d": 1, "n": 1}, {"x": 1, "r": 1, "d": 1, "n": 2}])"},
  };
  for (const Case& c : cases) check(c);
}

TEST(WindowFunctions, ShiftAndSequences) {
  // $locf treats a missing field like null and leaves leading nulls as null. $linearFill
  // interpolates over the sort value between the nearest known neighbours: from 0 at x 0 to 30 at
  // x 3, the gaps become the doubles 10.0 and 20.0, while known values keep their type. Rows
  // before the first or after the last known value get null, even when the field was absent. Two
  // known points at the same x are refused although no gap lies between them.
  const Case cases[] = {
      {"shift", R"([{"x": 1}, {"x": 2}, {"x": 3}])",
       R"({"sortBy": {"x": 1}, "output": {
           "prev": {"$shift": {"output": "$x", "by": -1, "default": {"$multiply": ["$x", 10]}}},
           "next": {"$shift": {"output": "$x", "by": {"$numberLong": "1"}}},
           "same": {"$shift": {"output": "$x", "by": 0}},
           "far": {"$shift": {"output": "$x", "by": -9223372036854775807}}}})",
       R"([{"x": 1, "prev": 10, "next": 2, "same": 1, "far": null},
           {"x": 2, "prev": 1, "next": 3, "same": 2, "far": null},
           {"x": 3, "prev": 2, "next": null, "same": 3, "far": null}])"},
      {"expMovingAvg by N", R"([{"x": 1, "v": 2}, {"x": 2, "v": 4}, {"x": 3, "v": 6}])",
       R"({"sortBy": {"x": 1}, "output": {"e": {"$expMovingAvg": {"input": "$v", "N": 3}}}})",
       R"([{"x": 1, "v": 2, "e": 2.0}, {"x": 2, "v": 4, "e": 3.0}, {"x": 3, "v": 6, "e": 4.5}])"},
      {"expMovingAvg by alpha", R"([{"x": 1, "v": 4}, {"x": 2, "v": 0}])",
       R"({"sortBy": {"x": 1}, "output": {"e": {"$expMovingAvg": {"input": "$v", "alpha": 0.25}}}})",
       R"([{"x": 1, "v": 4, "e": 4.0}, {"x": 2, "v": 0, "e": 3.0}])"},
      {"expMovingAvg over a non-number", R"([{"x": 1, "v": 4}, {"x": 2, "v": null}])",
       R"({"sortBy": {"x": 1}, "output": {"e": {"$expMovingAvg": {"input": "$v", "N": 2}}}})",
       nullptr},
      {"locf", R"([{"x": 1, "v": null}, {"x": 2, "v": 3}, {"x": 3, "v": null}, {"x": 4},
                   {"x": 5, "v": 7}, {"x": 6, "v": null}])",
       R"({"sortBy": {"x": 1}, "output": {"v": {"$locf": "$v"}}})",
       R"([{"x": 1, "v": null}, {"x": 2, "v": 3}, {"x": 3, "v": 3}, {"x": 4, "v": 3},
           {"x": 5, "v": 7}, {"x": 6, "v": 7}])"},
      {"linearFill", R"([{"x": 0, "y": 0}, {"x": 1}, {"x": 2, "y": null}, {"x": 3, "y": 30}])",
       R"({"sortBy": {"x": 1}, "output": {"y": {"$linearFill": "$y"}}})",
       R"([{"x": 0, "y": 0}, {"x": 1, "y": 10.0}, {"x": 2, "y": 20.0}, {"x": 3, "y": 30}])"},
      {"linearFill leaves the ends",
       R"([{"x": 0}, {"x": 1, "y": 1}, {"x": 3, "y": {"$numberLong": "5"}}, {"x": 4}])",
       R"({"sortBy": {"x": 1}, "output": {"y": {"$linearFill": "$y"}}})",
       R"([{"x": 0, "y": null}, {"x": 1, "y": 1}, {"x": 3, "y": {"$numberLong": "5"}},
           {"x": 4, "y": null}])"},
      {"linearFill over a string", R"([{"x": 0, "y": 1}, {"x": 1}, {"x": 2, "y": "a"}])",
       R"({"sortBy": {"x": 1}, "output": {"y": {"$linearFill": "$y"}}})", nullptr},
      {"linearFill at equal x", R"([{"x": 0, "y": 1}, {"x": 0, "y": 2}])",
       R"({"sortBy": {"x": 1}, "output": {"y": {"$linearFill": "$y"}}})", nullptr},
      {"linearFill over a date sort", R"([{"x": {"$date": 0}, "y": 1}])",
       R"({"sortBy": {"x": 1}, "output": {"y": {"$linearFill": "$y"}}})", nullptr},
  };
  for (const Case& c : cases) check(c);
}

// Without a window both functions cover the whole partition, so each row shows the same result. A
// unit goes together with a date sort: it is refused on a numeric sort and required on a date
// sort. With the unit hour, a rise of 10 over 3600000 ms comes out as 10.0.
TEST(WindowFunctions, DerivativeAndIntegral) {
  // The uneven spacing makes the widths count. The trapezoids are (0 + 2) / 2 times 1 and (2 + 2)
  // / 2 times 2, together 5.0. The derivative uses only the frame's end points, (2 - 0) / (3 - 0),
  // and ignores the flat stretch between them. A frame of one row has no width, which gives an
  // integral of 0.0 and a null derivative.
  const char* points = R"([{"x": 0, "y": 0}, {"x": 1, "y": 2}, {"x": 3, "y": 2}])";
  const Case cases[] = {
      {"integral and derivative over the partition", points,
       R"({"sortBy": {"x": 1}, "output": {"i": {"$integral": {"input": "$y"}},
                                          "d": {"$derivative": {"input": "$y"}}}})",
       R"([{"x": 0, "y": 0, "i": 5.0, "d": 0.6666666666666666},
           {"x": 1, "y": 2, "i": 5.0, "d": 0.6666666666666666},
           {"x": 3, "y": 2, "i": 5.0, "d": 0.6666666666666666}])"},
      {"one point", points,
       R"({"sortBy": {"x": 1}, "output": {
           "i": {"$integral": {"input": "$y"}, "window": {"documents": [0, 0]}},
           "d": {"$derivative": {"input": "$y"}, "window": {"documents": [0, 0]}}}})",
       R"([{"x": 0, "y": 0, "i": 0.0, "d": null}, {"x": 1, "y": 2, "i": 0.0, "d": null},
           {"x": 3, "y": 2, "i": 0.0, "d": null}])"},
      {"derivative per hour",
       R"([{"t": {"$date": 0}, "v": 5}, {"t": {"$date": 3600000}, "v": 15}])",
       R"({"sortBy": {"t": 1}, "output": {"d": {"$derivative": {"input": "$v", "unit": "hour"}}}})",
       R"([{"t": {"$date": 0}, "v": 5, "d": 10.0}, {"t": {"$date": 3600000}, "v": 15, "d": 10.0}])"},
      {"a unit on a numeric sort", points,
       R"({"sortBy": {"x": 1}, "output": {"d": {"$derivative": {"input": "$y", "unit": "hour"}}}})",
       nullptr},
      {"no unit on a date sort", R"([{"t": {"$date": 0}, "v": 5}])",
       R"({"sortBy": {"t": 1}, "output": {"d": {"$integral": {"input": "$v"}}}})", nullptr},
      {"a non-numeric input", R"([{"x": 0, "y": "a"}])",
       R"({"sortBy": {"x": 1}, "output": {"d": {"$integral": {"input": "$y"}}}})", nullptr},
  };
  for (const Case& c : cases) check(c);
}

// Without a sortBy or a window the frame is the whole partition, so each row repeats the same
// average, top value and median. The approximate median of 1 and 2 is 1.0, one of the inputs as a
// double, and not their mean of 1.5.
TEST(WindowFunctions, Accumulators) {
  const Case cases[] = {
      {"running sum", R"([{"x": 1}, {"x": 2}, {"x": 3}])",
       R"({"sortBy": {"x": 1},
           "output": {"s": {"$sum": "$x", "window": {"documents": ["unbounded", "current"]}}}})",
       R"([{"x": 1, "s": 1}, {"x": 2, "s": 3}, {"x": 3, "s": 6}])"},
      {"whole partition without sortBy", R"([{"x": 1}, {"x": 2}])",
       R"({"output": {"a": {"$avg": "$x"}, "t": {"$topN": {"n": 1, "sortBy": {"x": -1}, "output": "$x"}},
                      "m": {"$median": {"input": "$x", "method": "approximate"}}}})",
       R"([{"x": 1, "a": 1.5, "t": [2], "m": 1.0}, {"x": 2, "a": 1.5, "t": [2], "m": 1.0}])"},
      {"an accumulator error passes through", R"([{"x": 1}])",
       R"({"output": {"m": {"$median": {"input": "$x"}}}})", "error"},
  };
  for (const Case& c : cases) {
    // This row is taken out before check, which accepts only bare failures. The error raised by
    // the accumulator must arrive with its own code. The string_view is built from the pointer
    // directly, so rows of this table must not use a null expected text. An ASSERT in this body
    // ends the whole test, unlike one inside check.
    if (std::string_view(c.expected) == "error") {
      auto r = run(docs_of(c.docs), J(c.spec));
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().code(), 40414) << c.name;
      continue;
    }
    check(c);
  }
}

// A division by zero inside an argument, and one inside the partition key, must surface as the
// expression's own error and not be flattened into the bare signal that marks a refused
// specification. Sorting puts x 0 first, so the argument fails on the first row of the partition.
TEST(WindowFunctions, EvaluationErrorsPassThrough) {
  auto r = run(
      docs_of(R"([{"x": 1}, {"x": 0}])"),
      J(R"({"sortBy": {"x": 1}, "output": {"q": {"$shift": {"output": {"$divide": [1, "$x"]}, "by": 0}}}})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().is_bare());
  auto p = run(docs_of(R"([{"x": 1}])"),
               J(R"({"partitionBy": {"$divide": [1, 0]}, "output": {"n": {"$sum": 1}}})"));
  ASSERT_FALSE(p.has_value());
  EXPECT_FALSE(p.error().is_bare());
}

// The stage over stored bytes runs wherever every value it reads is a
// top-level field and gives what the decoded run gives; elsewhere it
// declines, and the decoded run serves.
TEST(SetWindowFields, StoredBytesGiveTheDecodedResult) {
  // The served flag is an exact expectation in both directions: a specification that starts or
  // stops being handled over stored bytes fails the test even if its results are right.
  struct StoredCase {
    const char* name;
    const char* docs;
    const char* spec;
    bool served;
  };
  // Partition keys must match in value and type: documents 1, 8 and 10 share int 1, while 1.0,
  // long 1 and the string 1 stand apart, the two arrays [1] group together, and the missing and
  // null p do too. The x values mix kinds and include int 3 and long 3, which tie in the sort but
  // differ in type.
  const char* mixed_keys = R"([{"_id": 1, "p": 1, "x": 3}, {"_id": 2, "p": 1.0, "x": "a"},
      {"_id": 3, "p": {"$numberLong": "1"}}, {"_id": 4, "x": null}, {"_id": 5, "p": null, "x": 2.5},
      {"_id": 6, "p": [1], "x": true}, {"_id": 7, "p": {"a": 1}, "x": {"b": 2}},
      {"_id": 8, "p": 1, "x": 3}, {"_id": 9, "p": "1", "x": {"$numberLong": "3"}},
      {"_id": 10, "p": 1, "x": -1}, {"_id": 11, "p": [1], "x": 0}])";
  // The v column holds a string, a null, a nested document and a gap, so the accumulators meet
  // values they skip or order by type. Only the first document already has an r, which checks
  // overwriting a field where it stands against appending it elsewhere. Documents 1 and 6 tie on x
  // within partition 0.
  const char* values = R"([{"_id": 1, "p": 0, "x": 5, "v": 1, "r": "old"},
      {"_id": 2, "p": 1, "x": 4, "v": 2.5}, {"_id": 3, "p": 0, "x": 3, "v": "s"},
      {"_id": 4, "p": 1, "x": 2, "v": null}, {"_id": 5, "p": 0, "x": 1},
      {"_id": 6, "p": 0, "x": 5, "v": {"d": [1, {"e": 2}]}}, {"_id": 7, "p": 1, "x": 0, "v": 7}])";
  const StoredCase cases[] = {
      {"sort keys of every kind, partitions by value and type", mixed_keys,
       R"({"partitionBy": "$p", "sortBy": {"x": 1}, "output": {"r": {"$rank": {}},
           "d": {"$denseRank": {}}, "n": {"$documentNumber": {}}}})",
       true},
      {"two sort keys, one descending", mixed_keys,
       R"({"sortBy": {"p": -1, "x": 1}, "output": {"r": {"$rank": {}}}})", true},
      {"no partition, no sort", mixed_keys, R"({"output": {"n": {"$documentNumber": {}}}})", true},
      {"accumulators over frames, an existing field overwritten in place", values,
       R"({"partitionBy": "$p", "sortBy": {"x": 1}, "output": {
           "s": {"$sum": "$v", "window": {"documents": ["unbounded", "current"]}},
           "r": {"$rank": {}},
           "a": {"$avg": "$v", "window": {"documents": [-1, 0]}},
           "m": {"$max": "$v", "window": {"documents": ["current", "unbounded"]}},
           "q": {"$min": "$v", "window": {"documents": [-1, 1]}},
           "l": {"$last": "$v", "window": {"documents": [-2, -1]}},
           "f": {"$first": "$x"}}})",
       true},
      {"an output named as the sort key", values,
       R"({"sortBy": {"x": -1}, "output": {"x": {"$rank": {}}, "v": {"$sum": "$x"}}})", true},
      {"dotted partition key", values,
       R"({"partitionBy": "$p.q", "output": {"n": {"$documentNumber": {}}}})", false},
      {"computed partition key", values,
       R"({"partitionBy": {"$mod": ["$x", 2]}, "output": {"n": {"$documentNumber": {}}}})", false},
      {"dotted sort key", values, R"({"sortBy": {"x.y": 1}, "output": {"r": {"$rank": {}}}})",
       false},
      {"dotted output", values, R"({"sortBy": {"x": 1}, "output": {"o.r": {"$rank": {}}}})", false},
      {"computed argument", values,
       R"({"sortBy": {"x": 1}, "output": {"s": {"$sum": {"$ifNull": ["$v", 0]}}}})", false},
      {"range window", values,
       R"({"sortBy": {"x": 1}, "output": {"s": {"$sum": "$v", "window": {"range": [-1, 0]}}}})",
       false},
      {"a count, which feeds no argument", values,
       R"({"sortBy": {"x": 1}, "output": {"c": {"$count": {}, "window": {"documents": [0, 1]}}}})",
       false},
      {"shift", values,
       R"({"sortBy": {"x": 1}, "output": {"s": {"$shift": {"output": "$v", "by": 1}}}})", false},
      {"a sum that leaves the range", R"([{"x": 1, "v": {"$numberLong": "9223372036854775807"}},
           {"x": 2, "v": {"$numberLong": "9223372036854775807"}}])",
       R"({"sortBy": {"x": 1}, "output": {"s": {"$sum": "$v",
           "window": {"documents": [0, 1]}}}})",
       false},
      {"a malformed window", values,
       R"({"sortBy": {"x": 1}, "output": {"s": {"$sum": "$v", "window": {"documents": [0]}}}})",
       false},
  };
  for (const StoredCase& c : cases) {
    const auto decoded = run(docs_of(c.docs), J(c.spec));
    const auto stored = run_stored(docs_of(c.docs), J(c.spec));
    // Once a declined case has matched its flag there is nothing to compare, so the decoded
    // outcome is not judged for it. That suits the malformed window and the overflowing sum, where
    // the decoded run need not succeed. A served case must have a decoded result as well.
    ASSERT_EQ(stored.has_value(), c.served) << c.name;
    if (!stored) continue;
    ASSERT_TRUE(decoded.has_value()) << c.name;
    EXPECT_EQ(render(*stored), render(*decoded)) << c.name;
  }
}

// A $match right after the stage is applied with it when it reads only
// the outputs, on the outputs alone; the documents kept are those the
// stage then the $match keep over decoded documents.
TEST(SetWindowFields, StoredBytesApplyAFilterOnTheOutputs) {
  // Partition 0 sorts to documents 5, 3, 1, 6 with ranks 1, 2, 3, 3 and running sums 0, 3, 4, 8.
  // Partition 1 sorts to 7, 4, 2 with ranks 1, 2, 3 and sums 7, 7, 9. The old r in document 1 must
  // not be what a filter on r sees.
  const char* docs = R"([{"_id": 1, "p": 0, "x": 5, "v": 1, "r": "old"},
      {"_id": 2, "p": 1, "x": 4, "v": 2}, {"_id": 3, "p": 0, "x": 3, "v": 3},
      {"_id": 4, "p": 1, "x": 2, "v": null}, {"_id": 5, "p": 0, "x": 1},
      {"_id": 6, "p": 0, "x": 5, "v": 4}, {"_id": 7, "p": 1, "x": 0, "v": 7}])";
  const BsonValue spec = J(R"({"partitionBy": "$p", "sortBy": {"x": 1}, "output": {
      "r": {"$rank": {}}, "s": {"$sum": "$v", "window": {"documents": ["unbounded", "current"]}},
      "o": {"$max": "$v", "window": {"documents": [-1, 0]}}}})");
  // The applied flag says whether the filter runs together with the stage. The $or case first
  // picks documents 3, 1, 6 and 2, then $nor drops document 1 because its sum is 4. A path below
  // an output, like s.x, still counts as reading outputs only, whereas a single condition on v, x
  // or _id keeps the whole filter from being applied.
  const struct {
    const char* filter;
    bool applied;
  } cases[] = {
      {R"({"r": {"$lte": 2}})", true},
      {R"({"r": 1, "s": {"$gt": 0}})", true},
      {R"({"$or": [{"r": 3}, {"s": {"$in": [3, 4]}}], "$nor": [{"s": 4}]})", true},
      {R"({"r": {"$exists": false}})", true},
      {R"({"s.x": {"$exists": false}})", true},
      {"{}", true},
      {R"({"r": {"$lte": 2}, "v": 1})", false},
      {R"({"_id": {"$gt": 2}})", false},
      {R"({"$expr": {"$lt": ["$r", 3]}})", false},
      {R"({"$and": [{"r": 1}, {"x": 5}]})", false},
      {R"({"$comment": "c", "r": 1})", false},
      {R"({"$and": []})", false},
  };
  std::vector<std::string> stored;
  for (const BsonDocument& d : docs_of(docs)) stored.push_back(encode_document(d));
  for (const auto& c : cases) {
    const BsonValue filter = J(c.filter);
    const BsonArray stages{BsonValue(BsonDocument{{"$setWindowFields", spec}}),
                           BsonValue(BsonDocument{{"$match", filter}})};
    auto want = aggregate::apply_pipeline(docs_of(docs), stages, BsonDocument{});
    // The last argument is a pointer into the local filter value, which has to stay alive for the
    // call.
    auto got = set_window_fields_raw(spec, stored, BsonDocument{}, &filter.as_document());
    if (!want) {
      // An unreadable filter: the stage declines and the decoded run words it.
      EXPECT_FALSE(got.has_value() && got->filtered) << c.filter;
      continue;
    }
    // The stage itself must be served whether or not the filter is. When filtered is false the
    // documents are the stage's full output and the $match still has to run on them, so they are
    // not compared with the filtered result.
    ASSERT_TRUE(got.has_value()) << c.filter;
    EXPECT_EQ(got->filtered, c.applied) << c.filter;
    if (!got->filtered) continue;
    Documents decoded;
    for (const std::string& bytes : got->docs) decoded.push_back(*decode_document(bytes));
    EXPECT_EQ(render(decoded), render(*want)) << c.filter;
  }
}

// Stored documents may repeat a name: the first field of the name is the
// one read and the one an output overwrites, as in the decoded form.
TEST(SetWindowFields, StoredBytesWithRepeatedNames) {
  // Each document holds x, r, x, r, p, p in that order. The first x falls from 10 to 5 while the
  // second rises from 0 to 5, and the second p is 7 throughout. Reading a later duplicate would
  // therefore show up as a reversed order or as one partition instead of two.
  Documents docs;
  for (int i = 0; i < 6; ++i) {
    BsonDocument d;
    d.append("x", BsonValue(static_cast<int32_t>(10 - i)));
    d.append("r", BsonValue("first"));
    d.append("x", BsonValue(static_cast<int32_t>(i)));
    d.append("r", BsonValue("second"));
    d.append("p", BsonValue(static_cast<int32_t>(i % 2)));
    d.append("p", BsonValue(int32_t{7}));
    docs.push_back(std::move(d));
  }
  const BsonValue spec = J(R"({"partitionBy": "$p", "sortBy": {"x": 1},
      "output": {"r": {"$rank": {}}, "s": {"$sum": "$x"}}})");
  const auto decoded = run(docs, spec);
  ASSERT_TRUE(decoded.has_value());
  const auto stored = run_stored(docs, spec);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(render(*stored), render(*decoded));
  // Sorted by the first x, descending in input order: the last document
  // of each partition comes first and takes rank 1 in the first r.
  EXPECT_EQ(stored->front().at(1).second.as_int32(), 1);
  // Position 3 is the second r. It must keep its text, because the rank replaces only the first r
  // at position 1 and no field is removed or moved.
  EXPECT_EQ(stored->front().at(3).second.as_string(), "second");
}

// A running accumulator feeds the documents in the same order as a fresh
// one per frame, so the results match bit for bit. A lower offset as far
// back as the partition is long gives the same frames without the running
// path.
TEST(WindowFunctions, RunningFramesMatchFreshFrames) {
  // The fixed seed makes the documents the same on each run, as the standard defines the sequence
  // of mt19937. Adding, removing or reordering a draw below changes all the documents after it.
  std::mt19937 rng(43);
  BsonArray docs;
  for (int i = 0; i < 200; ++i) {
    BsonValue v;
    switch (rng() % 6) {
      case 0:
        // Dividing by 7.0 gives fractions that binary doubles cannot hold exactly, so sums depend
        // on the order of addition and a frame fed in another order can differ in its last digits.
        v = BsonValue(static_cast<double>(rng() % 100000) / 7.0 - 5000);
        break;
      case 1:
        // The cast comes before the subtraction because the generator returns an unsigned number;
        // subtracting 1000 from a smaller unsigned value would wrap instead of going negative.
        v = BsonValue(static_cast<int32_t>(rng() % 2000) - 1000);
        break;
      case 2:
        v = BsonValue(static_cast<int64_t>(rng()) * 1000);
        break;
      case 3:
        v = BsonValue(*Decimal128::from_string(std::to_string(rng() % 1000) + ".125"));
        break;
      case 4:
        v = BsonValue();
        break;
      default:
        v = BsonValue(1e-3 * (rng() % 1000));
        break;
    }
    // Elements of a braced list are evaluated from left to right, so p is drawn before k. Three
    // partitions and 50 sort values over 200 documents produce many ties on k, which is where
    // range frames and row order are put to the test.
    docs.emplace_back(BsonDocument{{"i", static_cast<int32_t>(i)},
                                   {"p", static_cast<int32_t>(rng() % 3)},
                                   {"k", static_cast<int32_t>(rng() % 50)},
                                   {"v", std::move(v)}});
  }
  const char* ops[] = {"$sum", "$avg", "$stdDevPop", "$stdDevSamp", "$min", "$max", "$push"};
  // Each pair describes the same frames twice, first with an unbounded lower end and then with a
  // finite one that reaches past the start. An offset of -100000 exceeds the 200 documents, and
  // -1000 lies below any k, which runs from 0 to 49. The bound of -3 also yields empty frames for
  // the first rows of a partition.
  const char* windows[][2] = {
      {R"({"documents": ["unbounded", "current"]})", R"({"documents": [-100000, "current"]})"},
      {R"({"documents": ["unbounded", 2]})", R"({"documents": [-100000, 2]})"},
      {R"({"documents": ["unbounded", -3]})", R"({"documents": [-100000, -3]})"},
      {R"({"range": ["unbounded", 5]})", R"({"range": [-1000, 5]})"},
  };
  Documents input;
  for (const BsonValue& d : docs) input.push_back(d.as_document());
  auto spec = [&](const char* op, const BsonValue& arg, const char* window) {
    BsonDocument out;
    out.append("r", BsonValue(BsonDocument{{op, arg}, {"window", J(window)}}));
    return BsonValue(BsonDocument{{"partitionBy", BsonValue("$p")},
                                  {"sortBy", BsonValue(BsonDocument{{"k", int32_t{1}}})},
                                  {"output", BsonValue(std::move(out))}});
  };
  // A plain field path is read once per document; a computed argument is
  // evaluated per frame. Both must agree with fresh frames.
  const BsonValue path("$v");
  const BsonValue computed = J(R"({"$ifNull": ["$v", null]})");
  for (const char* op : ops) {
    for (const auto& w : windows) {
      // The reference combines the finite window with the computed argument, so it uses neither
      // the running accumulator nor the field values read once. Both arguments are then tried with
      // both windows against it, and with stored bytes wherever the raw path serves them.
      auto expected = run(input, spec(op, computed, w[1]));
      ASSERT_TRUE(expected.has_value()) << op << " " << w[1];
      for (const BsonValue* arg : {&path, &computed}) {
        for (const char* window : w) {
          auto got = run(input, spec(op, *arg, window));
          ASSERT_TRUE(got.has_value()) << op << " " << window;
          EXPECT_EQ(render(*got), render(*expected)) << op << " " << window;
          if (auto stored = run_stored(input, spec(op, *arg, window))) {
            EXPECT_EQ(render(*stored), render(*expected)) << op << " " << window << " (stored)";
          }
        }
      }
    }
  }
}

// Frames that run to the end of the partition read aggregates of each
// suffix; a bound past the end (100000) gives the same frames fed one by
// one. Both must agree, value and type, on every kind of input, and fail
// alike where the sum leaves the range a result holds.
// Frames to the partition's end read suffix aggregates, and other frames of
// counts, sums and averages read their differences; both must give what
// feeding each frame gives, which the expected runs force by reading the
// argument through an expression.
TEST(WindowFunctions, SuffixAndDifferenceFramesMatchFreshFrames) {
  // Each mix aims at a different way for a shortcut to go wrong: the result type of integer sums,
  // overflow, rounding of doubles, decimal arithmetic, and values of unlike kinds in one frame.
  enum Mix { kInts, kWideInts, kHugeInts, kDoubles, kDecimals, kMixed };
  auto value = [](Mix mix, std::mt19937& rng) -> std::optional<BsonValue> {
    // One draw decides both whether there is a value and, through other remainders, which branch a
    // mix takes. Of the remainders 2 to 8 that get past the next two lines, only 3 and 6 are
    // divisible by 3, so about two in seven values of the double and decimal mixes are ints.
    const uint32_t r = rng();
    if (r % 9 == 0) return std::nullopt;  // missing
    if (r % 9 == 1) return BsonValue();
    switch (mix) {
      case kInts:
        return BsonValue(static_cast<int32_t>(rng() % 2000) - 1000);
      case kWideInts:
        // Small int64 values keep sums in int32 range that still come out
        // as int64; large ones leave it.
        if (r % 5 == 2) return BsonValue(static_cast<int64_t>(rng() % 100));
        if (r % 5 == 3) return BsonValue(static_cast<int64_t>(rng()) * 100000);
        return BsonValue(static_cast<int32_t>(rng() % 2000) - 1000);
      case kHugeInts:
        // Any two of these add up to more than an int64 holds, while one alone fits. A $sum frame
        // with two or more of them must fail, and $min and $max still work.
        return BsonValue(std::numeric_limits<int64_t>::max() - static_cast<int64_t>(rng() % 10));
      case kDoubles:
        if (r % 3 == 0) return BsonValue(static_cast<int32_t>(rng() % 100));
        return BsonValue(static_cast<double>(rng() % 100000) / 7.0 - 5000);
      case kDecimals:
        if (r % 3 == 0) return BsonValue(static_cast<int32_t>(rng() % 100));
        return BsonValue(*Decimal128::from_string(std::to_string(rng() % 1000) + ".125"));
      case kMixed:
        // The numbers are drawn from 0 to 4 in four types, so equal values of different types
        // often meet in one frame. $min and $max then have to settle on the same one of them as a
        // fresh frame does, since the type shows in the result.
        switch (rng() % 7) {
          case 0:
            return BsonValue("s" + std::to_string(rng() % 20));
          case 1:
            return BsonValue(rng() % 2 == 0);
          case 2:
            return BsonValue(static_cast<double>(rng() % 5));
          case 3:
            return BsonValue(static_cast<int64_t>(rng() % 5));
          case 4:
            return BsonValue(*Decimal128::from_string(std::to_string(rng() % 5)));
          case 5:
            return BsonValue(std::nan(""));
          default:
            return BsonValue(static_cast<int32_t>(rng() % 5));
        }
    }
    // Each enumerator returns inside the switch; this covers the path on which no case matches, so
    // that the lambda cannot end without a value.
    return BsonValue();
  };
  // The second column is JSON text pasted into the specification, which is why the field path
  // carries its own quotes. The count and the constant sum read no field at all.
  const char* ops[][2] = {{"$sum", "\"$v\""}, {"$avg", "\"$v\""}, {"$min", "\"$v\""},
                          {"$max", "\"$v\""}, {"$count", "{}"},   {"$sum", "1"}};
  // The first column is the window under test and the second is its reference. In the first six
  // rows the open end is replaced by a bound past the data, as 100000 exceeds the 150 documents
  // and 1000000 exceeds any k. In the remaining rows the windows are equal and only the form of
  // the argument can set the two runs apart.
  const char* windows[][2] = {
      {R"({"documents": ["current", "unbounded"]})", R"({"documents": ["current", 100000]})"},
      {R"({"documents": [-3, "unbounded"]})", R"({"documents": [-3, 100000]})"},
      {R"({"documents": [2, "unbounded"]})", R"({"documents": [2, 100000]})"},
      {R"({"documents": [1000, "unbounded"]})", R"({"documents": [1000, 100000]})"},
      {R"({"range": [-5, "unbounded"]})", R"({"range": [-5, 1000000]})"},
      {R"({"range": [3, "unbounded"]})", R"({"range": [3, 1000000]})"},
      {R"({"documents": [-3, 0]})", R"({"documents": [-3, 0]})"},
      {R"({"documents": [-10, 2]})", R"({"documents": [-10, 2]})"},
      {R"({"documents": [1, 4]})", R"({"documents": [1, 4]})"},
      {R"({"documents": ["current", 100000]})", R"({"documents": ["current", 100000]})"},
      {R"({"range": [-5, 5]})", R"({"range": [-5, 5]})"},
      {R"({"range": [-2, 0]})", R"({"range": [-2, 0]})"},
  };
  for (Mix mix : {kInts, kWideInts, kHugeInts, kDoubles, kDecimals, kMixed}) {
    // The generator is created anew for each mix with its own seed, so the documents of one mix do
    // not depend on which mixes ran before it.
    std::mt19937 rng(71 + mix);
    Documents input;
    for (int i = 0; i < 150; ++i) {
      BsonDocument d{{"i", static_cast<int32_t>(i)},
                     {"p", static_cast<int32_t>(rng() % 3)},
                     {"k", static_cast<int32_t>(rng() % 40)}};
      // No value means that the field v is left out entirely, so missing fields are tested apart
      // from explicit nulls.
      if (auto v = value(mix, rng)) d.append("v", std::move(*v));
      input.push_back(std::move(d));
    }
    for (const auto& op : ops) {
      for (const auto& w : windows) {
        auto spec = [&](const char* window, std::string_view argument) {
          return J(std::string(R"({"partitionBy": "$p", "sortBy": {"k": 1}, "output": {"r": {")") +
                   op[0] + "\": " + std::string(argument) + ", \"window\": " + window + "}}}");
        };
        // Null and a missing field are alike to these accumulators.
        const std::string fresh = std::string_view(op[1]) == "\"$v\""
                                      ? std::string(R"({"$ifNull": ["$v", null]})")
                                      : std::string(op[1]);
        const std::string what = std::string(op[0]) + " " + w[0] + " mix " + std::to_string(mix);
        auto expected = run(input, spec(w[1], fresh));
        auto got = run(input, spec(w[0], op[1]));
        // Success has to agree before values are compared: a shortcut that adds up the whole
        // suffix or takes a difference must not fail where the frame alone would fit, nor succeed
        // where feeding the frame overflows.
        ASSERT_EQ(got.has_value(), expected.has_value()) << what;
        const auto stored = run_stored(input, spec(w[0], op[1]));
        if (expected) {
          EXPECT_EQ(render(*got), render(*expected)) << what;
          if (stored) {
            EXPECT_EQ(render(*stored), render(*expected)) << what << " (stored)";
          }
        } else {
          // When the reference fails, the shortcut has to give the bare signal too, and the raw
          // path has to decline instead of returning documents with a wrong sum.
          EXPECT_TRUE(got.error().is_bare()) << what;
          EXPECT_FALSE(stored.has_value()) << what << " (stored)";
        }
      }
    }
  }
}

}  // namespace
}  // namespace morvalen_core::windowfields
