/*
 * Checks how type names, OIDs and wire formats fit together for result columns. A type name
 * resolves to a WireType with an OID, and OIDs map back to internal names and array elements. That
 * type then decides whether a value can travel in binary, which is one input to the field
 * description built for the client. The session supplies the other inputs, its binary flag and its
 * client encoding. Aggregates get their result type from the function name and the argument type.
 */
#include "morvalen_pgserver/wire_types.h"

#include <gtest/gtest.h>

#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver {
namespace {

using halvern::api::portal::FieldFormat;

// Names are matched exactly, so "Int4" and "int4 " both end up as 1043 (varchar), the fallback for
// names that are not known. An array name is looked up separately from its scalar: "smallint"
// falls back to 1043 while "smallint[]" gives 1005.
TEST(WireTypes, NameToOid) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"integer", 23},
      {"int", 23},
      {"int4", 23},
      {"smallint", 1043},
      {"real", 1043},
      {"Int4", 1043},
      {"char", 1042},
      {"character varying", 1043},
      {"character varying[]", 1043},
      {"double[]", 1022},
      {"double", 1043},
      {"pg_catalog.int4", 1043},
      {"", 1043},
      {"smallint[]", 1005},
      {"real[]", 1021},
      {"bigint", 20},
      {"decimal[]", 1231},
      {"bit varying", 1562},
      {"int8multirange[]", 6157},
      {"record", 2249},
      {"bit[]", 1043},
      {"int4 ", 1043},
  };
  for (const auto& [name, oid] : cases) EXPECT_EQ(wire_type(name).oid(), oid) << name;
  EXPECT_TRUE(wire_type("int4[]").is_array());
  EXPECT_EQ(wire_type("int4[]").element_oid(), 23u);
}

// An OID can be known without having an internal name: from_oid must return a type for 18 or 2205,
// yet the name is nullopt.
TEST(WireTypes, InternalTypeName) {
  const std::pair<uint32_t, std::optional<std::string>> cases[] = {
      {3905, "int4range[]"}, {6150, "int4multirange[]"}, {199, std::nullopt},  {1015, "varchar[]"},
      {1014, std::nullopt},  {1185, std::nullopt},       {2205, std::nullopt}, {18, std::nullopt},
      {23, "int4"},          {4536, "int8multirange"},   {651, "cidr[]"},      {1003, std::nullopt},
  };
  for (const auto& [oid, want] : cases) {
    auto t = WireType::from_oid(oid);
    // Stops here on failure because the next line dereferences t.
    ASSERT_TRUE(t) << oid;
    EXPECT_EQ(internal_type_name(*t), want) << oid;
  }
  EXPECT_EQ(
      internal_type_name(WireType::custom("mood", 65001, "public", halvern::types::TypeKind::Enum)),
      std::nullopt);
}

// 2210, 2211 and 2287 are array types in PostgreSQL but yield no element here, the same answer as
// for the scalar 23 and for 0.
TEST(WireTypes, ElementOfArrayOid) {
  EXPECT_EQ(element_of_array_oid(1022), "float8");
  EXPECT_EQ(element_of_array_oid(6157), "int8multirange");
  for (uint32_t none : {2210u, 2211u, 2287u, 23u, 0u}) EXPECT_FALSE(element_of_array_oid(none));
  // Every listed array's element maps back through the name table.
  for (uint32_t oid : {199u, 1000u, 1014u, 1231u, 3905u, 6155u}) {
    // For 1231 the element name plus "[]" has to resolve to 1231 again, so the two tables cannot
    // drift apart for these OIDs.
    auto e = element_of_array_oid(oid);
    ASSERT_TRUE(e);
    EXPECT_EQ(wire_type(std::string(*e) + "[]").oid(), oid);
  }
}

