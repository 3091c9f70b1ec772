/*
 * Turns failed writes into PostgreSQL errors and runs the row updates that can meet a unique
 * index. An insert's write-error document goes through write_error and an update's DuplicateKey
 * error through update_outcome; both reduce the conflict to stored field names and a key value and
 * meet in unique_violation, which maps fields to columns, finds the constraint's name and renders
 * the values. The two update functions differ in how a row's new version is made. Each holds a
 * write ticket for the store call alone and translates the outcome after giving it back.
 */
#include "unique_violations.h"

#include <algorithm>

#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr std::string_view kUniqueState = "23505";
constexpr std::string_view kDuplicateKeyMessage = "duplicate key value violates unique constraint ";
constexpr std::string_view kDuplicateKeyPrefix = "E11000";
constexpr int32_t kDuplicateKeyCode = 11000;
constexpr std::string_view kCouldNotInsert = "could not insert";
constexpr std::string_view kCouldNotUpdate = "could not update";
constexpr std::string_view kPublicSchema = "public";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Tries null first, then the declared column type, then the kind of the stored value. A timestamp
// that its formatter cannot render falls through to the later cases, as does a field that matched
// no column and so has an empty type.
std::string value_text(const BsonValue* v, std::string_view type) {
  if (v == nullptr || v->is_null()) return "null";
  // A timestamp key is shown as PostgreSQL writes it, a timestamptz in
  // the session's zone: never as the stored date.
  if (type == "timestamp")
    if (auto text = morvalen_pgplan::timestamp_value_text(*v)) return *text;
  if (type == "timestamptz")
    if (auto text = morvalen_pgplan::timestamptz_value_text(*v, morvalen_pgplan::plan_timezone()))
      return *text;
  if (v->is_string()) return v->as_string();
  // A key value is shown in the column type's output form: t or f.
  if (v->is_bool()) return v->as_bool() ? "t" : "f";
  // A numeric is stored either as a decimal or as a document marked by kNumericField; both are
  // shown through the same formatter.
  if (v->is_decimal() ||
      (v->is_document() && v->as_document().contains(morvalen_pgplan::numeric::kNumericField)))
    return morvalen_pgplan::numeric::numeric_text(*v).value_or("");
  // Other kinds use the debug form without its surrounding quotes: "abc" in quotes becomes abc.
  // The begin < end tests keep a text made of quotes alone from running past itself; it ends up
  // empty.
  std::string text = morvalen_core::debug_string(*v);
  size_t begin = 0, end = text.size();
  while (begin < end && text[begin] == '"') ++begin;
  while (end > begin && text[end - 1] == '"') --end;
  return text.substr(begin, end - begin);
}

// Keeps the pattern's own order, which is the index order unique_violation expects. A missing
// pattern, or one that is no document, gives an empty list.
std::vector<std::string> field_names(const BsonValue* pattern) {
  std::vector<std::string> out;
  if (pattern != nullptr && pattern->is_document())
    for (const auto& [name, _] : pattern->as_document()) out.push_back(name);
  return out;
}

}  // namespace

halvern::HalvernError unique_violation(std::string_view table,
                                       const morvalen_pgcatalog::TableDef& def,
                                       const std::vector<std::string>& fields,
                                       const BsonDocument& key_value) {
  // These three lists grow together, so index i means the same key column in each of them. A
  // companion field is left out of all three, but only when the field it accompanies is in the key
  // as well.
  std::vector<std::string> columns;
  std::vector<std::string> types;
  std::vector<std::string> shown_fields;
  bool primary = false;
  for (const auto& field : fields) {
    // A timestamp's companion is part of its key, not a column of its own.
    if (field.starts_with(morvalen_pgplan::kCompanionPrefix) &&
        std::ranges::find(fields, field.substr(morvalen_pgplan::kCompanionPrefix.size())) !=
            fields.end())
      continue;
    shown_fields.push_back(field);
    primary = primary || field == morvalen_pgcatalog::kPrimaryKeyField;
    std::string name = field;
    std::string type;
    // A primary-key column is stored under kPrimaryKeyField and so matches by that name, never by
    // its own; other columns match by their own name. A field without a column keeps its stored
    // name and an empty type.
    for (const auto& c : def.columns)
      if ((c.pk && field == morvalen_pgcatalog::kPrimaryKeyField) || (!c.pk && c.name == field)) {
        name = c.name;
        type = c.type;
        break;
      }
    columns.push_back(std::move(name));
    types.push_back(std::move(type));
  }

  std::optional<std::string> constraint;
  if (primary) {
    constraint = std::string(table) + "_pkey";
  } else {
    // A declared constraint matches only with the same columns in the same order. Failing that,
    // the name is put together from its parts: table orders with columns a and b gives
    // orders_a_b_key.
    for (const auto& u : def.unique_constraints)
      if (u.columns == columns) {
        constraint = u.name;
        break;
      }
  }
  if (!constraint) constraint = std::string(table) + "_" + join(columns, "_") + "_key";

  std::vector<std::string> values;
  for (size_t i = 0; i < shown_fields.size(); ++i) {
    const BsonValue* v = key_value.get(shown_fields[i]);
    // Holds the value rejoined with its companion, because the key stores the two apart. It must
    // live until value_text has returned, which is given a pointer into it. A field absent from
    // the key value stays a null pointer and is shown as null.
    std::optional<BsonValue> whole;
    if (v != nullptr) whole = morvalen_pgplan::with_companion(key_value, shown_fields[i], *v);
    values.push_back(value_text(whole ? &*whole : v, types[i]));
  }

  halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError),
                                 std::string(kUniqueState),
                                 std::string(kDuplicateKeyMessage) + "\"" + *constraint + "\"");
  if (!columns.empty())
    info.detail = "Key (" + join(columns, ", ") + ")=(" + join(values, ", ") + ") already exists.";
  info.schema = std::string(kPublicSchema);
  info.table = std::string(table);
  // Moved only here, since the message above still reads the name.
  info.constraint = std::move(constraint);
  return halvern::HalvernError::user_error(std::move(info));
}

