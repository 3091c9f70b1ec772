// INSERT execution: the rows are completed (sequences, then defaults),
// checked (NOT NULL and CHECK, wide numeric keys, references) and written with one
// ordered batch; the answer is the count or the RETURNING rows, which are
// the documents as completed here, not read back.
#include <fmt/format.h>

#include "executor_internal.h"
#include "integrity/column_defaults.h"
#include "integrity/foreign_keys.h"
#include "integrity/row_checks.h"
#include "integrity/row_writes.h"
#include "integrity/sequences.h"
#include "integrity/unique_violations.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/row_build.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgserver/result_columns.h"
#include "morvalen_pgserver/select_rows.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver::exec {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgcatalog::TableDef;
namespace numeric = morvalen_pgplan::numeric;

constexpr std::string_view kInsertTag = "INSERT";
constexpr std::string_view kReturningTag = "INSERT 0";
constexpr std::string_view kCheckPrimaryKey = "could not check the primary key";
constexpr std::string_view kInsert = "could not insert";
constexpr int32_t kDuplicateKeyCode = 11000;

halvern::HalvernError duplicate_primary_key(const TableDef& def, const BsonValue& key) {
  BsonDocument failure{{"code", kDuplicateKeyCode},
                       {"keyPattern", BsonDocument{{"_id", int32_t{1}}}},
                       {"keyValue", BsonDocument{{"_id", key}}}};
  return write_error(def.table, def, failure);
}

// Numeric keys too wide for Decimal128 are documents, which the store's
// unique `_id` cannot compare by value: equal numbers written with
// different scales must still collide, within the batch and with stored
// rows.
halvern::Result<void> check_numeric_keys(PgHandler& session, const TableDef& def,
                                         const std::vector<BsonDocument>& rows) {
  const morvalen_pgcatalog::Column* key = nullptr;
  for (const auto& c : def.columns)
    if (c.pk) {
      key = &c;
      break;
    }
  if (key == nullptr || (key->type != "numeric" && key->type != "decimal")) return {};
  std::vector<std::string> seen;
  for (const auto& row : rows) {
    const BsonValue* v = row.get(morvalen_pgcatalog::kPrimaryKeyField);
    if (v == nullptr || !numeric::is_numeric_value(*v)) continue;
    const bool wide = numeric::is_wide_numeric(*v);
    std::string text = numeric::numeric_text(*v).value_or("");
    bool duplicate = false;
    bool equal_seen = false;
    for (const auto& s : seen)
      if (numeric::compare_decimal_text(text, s) == std::strong_ordering::equal) {
        equal_seen = true;
        break;
      }
    if (equal_seen) {
      // Decimal128 keys meet the store's own duplicate check at the write.
      duplicate = wide;
    } else if (wide) {
      auto filter = numeric::numeric_filter(morvalen_pgcatalog::kPrimaryKeyField, "$eq", *v);
      if (!filter) continue;
      auto found = session.storage().find_matching(session.current_database(),
                                                   session.collection_of(def.table), *filter);
      if (!found)
        return std::unexpected(PgHandler::storage_err(kCheckPrimaryKey, std::move(found.error())));
      duplicate = !found->empty();
    }
    seen.push_back(std::move(text));
    if (duplicate) return std::unexpected(duplicate_primary_key(def, *v));
  }
  return {};
}

// A timestamp key with microseconds is stored as its in-flight document;
// stores written before kept it as the millisecond date with the
// companion, which the store's unique `_id` does not compare with the
// document, so an equal key of that older form is looked up here.
halvern::Result<void> check_timestamp_keys(PgHandler& session, const TableDef& def,
                                           const std::vector<BsonDocument>& rows) {
  const morvalen_pgcatalog::Column* key = nullptr;
  for (const auto& c : def.columns)
    if (c.pk) key = &c;
  if (key == nullptr || (key->type != "timestamp" && key->type != "timestamptz")) return {};
  const std::string companion =
      morvalen_pgplan::companion_name(morvalen_pgcatalog::kPrimaryKeyField);
  for (const auto& row : rows) {
    const BsonValue* v = row.get(morvalen_pgcatalog::kPrimaryKeyField);
    const BsonDocument* d = v != nullptr ? v->get_if<BsonDocument>() : nullptr;
    const BsonValue* millis = d != nullptr ? d->get("__subms_d") : nullptr;
    const BsonValue* part = d != nullptr ? d->get("__subms_u") : nullptr;
    if (millis == nullptr || part == nullptr) continue;
    BsonDocument filter;
    filter.append(std::string(morvalen_pgcatalog::kPrimaryKeyField), *millis);
    filter.append(companion, *part);
    auto found = session.storage().find_matching(session.current_database(),
                                                 session.collection_of(def.table), filter);
    if (!found)
      return std::unexpected(PgHandler::storage_err(kCheckPrimaryKey, std::move(found.error())));
    if (!found->empty()) return std::unexpected(duplicate_primary_key(def, *v));
  }
  return {};
}

}  // namespace

