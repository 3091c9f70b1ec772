// WHERE lowering: the filter shapes of the core and list forms, their
// refusals, constant WHERE clauses, and untyped literals taking the
// column's type.
#include "morvalen_pgplan/where.h"

#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include <string>
#include <vector>

#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/planner.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::debug_string;
using morvalen_pgcatalog::Column;
using morvalen_pgcatalog::TableDef;

// The columns cover types that lower differently: bpchar, arrays, numeric, timestamp and others.
// As the primary key, id shows up as _id in the filters.
TableDef table() {
  TableDef t;
  t.table = "t";
  auto col = [](std::string name, std::string type, bool pk = false) {
    Column c;
    c.name = std::move(name);
    c.type = std::move(type);
    c.pk = pk;
    return c;
  };
  t.columns = {col("id", "int4", true), col("a", "int4"),       col("b", "int4"),
               col("s", "text"),        col("c", "bpchar"),     col("arr", "int4[]"),
               col("n", "numeric"),     col("ts", "timestamp"), col("f", "float8"),
               col("flag", "bool")};
  return t;
}

// The WHERE clause of `SELECT * FROM t WHERE <clause>`, lowered.
Result<BsonDocument> lower(const std::string& clause, const std::vector<BsonValue>& params = {}) {
  // A parse error comes back through the same Result as a lowering error, so tests see both alike.
  auto statement = parse_one("SELECT * FROM t WHERE " + clause);
  if (!statement) return std::unexpected(statement.error());
  // The node belongs to the parsed statement, which stays alive until the lowering has returned.
  const PgQuery__Node* where = (*statement)->select_stmt->where_clause;
  return lower_where(where, table(), params);
}

// An empty filter matches every document, so $nor over it matches none. This is the expected
// filter where a NULL keeps a predicate from being true for any row.
constexpr std::string_view kNothing = R"({"$nor": [{}]})";

// The expected text is compared with the printed filter as a whole, so the order of keys and of
// list items counts.
struct ShapeCase {
  std::string clause;
  std::string expected;
};

