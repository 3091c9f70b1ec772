// Folding of operators and function calls: the routing's NULL shortcuts,
// its own errors, and the evaluator each operator or call reaches.
#include "morvalen_pgplan/fold_ops.h"

#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include <cmath>
#include <string>
#include <vector>

#include "fold_cases.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/parse_expr.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/static_type.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::debug_string;

using fold_cases::ErrorCase;
using fold_cases::expect_errors;
using fold_cases::expect_values;
using fold_cases::fold;
using fold_cases::ValueCase;

// The text has to be a valid numeric literal, because the result of `canonical_numeric_text` is
// dereferenced unchecked. Going through the canonical text gives the expected value the form
// `numeric_bson` builds.
BsonValue num(std::string_view text) {
  return numeric::numeric_bson(*numeric::canonical_numeric_text(text));
}

// The OID is held as an int64 in a one-field document; the tests below expect `to_regtype` and
// `pg_typeof` to give this shape for known types.
BsonValue regtype(int64_t oid) {
  return BsonValue(BsonDocument{{"__regtype_oid", BsonValue(oid)}});
}

// Holds the fields alone, without a `__record_types` entry. That is the shape a cast to a
// composite type gives, as the `trio` row in `FunctionCalls` expects.
BsonValue record(std::initializer_list<BsonValue> fields) {
  return BsonValue(BsonDocument{{"__record", BsonValue(BsonArray(fields))}});
}

// The type registries live outside the fixture, so each test installs `hstore` and `trio` first
// and clears them afterwards. The OID given to `trio` matters too: `FunctionCalls` expects its
// array type to be 116450, which is 16450 plus 100000.
class FoldOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_user_base_types({{"hstore", 16430, true}});
    set_extension_types({"hstore"});
    set_user_composites({{"trio", 16450, {{"a", "int4"}, {"b", "text"}, {"c", "int4"}}}});
  }
  void TearDown() override { clear_registries(); }
};

TEST_F(FoldOpsTest, NullifAnyAllAndPrefixOperators) {
  // ANY and ALL follow three-valued logic. Against `[2, NULL]`, `1 = ANY` finds no match and
  // cannot rule one out, so it is NULL; against `[1, NULL]` the match decides. In the same way `1
  // < ALL` is false once it meets 0, but NULL for `[2, NULL]`.
  expect_values({
      {"NULLIF(1, 1)", BsonValue()},
      {"NULLIF(1, NULL)", BsonValue(int32_t{1})},
      {"NULLIF(NULL, 1)", BsonValue()},
      {"NULLIF(1, 'x'::text)", BsonValue(int32_t{1})},  // not comparable: the left
      {"1 = ANY(ARRAY[2, NULL])", BsonValue()},
      {"1 = ANY(ARRAY[1, NULL])", BsonValue(true)},
      {"1 = ALL(ARRAY[])", BsonValue(true)},
      {"1 = ANY(ARRAY[])", BsonValue(false)},
      {"NULL = ANY(ARRAY[1])", BsonValue()},
      {"NULL = ANY(5)", BsonValue()},  // the array is not looked at
      {"1 = ANY(NULL)", BsonValue()},
      {"2 = ANY('{1,2,3}')", BsonValue(true)},
      {"1 < ALL(ARRAY[2, NULL])", BsonValue()},
      {"1 < ALL(ARRAY[0, NULL])", BsonValue(false)},
      {"-('2.5'::numeric)", num("-2.5")},
      {"-'1e40'::numeric", num("-10000000000000000000000000000000000000000")},
      {"+('x'::text)", BsonValue("x")},
      {"-(5)", BsonValue(int32_t{-5})},
  });
  // Negative zero compares equal to zero, so the sign bit is checked directly.
  auto zero = fold("-(0.0::float8)");
  ASSERT_TRUE(zero && zero->is_double());
  EXPECT_TRUE(std::signbit(zero->as_double()));
  // A string that is no array literal is compared as plain text, so 'abc' gives `int4 = text`. An
  // empty message, as for '{a,b}', leaves only the kind checked.
  expect_errors({
      {"2 = ANY('abc')", ErrorKind::UndefinedFunction, "operator does not exist: int4 = text"},
      {"2 = ANY('{a,b}')", ErrorKind::UndefinedFunction, ""},
      {"1 = ANY(5)", ErrorKind::UndefinedFunction, "operator does not exist: int4 = int4"},
      {"1 = ANY(ARRAY[1/0])", ErrorKind::DivisionByZero, ""},
      {"~1", ErrorKind::Unsupported, "unary ~"},
      {"1 IS DISTINCT FROM 2", ErrorKind::Unsupported, "this operator form"},
      {"1 IS NOT DISTINCT FROM 2", ErrorKind::Unsupported, "this operator form"},
      {"1 IN (1, 2)", ErrorKind::Unsupported, "this operator form"},
      {"'a' LIKE 'a'", ErrorKind::Unsupported, "this operator form"},
      {"'a' ILIKE 'a'", ErrorKind::Unsupported, "this operator form"},
      {"'a' SIMILAR TO 'a'", ErrorKind::Unsupported, "this operator form"},
      {"1 BETWEEN 0 AND 2", ErrorKind::Unsupported, "this operator form"},
      {"1 NOT BETWEEN SYMMETRIC 0 AND 2", ErrorKind::Unsupported, "this operator form"},
      // The right operand folds first: its error wins.
      {"1/0 + 'x'::int4", ErrorKind::InvalidText, ""},
  });
}

