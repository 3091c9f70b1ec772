// CREATE TABLE execution: name checks, column types and foreign keys
// first; then the collection, its unique indexes, the catalog entry, the
// sequences and the row type; last the session's own view.
#include <set>

#include "executor_internal.h"
#include "halvern/types/pgtype.h"
#include "integrity/column_defaults.h"
#include "integrity/row_writes.h"
#include "integrity/sequences.h"
#include "morvalen_pgplan/constraints.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgserver/emulated_relations.h"
#include "morvalen_pgserver/oids.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_pgserver/type_records.h"
#include "morvalen_pgserver/wire_types.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver::exec {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonNull;
using morvalen_core::BsonValue;
using morvalen_pgcatalog::TableDef;

constexpr std::string_view kCreateTableTag = "CREATE TABLE";
constexpr std::string_view kPublic = "public";
constexpr std::string_view kTypeTakenHint =
    "A relation has an associated type of the same name, so you must use a name that doesn't "
    "conflict with any existing type.";
constexpr std::string_view kCreateTable = "could not create the table";
constexpr std::string_view kCreateUniqueIndex = "could not create the unique index";
constexpr std::string_view kRecordTable = "could not record the table";
constexpr std::string_view kResetSequence = "could not reset a sequence";
constexpr std::string_view kRecordSequence = "could not record a sequence";
constexpr std::string_view kRecordRowType = "could not record the row type";
constexpr std::string_view kReadTheCatalog = "could not read the catalog";

// Column numbers travel as signed 16-bit values.
constexpr size_t kMaxSourcedColumn = 32767;

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

halvern::HalvernError relation_exists(std::string_view t) {
  return user_error("42P07", "relation " + quoted(t) + " already exists");
}

// Whether a composite, enum or range of the public schema bears the name.
template <typename List>
bool public_type_named(const List& records, std::string_view name) {
  for (const auto& r : records)
    if (std::get<0>(r) == kPublic && std::get<1>(r) == name) return true;
  return false;
}

// Whether the stored catalog records a table under that stored name,
// seen by the session's lookup or not (a temporary table that a process
// from before temporary tables had names of their own left).
halvern::Result<bool> catalog_entry_exists(PgHandler& session, std::string_view t) {
  auto docs = session.storage().find_matching(session.current_database(), kCatalogCollection,
                                              BsonDocument{{"_id", t}});
  if (!docs)
    return std::unexpected(PgHandler::storage_err(kReadTheCatalog, std::move(docs.error())));
  return !docs->empty();
}

halvern::Result<void> check_type_names(PgHandler& session, std::string_view t) {
  // A permanent table's row type joins the stored public ones; the
  // session's own temporary row types live apart.
  auto composites = session.stored_type_docs(kCompositesCollection);
  if (!composites) return std::unexpected(std::move(composites.error()));
  if (public_type_named(composites_with_schema(**composites), t))
    return std::unexpected(relation_exists(t));
  auto enums = session.type_catalog_docs(kEnumsCollection);
  if (!enums) return std::unexpected(std::move(enums.error()));
  auto ranges = session.type_catalog_docs(kRangesCollection);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  if (public_type_named(enums_with_schema(**enums), t) ||
      public_type_named(ranges_with_schema(**ranges), t) ||
      morvalen_pgplan::pgtypes::oid_of_name(t)) {
    halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError), "42710",
                                   "type " + quoted(t) + " already exists");
    info.hint = std::string(kTypeTakenHint);
    return std::unexpected(halvern::HalvernError::user_error(std::move(info)));
  }
  return {};
}

// Whether `name` is one of PostgreSQL's own types, as the protocol
// layer's catalogue lists them (every built-in OID is below 16384).
bool builtin_type_name(std::string_view name) {
  static const std::set<std::string, std::less<>> names = [] {
    constexpr uint32_t kFirstUserOid = 16384;
    std::set<std::string, std::less<>> out;
    for (uint32_t oid = 1; oid < kFirstUserOid; ++oid)
      if (const auto* b = halvern::types::find_builtin(oid)) out.emplace(b->name);
    return out;
  }();
  return names.contains(name);
}

