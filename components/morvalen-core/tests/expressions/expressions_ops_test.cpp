// Comparison, logical, conditional and variable operators through eval.
#include <gtest/gtest.h>

#include <string>

#include "expressions_test_json.h"
#include "morvalen_core/expressions.h"

namespace morvalen_core::expressions {
namespace {

using testjson::D;
using testjson::J;

// The outcome as text: the value's debug form, "BARE", or "ERR <code>".
std::string run(std::string_view expr, std::string_view doc = "{}", std::string_view vars = "{}") {
  // Both texts must be JSON objects, and both default to the empty document, so a path such as
  // "$missing" finds no field.
  const BsonDocument d = D(doc);
  const BsonDocument v = D(vars);
  auto r = eval(J(expr), EvalContext{d, v});
  if (r) return debug_string(*r);
  // A bare error is told apart before the code is read, so a row expecting "BARE" cannot be met by
  // an error with a code.
  if (r.error().is_bare()) return "BARE";
  return "ERR " + std::to_string(r.error().code());
}

// Parsing the expected JSON and printing it through debug_string makes its spacing irrelevant.
// String results keep their JSON quotes in a row, as in R"("b")", which also keeps the string
// "BARE" distinct from the outcome BARE.
std::string expected(std::string_view text) {
  if (text.starts_with("BARE") || text.starts_with("ERR")) return std::string(text);
  return debug_string(J(text));
}

// The fields are filled by position, so a row that sets vars has to spell out doc as "{}" first.
struct Case {
  std::string_view expr;
  std::string_view expect;
  std::string_view doc = "{}";
  std::string_view vars = "{}";
};

void run_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    // A mismatch is recorded without leaving the loop, so one run reports every failing row. The
    // message shows the expression and document but not the variables.
    EXPECT_EQ(run(c.expr, c.doc, c.vars), expected(c.expect)) << c.expr << " on " << c.doc;
  }
}

// Numbers compare by value across types, so int 3 equals long 3. Key order inside a document is
// ignored while array order counts. Two missing fields are equal, yet missing differs from null. A
// path that resolves to a two-element array is not spread into two operands. The operand {"$cond":
// {"if": 1}} lacks "then" and fails with 17081 once evaluated; later tables use it to show what
// gets evaluated.
TEST(ExprEq, Table) {
  run_cases({
      {R"({"$eq": [1, 1.0]})", "true"},
      {R"({"$eq": [1, {"$numberDecimal": "1.0"}]})", "true"},
      {R"({"$eq": [{"$numberDouble": "NaN"}, {"$numberDouble": "NaN"}]})", "true"},
      {R"({"$eq": [true, 1]})", "false"},
      {R"({"$eq": [{"a": 1, "b": 2}, {"b": 2, "a": 1}]})", "true"},
      {R"({"$eq": [[1, 2], [2, 1]]})", "false"},
      {R"({"$eq": ["a", "A"]})", "false"},
      {R"({"$eq": [{"$minKey": 1}, {"$minKey": 1}]})", "false"},
      {R"({"$eq": ["$missing", null]})", "false"},
      {R"({"$eq": ["$m", "$n"]})", "true"},
      {R"({"$ne": ["$missing", null]})", "true"},
      {R"({"$ne": ["$m", "$n"]})", "false"},
      {R"({"$ne": [1, 2]})", "true"},
      {R"({"$eq": ["$a", "$b"]})", "true", R"({"a": 3, "b": {"$numberLong": "3"}})"},
      {R"({"$eq": "$arr"})", "BARE", R"({"arr": [1, 1]})"},
      {R"({"$eq": [1, 1, 1]})", "BARE"},
      {R"({"$eq": [1]})", "BARE"},
      {R"({"$eq": [{"$symbol": "a"}, "a"]})", "BARE"},
      {R"({"$eq": [1, "$$nosuch"]})", "BARE"},
      {R"({"$eq": [1, {"$cond": {"if": 1}}]})", "ERR 17081"},
  });
}

// Missing sorts below null and even below MinKey, and numbers sort below strings and arrays. A
// DBPointer declines the comparison even when it sits inside an array operand, so nested values
// count as well.
TEST(ExprOrder, Table) {
  run_cases({
      {R"({"$gt": ["$missing", null]})", "false"},
      {R"({"$gt": [null, "$missing"]})", "true"},
      {R"({"$gte": ["$m", "$n"]})", "true"},
      {R"({"$lt": ["$m", "$n"]})", "false"},
      {R"({"$lte": ["$missing", {"$minKey": 1}]})", "true"},
      {R"({"$gt": ["a", 1]})", "true"},
      {R"({"$lt": [1, {"$numberDecimal": "1.5"}]})", "true"},
      {R"({"$gte": [2, 2.0]})", "true"},
      {R"({"$lte": [3, 2]})", "false"},
      {R"({"$gt": [[1], 5]})", "true"},
      {R"({"$gt": [{"$dbPointer": "n"}, 1]})", "BARE"},
      {R"({"$lt": [1, [{"$dbPointer": "n"}]]})", "BARE"},
      {R"({"$gt": "$a"})", "BARE", R"({"a": [2, 1]})"},
      {R"({"$gt": ["$a", "$b"]})", "true", R"({"a": 5, "b": 2})"},
  });
}

