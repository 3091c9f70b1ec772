// UPDATE and DELETE execution.
//
// UPDATE hands the whole update to the store in one call when nothing has
// to be checked or returned row by row (with the values computed from each
// row as the store finds it, when they depend on the row); otherwise it
// reads the matching rows, computes and checks every new row (NOT NULL,
// CHECK, references) before the first write, then writes each row by its
// `_id`. A row whose primary key
// changes is rewritten whole, after the rows referencing its old key have
// been dealt with. DELETE lets the keys that reference the table act
// first, then deletes with one store call.
//
// Both count matched rows, not changed ones, and RETURNING gives the rows
// as computed (UPDATE) or as read before the delete (DELETE).
#include "executor_internal.h"
#include "integrity/fk_internal.h"
#include "integrity/foreign_keys.h"
#include "integrity/row_checks.h"
#include "integrity/unique_violations.h"
#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgplan/row_build.h"
#include "morvalen_pgplan/where.h"
#include "morvalen_pgserver/result_columns.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver::exec {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgcatalog::TableDef;

constexpr std::string_view kUpdateTag = "UPDATE";
constexpr std::string_view kDeleteTag = "DELETE";
constexpr std::string_view kCouldNotUpdate = "could not update";
constexpr std::string_view kKeyField = morvalen_pgcatalog::kPrimaryKeyField;

halvern::HalvernError undefined_table(const std::string& table) {
  return PgHandler::err(morvalen_pgplan::Error::undefined_table(table));
}

BsonDocument by_id(const BsonValue& id) {
  return BsonDocument{{std::string(kKeyField), BsonDocument{{"$eq", id}}}};
}

// WHERE conjuncts that the store's order cannot answer are judged on the
// rows its filter selects: the filter then names the rows that passed by
// their `_id` as well, so that every path below (the store's own update
// and delete included) touches those rows only.
halvern::Result<void> narrow_to_passing_rows(
    PgHandler& session, const std::string& table, BsonDocument& filter,
    const std::optional<morvalen_pgplan::ColumnExpr>& rows) {
  if (!rows) return {};
  auto read = fk::read_rows(session, table, filter, true);
  if (!read) return std::unexpected(std::move(read.error()));
  morvalen_core::BsonArray ids;
  for (const BsonDocument& row : *read) {
    auto keep = morvalen_pgplan::row_filter_keeps(*rows, row);
    if (!keep) return std::unexpected(PgHandler::err(keep.error()));
    if (const BsonValue* id = row.get(kKeyField); *keep && id != nullptr) ids.push_back(*id);
  }
  if (ids.empty()) {
    filter = morvalen_pgplan::match_nothing();
    return {};
  }
  morvalen_core::BsonArray both;
  both.emplace_back(std::move(filter));
  both.emplace_back(BsonDocument{{std::string(kKeyField), BsonDocument{{"$in", std::move(ids)}}}});
  filter = BsonDocument{{"$and", std::move(both)}};
  return {};
}

// Whether no new row has to be checked or returned and no primary key
// changes: the store can then write each row as it finds it.
bool nothing_to_check(const TableDef* def, const St::Update& s, bool sets_key) {
  if (s.returning || sets_key) return false;
  if (!def) return true;
  if (!def->check_constraints.empty() || !def->foreign_keys.empty()) return false;
  for (const auto& c : def->columns)
    if (!c.nullable && !c.pk) return false;
  return true;
}

// Whether the store can take the whole UPDATE in one call: besides that,
// no row has to be computed.
bool direct_update(const TableDef* def, const St::Update& s, bool sets_key) {
  return s.row_sets.empty() && nothing_to_check(def, s, sets_key);
}

// Whether a computed SET item writes a column with a type modifier, which
// each row's value must then be fitted to; the constant values were
// fitted once for the statement.
bool computes_modified_column(const TableDef& def, const St::Update& s) {
  for (const auto& c : def.columns) {
    if (c.typmod < 0) continue;
    const std::string_view field = c.pk ? kKeyField : std::string_view(c.name);
    for (const auto& item : s.row_sets)
      if (item.column == field) return true;
  }
  return false;
}

