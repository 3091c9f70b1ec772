// Constant folding, static typing, record values and binary operators on
// expressions parsed from `SELECT <expr>`.
#include "morvalen_pgplan/fold.h"

#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include <string>
#include <vector>

#include "fold_cases.h"
#include "morvalen_pgplan/binops.h"
#include "morvalen_pgplan/composite.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/parse_expr.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/static_type.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::debug_string;

using fold_cases::ErrorCase;
using fold_cases::expect_errors;
using fold_cases::expect_values;
using fold_cases::fold;
using fold_cases::ValueCase;

// An expression that does not fold is still typed, with NULL standing in for its value, so a call
// such as `a.b.c(1)` can be tested. A parse failure is recorded and gives an empty type name.
std::string type_of(const std::string& expr) {
  auto parsed = parse_select_expr("SELECT " + expr);
  EXPECT_TRUE(parsed.has_value()) << expr;
  if (!parsed) return {};
  auto v = const_value(parsed->node, {});
  return static_type(parsed->node, v ? *v : BsonValue());
}

// Valid numeric text is a precondition, because the canonical form is dereferenced without a
// check.
BsonValue num(std::string_view text) {
  return numeric::numeric_bson(*numeric::canonical_numeric_text(text));
}

BsonValue arr(std::initializer_list<BsonValue> items) { return BsonValue(BsonArray(items)); }

// The three parts stay separate: `interval(1, 15, 0)` is one month and fifteen days, not 45 days.
BsonValue interval(int32_t months, int32_t days, int64_t micros) {
  return Interval{months, days, micros}.to_bson();
}

TEST(FoldTest, LiteralsLogicAndNullTests) {
  // A deciding operand ends evaluation: `true OR 1/0` and `COALESCE(NULL, 2, 1/0)` never reach the
  // division. `false` decides an AND even beside NULL. `ROW(1, NULL)` is neither NULL nor NOT
  // NULL, because each test needs all of its fields to agree, so both rows expect false.
  expect_values({
      {"NULL AND false", BsonValue(false)},
      {"NULL AND true", BsonValue()},
      {"true OR 1/0", BsonValue(true)},
      {"NULL OR false", BsonValue()},
      {"NOT NULL", BsonValue()},
      {"NOT false", BsonValue(true)},
      {"'yes' AND true", BsonValue(true)},
      {"2147483647", BsonValue(int32_t{2147483647})},
      // Integers beyond int4 are int8 while they fit, numeric beyond; the
      // minus sign of a literal is its own.
      {"2147483648", BsonValue(int64_t{2147483648})},
      {"-2147483648", BsonValue(int32_t{-2147483647 - 1})},
      {"-9223372036854775808", BsonValue(std::numeric_limits<int64_t>::min())},
      {"9223372036854775808", num("9223372036854775808")},
      {"1.5", num("1.5")},
      {"'abc'", BsonValue("abc")},
      {"COALESCE(NULL, 2, 1/0)", BsonValue(int32_t{2})},
      {"COALESCE(NULL, NULL)", BsonValue()},
      {"GREATEST(1, 3, 2)", BsonValue(int32_t{3})},
      {"LEAST(1, NULL, 0)", BsonValue(int32_t{0})},
      {"ROW(NULL, NULL) IS NULL", BsonValue(true)},
      {"ROW(1, NULL) IS NOT NULL", BsonValue(false)},
      {"ROW(1, NULL) IS NULL", BsonValue(false)},
      {"NULL IS NULL", BsonValue(true)},
      {"ARRAY[ARRAY[1,2], ARRAY[3,4]]", arr({arr({1, 2}), arr({3, 4})})},
      {"ARRAY[]::int[]", arr({})},
      {"'123'::varchar(1)", BsonValue("1")},
  });
}