// Three plain operands give BARE, but a third operand that fails gives its own 17081. Operands are
// therefore evaluated before their number is checked, and swapping those steps would change the
// last row.
TEST(ExprCmp, Table) {
  run_cases({
      {R"({"$cmp": [1, "a"]})", "-1"},
      {R"({"$cmp": ["$missing", 5]})", "-1"},
      {R"({"$cmp": [5, "$missing"]})", "1"},
      {R"({"$cmp": ["$m", "$n"]})", "0"},
      {R"({"$cmp": [2, 1.5]})", "1"},
      {R"({"$cmp": [{"$numberLong": "7"}, 7.0]})", "0"},
      {R"({"$cmp": [1, 2, 3]})", "BARE"},
      {R"({"$cmp": [1, [{"$dbPointer": "n"}]]})", "BARE"},
      {R"({"$cmp": "$a"})", "BARE", R"({"a": [1, 2]})"},
      {R"({"$cmp": [1, 2, {"$cond": {"if": 1}}]})", "ERR 17081"},
  });
}

// An argument that is not a list counts as a single operand, and an empty list gives true for $and
// and false for $or. $not looks at the first element, so [0, 1] gives true, while [[]] gives false
// because an empty array is truthy. A decimal -0 is falsy and 0.1 is truthy.
TEST(ExprLogic, Table) {
  run_cases({
      {R"({"$and": []})", "true"},
      {R"({"$or": []})", "false"},
      {R"({"$and": 0})", "false"},
      {R"({"$or": "x"})", "true"},
      {R"({"$and": [1, "a", []]})", "true"},
      {R"({"$and": [1, null]})", "false"},
      {R"({"$or": [0, "$missing", {"$numberDecimal": "0.1"}]})", "true"},
      {R"({"$or": [0, false]})", "false"},
      // Operands after the deciding one are never evaluated.
      {R"({"$and": [false, {"$cond": {"if": 1}}]})", "false"},
      {R"({"$or": [true, "$$nosuch"]})", "true"},
      {R"({"$and": [true, {"$cond": {"if": 1}}]})", "ERR 17081"},
      {R"({"$not": [0, 1]})", "true"},
      {R"({"$not": [[]]})", "false"},
      {R"({"$not": []})", "false"},
      {R"({"$not": "$a"})", "true", R"({"a": 0})"},
      {R"({"$not": "$missing"})", "true"},
      {R"({"$not": {"$numberDecimal": "-0"}})", "true"},
  });
}

// Only the chosen branch is evaluated, which is why a broken other branch still yields 1 or 2. A
// missing "if" gives 17080, "then" 17081 and "else" 17082, with "then" reported first when both
// are absent. An unknown key declines before the absent "else" is noticed. A chosen branch that is
// missing becomes null.
TEST(ExprCond, Table) {
  run_cases({
      {R"({"$cond": [true, 1]})", "BARE"},
      {R"({"$cond": [0, "a", "b"]})", R"("b")"},
      {R"({"$cond": ["$x", "a", "b"]})", R"("a")", R"({"x": [0]})"},
      {R"({"$cond": [true, 1, {"$cond": {"if": 1}}]})", "1"},
      {R"({"$cond": [false, {"$cond": {"if": 1}}, 2]})", "2"},
      {R"({"$cond": {"if": true, "then": 1, "else": 2}})", "1"},
      {R"({"$cond": {"if": null, "then": 1, "else": 2}})", "2"},
      {R"({"$cond": {"if": true, "then": 1}})", "ERR 17082"},
      {R"({"$cond": {"then": 1, "else": 2}})", "ERR 17080"},
      {R"({"$cond": {"if": true, "then": 1, "other": 2}})", "BARE"},
      {R"({"$cond": "x"})", "BARE"},
      {R"({"$cond": [false, 1, "$missing"]})", "null"},
      {R"({"$cond": [{"$cond": {"if": 1}}, 1, 2]})", "ERR 17081"},
  });
}

// Having no branches is error 40068 even when a default is present, whereas branches that all fail
// to match without a default decline. A malformed branch declines when the walk reaches it, even
// if a later one would match.
TEST(ExprSwitch, Table) {
  run_cases({
      {R"({"$switch": {"branches": [{"case": false, "then": 1}]}})", "BARE"},
      {R"({"$switch": {"branches": [{"case": false, "then": 1}], "default": 0}})", "0"},
      {R"({"$switch": {"branches": []}})", "ERR 40068"},
      {R"({"$switch": {"default": 1}})", "ERR 40068"},
      {R"({"$switch": {"branches": "x"}})", "BARE"},
      {R"({"$switch": {"branches": [{"case": false}, {"case": true, "then": 2}]}})", "BARE"},
      {R"({"$switch": {"branches": [1, {"case": true, "then": 2}]}})", "BARE"},
      {R"({"$switch": {"branches": [{"case": 0, "then": 1}, {"case": "$a", "then": "$a"}]}})", "5",
       R"({"a": 5})"},
      // A matching branch stops the walk: the later malformed one is not seen.
      {R"({"$switch": {"branches": [{"case": true, "then": 1}, 5]}})", "1"},
      {R"({"$switch": {"branches": [{"case": {"$cond": {"if": 1}}, "then": 1}]}})", "ERR 17081"},
      {R"({"$switch": {"branches": [{"case": false, "then": 1}], "default": "$missing"}})", "null"},
  });
}