TEST_F(FoldOpsTest, OperatorRouting) {
  // One symbol reaches different evaluators depending on its operands. `hstore - text` deletes a
  // key, while `hstore - hstore` deletes equal pairs. The bare literal 'a=>1' must be read as an
  // hstore: taken as a key it would match nothing, and both pairs would remain.
  expect_values({
      {"ROW(1, 2) < ROW(1, 3)", BsonValue(true)},
      {"ROW(1, NULL) = ROW(1, NULL)", BsonValue()},  // row constructors: SQL NULLs
      {"ROW(1, 'a'::text, NULL::int4) = '(1,a,)'::trio", BsonValue(true)},  // stored: values
      {"'{\"a\":{\"b\":1}}'::json #> '{a,b}'", BsonValue("1")},
      {"'{\"a\":null}'::json ->> 'a'", BsonValue()},
      {"NULL::jsonb -> 'a'", BsonValue()},
      {"'a=>1,b=>2'::hstore - 'a'::text", BsonValue("\"b\"=>\"2\"")},
      {"'a=>1,b=>2'::hstore - 'a=>1'::hstore", BsonValue("\"b\"=>\"2\"")},
      {"'a=>1,b=>2'::hstore - 'a=>1'", BsonValue("\"b\"=>\"2\"")},  // a literal is an hstore
      {"'a=>1'::hstore ?| ARRAY[]::text[]", BsonValue(false)},
      {"'a=>1'::hstore ?& ARRAY[]::text[]", BsonValue(true)},
      {"'a=>1'::hstore -> NULL", BsonValue()},
      {"interval '1 day' + '2 hours'", fold("interval '1 day 02:00:00'").value()},
      {"ARRAY[1, 2] || '{3}'", BsonValue(BsonArray{1, 2, 3})},
      {"ARRAY[]::int[] || '{a}'", BsonValue(BsonArray{"a"})},
      {"int4range(1, 5) = '[1,5)'", BsonValue(true)},
      {"'v' || interval '1 day'", BsonValue("v1 day")},
  });
  // An untyped literal takes the other operand's type, so a bad one fails in that type's parser:
  // 'x' is reported as a malformed range in one row and as a malformed interval in the other.
  expect_errors({
      {"int4range(1, 5) = 'x'", ErrorKind::InvalidText, ""},
      {"interval '1 day' + 'x'", ErrorKind::InvalidDatetimeFormat, ""},
  });
}

TEST_F(FoldOpsTest, UntypedParametersTakeTheOtherSidesType) {
  // Entry i declares parameter i + 1, and `nullopt` leaves it untyped. Here $1 is undeclared, so
  // its text "2 hours" is read as an interval to match $2.
  PLAN_PARAM_TYPES = {std::nullopt, std::string("interval")};
  const std::vector<BsonValue> params = {BsonValue("2 hours"), fold("interval '1 day'").value()};
  auto sum = fold("$2 + $1", params);
  ASSERT_TRUE(sum) << sum.error().debug();
  EXPECT_EQ(debug_string(*sum), debug_string(fold("interval '1 day 02:00:00'").value()));
  // Declared, $1 stays the text it is.
  PLAN_PARAM_TYPES = {std::string("text"), std::string("interval")};
  EXPECT_FALSE(fold("$2 + $1", params).has_value());
  // `TearDown` only calls `clear_registries()`, so the test empties the declared parameter types
  // itself.
  PLAN_PARAM_TYPES.clear();
}