TEST(FoldTest, FoldingFailures) {
  // Operands fold from left to right, so `1/0 OR true` fails although `true OR 1/0` does not.
  // Nested arrays must agree in both length and depth, which `[1,2]` with `[3]` and `[1]` with a
  // bare 2 each break.
  expect_errors({
      {"1/0 OR true", ErrorKind::DivisionByZero, ""},
      {"1 AND true", ErrorKind::DatatypeMismatch,
       "argument of AND must be type boolean, not type integer"},
      {"NOT 'x'", ErrorKind::InvalidText, ""},
      {"ARRAY[ARRAY[1,2], ARRAY[3]]", ErrorKind::ArraySubscript,
       "multidimensional arrays must have array expressions with matching dimensions"},
      {"ARRAY[ARRAY[1], 2]", ErrorKind::ArraySubscript, ""},
      {"B'101'", ErrorKind::Unsupported, "this constant"},
      {"CURRENT_DATE", ErrorKind::Unsupported, "SqlvalueFunction"},
      {"CURRENT_TIMESTAMP(3)", ErrorKind::Unsupported, "SqlvalueFunction"},
      {"a", ErrorKind::Unsupported, "ColumnRef"},
      {"'2020-01-01'::date::boolean", ErrorKind::CannotCoerce, "cannot cast type date to boolean"},
      {"$0", ErrorKind::Parse, "parameter $0 is not valid"},
      {"no_such_function(1)", ErrorKind::Unsupported, "function no_such_function()"},
      {"~1", ErrorKind::Unsupported, "unary ~"},
      {"1 IS DISTINCT FROM 2", ErrorKind::Unsupported, "this operator form"},
  });
}

TEST(FoldTest, Parameters) {
  // Parameters count from 1, so two values serve $1 and $2, and $3 is the first one missing.
  const std::vector<BsonValue> two = {BsonValue(int32_t{7}), BsonValue("x")};
  auto third = fold("$3", two);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().kind(), ErrorKind::Parameter);
  EXPECT_EQ(third.error().message(), "there is no parameter $3");
  EXPECT_EQ(*fold("$2", two), BsonValue("x"));
  EXPECT_EQ(*fold("$1 + 1", two), BsonValue(int32_t{8}));
}

TEST(FoldTest, CurrentTimestampIsTheStatementClock) {
  // The clock is in microseconds and is pinned so that the result is exact. It is reset before the
  // assertions, so a failure cannot leave it pinned for later tests.
  PLAN_STATEMENT_CLOCK = int64_t{1'700'000'000'123'456};
  auto v = fold("CURRENT_TIMESTAMP");
  PLAN_STATEMENT_CLOCK.reset();
  ASSERT_TRUE(v.has_value());
  // A BSON datetime holds only milliseconds, so the last three digits go into a second field:
  // 1700000000123456 splits into 1700000000123 ms and 456 µs.
  const BsonDocument expected = {
      {"__subms_d", BsonValue(morvalen_core::BsonDateTime{1'700'000'000'123})},
      {"__subms_u", BsonValue(int32_t{456})}};
  EXPECT_EQ(*v, BsonValue(expected));
}

TEST(StaticTypeTest, TypesByShapeAndValue) {
  // The type follows the operands more than the folded value. `2147483647 + 1` stays int4,
  // although `eval_binary` returns the int64 2147483648 for it. A literal's type does depend on
  // its size, sign included: -2147483648 is still int4, while -2147483649 is int8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1 + 1", "int4"},
      // Integers give the wider operand's type, whatever the value.
      {"2147483647 + 1", "int4"},
      {"1::int2 + 1::int2", "int2"},
      {"-(1::int2)", "int2"},
      {"1::int2 * 1::int8", "int8"},
      {"1.5 + 1", "numeric"},
      {"NULL + 1", "int4"},
      {"date '2024-01-01' + 1", "date"},
      {"date '2024-03-01' - date '2024-02-01'", "int4"},
      {"timestamp '2024-01-02' - timestamp '2024-01-01'", "interval"},
      {"interval '1 day' * 2", "interval"},
      {"2 * interval '1 day'", "interval"},
      {"interval '1 day' / 2", "interval"},
      {"'{\"a\":1}'::jsonb -> 'a'", "jsonb"},
      {"'{\"a\":1}'::jsonb ->> 'a'", "text"},
      {"'{\"a\":1}'::jsonb ? 'a'", "bool"},
      {"ARRAY[1, 2]", "int4[]"},
      {"ARRAY[1, 2.5]", "numeric[]"},
      {"ARRAY[NULL, 1]", "int4[]"},
      {"ARRAY[ARRAY[1]]", "int4[]"},
      {"ARRAY[1, 'x']", "text"},
      {"'x'::varchar(5)", "varchar"},
      {"'{1}'::int[]", "int4[]"},
      {"CURRENT_TIMESTAMP", "timestamptz"},
      {"now()", "timestamptz"},
      {"to_regtype('int4')", "regtype"},
      {"ROW(1, 2)", "record"},
      {"NULL IS NULL", "bool"},
      {"3000000000", "int8"},
      {"-2147483648", "int4"},
      {"-2147483649", "int8"},
      {"9223372036854775808", "numeric"},
      {"1e3", "numeric"},
      {"1 < 2", "bool"},
      {"'a' || 'b'", "text"},
      {"ARRAY[1] || 2", "int4[]"},
      {"int4range(1, 5)", "int4range"},
      {"lower(int4range(1, 5))", "int4"},
      {"upper_inf('[1,2)'::int4range)", "bool"},
      {"NULLIF(1.5, 2)", "numeric"},
  };
  for (const auto& [expr, type] : cases) EXPECT_EQ(type_of(expr), type) << expr;
  // The float type wins over numeric, and a pair with a non-numeric member has no wider type.
  EXPECT_EQ(wider_numeric("numeric", "float4"), "float4");
  EXPECT_EQ(wider_numeric("int4", "int8"), "int8");
  EXPECT_EQ(wider_numeric("int4", "text"), std::nullopt);
}

