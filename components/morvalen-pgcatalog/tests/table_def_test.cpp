/*
 * Checks the stored form of table definitions in both directions: the keys an encoder writes and
 * their order, and what a decoder makes of complete, sparse and malformed records. Most
 * expectations about encoding start from one sample table, orders(), while the decoding tests
 * build their documents by hand to reach shapes the encoders do not produce. Key lists are
 * compared whole, so adding, removing or moving a stored key fails here and has to be a deliberate
 * change of the format. The last tests cover the mapping from columns to document fields and the
 * first state of a sequence.
 */
#include "morvalen_pgcatalog/table_def.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvalen_pgcatalog {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonNull;

// Returns keys in document order, so comparing the result catches a moved key as well as an absent
// or extra one.
std::vector<std::string> keys_of(const BsonDocument& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d) out.push_back(k);
  return out;
}

Column column(std::string name, std::string type, bool pk = false) {
  Column c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.pk = pk;
  return c;
}

// Mixes set and unset members so that both encodings appear. Tests pick columns by position: 0 is
// the primary key, 1 has a default and a typmod, and 2 keeps the defaults. A new column belongs at
// the end.
TableDef orders() {
  TableDef t;
  t.table = "orders";
  t.columns = {column("id", "int4", true), column("note", "varchar"), column("code", "bpchar")};
  t.columns[0].nullable = false;
  t.columns[0].sequence = "orders_id_seq";
  t.columns[1].default_ = BsonValue("n/a");
  t.columns[1].typmod = 24;
  t.check_constraints = {{"orders_id_check", "(id > 0)"}};
  ForeignKey fk;
  fk.name = "orders_code_fkey";
  fk.columns = {"code"};
  fk.ref_table = "codes";
  fk.ref_columns = {"code"};
  // on_update stays unset beside it, which gives the key-order test a null action to look for.
  fk.on_delete = "CASCADE";
  fk.deferrable = true;
  t.foreign_keys = {fk};
  UniqueConstraint u;
  u.name = "orders_note_key";
  u.columns = {"note"};
  u.comment = "one note per order";
  t.unique_constraints = {u};
  return t;
}

// No "owner" appears in the expected list because orders() sets none and the encoder then leaves
// the key out.
TEST(TableDefTest, DocumentKeysAreInStoredOrder) {
  const BsonDocument d = orders().to_document();
  EXPECT_EQ(keys_of(d),
            (std::vector<std::string>{"_id", "table", "collection", "columns", "comment", "pk_name",
                                      "pk_comment", "pk_column_order", "temp", "foreign_keys",
                                      "check_constraints", "unique_constraints", "expr_indexes"}));
  for (const char* k : {"comment", "pk_name", "pk_comment", "pk_column_order"}) {
    EXPECT_TRUE(d.get(k)->is_null()) << k;
  }
  EXPECT_EQ(*d.get("expr_indexes"), BsonValue(BsonArray{}));
  // The third column has neither default nor sequence, yet must still carry all the keys.
  const BsonDocument& col = d.get("columns")->as_array()[2].as_document();
  EXPECT_EQ(keys_of(col),
            (std::vector<std::string>{"name", "type", "field", "pk", "nullable", "has_default",
                                      "default", "default_expr", "comment", "sequence", "identity",
                                      "enum_type", "domain_type", "generated", "composite_type",
                                      "composite_fields", "json_plain", "decl_oid", "typmod"}));
  for (const char* k : {"default_expr", "comment", "identity", "enum_type", "domain_type",
                        "generated", "composite_type", "composite_fields"}) {
    EXPECT_TRUE(col.get(k)->is_null()) << k;
  }
  EXPECT_EQ(*col.get("json_plain"), BsonValue(false));
  const BsonDocument& fk = d.get("foreign_keys")->as_array()[0].as_document();
  EXPECT_EQ(keys_of(fk),
            (std::vector<std::string>{"name", "columns", "ref_table", "ref_columns", "on_delete",
                                      "on_update", "deferrable", "initially_deferred", "comment"}));
  EXPECT_TRUE(fk.get("on_update")->is_null());
  const BsonDocument& uc = d.get("unique_constraints")->as_array()[0].as_document();
  EXPECT_EQ(keys_of(uc), (std::vector<std::string>{"name", "columns", "deferrable",
                                                   "initially_deferred", "comment", "exclusion"}));
  EXPECT_EQ(keys_of(d.get("check_constraints")->as_array()[0].as_document()),
            (std::vector<std::string>{"name", "expression", "comment"}));
}

