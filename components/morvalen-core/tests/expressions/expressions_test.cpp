// The expression evaluator: expression kinds, field paths, variables,
// operator dispatch, computed fields and the constant-expression mark.
#include "morvalen_core/expressions.h"

#include <gtest/gtest.h>

#include <string>

#include "expressions_test_json.h"

namespace morvalen_core::expressions {
namespace {

using testjson::D;
using testjson::J;

// The outcome of an evaluation as text: the value's debug form, "BARE" for
// the bare fall-back signal, or "ERR <code> <mark>" for a server error.
std::string outcome(const Result<BsonValue>& r) {
  // A Result converts to true only when it holds a value, so the error is read on the later lines
  // alone, where one is known to exist.
  if (r) return debug_string(*r);
  if (r.error().is_bare()) return "BARE";
  // The text stays "unknown" for a mark that is neither kYes nor kNo, so an error that nobody
  // stamped cannot match an expected "yes" or "no".
  const char* mark = "unknown";
  // Bare errors have returned by now, so the pointer from server_error() is dereferenced without a
  // null check.
  switch (r.error().server_error()->constant_expression) {
    case fallback::ConstantExpression::kYes:
      mark = "yes";
      break;
    case fallback::ConstantExpression::kNo:
      mark = "no";
      break;
    default:
      break;
  }
  // Code 17082 with the mark kNo becomes "ERR 17082 no", which a table row spells out literally.
  return "ERR " + std::to_string(r.error().code()) + " " + mark;
}

// The expected outcome: "BARE" and "ERR ..." stand as written, anything else
// is a JSON value.
std::string expected(std::string_view text) {
  // The prefixes cannot collide with a JSON expectation, because JSON text never begins with a
  // bare B or E and a JSON string begins with its quote.
  if (text.starts_with("BARE") || text.starts_with("ERR")) return std::string(text);
  // Parsing and printing again gives both sides the same spelling, so the spacing used in a table
  // row does not matter.
  return debug_string(J(text));
}

// The views refer to string literals, which live as long as the program. The variables come last
// and default to an empty document, so rows that need none leave them out.
struct Case {
  std::string_view expr;
  std::string_view doc;
  std::string_view expect;
  std::string_view vars = "{}";
};

// Runs each row through one of two entry points. With as_field a missing path or $$REMOVE comes
// back as undefined, so that a caller can drop the field; with plain eval both come back as null.
void run_eval_cases(std::initializer_list<Case> cases, bool as_field) {
  for (const Case& c : cases) {
    const BsonValue expr = J(c.expr);
    const BsonDocument doc = D(c.doc);
    const BsonDocument vars = D(c.vars);
    // The document and the variables are named locals, so they outlive the context and the
    // evaluation that uses it.
    const EvalContext ctx{doc, vars};
    const auto r = as_field ? eval_field_value(expr, ctx) : eval(expr, ctx);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // inputs tell which row failed.
    EXPECT_EQ(outcome(r), expected(c.expect))
        << "expr " << c.expr << " on " << c.doc << " vars " << c.vars;
  }
}

// Covers what each expression kind yields at the top level. Document paths take a numeric step
// into an array, so "$a.0.b" finds 1 while "$a.b" gives null; variable paths do not, so "$$v.0" is
// null for [1, 2]. An unknown variable turns the whole enclosing array or object into a bare
// signal.
TEST(Eval, KindsPathsAndVariables) {
  // Some rows fix precedence. A supplied variable named ROOT hides the built-in one and gives 5.
  // An object with a second key next to "$eq" is a plain object, not an operator call. A field set
  // to "$missing" or "$$REMOVE" is dropped, but "$$REMOVE.x" stays as null.
  run_eval_cases(
      {
          {R"("")", "{}", R"("")"},
          {R"("abc")", "{}", R"("abc")"},
          {R"("$a.b")", R"({"a": [{"b": 1}]})", "null"},
          {R"("$a.0.b")", R"({"a": [{"b": 1}]})", "1"},
          {R"("$a.5")", R"({"a": [{"b": 1}]})", "null"},
          {R"("$a")", R"({"a": {"$undefined": true}})", R"({"$undefined": true})"},
          {R"("$")", R"({"": 4})", "4"},
          {R"("$$ROOT")", R"({"x": {"y": 3}})", R"({"x": {"y": 3}})"},
          {R"("$$CURRENT")", R"({"x": 1})", R"({"x": 1})"},
          {R"("$$ROOT.x.y")", R"({"x": {"y": 3}})", "3"},
          {R"("$$CURRENT.nope")", R"({"x": 1})", "null"},
          {R"("$$v")", "{}", "[1, 2]", R"({"v": [1, 2]})"},
          {R"("$$v.0")", "{}", "null", R"({"v": [1, 2]})"},
          {R"("$$v.a")", "{}", "7", R"({"v": {"a": 7}})"},
          {R"("$$v.b")", "{}", "null", R"({"v": {"a": 7}})"},
          {R"("$$ROOT")", R"({"x": 1})", "5", R"({"ROOT": 5})"},
          {R"("$$REMOVE")", "{}", "null"},
          {R"("$$REMOVE.x")", "{}", "null"},
          {R"("$$nosuch")", "{}", "BARE"},
          {R"("$$")", "{}", "BARE"},
          {R"(["$$nosuch"])", "{}", "BARE"},
          {R"({"a": "$$nosuch"})", "{}", "BARE"},
          {R"(["$missing", 1, "$x"])", R"({"x": 2})", "[null, 1, 2]"},
          {"{}", "{}", "{}"},
          {R"({"a": "$missing"})", "{}", "{}"},
          {R"({"a": "$$REMOVE"})", "{}", "{}"},
          {R"({"a": "$$REMOVE.x"})", "{}", R"({"a": null})"},
          {R"({"a": "$x", "b": {"c": "$x"}})", R"({"x": 1})", R"({"a": 1, "b": {"c": 1}})"},
          {R"({"$eq": [1, 1], "b": "$x"})", R"({"x": 2})", R"({"$eq": [1, 1], "b": 2})"},
          {R"({"": "$x"})", R"({"x": 2})", R"({"": 2})"},
          {"5", "{}", "5"},
          {"null", "{}", "null"},
      },
      false);
}

// Operator names are case-sensitive, and an unknown one gives the bare signal. $literal hands back
// its argument unevaluated, so even an unknown operator inside it is plain data.
TEST(Eval, OperatorCallsAndDispatch) {
  // Unwrapping removes a single level: $type of [[1]] sees [1] and answers "array", while $type of
  // [1, 2] takes the whole array as its one argument. $not of [[]] sees an empty array, which is
  // truthy, so the result is false. For $eq, [[1, 1]] remains a single argument and is refused.
  run_eval_cases(
      {
          {R"({"$literal": "$x"})", R"({"x": 1})", R"("$x")"},
          {R"({"$literal": [1]})", "{}", "[1]"},
          {R"({"$literal": {"$nosuch": 1}})", "{}", R"({"$nosuch": 1})"},
          {R"({"$nosuch": 1})", "{}", "BARE"},
          {R"({"$a": 1})", "{}", "BARE"},
          {R"({"$": 1})", "{}", "BARE"},
          {R"({"$EQ": [1, 1]})", "{}", "BARE"},
          {R"({"$add": [1, 2]})", "{}", "3"},
          // A one-element array is unwrapped for one-argument operators only.
          {R"({"$type": [1]})", "{}", R"("int")"},
          {R"({"$type": [[1]]})", "{}", R"("array")"},
          {R"({"$type": [1, 2]})", "{}", R"("array")"},
          {R"({"$not": [[]]})", "{}", "false"},
          {R"({"$eq": [[1, 1]]})", "{}", "BARE"},
      },
      false);
}

// A missing value must survive $cond, $ifNull and $let when their result is the field itself,
// since undefined is what makes an enclosing object drop the field. Below $and or $type the same
// value counts as null, giving false and "null".
TEST(Eval, ComputedFields) {
  run_eval_cases(
      {
          {R"("$missing")", "{}", R"({"$undefined": true})"},
          {R"("$a")", R"({"a": {"$undefined": true}})", R"({"$undefined": true})"},
          {R"("$a")", R"({"a": 0})", "0"},
          {R"("$$REMOVE")", "{}", R"({"$undefined": true})"},
          {R"("$$REMOVE.x")", "{}", "null"},
          {R"("$$v")", "{}", "3", R"({"v": 3})"},
          {R"({"$cond": [true, "$$REMOVE", 1]})", "{}", R"({"$undefined": true})"},
          {R"({"$cond": [false, 1, "$missing"]})", "{}", R"({"$undefined": true})"},
          {R"({"$ifNull": ["$m", "$n"]})", "{}", R"({"$undefined": true})"},
          {R"({"$let": {"vars": {"x": "$missing"}, "in": "$$x"}})", "{}",
           R"({"$undefined": true})"},
          {R"({"$cond": {"if": 1, "then": 2}})", "{}", "ERR 17082 yes"},
          {R"({"$cond": {"if": "$a", "then": 2}})", "{}", "ERR 17082 no"},
          // In object expressions the same rules decide which fields stay.
          {R"({"x": {"$cond": [true, "$$REMOVE", 1]}, "y": 1})", "{}", R"({"y": 1})"},
          {R"({"x": {"$cond": [false, 1, "$missing"]}})", "{}", "{}"},
          {R"({"x": {"$ifNull": ["$m", "$n"]}})", "{}", "{}"},
          {R"({"x": {"$let": {"vars": {"v": "$missing"}, "in": "$$v"}}})", "{}", "{}"},
          // Nested below another operator the branch gives null instead.
          {R"({"x": {"$and": ["$$REMOVE"]}})", "{}", R"({"x": false})"},
          {R"({"x": {"$type": {"$cond": [false, 1, "$missing"]}}})", "{}", R"({"x": "null"})"},
      },
      true);
}

// The mark tells whether the failing call depends on the document. A field path makes it "no",
// whereas $$NOW, $$CLUSTER_TIME and a variable present in vars leave it "yes". The unbound $$w
// gives 17082 instead of BARE, so the missing 'else' is reported before the condition is
// evaluated.
TEST(Eval, ConstantExpressionMark) {
  // In the second $and row the outer call reads "$a", yet the mark is "yes" because the inner
  // $cond uses constants only. The document sets a to 1 there, so a truthy first operand leads on
  // to the failing second one.
  run_eval_cases(
      {
          {R"({"$cond": {"if": true, "then": 1}})", "{}", "ERR 17082 yes"},
          {R"({"$cond": {"if": "$a", "then": 1}})", "{}", "ERR 17082 no"},
          {R"({"$cond": {"if": "$$NOW.x", "then": 1}})", "{}", "ERR 17082 yes"},
          {R"({"$cond": {"if": "$$CLUSTER_TIME", "then": 1}})", "{}", "ERR 17082 yes"},
          {R"({"$cond": {"if": "$$v", "then": 1}})", "{}", "ERR 17082 yes", R"({"v": 1})"},
          {R"({"$cond": {"if": "$$w", "then": 1}})", "{}", "ERR 17082 no", R"({"v": 1})"},
          {R"({"$switch": {"branches": []}})", "{}", "ERR 40068 yes"},
          // The innermost call decides; enclosing calls keep its mark.
          {R"({"$and": [true, {"$cond": {"if": "$a", "then": 1}}]})", "{}", "ERR 17082 no"},
          {R"({"$and": ["$a", {"$cond": {"if": 1, "then": 1}}]})", R"({"a": 1})", "ERR 17082 yes"},
          {R"([1, {"x": {"$let": {"in": 1}}}])", "{}", "ERR 16876 yes"},
      },
      false);
}

// The table compares only code and mark; this test also fixes the message and the two flags that
// go with a missing required argument.
TEST(Eval, RequiredFieldErrorKeepsItsFlags) {
  const BsonDocument doc = D(R"({"a": 1})");
  const BsonDocument vars;
  auto r = eval(J(R"({"$cond": {"if": "$a", "then": 1}})"), EvalContext{doc, vars});
  ASSERT_FALSE(r);
  const fallback::ServerError* e = r.error().server_error();
  // Stops the test here if the error is bare, because the checks below dereference the pointer.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "Missing 'else' parameter to $cond");
  EXPECT_TRUE(e->before_execution);
  EXPECT_FALSE(e->executor_context);
  EXPECT_EQ(e->constant_expression, fallback::ConstantExpression::kNo);
}

// Bindings extend the context's variables for one evaluation, and eval_args turns an operator's
// argument into a list of values.
TEST(Eval, WithVarsAndArgs) {
  const BsonDocument doc = D(R"({"a": 2})");
  const BsonDocument vars = D(R"({"x": 1, "y": 2})");
  const EvalContext ctx{doc, vars};
  // The name y exists in both places and z is new, so the result shows that a binding wins (20,
  // not 2) while x still comes from the context.
  const Binding bindings[] = {{"y", BsonValue(20)}, {"z", BsonValue(30)}};
  auto r = eval_with_vars(J(R"(["$$x", "$$y", "$$z", "$a"])"), ctx, bindings);
  ASSERT_TRUE(r);
  EXPECT_EQ(debug_string(*r), debug_string(J("[1, 20, 30, 2]")));

  // An array argument gives one value per element. The missing field becomes null instead of being
  // dropped, which keeps later arguments in their positions.
  auto args = eval_args(J(R"(["$a", "$missing"])"), ctx);
  ASSERT_TRUE(args);
  ASSERT_EQ(args->size(), 2u);
  EXPECT_EQ(debug_string((*args)[0]), "2");
  EXPECT_TRUE((*args)[1].is_null());
  // An argument that is not an array counts as a list of one.
  auto single = eval_args(J(R"("$a")"), ctx);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->size(), 1u);
  // One failing element fails the whole list, even though the first element evaluates.
  EXPECT_FALSE(eval_args(J(R"([1, "$$nosuch"])"), ctx));
}

// Stamping fills in a mark only where a server error has none yet, which is how an inner call's
// decision survives the enclosing calls.
TEST(Eval, StampFoldedLeavesDecidedErrorsAlone) {
  const BsonDocument vars;
  // A bare signal carries no server error to mark, so it has to come back bare even for a constant
  // expression.
  EXPECT_TRUE(stamp_folded(Fallback::bare(), J("1"), vars).is_bare());
  Fallback decided = Fallback::mongo(2, "m");
  decided.with_constant_expression(fallback::ConstantExpression::kNo);
  // The expression 1 is constant, so a second stamping would turn kNo into kYes if the earlier
  // decision were not respected.
  EXPECT_EQ(stamp_folded(decided, J("1"), vars).server_error()->constant_expression,
            fallback::ConstantExpression::kNo);
  // The same expression with an undecided error does become kYes, which shows that the check above
  // did not pass merely because nothing is ever stamped.
  EXPECT_EQ(stamp_folded(Fallback::mongo(2, "m"), J("1"), vars).server_error()->constant_expression,
            fallback::ConstantExpression::kYes);
}

// The evaluator recurses with the nesting; the BSON reader's depth cap is
// what bounds it. An expression just under the cap, read back from bytes,
// evaluates without exhausting the stack.
TEST(Eval, DeeplyNestedExpressionNearTheDepthCap) {
  // Each level adds one document or array; the top document and the $cond
  // argument add three more.
  const int depth = kMaxBsonDepth - 8;
  // The innermost call lacks its 'else' and reads "$a", so it fails with 17082 and the mark "no"
  // at the deepest point of the tree.
  BsonValue expr(BsonDocument{{"$cond", BsonDocument{{"if", "$a"}, {"then", 1}}}});
  BsonValue arrays = BsonValue("$a");
  for (int i = 0; i < depth; ++i) {
    // Moving the tree into its new parent avoids copying all inner levels on each pass, which
    // would make the work grow with the square of the depth.
    expr = BsonDocument{{"$not", std::move(expr)}};
    arrays = BsonArray{std::move(arrays)};
  }
  // Both trees hang side by side under one document, so their depths do not add up.
  const std::string bytes =
      encode_document(BsonDocument{{"e", std::move(expr)}, {"arr", std::move(arrays)}});
  // Decoding is the step that applies the depth cap, so success here shows that the chosen depth
  // is still accepted.
  auto decoded = decode_document(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message;

  const BsonDocument doc = D(R"({"a": 1})");
  const BsonDocument vars;
  // The error has to travel out through every $not level and still carry the mark set by the
  // innermost call.
  auto failing = eval(*decoded->get("e"), EvalContext{doc, vars});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().code(), 17082);
  EXPECT_EQ(failing.error().server_error()->constant_expression, fallback::ConstantExpression::kNo);

  auto nested = eval(*decoded->get("arr"), EvalContext{doc, vars});
  ASSERT_TRUE(nested);
  // The pointer walks inside the value held by nested, which therefore has to stay alive and
  // unchanged during the loop.
  const BsonValue* v = &*nested;
  for (int i = 0; i < depth; ++i) {
    // Checked before each step, because as_array() and front() need a non-empty array at that
    // level.
    ASSERT_TRUE(v->is_array());
    v = &v->as_array().front();
  }
  EXPECT_EQ(debug_string(*v), "1");
}

}  // namespace
}  // namespace morvalen_core::expressions