TEST(StaticTypeTest, DeclaredParametersAndUserTypes) {
  // The declared parameter types are shared state, so they are saved here and put back before the
  // rest of the test.
  const ParamTypes saved = PLAN_PARAM_TYPES;
  PLAN_PARAM_TYPES = {std::string("int8"), std::string("int4range")};
  // The value passed is NULL, so int8 can only come from the declaration of $1.
  EXPECT_EQ(static_type(parse_select_expr("SELECT $1")->node, BsonValue()), "int8");
  EXPECT_EQ(static_type(parse_select_expr("SELECT lower($2)")->node, BsonValue()), "int4");
  PLAN_PARAM_TYPES = saved;

  set_user_ranges({{"myrange", "float8", 90001}});
  set_user_composites({{"pair", 90002, {{"a", "int4"}, {"b", "text"}}}});
  // The call is only parsed, not folded. The lookup takes the whole name list, and the `public`
  // qualifier must not hide the registered range.
  auto names = parse_select_expr("SELECT public.myrange(1, 2)");
  // This refers into the parse tree, so `names` has to stay alive while `call` is used.
  const PgQuery__FuncCall& call = *names->node->func_call;
  EXPECT_EQ(range_constructor_type({call.funcname, call.n_funcname}), "myrange");
  EXPECT_EQ(type_of("('(1,x)'::pair).b"), "text");
  EXPECT_EQ(type_of("a.b.c(1)"), "text");
  clear_registries();
}

TEST(CompositeTest, RowsAndFieldSelection) {
  auto row = fold("ROW(1, 'a', NULL)");
  ASSERT_TRUE(row.has_value());
  // A ROW keeps a type name for each field beside the values. An untyped string and a NULL are
  // both recorded as "unknown".
  const BsonDocument expected = {{"__record", arr({int32_t{1}, "a", BsonValue()})},
                                 {"__record_types", arr({"int4", "unknown", "unknown"})}};
  EXPECT_EQ(*row, BsonValue(expected));
  EXPECT_EQ(*fold("(ROW(1,2)).f2"), BsonValue(int32_t{2}));
  // The digits after `f` are read as a signed number, so "f+1" selects the first field just as f1
  // would. The position must lie between 1 and the field count, hence the errors for f0 and f3
  // below.
  EXPECT_EQ(*fold("(ROW(1,2)).\"f+1\""), BsonValue(int32_t{1}));
  // A NULL has no fields to look up, so the selection is NULL whatever the name.
  EXPECT_EQ(*fold("(NULL).a"), BsonValue());
  expect_errors({
      {"(ROW(1,2)).f3", ErrorKind::UndefinedField,
       "could not identify column \"f3\" in record data type"},
      {"(ROW(1,2)).x", ErrorKind::UndefinedField, ""},
      {"(ROW(1,2)).f0", ErrorKind::UndefinedField, ""},
      {"(5).a", ErrorKind::Unsupported, "field selection on a non-record value"},
  });
}