// NOT is pushed down to the comparisons, not wrapped around them: NOT (a < 3) becomes $gte 3, and
// NOT over AND becomes an OR of negated parts. In SQL a comparison with NULL is not true even
// under NOT, while $ne also matches null fields. Each inequality therefore carries an extra
// {"$ne": null}.
TEST(WhereLowering, CoreShapes) {
  // Constants are folded and brought to the column's form first: 2 + 3 becomes 5, and 'ab  ' loses
  // its padding against the bpchar column. A timestamp splits into milliseconds and leftover
  // microseconds, so 00:00:00.000001 gives 1704067200000 with __us_ts 1. On a whole millisecond
  // the companion must be null, or equality would also match rows a few microseconds later.
  const std::vector<ShapeCase> cases = {
      {"a = 1 AND b = 2", R"({"$and": [{"a": 1}, {"b": 2}]})"},
      {"a = 1 OR b = 2", R"({"$or": [{"a": 1}, {"b": 2}]})"},
      {"id = 5", R"({"_id": 5})"},
      {"a <> 3", R"({"$and": [{"a": {"$ne": 3}}, {"a": {"$ne": null}}]})"},
      {"a != 3", R"({"$and": [{"a": {"$ne": 3}}, {"a": {"$ne": null}}]})"},
      {"NOT (a = 3)", R"({"$and": [{"a": {"$ne": 3}}, {"a": {"$ne": null}}]})"},
      {"NOT (a <> 3)", R"({"a": 3})"},
      {"NOT (a < 3)", R"({"a": {"$gte": 3}})"},
      {"NOT (a <= 3)", R"({"a": {"$gt": 3}})"},
      {"NOT (a > 3)", R"({"a": {"$lte": 3}})"},
      {"NOT (a >= 3)", R"({"a": {"$lt": 3}})"},
      {"NOT (a = 1 AND b IS NULL)",
       R"({"$or": [{"$and": [{"a": {"$ne": 1}}, {"a": {"$ne": null}}]}, {"b": {"$ne": null}}]})"},
      {"NOT (a = 1 OR b = 2)", R"({"$and": [{"$and": [{"a": {"$ne": 1}}, {"a": {"$ne": null}}]}, )"
                               R"({"$and": [{"b": {"$ne": 2}}, {"b": {"$ne": null}}]}]})"},
      {"NOT NOT a = 1", R"({"a": 1})"},
      {"a = NULL", std::string(kNothing)},
      {"a < NULL", std::string(kNothing)},
      {"a IS NULL", R"({"a": null})"},
      {"a IS NOT NULL", R"({"a": {"$ne": null}})"},
      {"NOT (a IS NULL)", R"({"a": {"$ne": null}})"},
      {"NOT (a IS NOT NULL)", R"({"a": null})"},
      {"t.a = 1", R"({"a": 1})"},
      {"t.a IS NULL", R"({"a": null})"},
      {"id IS NULL", R"({"_id": null})"},
      {"a = '5'::int", R"({"a": 5})"},
      {"a = 2 + 3", R"({"a": 5})"},
      {"c = 'ab  '", R"({"c": "ab"})"},
      {"f = 1.5::float8", R"({"f": 1.5})"},
      {"s = 'x'", R"({"s": "x"})"},
      // An untyped literal takes the column's type; a typed text does not.
      {"a = '1'", R"({"a": 1})"},
      {"id = '7'", R"({"_id": 7})"},
      {"s = '1'", R"({"s": "1"})"},
      {"flag = 't'", R"({"flag": true})"},
      // An array column equals the whole constant, not an array that holds
      // it as an element.
      {"arr = '{1,2}'",
       R"({"$and": [{"arr": [1, 2]}, {"arr": {"$not": {"$elemMatch": {"$eq": [1, 2]}}}}]})"},
      {"arr = ARRAY[1,2]",
       R"({"$and": [{"arr": [1, 2]}, {"arr": {"$not": {"$elemMatch": {"$eq": [1, 2]}}}}]})"},
      // Timestamps: whole milliseconds plus the "__us_" companion; an
      // ordering also takes the held texts on its side (the infinities,
      // BC and five-digit years).
      {"ts = '2024-01-01 00:00:00.000001'", R"({"ts": {"$date": 1704067200000}, "__us_ts": 1})"},
      {"ts = '2024-01-01 00:00:00'", R"({"ts": {"$date": 1704067200000}, "__us_ts": null})"},
      {"ts > '2024-01-01 00:00:00.000001'",
       R"({"$or": [{"ts": {"$gt": {"$date": 1704067200000}}}, )"
       R"({"ts": {"$date": 1704067200000}, "__us_ts": {"$gt": 1}}, )"
       R"({"ts": "infinity"}, {"ts": {"$regex": "^[+]?[0-9]{5}"}}]})"},
      {"ts >= '2024-01-01'", R"({"$or": [{"ts": {"$gte": {"$date": 1704067200000}}}, )"
                             R"({"ts": "infinity"}, {"ts": {"$regex": "^[+]?[0-9]{5}"}}]})"},
      {"ts < '2024-01-01'", R"({"$or": [{"ts": {"$lt": {"$date": 1704067200000}}}, )"
                            R"({"ts": "-infinity"}, {"ts": {"$regex": " BC$"}}]})"},
      {"ts <= '2024-01-01 00:00:00.000002'",
       R"({"$or": [{"ts": {"$lt": {"$date": 1704067200000}}}, )"
       R"({"ts": {"$date": 1704067200000}, "__us_ts": null}, )"
       R"({"ts": {"$date": 1704067200000}, "__us_ts": {"$lte": 2}}, )"
       R"({"ts": "-infinity"}, {"ts": {"$regex": " BC$"}}]})"},
      {"ts < 'infinity'", R"({"$and": [{"ts": {"$ne": "infinity"}}, {"ts": {"$ne": null}}]})"},
      {"ts > 'infinity'", R"({"$nor": [{}]})"},
      {"ts <> '2024-01-01'", R"({"$and": [{"$or": [{"ts": {"$ne": {"$date": 1704067200000}}}, )"
                             R"({"__us_ts": {"$ne": null}}]}, {"ts": {"$ne": null}}]})"},
  };
  for (const auto& c : cases) {
    auto r = lower(c.clause);
    // Has to be an ASSERT, because the next line reads the value. The message is only built on
    // failure, so error() is not touched when there is a filter.
    ASSERT_TRUE(r.has_value()) << c.clause << ": " << r.error().debug();
    EXPECT_EQ(debug_string(*r), c.expected) << c.clause;
  }
}