// The defaulted operator== compares every member, nested records included. `origin` and
// `catalog_relation` have no stored key, so the tables match only because orders() leaves those
// two at their defaults.
TEST(TableDefTest, RoundTripKeepsEveryField) {
  const TableDef t = orders();
  const auto back = TableDef::from_document(t.to_document());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

// Follows each type out and back: "varchar" is stored as "text" with 1043, and the OID restores
// "varchar" on decoding. "character varying" is not one of the two recognised names, so it passes
// through unchanged.
TEST(TableDefTest, CharacterTypesStoreAsTextWithTheirOid) {
  struct Case {
    std::string type;
    // Held as BsonValue so that one field can expect either an int32 OID or null.
    BsonValue stored_type;
    BsonValue decl_oid;
  };
  const std::vector<Case> cases = {
      {"varchar", "text", int32_t{1043}},
      {"bpchar", "text", int32_t{1042}},
      {"character varying", "character varying", BsonNull{}},
      {"int4", "int4", BsonNull{}},
  };
  for (const Case& c : cases) {
    const BsonDocument d = column("a", c.type).to_document();
    EXPECT_EQ(*d.get("type"), c.stored_type) << c.type;
    EXPECT_EQ(*d.get("decl_oid"), c.decl_oid) << c.type;
    EXPECT_EQ(Column::from_document(d)->type, c.type);
  }
}

// Each row has a name and a type plus the keys under test, and expects the header's defaults for
// whatever is absent or of the wrong kind.
TEST(TableDefTest, ColumnDecodingDefaults) {
  struct Case {
    const char* what;
    BsonDocument doc;
    std::optional<BsonValue> default_;
    bool nullable;
    int32_t typmod;
  };
  // In the first row a true flag without a value means DEFAULT NULL, so the expected optional is
  // present and holds null. In the next two the value 5 is ignored, because the flag is false or
  // is an int32. The int64 typmod of 8 is ignored too and leaves -1, while the int32 8 in the last
  // row is taken.
  const std::vector<Case> cases = {
      {"has_default without default",
       {{"name", "a"}, {"type", "int4"}, {"has_default", true}},
       BsonValue(BsonNull{}),
       true,
       -1},
      {"default without has_default",
       {{"name", "a"}, {"type", "int4"}, {"has_default", false}, {"default", int32_t{5}}},
       std::nullopt,
       true,
       -1},
      {"has_default not a boolean",
       {{"name", "a"}, {"type", "int4"}, {"has_default", int32_t{1}}, {"default", int32_t{5}}},
       std::nullopt,
       true,
       -1},
      {"int64 typmod",
       {{"name", "a"}, {"type", "int4"}, {"typmod", int64_t{8}}},
       std::nullopt,
       true,
       -1},
      {"explicit fields",
       {{"name", "a"}, {"type", "int4"}, {"nullable", false}, {"typmod", int32_t{8}}},
       std::nullopt,
       false,
       8},
  };
  for (const Case& c : cases) {
    const auto col = Column::from_document(c.doc);
    ASSERT_TRUE(col.has_value()) << c.what;
    EXPECT_EQ(col->default_, c.default_) << c.what;
    EXPECT_EQ(col->nullable, c.nullable) << c.what;
    EXPECT_EQ(col->typmod, c.typmod) << c.what;
    // No row mentions these keys, so they must come out unset each time.
    EXPECT_FALSE(col->pk) << c.what;
    EXPECT_FALSE(col->sequence.has_value()) << c.what;
    EXPECT_FALSE(col->origin.has_value()) << c.what;
  }
  // Both required strings must be there and be strings: the first document has no type, the second
  // an int32 one.
  EXPECT_FALSE(Column::from_document({{"name", "a"}}).has_value());
  EXPECT_FALSE(Column::from_document({{"name", "a"}, {"type", int32_t{1}}}).has_value());
}

// The four rows are: no columns, columns that are a string, a table name that is an int32, and no
// table name. The last two have an empty column array, which is accepted, so the name alone causes
// the refusal.
TEST(TableDefTest, MalformedTablesYieldNothing) {
  const std::vector<BsonDocument> cases = {
      {{"table", "t"}},
      {{"table", "t"}, {"columns", "a"}},
      {{"table", int32_t{1}}, {"columns", BsonArray{}}},
      {{"columns", BsonArray{}}},
  };
  for (const BsonDocument& d : cases) EXPECT_FALSE(TableDef::from_document(d).has_value());
}

// One document holds several kinds of damage at once, to show that a bad element does not take its
// neighbours or the table with it.
TEST(TableDefTest, MalformedElementsAreDroppedAndTheRestKept) {
  BsonDocument good{{"name", "b"}, {"type", "text"}};
  BsonDocument no_type{{"name", "c"}};
  BsonDocument fk{{"name", "f"},
                  {"columns", BsonArray{"a", int32_t{1}, "b"}},
                  {"ref_table", "r"},
                  {"ref_columns", BsonArray{"x", "y"}}};
  // The int32 ref_table refuses this key before the absent ref_columns is looked at.
  BsonDocument bad_fk{{"name", "g"}, {"columns", BsonArray{}}, {"ref_table", int32_t{3}}};
  BsonDocument doc{{"table", "t"},
                   {"oid", int64_t{16384}},
                   {"columns", BsonArray{int32_t{7}, no_type, good}},
                   {"foreign_keys", BsonArray{fk, "x", bad_fk}},
                   {"check_constraints", "not an array"},
                   {"unique_constraints", BsonArray{BsonDocument{{"name", "u"}}}}};
  // Of the three columns, 7 is not a document and no_type lacks its type, so only `good` remains.
  // Of the three foreign keys only `fk` remains, with the int32 dropped from its column list. The
  // string under "check_constraints" reads as an empty list, and the unique constraint goes
  // because it has no columns. The unknown "oid" is ignored.
  const auto t = TableDef::from_document(doc);
  ASSERT_TRUE(t.has_value());
  // ASSERT stops the test on a wrong size, before the next line indexes the vector.
  ASSERT_EQ(t->columns.size(), 1u);
  EXPECT_EQ(t->columns[0].name, "b");
  ASSERT_EQ(t->foreign_keys.size(), 1u);
  EXPECT_EQ(t->foreign_keys[0].columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(t->foreign_keys[0].on_delete.has_value());
  EXPECT_FALSE(t->foreign_keys[0].deferrable);
  EXPECT_TRUE(t->check_constraints.empty());
  EXPECT_TRUE(t->unique_constraints.empty());
  EXPECT_FALSE(t->temp);
}

TEST(TableDefTest, FieldOfMapsThePrimaryKeyToId) {
  const TableDef t = orders();
  EXPECT_EQ(t.field_of("id"), "_id");
  EXPECT_EQ(t.field_of("note"), "note");
  // Lookup is case-sensitive, so "ID" is as unknown as "missing".
  EXPECT_EQ(t.field_of("ID"), std::nullopt);
  EXPECT_EQ(t.field_of("missing"), std::nullopt);
  // The encoder works out "field" separately from field_of(), and this keeps the two in agreement.
  EXPECT_EQ(*t.to_document().get("columns")->as_array()[0].as_document().get("field"),
            BsonValue("_id"));
}

TEST(TableDefTest, SequenceDocument) {
  const BsonDocument d = sequence_document("orders_id_seq", "orders.id", kSequenceMaxInt4);
  const BsonDocument want{{"_id", "orders_id_seq"},
                          {"sequence", "orders_id_seq"},
                          {"last_value", int64_t{1}},
                          {"start", int64_t{1}},
                          {"increment", int64_t{1}},
                          {"min_value", int64_t{1}},
                          {"max_value", int64_t{2147483647}},
                          {"cycle", false},
                          {"is_called", false},
                          {"owned_by", "orders.id"}};
  // Checks the order and the full set of keys; the loop below then checks the values one by one.
  EXPECT_EQ(keys_of(d), keys_of(want));
  for (const auto& [k, v] : want) {
    EXPECT_EQ(*d.get(k), v) << k;
    // Pins the stored kind as well as the value, so the counters must be int64 and not int32.
    EXPECT_EQ(d.get(k)->type(), v.type()) << k;
  }
  EXPECT_EQ(sequence_max_for_type("int2"), 32767);
  EXPECT_EQ(sequence_max_for_type("int8"), 9223372036854775807);
  // A type without a case of its own falls back to the int4 maximum.
  EXPECT_EQ(sequence_max_for_type("numeric"), 2147483647);
}

}  // namespace
}  // namespace morvalen_pgcatalog