TEST(CompositeTest, FieldsOfSessionCompositeTypes) {
  const ParamTypes saved = PLAN_PARAM_TYPES;
  PLAN_PARAM_TYPES = {std::string("pair")};
  set_user_composites({{"pair", 90002, {{"a", "int4"}, {"b", "text"}}}});
  // The value carries neither field names nor types. The name `b` is resolved through the declared
  // type `pair`, whose second field it is, and so picks "x".
  const std::vector<BsonValue> params = {
      BsonValue(BsonDocument{{"__record", arr({int32_t{1}, "x"})}})};
  auto b = fold("($1).b", params);
  ASSERT_TRUE(b.has_value()) << b.error().debug();
  EXPECT_EQ(*b, BsonValue("x"));
  // Positional names work only on anonymous rows; a named composite type accepts just its own
  // field names.
  auto missing = fold("($1).f1", params);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::UndefinedField);
  EXPECT_EQ(missing.error().message(), "column \"f1\" not found in data type pair");
  PLAN_PARAM_TYPES = saved;
  clear_registries();
}

TEST(StaticTypeTest, HstoreOperandsOnlyWithTheExtension) {
  const ParamTypes saved = PLAN_PARAM_TYPES;
  PLAN_PARAM_TYPES = {std::string("hstore")};
  // `type_of` binds no value for $1, so the operand does not fold. Without the extension the
  // operator is not typed as an hstore one, and the result is the same int4 that
  // `DeepTreeFailsCleanly` gets for a NULL value.
  EXPECT_EQ(type_of("$1 -> 'k'"), "int4");  // no hstore in this session
  set_user_base_types({{"hstore", 90010, true}});
  set_extension_types({"hstore"});
  // The right operand matters as well: `->` with a text key gives one text, but with an array of
  // keys it gives `text[]`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$1 - 'k'", "hstore"},         {"$1 || $1", "hstore"}, {"$1 -> 'k'", "text"},
      {"$1 -> ARRAY['a']", "text[]"}, {"$1 ? 'k'", "bool"},   {"$1 @> $1", "bool"},
  };
  for (const auto& [expr, type] : cases) {
    auto parsed = parse_select_expr("SELECT " + expr);
    // Typing runs directly on a NULL value, so each answer rests on the operator and the operand
    // types alone.
    EXPECT_EQ(static_type(parsed->node, BsonValue()), type) << expr;
  }
  PLAN_PARAM_TYPES = saved;
  clear_registries();
}

TEST(FoldTest, CurrentTimestampEqualsNow) {
  // With no pinned clock, both expressions must still see one instant within a single fold. Two
  // separate clock readings could differ by microseconds and make the comparison false.
  PLAN_STATEMENT_CLOCK.reset();
  auto same = fold("CURRENT_TIMESTAMP = now()");
  ASSERT_TRUE(same.has_value()) << same.error().debug();
  EXPECT_EQ(*same, BsonValue(true));
  PLAN_STATEMENT_CLOCK.reset();
}