TEST(WhereLowering, ParametersFoldIntoTheFilter) {
  // A null parameter acts like a literal NULL, so the comparison selects nothing.
  EXPECT_EQ(debug_string(*lower("a = $1", {BsonValue()})), kNothing);
  // An undeclared parameter is untyped, like a quoted literal.
  EXPECT_EQ(debug_string(*lower("a = $1", {BsonValue("1")})), R"({"a": 1})");
  // One declared text has no operator to meet the integer column with.
  PLAN_PARAM_TYPES = {std::string("text")};
  // The value is the same "1" as before; only the declared type changes the outcome.
  auto declared = lower("a = $1", {BsonValue("1")});
  ASSERT_FALSE(declared.has_value());
  EXPECT_EQ(declared.error().kind(), ErrorKind::UndefinedFunction);
  // An int8 parameter does meet the int4 column, so integer widths may differ.
  PLAN_PARAM_TYPES = {std::string("int8")};
  EXPECT_TRUE(lower("a = $1", {BsonValue(int64_t{1})}).has_value());
  // The declared types are shared state, and a type left here would apply to $1 in later tests.
  PLAN_PARAM_TYPES.clear();
}

// Lists and ranges follow the same NULL rules as single comparisons, but the effect depends on the
// form. A NULL in an IN list is dropped, since the other items can still match. A NULL in a NOT IN
// list empties the result, since no row can be shown to differ from it.
TEST(WhereLowering, ListShapes) {
  // NOT BETWEEN 1 AND 5 becomes a < 1 or a > 5, and a NULL bound removes only its own side. With
  // ANY it is enough that one element matches, so the comparisons are joined by $or; with ALL they
  // are joined by $and. Over an empty array ALL is true for every row, even where a is null, hence
  // the filter {}. The timestamp list uses $or in place of $in, because each item must also check
  // its __us_ts companion.
  const std::vector<ShapeCase> cases = {
      {"a BETWEEN 1 AND 5", R"({"a": {"$gte": 1, "$lte": 5}})"},
      {"a BETWEEN '1' AND '5'", R"({"a": {"$gte": 1, "$lte": 5}})"},
      {"a NOT BETWEEN 1 AND 5",
       R"({"$and": [{"$or": [{"a": {"$lt": 1}}, {"a": {"$gt": 5}}]}, {"a": {"$ne": null}}]})"},
      {"a BETWEEN NULL AND 5", std::string(kNothing)},
      // a < 1 OR a > NULL holds where a < 1.
      {"a NOT BETWEEN 1 AND NULL",
       R"({"$and": [{"$or": [{"a": {"$lt": 1}}]}, {"a": {"$ne": null}}]})"},
      {"a NOT BETWEEN NULL AND NULL", std::string(kNothing)},
      {"arr IS NULL", R"({"$and": [{"arr": null}, {"arr": {"$not": {"$type": "array"}}}]})"},
      {"arr IS NOT NULL", R"({"$or": [{"arr": {"$ne": null}}, {"arr": {"$type": "array"}}]})"},
      {"NOT (a BETWEEN 1 AND 5)",
       R"({"$and": [{"$or": [{"a": {"$lt": 1}}, {"a": {"$gt": 5}}]}, {"a": {"$ne": null}}]})"},
      {"NOT (a NOT BETWEEN 1 AND 5)", R"({"a": {"$gte": 1, "$lte": 5}})"},
      {"a IN (1, 2, 3)", R"({"a": {"$in": [1, 2, 3]}})"},
      {"a IN ('1', '2')", R"({"a": {"$in": [1, 2]}})"},
      {"a IN (1, NULL)", R"({"a": {"$in": [1]}})"},
      {"a IN (NULL)", R"({"a": {"$in": []}})"},
      {"a NOT IN (1, 2)", R"({"$and": [{"a": {"$nin": [1, 2]}}, {"a": {"$ne": null}}]})"},
      {"a NOT IN (1, NULL)", std::string(kNothing)},
      {"NOT (a IN (1, 2))", R"({"$and": [{"a": {"$nin": [1, 2]}}, {"a": {"$ne": null}}]})"},
      {"NOT (a NOT IN (1, 2))", R"({"a": {"$in": [1, 2]}})"},
      {"c IN ('ab  ', 'x')", R"({"c": {"$in": ["ab", "x"]}})"},
      {"a = ANY (ARRAY[1, 2])", R"({"a": {"$in": [1, 2]}})"},
      {"a = ANY ('{1,2}')", R"({"a": {"$in": [1, 2]}})"},
      {"id = ANY ('{1,2}')", R"({"_id": {"$in": [1, 2]}})"},
      {"a > ANY (ARRAY[1, 2])",
       R"({"$and": [{"$or": [{"a": {"$gt": 1}}, {"a": {"$gt": 2}}]}, {"a": {"$ne": null}}]})"},
      {"a <> ANY (ARRAY[1, 2])", R"({"$or": [{"$and": [{"a": {"$ne": 1}}, {"a": {"$ne": null}}]}, )"
                                 R"({"$and": [{"a": {"$ne": 2}}, {"a": {"$ne": null}}]}]})"},
      {"a = ANY (ARRAY[NULL]::int[])", std::string(kNothing)},
      {"a = ANY (NULL)", std::string(kNothing)},
      {"a < ALL (ARRAY[1, NULL])", std::string(kNothing)},
      {"a < ALL ('{}')", "{}"},
      {"a <> ALL (ARRAY[1, 2])", R"({"$and": [{"a": {"$nin": [1, 2]}}, {"a": {"$ne": null}}]})"},
      {"a < ALL (ARRAY[1, 2])",
       R"({"$and": [{"a": {"$lt": 1}}, {"a": {"$lt": 2}}, {"a": {"$ne": null}}]})"},
      {"ts IN ('2024-01-01')", R"({"$or": [{"ts": {"$date": 1704067200000}, "__us_ts": null}]})"},
  };
  for (const auto& c : cases) {
    auto r = lower(c.clause);
    ASSERT_TRUE(r.has_value()) << c.clause << ": " << r.error().debug();
    // Printing the clause names the failing case, and EXPECT lets the remaining cases run.
    EXPECT_EQ(debug_string(*r), c.expected) << c.clause;
  }
}

