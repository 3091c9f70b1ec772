// Document forms of the SQL catalog records. Key order is part of the
// stored form, so every encoder appends in one fixed sequence.
#include "morvalen_pgcatalog/table_def.h"

namespace morvalen_pgcatalog {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonNull;

// Declared character types are stored as "text" with their OID beside it,
// so that readers which only know "text" still read the column.
constexpr std::string_view kStoredCharType = "text";
// Matched by exact name in Column::to_document(), so "character varying" is stored under its own
// name with a null decl_oid.
constexpr std::string_view kVarchar = "varchar";
constexpr std::string_view kBpchar = "bpchar";
constexpr int32_t kVarcharOid = 1043;
constexpr int32_t kBpcharOid = 1042;

// Null stands both for an absent key and for a value of another kind, so callers treat the two
// alike. The pointer reaches into `doc` and must not outlive it.
const std::string* string_at(const BsonDocument& doc, std::string_view key) {
  const BsonValue* v = doc.get(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

const BsonArray* array_at(const BsonDocument& doc, std::string_view key) {
  const BsonValue* v = doc.get(key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

// A value of another kind counts as absent: an int32 1 under "pk" gives the fallback, not true.
// The fallbacks passed below repeat the member defaults in the header.
bool bool_or(const BsonDocument& doc, std::string_view key, bool fallback) {
  const BsonValue* v = doc.get(key);
  return v != nullptr && v->is_bool() ? v->as_bool() : fallback;
}

std::optional<std::string> optional_string(const BsonDocument& doc, std::string_view key) {
  if (const std::string* s = string_at(doc, key)) return *s;
  return std::nullopt;
}

// Keeps the key present with a null, which optional_string() reads back as no value.
BsonValue string_or_null(const std::optional<std::string>& s) {
  return s ? BsonValue(*s) : BsonValue(BsonNull{});
}

BsonArray strings_to_array(const std::vector<std::string>& items) {
  BsonArray out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return out;
}

// Only the string elements, in order.
std::vector<std::string> strings_of(const BsonArray& items) {
  std::vector<std::string> out;
  for (const BsonValue& v : items) {
    // Later names move up over a dropped element: ["a", 1, "b"] becomes {"a", "b"}.
    if (v.is_string()) out.push_back(v.as_string());
  }
  return out;
}

// Each Record supplies to_document() here and a static from_document() returning an optional in
// records_of(), so a new kind of record needs both.
template <typename Record>
BsonArray records_to_array(const std::vector<Record>& records) {
  BsonArray out;
  out.reserve(records.size());
  for (const Record& r : records) out.emplace_back(r.to_document());
  return out;
}

// Decodes each document element of an array key; other elements, and
// elements that do not decode, are dropped.
template <typename Record>
std::vector<Record> records_of(const BsonDocument& doc, std::string_view key) {
  std::vector<Record> out;
  const BsonArray* items = array_at(doc, key);
  // An absent key, a value that is not an array and an empty array all give an empty list.
  // TableDef::from_document() therefore tests "columns" itself before it calls this.
  if (items == nullptr) return out;
  for (const BsonValue& v : *items) {
    if (!v.is_document()) continue;
    if (auto r = Record::from_document(v.as_document())) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

// Writes the same keys for every column, with null or false where Column has no member to store.
// `origin` is left out, so a decoded column has none.
BsonDocument Column::to_document() const {
  const bool varchar = type == kVarchar;
  const bool bpchar = type == kBpchar;
  BsonDocument d;
  d.reserve(19);
  d.append("name", name);
  d.append("type", varchar || bpchar ? std::string(kStoredCharType) : type);
  // Derived from `pk` and not read back by from_document(). It has to agree with
  // TableDef::field_of(), which works out the same name from the decoded column.
  d.append("field", pk ? std::string(kPrimaryKeyField) : name);
  d.append("pk", pk);
  d.append("nullable", nullable);
  // The flag is what separates DEFAULT NULL (true, null) from no default at all (false, null), as
  // the value under "default" is null in both.
  d.append("has_default", default_.has_value());
  d.append("default", default_ ? *default_ : BsonValue(BsonNull{}));
  d.append("default_expr", BsonNull{});
  d.append("comment", BsonNull{});
  d.append("sequence", string_or_null(sequence));
  d.append("identity", BsonNull{});
  d.append("enum_type", BsonNull{});
  d.append("domain_type", BsonNull{});
  d.append("generated", BsonNull{});
  d.append("composite_type", BsonNull{});
  d.append("composite_fields", BsonNull{});
  d.append("json_plain", false);
  d.append("decl_oid", varchar  ? BsonValue(kVarcharOid)
                       : bpchar ? BsonValue(kBpcharOid)
                                : BsonValue(BsonNull{}));
  d.append("typmod", typmod);
  return d;
}

// Only "name" and "type" are required. Any other key that is absent or of the wrong kind leaves
// its member at the default.
std::optional<Column> Column::from_document(const BsonDocument& doc) {
  // Stays empty unless the value is an int32. An empty optional equals neither OID below, so the
  // stored type name is then used as it is.
  std::optional<int32_t> decl_oid;
  if (const BsonValue* v = doc.get("decl_oid"); v != nullptr && v->is_int32()) {
    decl_oid = v->as_int32();
  }
  const std::string* name = string_at(doc, "name");
  const std::string* type = string_at(doc, "type");
  if (name == nullptr || type == nullptr) return std::nullopt;
  Column c;
  c.name = *name;
  // The OID outranks the stored name: "text" with 1043 comes back as "varchar", and "text" with a
  // null decl_oid stays "text".
  c.type = decl_oid == kBpcharOid    ? std::string(kBpchar)
           : decl_oid == kVarcharOid ? std::string(kVarchar)
                                     : *type;
  c.pk = bool_or(doc, "pk", false);
  c.nullable = bool_or(doc, "nullable", true);
  c.sequence = optional_string(doc, "sequence");
  // "default" is looked at only when the flag is a true boolean, so a stray value beside a false
  // flag is ignored. With the flag true and the key absent, the column gets DEFAULT NULL.
  if (const BsonValue* has = doc.get("has_default");
      has != nullptr && has->is_bool() && has->as_bool()) {
    const BsonValue* v = doc.get("default");
    c.default_ = v != nullptr ? *v : BsonValue(BsonNull{});
  }
  // An int64 is not converted; the typmod then stays at -1.
  if (const BsonValue* v = doc.get("typmod"); v != nullptr && v->is_int32()) {
    c.typmod = v->as_int32();
  }
  return c;
}

BsonDocument CheckConstraint::to_document() const {
  BsonDocument d;
  d.append("name", name);
  d.append("expression", expression);
  d.append("comment", BsonNull{});
  return d;
}

// Gives nothing if either string is absent, and records_of() then drops the constraint from its
// table. The "comment" key is not read.
std::optional<CheckConstraint> CheckConstraint::from_document(const BsonDocument& doc) {
  const std::string* name = string_at(doc, "name");
  const std::string* expression = string_at(doc, "expression");
  if (name == nullptr || expression == nullptr) return std::nullopt;
  return CheckConstraint{*name, *expression};
}

BsonDocument ForeignKey::to_document() const {
  BsonDocument d;
  d.reserve(9);
  d.append("name", name);
  d.append("columns", strings_to_array(columns));
  d.append("ref_table", ref_table);
  d.append("ref_columns", strings_to_array(ref_columns));
  d.append("on_delete", string_or_null(on_delete));
  d.append("on_update", string_or_null(on_update));
  d.append("deferrable", deferrable);
  d.append("initially_deferred", initially_deferred);
  d.append("comment", BsonNull{});
  return d;
}

// The name, the referenced table and both column arrays are required. Actions and flags are
// optional, so a null "on_delete" decodes to none. An empty column array is accepted.
std::optional<ForeignKey> ForeignKey::from_document(const BsonDocument& doc) {
  const std::string* name = string_at(doc, "name");
  if (name == nullptr) return std::nullopt;
  const BsonArray* columns = array_at(doc, "columns");
  if (columns == nullptr) return std::nullopt;
  const std::string* ref_table = string_at(doc, "ref_table");
  if (ref_table == nullptr) return std::nullopt;
  const BsonArray* ref_columns = array_at(doc, "ref_columns");
  if (ref_columns == nullptr) return std::nullopt;
  ForeignKey fk;
  fk.name = *name;
  fk.columns = strings_of(*columns);
  fk.ref_table = *ref_table;
  fk.ref_columns = strings_of(*ref_columns);
  fk.on_delete = optional_string(doc, "on_delete");
  fk.on_update = optional_string(doc, "on_update");
  fk.deferrable = bool_or(doc, "deferrable", false);
  fk.initially_deferred = bool_or(doc, "initially_deferred", false);
  return fk;
}

// Unlike the other records here, this one carries its comment through both directions.
BsonDocument UniqueConstraint::to_document() const {
  BsonDocument d;
  d.reserve(6);
  d.append("name", name);
  d.append("columns", strings_to_array(columns));
  d.append("deferrable", deferrable);
  d.append("initially_deferred", initially_deferred);
  d.append("comment", string_or_null(comment));
  d.append("exclusion", exclusion);
  return d;
}

std::optional<UniqueConstraint> UniqueConstraint::from_document(const BsonDocument& doc) {
  const std::string* name = string_at(doc, "name");
  const BsonArray* columns = array_at(doc, "columns");
  // Without a column array the record is refused, while an empty array passes.
  if (name == nullptr || columns == nullptr) return std::nullopt;
  UniqueConstraint u;
  u.name = *name;
  u.columns = strings_of(*columns);
  u.comment = optional_string(doc, "comment");
  u.deferrable = bool_or(doc, "deferrable", false);
  u.initially_deferred = bool_or(doc, "initially_deferred", false);
  u.exclusion = bool_or(doc, "exclusion", false);
  return u;
}

// The name goes out under three keys, but from_document() reads only "table", so a rename through
// this struct keeps them equal. `catalog_relation` is not written.
BsonDocument TableDef::to_document() const {
  BsonDocument d;
  // Thirteen keys are fixed; the fourteenth place is for the optional owner.
  d.reserve(14);
  d.append("_id", table);
  d.append("table", table);
  d.append("collection", table);
  d.append("columns", records_to_array(columns));
  d.append("comment", BsonNull{});
  d.append("pk_name", BsonNull{});
  d.append("pk_comment", BsonNull{});
  d.append("pk_column_order", BsonNull{});
  d.append("temp", temp);
  d.append("foreign_keys", records_to_array(foreign_keys));
  d.append("check_constraints", records_to_array(check_constraints));
  d.append("unique_constraints", records_to_array(unique_constraints));
  d.append("expr_indexes", BsonArray{});
  // An absent owner leaves the key out instead of storing null, so the key list differs between
  // owned and ownerless tables.
  if (owner) d.append("owner", *owner);
  return d;
}

// Only a bad "table" or "columns" refuses the whole record. Damage inside the arrays costs single
// elements, so a table can decode with fewer columns than were stored, or none.
std::optional<TableDef> TableDef::from_document(const BsonDocument& doc) {
  if (array_at(doc, "columns") == nullptr) return std::nullopt;
  const std::string* table = string_at(doc, "table");
  if (table == nullptr) return std::nullopt;
  TableDef t;
  t.table = *table;
  t.columns = records_of<Column>(doc, "columns");
  t.temp = bool_or(doc, "temp", false);
  t.check_constraints = records_of<CheckConstraint>(doc, "check_constraints");
  t.foreign_keys = records_of<ForeignKey>(doc, "foreign_keys");
  t.unique_constraints = records_of<UniqueConstraint>(doc, "unique_constraints");
  if (const std::string* owner = string_at(doc, "owner")) t.owner = *owner;
  return t;
}

// Scans in declaration order, and the first match wins if a name occurs twice. The pointer goes
// into `columns`, so adding or removing columns can invalidate it.
const Column* TableDef::column(std::string_view name) const {
  for (const Column& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

Column* TableDef::column(std::string_view name) {
  // as_const selects the const overload; without it this function would call itself without end.
  // Casting const away is allowed because the object here is not const.
  return const_cast<Column*>(std::as_const(*this).column(name));
}

std::optional<std::string> TableDef::field_of(std::string_view name) const {
  const Column* c = column(name);
  if (c == nullptr) return std::nullopt;
  // With orders(), "id" gives "_id" and "note" gives "note".
  return c->pk ? std::string(kPrimaryKeyField) : c->name;
}

BsonDocument sequence_document(std::string_view name, std::string_view owner, int64_t max_value) {
  // Typed so that the counters are stored as int64, like max_value; a plain literal 1 is an int
  // and would change the stored kind.
  constexpr int64_t kOne = 1;
  BsonDocument d;
  d.reserve(10);
  d.append("_id", name);
  d.append("sequence", name);
  // As in PostgreSQL, a last value of 1 with is_called false means that 1 has not been handed out
  // yet, so the first call returns 1 and not 2.
  d.append("last_value", kOne);
  d.append("start", kOne);
  d.append("increment", kOne);
  d.append("min_value", kOne);
  d.append("max_value", max_value);
  d.append("cycle", false);
  d.append("is_called", false);
  d.append("owned_by", owner);
  return d;
}

// Names are compared exactly, and anything but "int2" and "int8" gets the int4 maximum, "numeric"
// included.
int64_t sequence_max_for_type(std::string_view column_type) {
  if (column_type == "int2") return kSequenceMaxInt2;
  if (column_type == "int8") return kSequenceMaxInt8;
  return kSequenceMaxInt4;
}

}  // namespace morvalen_pgcatalog