TEST(CompositeTest, RecordText) {
  // A NULL field is written as nothing and an empty string as a quoted pair, which keeps the two
  // apart. Blanks and special characters force quotes, a quote inside is doubled, and a boolean is
  // shortened to `t`.
  const std::vector<BsonValue> fields = {int32_t{1}, BsonValue(), "a b", "", "x\"y", true};
  EXPECT_EQ(record_text(fields), "(1,,\"a b\",\"\",\"x\"\"y\",t)");
  EXPECT_EQ(record_text(std::vector<BsonValue>{"a\\b", num("1.50")}), "(\"a\\\\b\",1.50)");
  // Two NULL fields leave only the comma, while the record with no fields below has none.
  EXPECT_EQ(record_text(std::vector<BsonValue>{BsonValue(), BsonValue()}), "(,)");
  EXPECT_EQ(record_text({}), "()");
  EXPECT_EQ(record_text(std::vector<BsonValue>{"\xc2\xa0"}), "(\"\xc2\xa0\")");

  // The four shapes probe what counts as a record. A foreign key such as `x` rules the document
  // out entirely. An empty type list is returned as it is, even beside one field, but a list with
  // a non-string entry counts as no list.
  const BsonValue plain(BsonDocument{{"__record", arr({1})}});
  const BsonValue typed(BsonDocument{{"__record", arr({1})}, {"__record_types", arr({})}});
  const BsonValue mixed(BsonDocument{{"__record", arr({1})}, {"__record_types", arr({1})}});
  const BsonValue other(BsonDocument{{"__record", arr({1})}, {"x", 1}});
  EXPECT_EQ(record_value_text(plain), "(1)");
  EXPECT_EQ(record_value_text(other), std::nullopt);
  EXPECT_EQ(record_field_types(plain), std::nullopt);
  EXPECT_EQ(record_field_types(typed), std::vector<std::string>{});
  EXPECT_EQ(record_field_types(mixed), std::nullopt);
  EXPECT_FALSE(is_record_value(other));
}

TEST(CompositeTest, CastToCompositeType) {
  const std::vector<std::pair<std::string, std::string>> three = {
      {"a", "int4"}, {"b", "text"}, {"c", "int4"}};
  const std::vector<std::pair<std::string, std::string>> two = {{"a", "int4"}, {"b", "text"}};
  // The quoted comma belongs to the second field, and the nothing after the last comma is a NULL
  // third field.
  auto v = composite_value(BsonValue("(1,\"a,b\",)"), "t3", three);
  ASSERT_TRUE(v.has_value()) << v.error().debug();
  EXPECT_EQ(*v, BsonValue(BsonDocument{{"__record", arr({int32_t{1}, "a,b", BsonValue()})}}));
  // A field holding only a blank is read as NULL for an int4 column.
  EXPECT_EQ(*composite_value(BsonValue("( )"), "t1", {{"a", "int4"}}),
            BsonValue(BsonDocument{{"__record", arr({BsonValue()})}}));
  // Nothing after the comma means NULL for a text column too, not an empty string.
  EXPECT_EQ(*composite_value(BsonValue("(1,)"), "t2", two),
            BsonValue(BsonDocument{{"__record", arr({int32_t{1}, BsonValue()})}}));

  const std::string prefix = "malformed record literal: ";
  // The target has two columns, so one field is too few and three are too many. In `(1,a\)` the
  // backslash escapes the parenthesis, which leaves the record unclosed.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"(1,2", "\"(1,2\"\nDetail: Missing left parenthesis."},
      {"(\"a\"x,1)", "\"(\"a\"x,1)\"\nDetail: Unexpected character \"x\" after the field."},
      {"(1,\"ab)", "\"(1,\"ab)\"\nDetail: Unexpected end of input."},
      {"(1,a\\)", "\"(1,a\\)\""},
      {"(1)", "\"(1)\"\nDetail: Too few columns."},
      {"(1,2,3)", "\"(1,2,3)\"\nDetail: Too many columns."},
  };
  for (const auto& [text, message] : bad) {
    auto r = composite_value(BsonValue(text), "t2", two);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidText) << text;
    EXPECT_EQ(r.error().message(), prefix + message) << text;
  }
  // The input is already a record, not text, so a wrong field count is a failed cast
  // (`CannotCoerce`) and not invalid text.
  auto few = composite_value(BsonValue(BsonDocument{{"__record", arr({1, 2})}}), "t3", three);
  ASSERT_FALSE(few.has_value());
  EXPECT_EQ(few.error().kind(), ErrorKind::CannotCoerce);
  EXPECT_EQ(few.error().message(),
            "cannot cast type record to t3\nDetail: Input has too few columns.");
  // The extra key makes this an ordinary document, so it is refused before any columns are
  // compared.
  auto doc = composite_value(BsonValue(BsonDocument{{"__record", arr({1})}, {"x", 1}}), "t2", two);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), "a cast of document to t2");
}