// An UPDATE whose values are computed from each row, with nothing to check:
// the store hands every matching row to the computation in the pass that
// writes it, so the row is found once instead of being read first and then
// found again by its `_id`. An error of the computation stops the store's
// call and is the statement's.
halvern::Result<uint64_t> update_computed_rows(PgHandler& session, const St::Update& s,
                                               const TableDef* def) {
  std::optional<halvern::HalvernError> failed;
  const bool fit_rows = def != nullptr && computes_modified_column(*def, s);
  auto stop = [&](halvern::HalvernError e) {
    failed = std::move(e);
    return std::unexpected(morvalen_storage::StorageError::internal(std::string(kCouldNotUpdate)));
  };
  morvalen_storage::ApplyStep step =
      [&](const BsonDocument& old,
          bool) -> std::expected<BsonDocument, morvalen_storage::StorageError> {
    failed.reset();
    auto sets = morvalen_pgplan::update_row_sets(s, old);
    if (!sets) return stop(PgHandler::err(sets.error()));
    if (fit_rows)
      if (auto ok = fit_type_modifiers(*def, sets->first, &sets->second); !ok)
        return stop(std::move(ok.error()));
    BsonDocument row = old;
    for (auto& [field, value] : sets->first) row.set(field, std::move(value));
    for (const auto& field : sets->second) row.remove(field);
    return row;
  };
  auto count = update_rows_computed(session, s.table, s.filter, step);
  if (failed) return std::unexpected(std::move(*failed));
  return count;
}

// One row's write: what to set and remove, found by its old `_id`; a
// re-keyed row is written whole instead.
struct PendingWrite {
  BsonDocument set;
  BsonValue old_id;
  std::vector<std::string> unset;
  bool rekey = false;
};

halvern::Result<uint64_t> write_row(PgHandler& session, const std::string& table,
                                    const TableDef* def, const PendingWrite& w,
                                    const BsonDocument* new_row) {
  if (!w.rekey) {
    // Nothing left to change (SET of the key to its own value): the row
    // still counts as matched.
    if (w.set.size() == 0 && w.unset.empty()) return 1;
    return update_rows(session, table, by_id(w.old_id), w.set, w.unset);
  }
  morvalen_storage::Storage& store = session.storage();
  const std::string db = session.current_database();
  const std::string stored = session.collection_of(table);
  auto gone = store.delete_matching(db, stored, by_id(w.old_id), 1, {}, nullptr);
  if (!gone)
    return std::unexpected(PgHandler::storage_err(kCouldNotUpdate, std::move(gone.error())));
  auto put = store.insert(db, stored, {morvalen_core::encode_document(*new_row)}, true);
  if (!put) return std::unexpected(PgHandler::storage_err(kCouldNotUpdate, std::move(put.error())));
  if (!put->second.empty()) {
    TableDef bare;
    bare.table = table;
    return std::unexpected(write_error(table, def ? *def : bare, put->second.front()));
  }
  return *gone;
}

}  // namespace