// Reads the failure without relying on its shape: a missing or non-string errmsg counts as empty,
// and a code counts only as an int32. The message prefix still recognises a duplicate when the
// code does not.
halvern::HalvernError write_error(std::string_view table, const morvalen_pgcatalog::TableDef& def,
                                  const BsonDocument& failure) {
  const BsonValue* msg = failure.get("errmsg");
  const std::string errmsg = msg != nullptr && msg->is_string() ? msg->as_string() : std::string();
  const BsonValue* code = failure.get("code");
  const bool duplicate =
      (code != nullptr && code->is_int32() && code->as_int32() == kDuplicateKeyCode) ||
      errmsg.starts_with(kDuplicateKeyPrefix);
  if (!duplicate) return PgHandler::storage_err(kCouldNotInsert, errmsg);
  const BsonValue* value = failure.get("keyValue");
  // Used when the failure carries no keyValue document: each listed column is then shown as null.
  static const BsonDocument kEmpty;
  return unique_violation(table, def, field_names(failure.get("keyPattern")),
                          value != nullptr && value->is_document() ? value->as_document() : kEmpty);
}

namespace {

// Success gives the rows matched, whether or not their contents changed. The table is looked up
// only after a duplicate key, as its definition is needed to name columns and constraint.
halvern::Result<uint64_t> update_outcome(
    PgHandler& session, std::string_view table,
    std::expected<morvalen_storage::UpdateOutcome, morvalen_storage::StorageError> written) {
  if (written) return written->matched;
  if (const auto* dup = written.error().get_if<morvalen_storage::StorageError::DuplicateKey>()) {
    if (auto def = session.lookup(table)) {
      std::vector<std::string> fields;
      for (const auto& [name, _] : dup->conflict->key_pattern) fields.push_back(name);
      return std::unexpected(unique_violation(table, *def, fields, dup->conflict->key_value));
    }
  }
  return std::unexpected(PgHandler::storage_err(kCouldNotUpdate, std::move(written.error())));
}

}  // namespace

halvern::Result<uint64_t> update_rows(PgHandler& session, std::string_view table,
                                      const BsonDocument& filter, const BsonDocument& set,
                                      const std::vector<std::string>& unset) {
  BsonDocument update{{"$set", set}};
  if (!unset.empty()) {
    BsonDocument removed;
    for (const auto& f : unset) removed.append(f, "");
    update.append("$unset", std::move(removed));
  }
  morvalen_storage::Storage& store = session.storage();
  // The lambda bounds the ticket's life: it is released on return, before update_outcome looks up
  // the table.
  auto written = [&] {
    auto ticket = store.write_tickets().acquire();
    return store.update_matching_leveled(session.current_database(), session.collection_of(table),
                                         filter, update, true, false, {}, {}, nullptr, nullptr,
                                         false, false);
  }();
  return update_outcome(session, table, std::move(written));
}

halvern::Result<uint64_t> update_rows_computed(PgHandler& session, std::string_view table,
                                               const BsonDocument& filter,
                                               const morvalen_storage::ApplyStep& step) {
  morvalen_storage::Storage& store = session.storage();
  const std::string db = session.current_database();
  const std::string coll = session.collection_of(table);
  // The request keeps pointers to this document and to the filter, so both have to outlive the
  // store call.
  static const BsonDocument kNoVariables;
  // No update document: the store describes each change from the two
  // versions of the row.
  const morvalen_storage::UpdateRequest request{
      .db = db, .coll = coll, .filter = &filter, .variables = &kNoVariables, .multi = true};
  auto written = [&] {
    auto ticket = store.write_tickets().acquire();
    return store.update_matching_core(request, step);
  }();
  return update_outcome(session, table, std::move(written));
}

}  // namespace morvalen_pgserver