TEST(BinaryOperatorTest, Results) {
  // `eval_binary` receives plain values without a parse tree, so dates arrive as strings and the
  // evaluator has to recognize them by their text.
  struct Case {
    std::string op;
    BsonValue left, right, expected;
  };
  // C++ leaves the remainder of this value by -1 undefined, because the quotient does not fit in
  // an int64. That makes it the edge case for `%`.
  const BsonValue i64min(std::numeric_limits<int64_t>::min());
  // An int4 sum that overflows widens to int64 here. Division truncates toward zero: -7 / 2 is -3,
  // leaving -1. Half a month counts as 15 days, so one month times 1.5 is a month and 15 days.
  // Joining a NULL to an array keeps the array, but joining a NULL to text gives NULL.
  const std::vector<Case> cases = {
      {"+", int32_t{2147483647}, int32_t{1}, int64_t{2147483648}},
      {"/", int32_t{-7}, int32_t{2}, int32_t{-3}},
      {"%", int32_t{-7}, int32_t{2}, int32_t{-1}},
      // No integer leaves a remainder by -1, the smallest bigint neither.
      {"%", i64min, int64_t{-1}, int64_t{0}},
      {"/", int64_t{-9}, int64_t{-1}, int64_t{9}},
      {"*", interval(1, 0, 0), num("1.5"), interval(1, 15, 0)},
      {"*", int32_t{2}, interval(0, 1, 0), interval(0, 2, 0)},
      {"-", "2024-03-01", "2024-02-01", int32_t{29}},
      {"+", "2024-01-31", int32_t{1}, "2024-02-01"},
      {"+", int32_t{1}, "2024-01-31", "2024-02-01"},
      {"-", "2024-01-31", int32_t{1}, "2024-01-30"},
      {"||", arr({1, 2}), int32_t{3}, arr({1, 2, 3})},
      {"||", int32_t{3}, arr({1, 2}), arr({3, 1, 2})},
      {"||", arr({arr({1, 2})}), arr({3, 4}), arr({arr({1, 2}), arr({3, 4})})},
      {"||", BsonValue(), arr({1}), arr({1})},
      {"||", arr({}), arr({arr({1})}), arr({arr({1})})},
      {"||", "x", BsonValue(), BsonValue()},
      {"||", "x", 1.0, "x1"},
      {"||", "a", num("1.5"), "a1.5"},
      {"||", "a", std::numeric_limits<double>::infinity(), "aInfinity"},
      {"||", BsonBinary{0, "\x01"}, BsonBinary{0, "\x02"}, BsonBinary{0, "\x01\x02"}},
      {"+", num("1.5"), 1.0, 2.5},
      {"+", num("1.5"), int32_t{1}, num("2.5")},
      {"<", int32_t{1}, num("1.5"), true},
      {"+", interval(1, 1, 1), interval(1, 1, 1), interval(2, 2, 2)},
  };
  // A failing case is recorded and skipped, so the cases after it still run.
  for (const auto& c : cases) {
    auto r = eval_binary(c.op, c.left, c.right);
    if (!r) {
      ADD_FAILURE() << c.op << ": " << r.error().debug();
      continue;
    }
    EXPECT_EQ(debug_string(*r), debug_string(c.expected)) << c.op;
  }
}