// Whether a column's type (without its array suffix) names a type at all:
// a built-in one or one of the database's own.
halvern::Result<bool> type_exists(const TypeResolver& types, std::string_view type,
                                  std::string_view written) {
  if (morvalen_pgplan::pgtypes::oid_of_name(type) || builtin_wire_type(type) ||
      builtin_type_name(type) || types.user_wire_type(written))
    return true;
  auto kind = types.type_kind(type);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return *kind != TypeKindOfName::None;
}

halvern::Result<void> check_column_types(PgHandler& session, const TableDef& def) {
  TypeResolver types = session.type_resolver();
  for (const auto& c : def.columns) {
    std::string_view type = c.type;
    if (type.ends_with("[]")) type.remove_suffix(2);
    auto base = types.base_type_named(type);
    if (!base) return std::unexpected(std::move(base.error()));
    if (*base && !(*base)->defined)
      return std::unexpected(user_error("42704", "type " + quoted(type) + " is only a shell"));
    if (*base || type.empty()) continue;
    // A table whose column names no type could never take a row.
    auto exists = type_exists(types, type, c.type);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists)
      return std::unexpected(user_error("42704", "type " + quoted(c.type) + " does not exist"));
  }
  return {};
}

// Two columns of one name would share one stored field, and two CHECK
// constraints of one name could not be told apart when one is dropped.
halvern::Result<void> check_names_are_distinct(const TableDef& def) {
  for (size_t i = 0; i < def.columns.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (def.columns[j].name == def.columns[i].name)
        return std::unexpected(user_error(
            "42701", "column " + quoted(def.columns[i].name) + " specified more than once"));
  const auto& checks = def.check_constraints;
  for (size_t i = 1; i < checks.size(); ++i)
    if (checks[i].name == checks[i - 1].name)
      return std::unexpected(
          user_error("42710", "check constraint " + quoted(checks[i].name) + " already exists"));
  return {};
}

// Types whose values compare with one another.
enum class KeyFamily : uint8_t { None, Integer, Float, Numeric, String, Datetime };

KeyFamily key_family(std::string_view type) {
  if (morvalen_pgplan::is_integer_type(type)) return KeyFamily::Integer;
  if (morvalen_pgplan::is_string_type(type)) return KeyFamily::String;
  if (type == "float4" || type == "float8" || type == "real" || type == "double precision")
    return KeyFamily::Float;
  if (type == "numeric" || type == "decimal") return KeyFamily::Numeric;
  if (type == "date" || type == "timestamp" || type == "timestamptz") return KeyFamily::Datetime;
  return KeyFamily::None;
}

// Whether a referencing column of type `from` can be matched against a
// referenced key of type `to`: the same type, two types of one family, or
// an exact number pointing at a wider numeric type. Any other pairing
// would store keys that never equal a referenced value.
bool key_types_match(std::string_view from, std::string_view to) {
  if (from == to) return true;
  const KeyFamily f = key_family(from);
  const KeyFamily t = key_family(to);
  if (f == KeyFamily::None || t == KeyFamily::None) return false;
  if (f == t) return true;
  if (f == KeyFamily::Integer) return t == KeyFamily::Numeric || t == KeyFamily::Float;
  if (f == KeyFamily::Numeric) return t == KeyFamily::Float;
  return false;
}

halvern::Result<void> check_key_types(const morvalen_pgcatalog::ForeignKey& fk, const TableDef& def,
                                      const TableDef& referenced) {
  for (size_t i = 0; i < fk.columns.size() && i < fk.ref_columns.size(); ++i) {
    const auto* from = def.column(fk.columns[i]);
    const auto* to = referenced.column(fk.ref_columns[i]);
    if (from == nullptr || to == nullptr || key_types_match(from->type, to->type)) continue;
    halvern::error::ErrorInfo info(
        std::string(halvern::error::kSeverityError), "42804",
        "foreign key constraint " + quoted(fk.name) + " cannot be implemented");
    info.detail = "Key columns " + quoted(from->name) + " and " + quoted(to->name) +
                  " are of incompatible types: " + morvalen_pgplan::display_type(from->type) +
                  " and " + morvalen_pgplan::display_type(to->type) + ".";
    return std::unexpected(halvern::HalvernError::user_error(std::move(info)));
  }
  return {};
}

halvern::Result<void> resolve_foreign_keys(PgHandler& session, TableDef& def) {
  for (auto& fk : def.foreign_keys) {
    // A key of the table on itself was resolved when it was planned.
    if (fk.ref_table == def.table) {
      if (auto ok = check_key_types(fk, def, def); !ok) return ok;
      continue;
    }
    auto referenced = session.lookup(fk.ref_table);
    if (!referenced)
      return std::unexpected(PgHandler::err(morvalen_pgplan::Error::undefined_table(fk.ref_table)));
    // A key between a temporary and a permanent table would bind rows that
    // other sessions cannot see, or that go with the session.
    if (referenced->temp != def.temp)
      return std::unexpected(user_error(
          "42P16", def.temp
                       ? "constraints on temporary tables may reference only temporary tables"
                       : "constraints on permanent tables may reference only permanent tables"));
    if (auto ok = morvalen_pgplan::resolve_fk_target(fk, *referenced); !ok)
      return std::unexpected(PgHandler::err(ok.error()));
    if (auto ok = check_key_types(fk, def, *referenced); !ok) return ok;
  }
  return {};
}

// One unique index per UNIQUE constraint. A DEFERRABLE constraint is
// enforced at once as well: checking later is weaker, and without an
// index duplicates would be stored for good.
halvern::Result<void> create_unique_indexes(PgHandler& session, const TableDef& def) {
  morvalen_storage::Storage& store = session.storage();
  const std::string db = session.current_database();
  for (const auto& u : def.unique_constraints) {
    std::vector<std::string> fields;
    for (const auto& column : u.columns)
      if (auto f = def.field_of(column)) fields.push_back(std::move(*f));
    if (fields.size() != u.columns.size()) continue;
    BsonDocument keys;
    BsonArray present;
    for (size_t i = 0; i < fields.size(); ++i) {
      const std::string& f = fields[i];
      keys.append(f, int32_t{1});
      // A timestamp keeps its microseconds beside its millisecond date;
      // values apart by a microsecond are distinct keys.
      const morvalen_pgcatalog::Column* c = def.column(u.columns[i]);
      if (c != nullptr && !c->pk && (c->type == "timestamp" || c->type == "timestamptz"))
        keys.append(morvalen_pgplan::companion_name(f), int32_t{1});
      present.emplace_back(BsonDocument{{f, BsonDocument{{"$ne", BsonNull{}}}}});
    }
    BsonDocument filter =
        present.size() == 1 ? present.front().as_document() : BsonDocument{{"$and", present}};
    BsonDocument options{{"unique", true}, {"partialFilterExpression", std::move(filter)}};
    if (auto made = store.create_index(db, def.table, u.name, keys, options); !made)
      return std::unexpected(PgHandler::storage_err(kCreateUniqueIndex, std::move(made.error())));
  }
  return {};
}

halvern::Result<void> record_sequences(PgHandler& session, const TableDef& def) {
  std::vector<BsonDocument> docs;
  for (const auto& c : def.columns)
    if (c.sequence)
      docs.push_back(
          morvalen_pgcatalog::sequence_document(*c.sequence, sequence_owner(def.table, c.name),
                                                morvalen_pgcatalog::sequence_max_for_type(c.type)));
  if (docs.empty()) return {};
  if (auto made = session.ensure_collection(kSequencesCollection); !made)
    return std::unexpected(std::move(made.error()));
  morvalen_storage::Storage& store = session.storage();
  const std::string db = session.current_database();
  for (const auto& c : def.columns) {
    if (!c.sequence) continue;
    // A leftover of an earlier table of this name is replaced.
    if (auto gone = store.delete_matching(db, kSequencesCollection,
                                          BsonDocument{{"_id", *c.sequence}}, 0, {}, nullptr);
        !gone)
      return std::unexpected(PgHandler::storage_err(kResetSequence, std::move(gone.error())));
    session.note_sequence_written(*c.sequence);
  }
  return insert_documents(session, kSequencesCollection, docs, kRecordSequence);
}

halvern::Result<int64_t> record_row_type(PgHandler& session, const TableDef& def) {
  for (std::string_view coll : {kCompositesCollection, kEnumMetaCollection})
    if (auto made = session.ensure_collection(coll); !made)
      return std::unexpected(std::move(made.error()));
  auto oid = mint_composite_oid(session.storage(), session.current_database());
  if (!oid) return std::unexpected(std::move(oid.error()));
  BsonArray fields;
  fields.reserve(def.columns.size());
  for (const auto& c : def.columns)
    fields.emplace_back(BsonArray{BsonValue(c.name), BsonValue(c.type), BsonValue()});
  BsonDocument doc{{"_id", def.table},  {"composite", def.table},
                   {"schema", kPublic}, {"fields", std::move(fields)},
                   {"oid", *oid},       {"relation", true}};
  if (auto put = insert_documents(session, kCompositesCollection, {doc}, kRecordRowType); !put)
    return std::unexpected(std::move(put.error()));
  session.note_uncommitted_type(kCompositesCollection, def.table,
                                morvalen_core::encode_document(doc));
  return *oid;
}

}  // namespace