// The numeric filter is recognised by the __numkey it contains; its full shape is not pinned here.
TEST(WhereLowering, NumericColumnsTakeTheNumericFilter) {
  // Integers and numeric literals against a numeric column go through the
  // numeric filter (it matches marker documents too); a double does not.
  for (const char* clause : {"n = 1", "n = 1.5", "n < 2", "n BETWEEN 1 AND 2"}) {
    auto r = lower(clause);
    ASSERT_TRUE(r.has_value()) << clause;
    EXPECT_NE(debug_string(*r).find("__numkey"), std::string::npos) << clause;
  }
  // The cast makes the constant a double, which is compared directly with the stored value.
  EXPECT_EQ(debug_string(*lower("n = 1.5::float8")), R"({"n": 1.5})");
  // Only the first nine characters are checked. They show that a list against a numeric column
  // becomes an $or over its items and not a plain $in.
  EXPECT_EQ(debug_string(*lower("n IN (1, 2)")).substr(0, 9), R"({"$or": [)");
}

// The kind and the message are checked separately, so a refusal with the right wording but the
// wrong kind still fails.
struct ErrorCase {
  std::string clause;
  ErrorKind kind;
  std::string message;
};

// A clause that cannot be lowered must end in an error and not in a filter that selects other
// rows. For unsupported forms the message names the construct, often by its parse node, such as
// ColumnRef for a = b.
TEST(WhereLowering, Refusals) {
  // The column has to stand on the left, so 5 < a is refused at its constant. An untyped literal
  // is converted to the column's type, which makes a = 'x' invalid integer text, whereas '1'::text
  // is already typed and fails for want of an operator. The same holds per element: '{1,x}' fails
  // on x, but text that is no array at all is an unsupported operand. NOT over IN can be lowered,
  // while NOT over = ANY is refused.
  const std::vector<ErrorCase> cases = {
      {"5 < a", ErrorKind::Unsupported, "AConst"},
      {"a = b", ErrorKind::Unsupported, "ColumnRef"},
      // A typed constant of another type family: no operator meets it.
      {"a = '1'::text", ErrorKind::UndefinedFunction,
       "operator does not exist: integer = text\nHint: No operator matches the given name and "
       "argument types. You might need to add explicit type casts."},
      {"a::text = 'x'", ErrorKind::Unsupported, "TypeCast"},
      {"lower(s) = 'x'", ErrorKind::Unsupported, "function lower()"},
      {"s LIKE 'x%'", ErrorKind::Unsupported, "this operator form"},
      {"a IS DISTINCT FROM 1", ErrorKind::Unsupported, "this operator form"},
      {"a BETWEEN SYMMETRIC 1 AND 2", ErrorKind::Unsupported, "this operator form"},
      {"s ~ 'x'", ErrorKind::Unsupported, "operator ~"},
      {"a ~ 'x'", ErrorKind::Unsupported, "operator ~"},
      {"NOT (s ~ 'x')", ErrorKind::Unsupported, "NOT over operator ~"},
      {"NOT (a = ANY (ARRAY[1]))", ErrorKind::Unsupported, "this operator form"},
      {"flag IS TRUE", ErrorKind::Unsupported, "BooleanTest"},
      {"flag", ErrorKind::Unsupported, "ColumnRef"},
      {"a IN (SELECT 1)", ErrorKind::Unsupported, "SubLink"},
      {"t.* IS NULL", ErrorKind::Unsupported, "this column reference"},
      {"arr < '{2}'", ErrorKind::Unsupported, "an ordering comparison of arrays"},
      {"NOT (arr >= ARRAY[2])", ErrorKind::Unsupported, "an ordering comparison of arrays"},
      {"nope = 1", ErrorKind::UndefinedColumn, "nope"},
      {"nope IS NULL", ErrorKind::UndefinedColumn, "nope"},
      {"nope IN (1)", ErrorKind::UndefinedColumn, "nope"},
      {"a = ARRAY[1, 2]", ErrorKind::UndefinedFunction, "operator does not exist: int4 = int4[]"},
      {"a = 'x'", ErrorKind::InvalidText, "invalid input syntax for type integer: \"x\""},
      {"a IN (1, 'x')", ErrorKind::InvalidText, "invalid input syntax for type integer: \"x\""},
      {"a BETWEEN 'x' AND 2", ErrorKind::InvalidText,
       "invalid input syntax for type integer: \"x\""},
      {"a = ANY ('{1,x}')", ErrorKind::InvalidText, "invalid input syntax for type integer: \"x\""},
      {"a = ANY ('not an array')", ErrorKind::Unsupported, "this ANY/ALL operand"},
      {"a = ANY ('{1,x}'::text)", ErrorKind::Unsupported, "this ANY/ALL operand"},
      {"s ~ ANY (ARRAY['x'])", ErrorKind::Unsupported, "~ ANY/ALL"},
  };
  for (const auto& c : cases) {
    auto r = lower(c.clause);
    // The message reads the filter, which is fine because it is only built when the lowering
    // unexpectedly succeeded.
    ASSERT_FALSE(r.has_value()) << c.clause << " gave " << debug_string(*r);
    EXPECT_EQ(r.error().kind(), c.kind) << c.clause << ": " << r.error().debug();
    EXPECT_EQ(r.error().message(), c.message) << c.clause;
  }
  // A null node, as in a statement without WHERE, gives a parse error instead of being followed.
  auto empty = lower_where(nullptr, table(), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), Error::parse("empty predicate"));
  // The negated path has its own entry point and its own message for a null operand.
  auto negated = lower_negated(nullptr, table(), {});
  ASSERT_FALSE(negated.has_value());
  EXPECT_EQ(negated.error(), Error::parse("NOT with an empty operand"));
}