TEST(BinaryOperatorTest, Failures) {
  struct Case {
    std::string op;
    BsonValue left, right;
    ErrorKind kind;
    std::string message;
  };
  const BsonValue i64min(std::numeric_limits<int64_t>::min());
  // A bigint has no wider integer to move to, so its overflow is an error: the minimum divided by
  // -1 would be 2^63, one above the maximum. The minimum is also subtracted from a date, where
  // negating the day count would itself overflow. Interval months overflow at 2147483647 + 1.
  const std::vector<Case> cases = {
      {"+", std::numeric_limits<int64_t>::max(), int32_t{1}, ErrorKind::NumericOutOfRange,
       "bigint out of range"},
      {"/", i64min, int32_t{-1}, ErrorKind::NumericOutOfRange, "bigint out of range"},
      {"%", int32_t{7}, int32_t{0}, ErrorKind::DivisionByZero, ""},
      {"%", 1.5, 2.0, ErrorKind::Unsupported, "operator %"},
      {"%", num("5"), num("2"), ErrorKind::Unsupported, "operator % on these operands"},
      {"/", interval(0, 1, 0), int32_t{0}, ErrorKind::DivisionByZero, ""},
      {"*", interval(0, 1, 0), interval(0, 1, 0), ErrorKind::Unsupported,
       "operator * on these operands"},
      {"+", interval(0, 1, 0), "2024-01-01 00:00:00", ErrorKind::Unsupported,
       "operator + on these operands"},
      {"||", arr({arr({1, 2})}), arr({3}), ErrorKind::InvalidText,
       std::string(kIncompatibleArrays)},
      {"<", "a", int32_t{1}, ErrorKind::Unsupported, "comparing string with int32 using <"},
      {"=", arr({1}), int32_t{1}, ErrorKind::UndefinedFunction,
       "operator does not exist: int4[] = int4"},
      {"+", "2024-01-01", int64_t{1} << 40, ErrorKind::DatetimeFieldOverflow, "date out of range"},
      {"-", "2024-01-01", std::numeric_limits<int64_t>::min(), ErrorKind::DatetimeFieldOverflow,
       "date out of range"},
      // PostgreSQL's dates end at 5874897-12-31 and begin at 4714-11-24 BC.
      {"+", "5874897-12-31", int32_t{1}, ErrorKind::DatetimeFieldOverflow, "date out of range"},
      {"-", "4714-11-24 BC", int32_t{1}, ErrorKind::DatetimeFieldOverflow, "date out of range"},
      {"+", interval(2147483647, 0, 0), interval(1, 0, 0), ErrorKind::DatetimeFieldOverflow,
       "interval out of range"},
      {"*", interval(1, 0, 0), 1e300, ErrorKind::DatetimeFieldOverflow, "interval out of range"},
      {"+", "2024-01-01 00:00:00", interval(0, 2147483647, 0), ErrorKind::DatetimeFieldOverflow,
       "timestamp out of range"},
  };
  for (const auto& c : cases) {
    auto r = eval_binary(c.op, c.left, c.right);
    if (r) {
      ADD_FAILURE() << c.op << " gave " << debug_string(*r);
      continue;
    }
    EXPECT_EQ(r.error().kind(), c.kind) << c.op << ": " << r.error().debug();
    // Rows with an empty message check only the kind.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.op;
    }
  }
}

// 1+1+...+1 with 100,000 terms. libpg_query takes time quadratic in the
// depth to hand such a tree over, so the test builds the same left-deep
// chain from the nodes of one parsed 1+1.
TEST(FoldTest, DeepTreeFailsCleanly) {
  constexpr size_t kTerms = 100000;
  // `proto` must outlive the chain: the struct copies below are shallow and share its operator
  // name and its operand nodes.
  auto proto = parse_select_expr("SELECT 1+1");
  ASSERT_TRUE(proto.has_value());
  const PgQuery__AExpr& plus = *proto->node->a_expr;
  // Both vectors get their full size at once and are never resized, because the loop stores
  // pointers to their elements.
  std::vector<PgQuery__AExpr> exprs(kTerms, plus);
  std::vector<PgQuery__Node> nodes(kTerms, *proto->node);
  // Each expression takes the previous node as its left operand and keeps the shared literal 1 on
  // the right. The first keeps both literals, so node i evaluates to i + 2.
  for (size_t i = 0; i < kTerms; ++i) {
    exprs[i].lexpr = i == 0 ? plus.lexpr : &nodes[i - 1];
    nodes[i].a_expr = &exprs[i];
  }
  // The last node is the root, with all the others nested below it on the left.
  const PgQuery__Node* top = &nodes.back();
  auto v = const_value(top, {});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind(), ErrorKind::Parse);
  EXPECT_EQ(v.error().message(), "stack depth limit exceeded");
  // Typing never fails: past the limit it falls back on the value.
  EXPECT_EQ(static_type(top, BsonValue()), "int4");
  // A chain within the limit still folds.
  auto shallow = const_value(&nodes[999], {});
  ASSERT_TRUE(shallow.has_value()) << shallow.error().debug();
  // Node 999 stands on 1000 additions, each adding 1 to the initial 1, which gives 1001.
  EXPECT_EQ(debug_string(*shallow), debug_string(BsonValue(int32_t{1001})));
}

}  // namespace
}  // namespace morvalen_pgplan