ExecResult branch(ExecContext& cx, St::Update&& s) {
  PgHandler& session = cx.session;
  // Shared, not copied: the statement only reads the definition.
  const std::shared_ptr<const TableDef> shared_def = session.lookup_shared(s.table);
  const TableDef* def = shared_def.get();
  // Without a definition RETURNING cannot be described: refused before
  // anything is written.
  if (!def && s.returning) return std::unexpected(undefined_table(s.table));
  bool sets_key = s.set.contains(kKeyField);
  for (const auto& item : s.row_sets) sets_key = sets_key || item.column == kKeyField;
  // The constant values fit their columns once; per-row values below.
  // Fitting touches only the fields there are.
  if (def && !s.set.empty())
    if (auto ok = fit_type_modifiers(*def, s.set, &s.unset); !ok)
      return std::unexpected(std::move(ok.error()));

  if (auto ok = narrow_to_passing_rows(session, s.table, s.filter, s.row_filter); !ok)
    return std::unexpected(std::move(ok.error()));
  if (direct_update(def, s, sets_key)) {
    auto count = update_rows(session, s.table, s.filter, s.set, s.unset);
    if (!count) return std::unexpected(std::move(count.error()));
    return completed(halvern::api::results::Tag(std::string(kUpdateTag)).with_rows(*count));
  }
  if (nothing_to_check(def, s, sets_key)) {
    auto count = update_computed_rows(session, s, def);
    if (!count) return std::unexpected(std::move(count.error()));
    return completed(halvern::api::results::Tag(std::string(kUpdateTag)).with_rows(*count));
  }

  auto old_rows = fk::read_rows(session, s.table, s.filter, true);
  if (!old_rows) return std::unexpected(std::move(old_rows.error()));
  const bool keep_rows = def != nullptr || s.returning.has_value() || sets_key;
  std::vector<BsonDocument> new_rows;
  std::vector<PendingWrite> writes;
  const morvalen_pgplan::TimeZoneSetting zone = session.session_timezone();
  std::vector<KeyChange> changes;
  std::vector<BsonValue> ids;
  writes.reserve(old_rows->size());
  for (const auto& old : *old_rows) {
    PendingWrite w;
    if (!s.row_sets.empty()) {
      auto sets = morvalen_pgplan::update_row_sets(s, old);
      if (!sets) return std::unexpected(PgHandler::err(sets.error()));
      w.set = std::move(sets->first);
      w.unset = std::move(sets->second);
      if (def)
        if (auto ok = fit_type_modifiers(*def, w.set, &w.unset); !ok)
          return std::unexpected(std::move(ok.error()));
    } else {
      w.set = s.set;
      w.unset = s.unset;
    }
    const BsonValue* old_id = old.get(kKeyField);
    w.old_id = old_id != nullptr ? *old_id : BsonValue();
    ids.push_back(w.old_id);
    if (keep_rows) {
      BsonDocument row = old;
      for (const auto& [field, value] : w.set) row.set(field, value);
      for (const auto& field : w.unset) row.remove(field);
      if (def) {
        if (sets_key && !fk::has_value(row.get(kKeyField)))
          return std::unexpected(fk::null_key_error(*def, row));
        if (auto ok = check_row_constraints(*def, row, &zone); !ok)
          return std::unexpected(std::move(ok.error()));
      }
      new_rows.push_back(std::move(row));
    }
    if (const BsonValue* to = w.set.get(kKeyField)) {
      if (old_id != nullptr && *old_id == *to) {
        w.set.remove(kKeyField);
      } else {
        w.rekey = true;
        if (old_id == nullptr || !same_key(*old_id, *to)) changes.push_back({w.old_id, *to});
      }
    }
    writes.push_back(std::move(w));
  }

  // A key onto the table itself is judged after the writes when keys
  // change, so rows of this statement see each other's new keys.
  std::vector<const morvalen_pgcatalog::ForeignKey*> after_writes;
  if (def) {
    for (const auto& key : def->foreign_keys) {
      if (key.initially_deferred && session.in_transaction.load()) {
        defer_fk(session, def->table, key.name);
      } else if (!changes.empty() && key.ref_table == def->table) {
        after_writes.push_back(&key);
      } else if (auto ok = check_fk_child_side(session, *def, key, new_rows); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    if (auto ok = check_changed_keys(session, *def, changes, new_rows, ids); !ok)
      return std::unexpected(std::move(ok.error()));
  }

  uint64_t count = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    auto n = write_row(session, s.table, def, writes[i], keep_rows ? &new_rows[i] : nullptr);
    if (!n) return std::unexpected(std::move(n.error()));
    count += *n;
  }
  for (const auto* key : after_writes)
    if (auto ok = check_fk_child_side(session, *def, *key, new_rows); !ok)
      return std::unexpected(std::move(ok.error()));

  if (!s.returning)
    return completed(halvern::api::results::Tag(std::string(kUpdateTag)).with_rows(count));
  auto response = project_rows(session, std::move(new_rows), def->columns, s.returning->columns,
                               s.returning->exprs, std::move(cx.format));
  response.tag = std::string(kUpdateTag);
  return rows_response(std::move(response));
}

ExecResult branch(ExecContext& cx, St::Delete&& s) {
  PgHandler& session = cx.session;
  auto def = session.lookup_shared(s.table);
  if (!def && s.returning) return std::unexpected(undefined_table(s.table));
  if (auto ok = narrow_to_passing_rows(session, s.table, s.filter, s.row_filter); !ok)
    return std::unexpected(std::move(ok.error()));
  if (def)
    if (auto ok = check_referencing_rows(session, *def, s.filter); !ok)
      return std::unexpected(std::move(ok.error()));
  std::vector<BsonDocument> returned;
  if (s.returning) {
    auto rows = fk::read_rows(session, s.table, s.filter, true);
    if (!rows) return std::unexpected(std::move(rows.error()));
    returned = std::move(*rows);
  }
  auto gone = session.storage().delete_matching(
      session.current_database(), session.collection_of(s.table), s.filter, 0, {}, nullptr);
  if (!gone)
    return std::unexpected(PgHandler::storage_err(fk::kCouldNotDelete, std::move(gone.error())));
  if (!s.returning)
    return completed(halvern::api::results::Tag(std::string(kDeleteTag)).with_rows(*gone));
  auto response = project_rows(session, std::move(returned), def->columns, s.returning->columns,
                               s.returning->exprs, std::move(cx.format));
  response.tag = std::string(kDeleteTag);
  return rows_response(std::move(response));
}

}  // namespace morvalen_pgserver::exec