// The first operand that is neither null, missing nor undefined wins, so false and 0 are returned
// as they are, and operands after it are not evaluated. With none left the result is null.
TEST(ExprIfNull, Table) {
  run_cases({
      {R"({"$ifNull": [null, "$missing", 5]})", "5"},
      {R"({"$ifNull": ["$missing", null]})", "null"},
      {R"({"$ifNull": ["$m", "$n"]})", "null"},
      {R"({"$ifNull": [1]})", "BARE"},
      {R"({"$ifNull": "x"})", "BARE"},
      {R"({"$ifNull": [0, {"$cond": {"if": 1}}]})", "0"},
      {R"({"$ifNull": ["$a", 2]})", "false", R"({"a": false})"},
      {R"({"$ifNull": ["$a", 2]})", "2", R"({"a": {"$undefined": true}})"},
  });
}

// Bindings are evaluated against the outer variables, not against each other: "y": "$$x" declines
// when no outer x exists and yields 7 when the outer x is 7, although the sibling x is 1. Inside
// "in" the new binding hides an outer one of the same name, and other outer names stay visible.
TEST(ExprLet, Table) {
  run_cases({
      {R"({"$let": {"vars": {"x": 1, "y": "$$x"}, "in": "$$y"}})", "BARE"},
      {R"({"$let": {"vars": {"x": 1, "y": "$$x"}, "in": "$$y"}})", "7", "{}", R"({"x": 7})"},
      {R"({"$let": {"vars": {"x": 1}, "in": ["$$x", "$$v"]}})", "[1, 2]", "{}", R"({"v": 2})"},
      {R"({"$let": {"vars": {"v": 1}, "in": "$$v"}})", "1", "{}", R"({"v": 2})"},
      {R"({"$let": {"vars": {"x": "$missing"}, "in": "$$x"}})", R"({"$undefined": true})"},
      {R"({"$let": {"vars": {"x": "$a"}, "in": "$$x.b"}})", "3", R"({"a": {"b": 3}})"},
      {R"({"$let": {"vars": {}, "in": 4}})", "4"},
      {R"({"$let": {"vars": 1, "in": 4}})", "BARE"},
      {R"({"$let": {"vars": {"x": 1}}})", "ERR 16877"},
      {R"({"$let": {"in": 1}})", "ERR 16876"},
      {R"({"$let": {"vars": {"x": {"$cond": {"if": 1}}}, "in": 1}})", "ERR 17081"},
  });
}

// A missing field and $$REMOVE are reported as "missing", but a path below $$REMOVE as "null". The
// long row uses 2147483648, one more than an int32 can hold.
TEST(ExprType, Table) {
  run_cases({
      {R"({"$type": "$missing"})", R"("missing")"},
      {R"({"$type": "$$REMOVE"})", R"("missing")"},
      {R"({"$type": "$n"})", R"("null")", R"({"n": null})"},
      {R"({"$type": 1})", R"("int")"},
      {R"({"$type": "$l"})", R"("long")", R"({"l": {"$numberLong": "2147483648"}})"},
      {R"({"$type": 1.5})", R"("double")"},
      {R"({"$type": {"$numberDecimal": "1"}})", R"("decimal")"},
      {R"({"$type": {"a": 1}})", R"("object")"},
      {R"({"$type": "$u"})", R"("undefined")", R"({"u": {"$undefined": true}})"},
      {R"({"$type": "$$REMOVE.x"})", R"("null")"},
      {R"({"$type": "$$nosuch"})", "BARE"},
  });
}

TEST(ExprRand, DrawsFromTheUnitInterval) {
  const BsonDocument doc;
  const BsonDocument vars;
  const EvalContext ctx{doc, vars};
  double first = -1;
  bool differs = false;
  // Even rounds pass an empty document and odd rounds an empty list, so both spellings are drawn
  // from 25 times.
  for (int i = 0; i < 50; ++i) {
    auto r = eval(J(i % 2 == 0 ? R"({"$rand": {}})" : R"({"$rand": []})"), ctx);
    ASSERT_TRUE(r && r->is_double());
    const double d = r->as_double();
    EXPECT_GE(d, 0.0);
    EXPECT_LT(d, 1.0);
    // The first draw replaces the -1 before the comparison below. Otherwise that starting value,
    // which lies outside the interval, would make differs true at once and a constant generator
    // would pass.
    if (i == 0) first = d;
    differs = differs || d != first;
  }
  EXPECT_TRUE(differs);
  EXPECT_EQ(run(R"({"$rand": {"seed": 1}})"), "BARE");
  EXPECT_EQ(run(R"({"$rand": [{}]})"), "BARE");
}

}  // namespace
}  // namespace morvalen_core::expressions