TEST(WhereLowering, DeepClausesLowerOrFailCleanly) {
  // As deep as the parser takes: an even number of NOTs cancels out.
  std::string clause;
  // The count has to stay even, or the expected filter below would be the negated one.
  for (int i = 0; i < 4000; ++i) clause += "NOT ";
  auto r = lower(clause + "a = 1");
  // Both outcomes are accepted, because how deep the recursion gets depends on the stack of the
  // running thread. What counts is that the clause lowers correctly or ends in the depth error.
  if (r) {
    EXPECT_EQ(debug_string(*r), R"({"a": 1})");
  } else {
    EXPECT_EQ(r.error(), Error::parse("stack depth limit exceeded"));
  }
  std::string ands = "a = 1";
  // Each pass wraps the previous clause in brackets, so the ANDs nest 3000 deep instead of forming
  // one flat list.
  for (int i = 0; i < 3000; ++i) ands = "(" + ands + " AND b = 2)";
  auto nested = lower(ands);
  // Only the kind of outcome is checked here, not the nested filter itself.
  EXPECT_TRUE(nested.has_value() || nested.error() == Error::parse("stack depth limit exceeded"));
}

// Without a table there are no columns to filter on, so the clause is evaluated once to a plain
// true or false.
TEST(WhereLowering, ConstantWhere) {
  auto eval = [](const std::string& clause) {
    auto statement = parse_one("SELECT 1 WHERE " + clause);
    EXPECT_TRUE(statement.has_value());
    return constant_where((*statement)->select_stmt->where_clause, {});
  };
  // Comparing the result with a bool also fails on an error, so no separate check for a value is
  // needed. An untyped literal is read as boolean text, which allows 'yes' and 'off'. NULL counts
  // as false, since WHERE keeps a row only when its condition is true.
  EXPECT_EQ(eval("'yes'"), true);
  EXPECT_EQ(eval("'off'"), false);
  EXPECT_EQ(eval("NULL"), false);
  EXPECT_EQ(eval("1 = 1"), true);
  EXPECT_EQ(eval("1 > 2"), false);
  // A bare 1 is already an integer and is not turned into a boolean, so the type is at fault. In
  // the case after it, 'maybe' is still untyped and fails as text that spells no boolean.
  auto one = eval("1");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(),
            Error::datatype_mismatch("argument of WHERE must be type boolean, not type integer"));
  auto maybe = eval("'maybe'");
  ASSERT_FALSE(maybe.has_value());
  EXPECT_EQ(maybe.error().kind(), ErrorKind::InvalidText);
}

// Operators without a direct counterpart give an empty result, which is how "~" and the non-SQL
// "==" are told from the comparisons.
TEST(WhereLowering, OperatorTable) {
  EXPECT_EQ(op_to_mql("="), "$eq");
  EXPECT_EQ(op_to_mql("!="), "$ne");
  EXPECT_EQ(op_to_mql(">="), "$gte");
  EXPECT_FALSE(op_to_mql("=="));
  EXPECT_FALSE(op_to_mql("~"));
  // Ties the text the other tests expect to the filter that match_nothing really builds.
  EXPECT_EQ(debug_string(match_nothing()), kNothing);
}

}  // namespace
}  // namespace morvalen_pgplan