// A binary form for a scalar does not carry over to its array: box and regclass have one, box[]
// and regclass[] do not.
TEST(WireTypes, BinaryEncodable) {
  const std::pair<const char*, bool> cases[] = {
      {"box", true},      {"bpchar[]", true},    {"varchar[]", true}, {"box[]", false},
      {"aclitem", false}, {"regclass[]", false}, {"bit", false},      {"name[]", true},
      {"bpchar", true},   {"varchar", true},     {"timetz[]", true},  {"record", true},
      {"int4", true},     {"numeric[]", true},   {"int4range", true}, {"int4range[]", true},
      {"date", true},     {"jsonb[]", true},     {"void", true},      {"regclass", true},
      {"regtype", true},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(binary_encodable(wire_type(name)), want) << name;
  EXPECT_TRUE(
      binary_encodable(WireType::custom("mood", 65001, "public", halvern::types::TypeKind::Enum)));
  // OID 18 has no internal name, yet it is binary encodable, so the two answers must not be
  // derived from each other.
  EXPECT_TRUE(binary_encodable(*WireType::from_oid(18)));
  EXPECT_FALSE(binary_encodable(*WireType::from_oid(142)));  // xml
}

TEST(WireTypes, FieldSourced) {
  auto s = PgHandler::create(nullptr, std::make_shared<DatabaseRegistry>());
  s->binary_results = true;
  auto i = field_sourced(*s, "n", wire_type("int4"), -1, ColumnSource{16400, 2});
  EXPECT_EQ(i.format, FieldFormat::Binary);
  EXPECT_EQ(i.type_size, 4);
  EXPECT_EQ(i.table_id, 16400);
  EXPECT_EQ(i.column_id, 2);
  EXPECT_EQ(i.type_modifier, -1);
  // A box is two points, four float8 values of 8 bytes, hence the size 32.
  auto b = field_sourced(*s, "b", wire_type("box"), 7, std::nullopt);
  EXPECT_EQ(b.format, FieldFormat::Binary);
  EXPECT_EQ(b.type_size, 32);
  EXPECT_EQ(b.type_modifier, 7);
  EXPECT_FALSE(b.table_id);
  EXPECT_FALSE(b.column_id);
  // 2147483648 is one more than an int32 can hold, so the table id is left out instead of wrapping
  // to a negative number. The column id is kept, and -1 marks a type of variable length.
  auto big = field_sourced(*s, "x", wire_type("text"), -1, ColumnSource{2147483648LL, 3});
  EXPECT_FALSE(big.table_id);
  EXPECT_EQ(big.column_id, 3);
  EXPECT_EQ(big.type_size, -1);

  // rebind_field_format takes no session, so it goes by the type alone and not by binary_results.
  auto r = rebind_field_format(b);
  EXPECT_EQ(r.format, FieldFormat::Binary);
  // A type without a binary form stays text.
  auto boxes = field_sourced(*s, "bs", wire_type("box[]"), -1, std::nullopt);
  EXPECT_EQ(boxes.format, FieldFormat::Text);
  EXPECT_EQ(rebind_field_format(boxes).format, FieldFormat::Text);
  // With the flag off int4 is described as text, but rebinding still turns it to binary and keeps
  // the size of 4.
  s->binary_results = false;
  auto t = field_sourced(*s, "n", wire_type("int4"), -1, std::nullopt);
  EXPECT_EQ(t.format, FieldFormat::Text);
  EXPECT_EQ(rebind_field_format(t).format, FieldFormat::Binary);
  EXPECT_EQ(rebind_field_format(t).type_size, 4);
}

// The pre-encoded name is set when the client's bytes differ from the UTF-8 ones: c3 a9 becomes
// the single byte e9. The euro sign has no Latin-1 code, and "plain" is the same in both
// encodings, so neither gets one.
TEST(WireTypes, Latin1PreEncodedName) {
  auto s = PgHandler::create(nullptr, std::make_shared<DatabaseRegistry>());
  ASSERT_TRUE(s->apply_client_encoding("LATIN1"));
  EXPECT_EQ(
      field_sourced(*s, "caf\xc3\xa9", wire_type("text"), -1, std::nullopt).client_encoded_name,
      std::string("caf\xe9"));
  EXPECT_FALSE(
      field_sourced(*s, "\xe2\x82\xac", wire_type("text"), -1, std::nullopt).client_encoded_name);
  EXPECT_FALSE(field_sourced(*s, "plain", wire_type("text"), -1, std::nullopt).client_encoded_name);
  // A session that never chose an encoding gets no pre-encoded name, even for a name outside
  // ASCII.
  auto u = PgHandler::create(nullptr, std::make_shared<DatabaseRegistry>());
  EXPECT_FALSE(
      field_sourced(*u, "caf\xc3\xa9", wire_type("text"), -1, std::nullopt).client_encoded_name);
}

TEST(WireTypes, AggregateResultTypes) {
  struct Case {
    const char* fn;
    std::optional<std::string_view> arg;
    uint32_t oid;
  };
  // Sums widen, int4 to 20 (int8) and int8 to 1700 (numeric), while float4 averages widen to 701
  // (float8). Without an argument type avg assumes numeric, min gives varchar and array_agg gives
  // 1009 (text[]).
  const Case cases[] = {
      {"count", std::nullopt, 20},
      {"count", "text", 20},
      {"sum", "int4", 20},
      {"sum", "int8", 1700},
      {"sum", "float8", 701},
      {"sum", "money", 1043},
      {"avg", "int4", 1700},
      {"avg", "double precision", 701},
      {"avg", "float4", 701},
      {"avg", "interval", 1186},
      {"avg", std::nullopt, 1700},
      {"min", std::nullopt, 1043},
      {"max", "date", 1082},
      {"array_agg", "int4", 1007},
      {"array_agg", std::nullopt, 1009},
      {"bool_and", "bool", 16},
      {"string_agg", "text", 25},
  };
  for (const auto& c : cases)
    EXPECT_EQ(aggregate_wire_type(c.fn, c.arg).oid(), c.oid) << c.fn << " " << c.arg.value_or("-");
}

}  // namespace
}  // namespace morvalen_pgserver
