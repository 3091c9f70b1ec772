// Built-in SQL types, type names and identifier quoting.
#include "morvalen_pgplan/pgtypes.h"

#include <gtest/gtest.h>
#include <pg_query/pg_query.pb-c.h>

#include <deque>
#include <vector>

#include "morvalen_core/bson.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonNull;
using morvalen_core::BsonValue;
using morvalen_core::Decimal128;

// A parse-tree name list built by hand: String nodes, with an Integer node
// where the text is "#" (other node kinds must be skipped).
class NameList {
 public:
  explicit NameList(std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) {
      PgQuery__Node& node = nodes_.emplace_back();
      // Initialisation overwrites the whole struct, so it must come before the fields are set.
      pg_query__node__init(&node);
      if (p == "#") {
        PgQuery__Integer& i = integers_.emplace_back();
        pg_query__integer__init(&i);
        node.node_case = PG_QUERY__NODE__NODE_INTEGER;
        node.integer = &i;
      } else {
        PgQuery__String& s = strings_.emplace_back();
        pg_query__string__init(&s);
        // The node points at characters owned by texts_, a terminated copy, because a string_view
        // need not end in a zero byte.
        s.sval = texts_.emplace_back(p).data();
        node.node_case = PG_QUERY__NODE__NODE_STRING;
        node.string = &s;
      }
      pointers_.push_back(&node);
    }
  }
  // The span and its nodes live as long as this list. A temporary NameList is fine as an argument,
  // since it lasts until the end of the full expression, but its span must not be stored.
  std::span<PgQuery__Node* const> span() const { return pointers_; }

 private:
  // These are deques because adding at the end leaves existing elements in place. In a vector,
  // growth would move them and leave the stored node, string and text pointers dangling. A copied
  // NameList would still point into the original's elements.
  std::deque<std::string> texts_;
  std::deque<PgQuery__String> strings_;
  std::deque<PgQuery__Integer> integers_;
  std::deque<PgQuery__Node> nodes_;
  std::vector<PgQuery__Node*> pointers_;
};

TEST(OidOfName, Table) {
  // Unquoted names ignore case and outer blanks, but inner blanks must match: "double  precision"
  // with two spaces is unknown. Quoted names match exactly and do not know the SQL spellings, so
  // "int4" is found in quotes and "integer" is not. One "[]" selects the array type; a second one
  // gives nothing. "char" and "character" are different types, 18 and 1042.
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"INTEGER", 23},
      {"int", 23},
      {"  int4\t", 23},
      {"integer[]", 1007},
      {"int4 []", 1007},
      {"\"int4\"", 23},
      {"\"int4\"[]", 1007},
      {"\"INT4\"", std::nullopt},
      {"\"integer\"", std::nullopt},
      {"int4[][]", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\"\"", std::nullopt},
      {"record", std::nullopt},
      {"inet", std::nullopt},
      {"Double Precision", 701},
      {"double  precision", std::nullopt},
      {"character", 1042},
      {"char", 18},
      {"varchar[]", 1015},
      {"json[]", 199},
      {"timestamp with time zone", 1184},
      {"TIME WITHOUT TIME ZONE", 1083},
      {"int8multirange", 4536},
      {"box", 603},
      {"x", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pgtypes::oid_of_name(in), out) << in;
}

TEST(OidOfName, EveryTableRowAndItsArray) {
  // The loop runs over the table itself, so a new row is checked for both its own and its array
  // oid without a change here.
  for (const auto& row : pgtypes::BUILTIN_TYPES) {
    EXPECT_EQ(pgtypes::oid_of_name(row.name), row.oid) << row.name;
    EXPECT_EQ(pgtypes::oid_of_name(std::string(row.name) + "[]"), row.array_oid) << row.name;
  }
}