ExecResult branch(ExecContext& cx, St::Insert&& s) {
  PgHandler& session = cx.session;
  // Shared, not copied: the statement only reads the definition.
  const std::shared_ptr<const TableDef> def = session.lookup_shared(s.table);
  if (!def)
    return std::unexpected(PgHandler::err(morvalen_pgplan::Error::undefined_table(s.table)));
  // A column listed twice would take one of its two values silently.
  if (s.explicit_columns)
    for (size_t i = 1; i < s.columns.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (s.columns[j] == s.columns[i])
          return std::unexpected(
              user_error("42701", "column \"" + s.columns[i] + "\" specified more than once"));

  if (s.source) {
    auto result = query_rows(session, **s.source);
    if (!result) return std::unexpected(std::move(result.error()));
    s.rows.reserve(s.rows.size() + result->size());
    const morvalen_pgplan::InsertRowBuilder rows(*def, s.columns, s.explicit_columns);
    // One vector of values serves every row.
    std::vector<BsonValue> values;
    for (auto& row : *result) {
      values.clear();
      for (auto& v : row) values.push_back(v ? std::move(*v) : BsonValue());
      // The query's row is freed as its document is made, which can then
      // take its memory: the rows and the documents are not all held at
      // once.
      ResultRow().swap(row);
      auto doc = rows.row(std::span<BsonValue>(values));
      if (!doc) return std::unexpected(PgHandler::err(doc.error()));
      s.rows.push_back(std::move(*doc));
    }
  }

  if (auto ok = apply_serial_defaults(session, *def, s.rows); !ok)
    return std::unexpected(std::move(ok.error()));
  apply_column_defaults(*def, s.rows);
  // Values written in the statement take their columns' modifiers before
  // any row is checked, as constants do when a statement is planned, so a
  // value too wide for its column is reported ahead of a later check;
  // rows of a query are fitted and checked one after the other.
  const bool written_values = !s.source;
  const morvalen_pgplan::TimeZoneSetting zone = session.session_timezone();
  if (written_values)
    for (auto& row : s.rows)
      if (auto ok = fit_type_modifiers(*def, row); !ok)
        return std::unexpected(std::move(ok.error()));
  for (auto& row : s.rows) {
    if (!written_values)
      if (auto ok = fit_type_modifiers(*def, row); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = check_row_constraints(*def, row, &zone); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_numeric_keys(session, *def, s.rows); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = check_timestamp_keys(session, *def, s.rows); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = check_inserted_references(session, *def, s.rows); !ok)
    return std::unexpected(std::move(ok.error()));

  // RETURNING reads the rows again, as stored.
  const StoredRows encoded = encode_stored_rows(s.rows, s.returning.has_value());
  const size_t row_count = s.rows.size();
  // Without RETURNING the documents are done with once encoded: freed
  // before the write, their memory serves the engine's copies of the rows
  // instead of fresh pages.
  if (!s.returning) std::vector<BsonDocument>().swap(s.rows);
  auto put = session.storage().insert_views(session.current_database(),
                                            session.collection_of(s.table), encoded.views, true);
  if (!put) return std::unexpected(PgHandler::storage_err(kInsert, std::move(put.error())));
  if (!put->second.empty()) return std::unexpected(write_error(s.table, *def, put->second.front()));
  // A batch the store cut short without saying why is no success either.
  if (put->first != row_count)
    return std::unexpected(PgHandler::storage_err(
        kInsert, fmt::format("{} of {} rows stored", put->first, row_count)));

  if (!s.returning)
    return completed(
        halvern::api::results::Tag(std::string(kInsertTag)).with_oid(0).with_rows(put->first));
  auto response = project_rows(session, std::move(s.rows), def->columns, s.returning->columns,
                               s.returning->exprs, std::move(cx.format));
  response.tag = std::string(kReturningTag);
  return rows_response(std::move(response));
}

}  // namespace morvalen_pgserver::exec