TEST_F(FoldOpsTest, FunctionCalls) {
  // Integer ranges come back half-open, so `[1,5]` becomes `[1,6)`. A multirange merges
  // overlapping members: `[1,3)` and `[2,5)` give `{[1,5)}`.
  expect_values({
      {"int4range(1, 5)", BsonValue("[1,5)")},
      {"int4range('[1,5]')", BsonValue("[1,6)")},
      {"int4multirange(int4range(1, 3), int4range(2, 5))", BsonValue("{[1,5)}")},
      {"lower(int4range(1, 5))", BsonValue(int32_t{1})},
      {"isempty('empty'::int4range)", BsonValue(true)},
      {"lower(NULL::int4range)", BsonValue()},
      {"lower('abc')", BsonValue("abc")},  // no range: the string function
      {"to_regtype('nosuchtype')", BsonValue()},
      {"to_regtype(NULL)", BsonValue()},
      {"to_regtype('int4')", regtype(23)},
      {"to_regtype('trio[]')", regtype(116450)},
      {"pg_catalog.upper('abc')", BsonValue("ABC")},
      {"regexp_replace('abc', 'b', 'x')", BsonValue("axc")},
      {"'(1,\"a,b\",)'::trio", record({int32_t{1}, "a,b", BsonValue()})},
  });
  // `lower` is both a range and a string function, so typing has to make the same choice as
  // folding: a range argument gives the bound's type.
  auto lower = parse_select_expr("SELECT lower(int4range(1, 5))");
  ASSERT_TRUE(lower);
  EXPECT_EQ(static_type(lower->node, BsonValue(int32_t{1})), "int4");
  // `expect_errors` binds no parameter values, yet `concat($1)` must fail for its undeclared type
  // and not for the missing value.
  expect_errors({
      {"int4range(5, 1)", ErrorKind::DataException, ""},
      {"to_regtype('int4', 'x')", ErrorKind::Parse,
       "function to_regtype() requires exactly one argument"},
      {"no_such_function(1)", ErrorKind::Unsupported, "function no_such_function()"},
      {"concat($1)", ErrorKind::IndeterminateDatatype,
       "could not determine data type of parameter $1"},
      {"format('%s', $1)", ErrorKind::IndeterminateDatatype,
       "could not determine data type of parameter $1"},
  });
  // The format string itself may be untyped.
  auto formatted = fold("format($1, 'x')", {BsonValue("<%s>")});
  ASSERT_TRUE(formatted) << formatted.error().debug();
  EXPECT_EQ(debug_string(*formatted), debug_string(BsonValue("<x>")));
}

TEST_F(FoldOpsTest, PgTypeof) {
  // A known scalar type comes back as a regtype document, but unknown, record and composite types
  // come back as plain names.
  expect_values({
      {"pg_typeof(1)", regtype(23)},
      {"pg_typeof(NULL)", BsonValue("unknown")},
      {"pg_typeof(ROW(1, 2))", BsonValue("record")},
      {"pg_typeof('(1,a,2)'::trio)", BsonValue("trio")},  // composites come back as text
  });
  EXPECT_EQ(regtype_text(23), "integer");
  // Even `$0` is reported as an undetermined type here, whereas folding a bare `$0` is a parse
  // error.
  expect_errors({
      {"pg_typeof(1, 2)", ErrorKind::Parse, "function pg_typeof() requires exactly one argument"},
      {"pg_typeof($1)", ErrorKind::IndeterminateDatatype,
       "could not determine data type of parameter $1"},
      {"pg_typeof($0)", ErrorKind::IndeterminateDatatype,
       "could not determine data type of parameter $0"},
  });
  PLAN_PARAM_TYPES = {std::string("int8")};
  auto declared = fold("pg_typeof($1)", {BsonValue(int64_t{1})});
  // Cleared before the assertion, which returns from the test on failure and would leave the
  // declaration in place for later tests.
  PLAN_PARAM_TYPES.clear();
  ASSERT_TRUE(declared) << declared.error().debug();
  EXPECT_EQ(debug_string(*declared), debug_string(regtype(20)));
}

}  // namespace
}  // namespace morvalen_pgplan