TEST(TypeName, FromParseTreeNames) {
  // A leading pg_catalog or public is dropped and the remaining name keeps its case. With another
  // schema, two parts are joined in lower case, while three are joined as they stand. Nodes that
  // are not strings are skipped before the parts are counted, so "A", "#", "B", "C" has three.
  EXPECT_EQ(type_name(NameList{"pg_catalog", "int4"}.span()), "int4");
  EXPECT_EQ(type_name(NameList{"public", "MyType"}.span()), "MyType");
  EXPECT_EQ(type_name(NameList{"app", "Thing"}.span()), "app.thing");
  EXPECT_EQ(type_name(NameList{"a", "b", "c"}.span()), "a.b.c");
  EXPECT_EQ(type_name(NameList{"A", "#", "B", "C"}.span()), "A.B.C");
  EXPECT_EQ(type_name(NameList{"MyType"}.span()), "MyType");
  EXPECT_EQ(type_name(NameList{}.span()), "");
  EXPECT_EQ(type_name(NameList{"#"}.span()), "");
}

TEST(CanonicalTypeRef, Table) {
  // Unquoted parts are lowered and quoted ones keep their case. "public" is dropped as a leading
  // schema, quoted or not, but stays when it is the last or the sole part; pg_catalog stays too.
  // The result has no quotes, so s."a.b" becomes "s.a.b" and can no longer be told from three
  // parts. Text with an unclosed quote comes back unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  MyType  ", "mytype"},
      {"\"MyType\"", "MyType"},
      {"PUBLIC.Foo", "foo"},
      {"\"public\".Foo", "foo"},
      {"a.b.c", "a.b.c"},
      {"s.\"a.b\"", "s.a.b"},
      {"pg_catalog.int4", "pg_catalog.int4"},
      {"x.public", "x.public"},
      {"public", "public"},
      {"\"a\"\"b\"", "a\"b"},
      {"s . \"T\"", "s.T"},
      {"\"unterminated.x", "\"unterminated.x"},
      {"a..b", "a..b"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(canonical_type_ref(in), out) << in;
}

TEST(SplitQualifiedTypeName, Table) {
  // The last part is the name and the one before it the schema; a database in front is ignored.
  // The schema public counts as no schema. Case is kept, unlike in type_name.
  EXPECT_EQ(split_qualified_type_name(NameList{"db", "public", "t"}.span()),
            (QualifiedTypeName{std::nullopt, "t"}));
  EXPECT_EQ(split_qualified_type_name(NameList{"db", "s", "t"}.span()),
            (QualifiedTypeName{"s", "t"}));
  EXPECT_EQ(split_qualified_type_name(NameList{"public", "T"}.span()),
            (QualifiedTypeName{std::nullopt, "T"}));
  EXPECT_EQ(split_qualified_type_name(NameList{"S", "T"}.span()), (QualifiedTypeName{"S", "T"}));
  EXPECT_EQ(split_qualified_type_name(NameList{"t"}.span()),
            (QualifiedTypeName{std::nullopt, "t"}));
  // With no string node there is no name to take, which is an error and not an empty name.
  auto none = split_qualified_type_name(NameList{"#"}.span());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Error::parse("CREATE TYPE without a name"));
}