ExecResult branch(ExecContext& cx, St::CreateTable&& s) {
  PgHandler& session = cx.session;
  TableDef& def = s.table;
  const std::string t = def.table;

  // A temporary table is stored under a name of the session's own, so it
  // meets neither a permanent table of its name nor another session's
  // temporary one; a permanent table meets only the permanent ones.
  const std::string stored = def.temp ? session.temporary_store_name(t) : t;
  std::optional<TableDef> found;
  if (!def.temp) found = virtual_table(t);
  if (!found) found = session.lookup_stored(stored);
  if (found && found->temp == def.temp) {
    if (s.if_not_exists) return completed(halvern::api::results::Tag(std::string(kCreateTableTag)));
    return std::unexpected(relation_exists(t));
  }
  auto hidden = catalog_entry_exists(session, stored);
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  if (*hidden) return std::unexpected(relation_exists(t));
  if (!def.temp)
    if (auto ok = check_type_names(session, t); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_names_are_distinct(def); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_column_types(session, def); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = resolve_foreign_keys(session, def); !ok)
    return std::unexpected(std::move(ok.error()));
  // Everything stored of the table bears its stored name: the collection,
  // its catalog entry, its row type and the owner its sequences record
  // (so that a temporary table never takes over the sequence of a
  // permanent one of its name). Lookups give the SQL name back.
  def.table = stored;
  if (auto ok = choose_sequence_names(session, def); !ok)
    return std::unexpected(std::move(ok.error()));

  def.owner = session.session_user_name();
  // Before the first lookup of the new table, which finds a temporary one
  // only for the session that holds it.
  if (def.temp) session.claim_temporary_table(t);
  // Nothing is written before this point.
  morvalen_storage::Storage& store = session.storage();
  const std::string db = session.current_database();
  auto made = store.create_collection(db, stored);
  if (!made) return std::unexpected(PgHandler::storage_err(kCreateTable, std::move(made.error())));
  // A temporary table's stored name is its session's alone, and no table
  // is recorded under it: a collection already there is what an ended
  // session left (a crash between its steps), never rows for this table.
  if (def.temp && !*made) {
    if (auto gone = store.drop_collection(db, stored); !gone)
      return std::unexpected(PgHandler::storage_err(kCreateTable, std::move(gone.error())));
    if (auto again = store.create_collection(db, stored); !again)
      return std::unexpected(PgHandler::storage_err(kCreateTable, std::move(again.error())));
  }
  if (auto ok = create_unique_indexes(session, def); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = insert_documents(session, kCatalogCollection, {def.to_document()}, kRecordTable);
      !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = record_sequences(session, def); !ok) return std::unexpected(std::move(ok.error()));
  auto oid = record_row_type(session, def);
  if (!oid) return std::unexpected(std::move(oid.error()));

  for (size_t i = 0; i < def.columns.size() && i < kMaxSourcedColumn; ++i)
    def.columns[i].origin = morvalen_pgcatalog::ColumnOrigin{*oid, static_cast<int16_t>(i + 1)};
  session.note_uncommitted(stored, std::move(def));
  return completed(halvern::api::results::Tag(std::string(kCreateTableTag)));
}

halvern::Result<void> restore_unique_indexes(PgHandler& session, const TableDef& def) {
  return create_unique_indexes(session, def);
}

}  // namespace morvalen_pgserver::exec
