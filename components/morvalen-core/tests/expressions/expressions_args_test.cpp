// Argument checks that do not depend on the document, operator names, and
// the constant-expression test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expressions_test_json.h"
#include "morvalen_core/expressions.h"

namespace morvalen_core::expressions {
namespace {

using testjson::D;
using testjson::J;

// Names match exactly: a different case, a trailing space, a missing dollar sign or an extra
// letter makes a name unknown.
TEST(OperatorNames, KnownListAndFixedArity) {
  for (std::string_view name : {"$literal", "$eq", "$cond", "$rand", "$degreesToRadians",
                                "$setIntersection", "$arrayToObject", "$dateFromString"}) {
    EXPECT_TRUE(is_known_operator(name)) << name;
  }
  for (std::string_view name : {"", "$", "$a", "$EQ", "eq", "$nosuch", "$eq ", "$literalx"}) {
    EXPECT_FALSE(is_known_operator(name)) << name;
  }
  EXPECT_EQ(fixed_arity("$abs"), 1);
  EXPECT_EQ(fixed_arity("$type"), 1);
  EXPECT_EQ(fixed_arity("$cmp"), 2);
  EXPECT_EQ(fixed_arity("$substrCP"), 3);
  // No value means that the operator has no single argument count to check against, which differs
  // from a count of 0.
  EXPECT_EQ(fixed_arity("$add"), std::nullopt);
  EXPECT_EQ(fixed_arity("$and"), std::nullopt);
}

// The search goes through objects and arrays in document order and stops at the first hit, so $y
// is reported although $z follows. An object with a second field, as in {"$nosuch": 1, "b": 2}, is
// not taken for an operator call. A string such as "$nosuch" is a field path and never a hit.
TEST(FirstUnknownExprOperator, Table) {
  struct Case {
    std::string_view expr;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"$add": [1, {"$nosuch": 1}]})", "$nosuch"},
      {R"({"$nosuch": 1, "b": 2})", std::nullopt},
      // What a $literal holds is data, at any depth.
      {R"({"$literal": {"$nosuch": 1}})", std::nullopt},
      {R"({"$literal": [{"a": {"$nosuch": 1}}]})", std::nullopt},
      {R"({"$add": [{"$literal": {"$x": 1}}, {"$nosuch": 1}]})", "$nosuch"},
      {R"({"a": {"$x": 1}})", "$x"},
      {R"([1, {"b": [{"$y": 0}]}, {"$z": 1}])", "$y"},
      {R"({"$eq": ["$a", 1]})", std::nullopt},
      {R"({"": {"$q": 1}})", "$q"},
      {R"("$nosuch")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_unknown_expr_operator(J(c.expr)), c.expected) << c.expr;
  }
}

// The code of a check's outcome; 0 for success.
int32_t check_code(std::string_view name, std::string_view arg) {
  // The argument is given on its own, without the operator object around it.
  auto r = check_required_fields(name, J(arg));
  return r ? 0 : r.error().code();
}

// The table covers required fields, not the types of their values: branches: "x" passes, while
// empty lists for $switch and $zip fail. When several fields are missing, the order of the checks
// picks the code: $cond with only "then" reports the missing "if" (17080), not the missing "else"
// (17082). The array form of $cond, extra fields and unknown operators pass.
TEST(CheckRequiredFields, Table) {
  struct Case {
    std::string_view name;
    std::string_view arg;
    int32_t code;
  };
  const Case cases[] = {
      {"$cond", R"({"if": true, "then": 1})", 17082},
      {"$cond", R"({"then": 1})", 17080},
      {"$cond", R"({"if": true, "then": 1, "other": 2})", 0},
      {"$cond", R"([true, 1])", 0},
      {"$cond", R"({"if": 1, "then": 2, "else": 3})", 0},
      {"$filter", R"({"input": []})", 28650},
      {"$filter", R"({})", 28648},
      {"$switch", R"({"branches": []})", 40068},
      {"$switch", R"({"branches": "x"})", 0},
      {"$switch", R"({})", 40068},
      {"$zip", R"({"inputs": []})", 34465},
      {"$zip", R"({"inputs": [[1]]})", 0},
      {"$dateSubtract", R"({"startDate": 1, "unit": "day"})", 5166402},
      {"$dateAdd", R"({"startDate": 1, "unit": "day", "amount": 1})", 0},
      {"$reduce", R"({"input": [], "in": 1})", 40078},
      {"$setField", R"({"input": {}, "value": 1})", 4161102},
      {"$unsetField", R"({"input": {}})", 4161102},
      {"$unsetField", R"({"field": "a"})", 4161109},
      {"$unsetField", R"({"field": "a", "input": {}, "value": 1})", 0},
      {"$dateDiff", R"({"startDate": 1, "endDate": 2})", 5166305},
      {"$trim", R"({"chars": "x"})", 50695},
      {"$eq", R"({})", 0},
      {"$nosuch", R"({})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_code(c.name, c.arg), c.code) << c.name << " " << c.arg;
  }
}

// Callers read more than the code from such an error, so the flags are fixed here as well.
TEST(CheckRequiredFields, ErrorShape) {
  auto r = check_required_fields("$dateSubtract", J(R"({"startDate": 1, "unit": "day"})"));
  ASSERT_FALSE(r);
  // Points into the error held by r, so r must stay alive and unassigned while e is used.
  const fallback::ServerError* e = r.error().server_error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "$dateSubtract requires startDate, unit, and amount to be present");
  EXPECT_TRUE(e->before_execution);
  EXPECT_FALSE(e->executor_context);
  EXPECT_EQ(e->constant_expression, fallback::ConstantExpression::kUnknown);

  auto cond = check_required_fields("$cond", J(R"({"if": true, "then": 1})"));
  ASSERT_FALSE(cond);
  EXPECT_EQ(cond.error().message(), "Missing 'else' parameter to $cond");
}

// Applies the required-field check at each operator found in the tree and returns the first
// failure. The contents of $literal are passed over, so in the second row the $let under b
// reports, not the one before it. An operator key is checked even beside other fields, as with "x"
// and $map, unlike in the search for unknown names.
TEST(ValidateExpressionArgs, WalksEveryLevel) {
  EXPECT_TRUE(validate_expression_args(J(R"({"a": [1, {"$eq": ["$x", 1]}]})")));
  EXPECT_TRUE(validate_expression_args(J(R"({"a": {"$literal": {"$cond": {"if": 1}}}})")));
  struct Case {
    std::string_view expr;
    int32_t code;
  };
  const Case cases[] = {
      {R"({"a": {"b": [{"$cond": {"if": 1}}]}})", 17081},
      {R"({"a": {"$literal": {"$let": {"in": 1}}}, "b": {"$let": {"in": 1}}})", 16876},
      {R"({"x": 1, "$map": {"as": "v"}})", 16880},
      // Depth first: the first operator in document order reports.
      {R"([{"$filter": {}}, {"$cond": {}}])", 28648},
  };
  for (const auto& c : cases) {
    auto r = validate_expression_args(J(c.expr));
    // The error is read on the next line, so a row that unexpectedly succeeds must end the test
    // here.
    ASSERT_FALSE(r) << c.expr;
    EXPECT_EQ(r.error().code(), c.code) << c.expr;
  }
}

// An absent field evaluates to null, so the value alone cannot tell "missing" from "null". The
// expression settles it: "$n" exists in the document and is null, "$missing" does not exist, and
// $$REMOVE counts as missing. When the value is not null the expression plays no part, which is
// why "$missing" with 1 gives int.
TEST(OperandTypeName, MissingAndPresentOperands) {
  const BsonDocument doc = D(R"({"n": null, "i": 1})");
  const BsonValue null_value(BsonNull{});
  EXPECT_EQ(operand_type_name(J(R"("$missing")"), null_value, doc), "missing");
  EXPECT_EQ(operand_type_name(J(R"("$n")"), null_value, doc), "null");
  EXPECT_EQ(operand_type_name(J(R"("$$v")"), null_value, doc), "null");
  EXPECT_EQ(operand_type_name(J(R"("$$REMOVE")"), null_value, doc), "missing");
  EXPECT_EQ(operand_type_name(J(R"("$$REMOVE")"), BsonValue(BsonUndefined{}), doc), "missing");
  EXPECT_EQ(operand_type_name(J(R"("$missing")"), J("1"), doc), "int");
  EXPECT_EQ(operand_type_name(J(R"("$i")"), J("1"), doc), "int");
  EXPECT_EQ(operand_type_name(J("[1]"), J("[1]"), doc), "array");

  // The type name is put in place of each {} in the text, which the last line shows with two of
  // them.
  const Fallback f = wrong_type(28689, "$arrayElemAt's first argument must be an array, but is {}",
                                J(R"("$missing")"), null_value, doc);
  EXPECT_EQ(f.code(), 28689);
  EXPECT_EQ(f.message(), "$arrayElemAt's first argument must be an array, but is missing");
  EXPECT_EQ(wrong_type(1, "{} and {}", J(R"("$i")"), J("1"), doc).message(), "int and int");
}

// An expression is constant when it cannot vary from one document to the next. $$NOW and
// $$CLUSTER_TIME qualify; $rand does not. The answer false is also given where the form is
// incomplete, such as a $let without "in", and for $map even over a constant input.
TEST(IsConstantExpression, Table) {
  struct Case {
    std::string_view expr;
    // Variables that count as constant from outside. A $let with constant vars adds its own names
    // for its "in" part, so "$$x" is constant inside it, while "$$y" still needs an entry here.
    std::vector<std::string_view> bound;
    bool expected;
  };
  const Case cases[] = {
      {R"([1, "a"])", {}, true},
      {"[]", {}, true},
      {R"("")", {}, true},
      {R"("$a")", {}, false},
      {R"("$")", {}, false},
      {R"("$$NOW.x")", {}, true},
      {R"("$$CLUSTER_TIME")", {}, true},
      {R"("$$v")", {}, false},
      {R"("$$v")", {"v"}, true},
      {R"("$$v.a")", {"w", "v"}, true},
      {R"({"$literal": "$a"})", {}, true},
      {R"({"$let": {"vars": {"x": 1}, "in": "$$x"}})", {}, true},
      {R"({"$let": {"vars": {"x": "$a"}, "in": "$$x"}})", {}, false},
      {R"({"$let": {"vars": {"x": 1}}})", {}, false},
      {R"({"$let": {"vars": 1, "in": 1}})", {}, false},
      {R"({"$let": {"vars": {"x": 1}, "in": "$$y"}})", {"y"}, true},
      {R"({"$rand": {}})", {}, false},
      {R"({"$map": {"input": [], "in": 1}})", {}, false},
      {R"({"$getField": "a"})", {}, false},
      {R"({"$add": [1, 2]})", {}, true},
      {R"({"a": "$b"})", {}, false},
      {"{}", {}, true},
      {R"({"a": 1, "$literal": "$x", "c": [{"d": "$$NOW"}]})", {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aggregate::is_constant_expression(J(c.expr), c.bound), c.expected) << c.expr;
  }
}

}  // namespace
}  // namespace morvalen_core::expressions