TEST(DisplayType, Table) {
  // Names with an SQL spelling are replaced by it, with "[]" kept after the element. Others pass
  // through unchanged, and so does "Integer", because the lookup is case-sensitive.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"int8[]", "bigint[]"},
      {"int4[]", "integer[]"},
      {"float8[]", "double precision[]"},
      {"char", "character"},
      {"bpchar", "character"},
      {"name", "name"},
      {"int4range[]", "int4range[]"},
      {"Integer", "Integer"},
      {"double", "double precision"},
      {"character varying", "character varying"},
      {"timestamptz", "timestamp with time zone"},
      {"time", "time without time zone"},
      {"decimal", "numeric"},
      {"[]", "[]"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(display_type(in), out) << in;
}

TEST(TypeMembership, ExactNames) {
  for (std::string_view s :
       {"text", "char", "name", "bpchar", "varchar", "character", "character varying"}) {
    EXPECT_TRUE(is_string_type(s)) << s;
  }
  // Callers must pass a plain lower-case name: neither upper case nor an array of a string type
  // counts.
  for (std::string_view s : {"TEXT", "text[]", "int4", "citext"}) EXPECT_FALSE(is_string_type(s));
  for (std::string_view s : {"int", "int2", "int4", "int8", "bigint", "integer", "smallint"}) {
    EXPECT_TRUE(is_integer_type(s)) << s;
  }
  for (std::string_view s : {"int4[]", "INT", "numeric", "oid"}) EXPECT_FALSE(is_integer_type(s));
}

TEST(InferredType, Table) {
  const BsonValue box = BsonDocument{{"__box", BsonArray{1.0, 2.0, 0.0, 0.0}}};
  // An array takes the type of its first element, so an int32 followed by a string is "int4[]"; an
  // empty one is "int4[]" and a leading null gives "text[]". Marker documents must have the exact
  // shape: "__regclass_oid" with a second field is "text", and a box needs four doubles, so three
  // numbers or one int32 among them also give "text".
  const std::pair<BsonValue, std::string_view> cases[] = {
      {1.5, "float8"},
      {int32_t{1}, "int4"},
      {int64_t{1}, "int8"},
      {true, "bool"},
      {BsonBinary{0, "ab"}, "bytea"},
      {*Decimal128::from_string("1.5"), "numeric"},
      {BsonDocument{{"__numeric", "1"}, {"__numkey", "3"}}, "numeric"},
      {BsonDocument{{"__regclass_oid", int64_t{1259}}}, "regclass"},
      {BsonDocument{{"__regclass_oid", 1}, {"x", 1}}, "text"},
      {BsonDocument{{"__regtype_oid", 23}}, "text"},
      {box, "box"},
      {BsonDocument{{"__box", BsonArray{1.0, 2.0, 0.0}}}, "text"},
      {BsonDocument{{"__box", BsonArray{1.0, 2.0, 0.0, int32_t{0}}}}, "text"},
      {BsonArray{}, "int4[]"},
      {BsonArray{"a", 1}, "text[]"},
      {BsonArray{1.0}, "float8[]"},
      {BsonArray{false}, "bool[]"},
      {BsonArray{int32_t{1}, "x"}, "int4[]"},
      {BsonArray{int64_t{1}}, "int8[]"},
      {BsonArray{BsonBinary{}}, "bytea[]"},
      {BsonArray{*Decimal128::from_string("1")}, "numeric[]"},
      {BsonArray{box}, "box[]"},
      {BsonArray{BsonNull{}}, "text[]"},
      {"x", "text"},
      {BsonNull{}, "text"},
      {BsonDateTime{0}, "text"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(inferred_type(in), out) << morvalen_core::debug_string(in);
  }
}

TEST(QuoteIdentifier, Table) {
  // A name stays bare when it starts with a lower-case letter or underscore, goes on with those or
  // digits, and is not a keyword, unreserved ones aside. Capitals, "$" and letters outside ASCII
  // force quotes, and a quote inside is doubled.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"select", "\"select\""},  // reserved
      {"name", "name"},          // unreserved
      {"int", "\"int\""},        // column-name keyword
      {"left", "\"left\""},      // type or function-name keyword
      {"users", "users"},         {"_x1", "_x1"},
      {"9lives", "\"9lives\""},   {"", "\"\""},
      {"MyTable", "\"MyTable\""}, {"a b", "\"a b\""},
      {"a\"b", "\"a\"\"b\""},     {"caf\u00e9", "\"caf\u00e9\""},
      {"a$", "\"a$\""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(scalar::quote_identifier(in), out) << in;
}

TEST(QuoteTypePath, QuotesEachPart) {
  EXPECT_EQ(quote_type_path("app.MyType"), "app.\"MyType\"");
  EXPECT_EQ(quote_type_path("int4"), "int4");
  EXPECT_EQ(quote_type_path("select.x"), "\"select\".x");
  // The path is split at each dot, so the empty part between two dots is quoted as an empty
  // identifier.
  EXPECT_EQ(quote_type_path("a..b"), "a.\"\".b");
}

}  // namespace
}  // namespace morvalen_pgplan
