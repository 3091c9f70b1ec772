// The referenced side of foreign keys: before referenced rows are deleted
// or their keys changed, the rows that reference them are refused,
// cascaded, set to null or left for COMMIT.
//
// Cascades walk from table to table. Each walk remembers the (table, key)
// rows it has already scheduled, so rows that reference each other in a
// cycle are handled once, and stops past kMaxCascadeDepth levels with
// 54001 rather than exhaust the stack.
#include <functional>
#include <set>

#include "fk_internal.h"
#include "foreign_keys.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_storage/storage.h"
#include "row_checks.h"
#include "unique_violations.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgcatalog::ForeignKey;
using morvalen_pgcatalog::TableDef;

constexpr std::string_view kReferencedMessage = "update or delete on table ";
constexpr std::string_view kViolatesKey = " violates foreign key constraint ";
constexpr std::string_view kOnTable = " on table ";
constexpr std::string_view kStillReferenced = " is still referenced from table ";
constexpr std::string_view kNotNullState = "23502";
constexpr std::string_view kDepthState = "54001";
constexpr std::string_view kDepthMessage = "stack depth limit exceeded";
constexpr std::string_view kDepthHint =
    "Increase the configuration parameter \"max_stack_depth\" (currently 2048kB), after "
    "ensuring the platform's stack depth limit is adequate.";
constexpr std::string_view kCouldNotRekey = "could not change a referencing key";
constexpr size_t kMaxCascadeDepth = 1000;

using KeyUse = std::pair<TableDef, ForeignKey>;

struct Walk {
  // (table, key identity) of the rows scheduled for deletion: they no
  // longer count as referencing rows, and their own referencing rows are
  // handled once. Re-keyed values are kept under "table\nconstraint".
  std::set<std::pair<std::string, std::string>> scheduled;
  // Every table definition, read once per walk.
  std::optional<std::vector<TableDef>> defs;
  size_t depth = 0;
};

halvern::HalvernError too_deep() {
  halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError),
                                 std::string(kDepthState), std::string(kDepthMessage));
  info.hint = std::string(kDepthHint);
  return halvern::HalvernError::user_error(std::move(info));
}

// Every (definition, key) of the database whose key references `parent`:
// keys join temporary tables only to temporary ones, so a permanent
// table's key to the name of a temporary table that hides a permanent one
// is to the permanent one.
halvern::Result<std::vector<KeyUse>> referencing_keys(PgHandler& session, const TableDef& parent,
                                                      Walk& walk) {
  if (!walk.defs) {
    auto defs = session.all_table_defs();
    if (!defs) return std::unexpected(std::move(defs.error()));
    walk.defs = std::move(*defs);
  }
  std::vector<KeyUse> out;
  for (const auto& def : *walk.defs) {
    if (def.temp != parent.temp) continue;
    for (const auto& key : def.foreign_keys)
      if (key.ref_table == parent.table) out.emplace_back(def, key);
  }
  return out;
}

halvern::HalvernError still_referenced(const TableDef& parent, const TableDef& child,
                                       const ForeignKey& key, const BsonValue& value) {
  return constraint_error(fk::kForeignKeyState,
                          std::string(kReferencedMessage) + fk::quoted(parent.table) +
                              std::string(kViolatesKey) + fk::quoted(key.name) +
                              std::string(kOnTable) + fk::quoted(child.table),
                          "Key (" + key.ref_columns.front() + ")=(" + fk::key_text(value) + ")" +
                              std::string(kStillReferenced) + fk::quoted(child.table) + ".",
                          child, key.name, std::nullopt);
}

// The rows of `child` whose `child_field` holds `value`, less those
// `going` names (rows the statement or an enclosing cascade deletes or
// rewrites), and a filter selecting exactly them. The lookup is by value
// alone, so an index on the column serves it.
struct Referencing {
  std::vector<BsonDocument> rows;
  BsonDocument filter;
};

halvern::Result<Referencing> find_referencing(PgHandler& session, const TableDef& child,
                                              const std::string& child_field,
                                              const BsonValue& value,
                                              const std::function<bool(const BsonValue&)>& going,
                                              bool strict) {
  Referencing out;
  out.filter = key_filter(child_field, value);
  auto read = fk::read_rows(session, child.table, out.filter, strict);
  if (!read) return std::unexpected(std::move(read.error()));
  BsonArray ids;
  bool skipped = false;
  bool all_ids = true;
  for (auto& row : *read) {
    const BsonValue* id = row.get(morvalen_pgcatalog::kPrimaryKeyField);
    if (id == nullptr) {
      all_ids = false;
    } else if (going(*id)) {
      skipped = true;
      continue;
    } else {
      ids.push_back(*id);
    }
    out.rows.push_back(std::move(row));
  }
  if (skipped || all_ids)
    out.filter = BsonDocument{
        {std::string(morvalen_pgcatalog::kPrimaryKeyField), BsonDocument{{"$in", std::move(ids)}}}};
  return out;
}

// The key's columns resolved to stored fields: (child field, parent field).
std::optional<std::pair<std::string, std::string>> key_fields(const TableDef& parent,
                                                              const TableDef& child,
                                                              const ForeignKey& key) {
  if (key.columns.empty() || key.ref_columns.empty()) return std::nullopt;
  auto child_field = child.field_of(key.columns.front());
  auto parent_field = parent.field_of(key.ref_columns.front());
  if (!child_field || !parent_field) return std::nullopt;
  return std::pair(std::move(*child_field), std::move(*parent_field));
}

// Puts `value` into the key field of the referencing rows that `filter`
// selects (`rows` as read), after checking each new row; a null into a
// primary key is refused as NOT NULL.
halvern::Result<void> set_referencing(PgHandler& session, const TableDef& child,
                                      const std::string& child_field,
                                      std::vector<BsonDocument> rows, const BsonDocument& filter,
                                      const BsonValue& value) {
  const morvalen_pgplan::TimeZoneSetting zone = session.session_timezone();
  for (auto& row : rows) {
    row.set(child_field, value);
    if (value.is_null() && child_field == morvalen_pgcatalog::kPrimaryKeyField)
      return std::unexpected(fk::null_key_error(child, row));
    if (auto ok = check_row_constraints(child, row, &zone); !ok) return ok;
  }
  auto written = update_rows(session, child.table, filter, BsonDocument{{child_field, value}}, {});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

halvern::Result<void> before_delete(PgHandler& session, const TableDef& parent,
                                    const BsonDocument& filter, Walk& walk);
halvern::Result<void> before_rekey(PgHandler& session, const TableDef& def,
                                   const std::vector<KeyChange>& changes,
                                   const std::vector<BsonDocument>& updated,
                                   const std::set<std::string>& rewritten, Walk& walk);

// ON UPDATE CASCADE: the referencing rows take the new key. Where the
// referencing column is the child's own primary key, the child rows are
// re-keyed themselves, their own referencing rows first.
halvern::Result<void> cascade_key(PgHandler& session, const TableDef& child,
                                  const std::string& child_field, std::vector<BsonDocument> rows,
                                  const BsonDocument& filter, const BsonValue& value, Walk& walk) {
  if (child_field != morvalen_pgcatalog::kPrimaryKeyField)
    return set_referencing(session, child, child_field, std::move(rows), filter, value);
  std::vector<KeyChange> changes;
  for (auto& row : rows) {
    const BsonValue* id = row.get(morvalen_pgcatalog::kPrimaryKeyField);
    if (id == nullptr) continue;
    changes.push_back({*id, value});
  }
  if (auto ok = before_rekey(session, child, changes, {}, {}, walk); !ok) return ok;
  morvalen_storage::Storage& store = session.storage();
  const std::string db = session.current_database();
  const morvalen_pgplan::TimeZoneSetting zone = session.session_timezone();
  for (size_t i = 0; i < rows.size() && i < changes.size(); ++i) {
    BsonDocument& row = rows[i];
    row.set(std::string(morvalen_pgcatalog::kPrimaryKeyField), value);
    if (auto ok = check_row_constraints(child, row, &zone); !ok) return ok;
    if (auto gone =
            store.delete_matching(db, session.collection_of(child.table),
                                  BsonDocument{{std::string(morvalen_pgcatalog::kPrimaryKeyField),
                                                BsonDocument{{"$eq", changes[i].from}}}},
                                  1, {}, nullptr);
        !gone)
      return std::unexpected(PgHandler::storage_err(kCouldNotRekey, std::move(gone.error())));
    auto put = store.insert(db, session.collection_of(child.table),
                            {morvalen_core::encode_document(row)}, true);
    if (!put)
      return std::unexpected(PgHandler::storage_err(kCouldNotRekey, std::move(put.error())));
    if (!put->second.empty())
      return std::unexpected(write_error(child.table, child, put->second.front()));
  }
  return {};
}

halvern::Result<void> before_delete(PgHandler& session, const TableDef& parent,
                                    const BsonDocument& filter, Walk& walk) {
  if (walk.depth > kMaxCascadeDepth) return std::unexpected(too_deep());
  auto keys = referencing_keys(session, parent, walk);
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (keys->empty()) return {};
  auto read = fk::read_rows(session, parent.table, filter, false);
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<BsonDocument> rows;
  for (auto& row : *read) {
    const BsonValue* id = row.get(morvalen_pgcatalog::kPrimaryKeyField);
    if (id != nullptr) {
      // A row an enclosing cascade already scheduled has had its
      // referencing rows handled there.
      if (!walk.scheduled.emplace(parent.table, fk::key_ident(*id)).second) continue;
    }
    rows.push_back(std::move(row));
  }
  const bool in_transaction = session.in_transaction.load();
  for (const auto& [child, key] : *keys) {
    auto fields = key_fields(parent, child, key);
    if (!fields) continue;
    const auto& [child_field, parent_field] = *fields;
    for (const auto& row : rows) {
      const BsonValue* value = row.get(parent_field);
      if (!fk::has_value(value)) continue;
      auto going = [&](const BsonValue& id) {
        return walk.scheduled.contains({child.table, fk::key_ident(id)});
      };
      auto found = find_referencing(session, child, child_field, *value, going,
                                    key.on_delete == fk::kSetNull);
      if (!found) return std::unexpected(std::move(found.error()));
      if (found->rows.empty()) continue;
      const BsonDocument& f = found->filter;
      if (key.on_delete == fk::kCascade) {
        ++walk.depth;
        auto ok = before_delete(session, child, f, walk);
        --walk.depth;
        if (!ok) return ok;
        if (auto gone = session.storage().delete_matching(
                session.current_database(), session.collection_of(child.table), f, 0, {}, nullptr);
            !gone)
          return std::unexpected(
              PgHandler::storage_err(fk::kCouldNotDelete, std::move(gone.error())));
      } else if (key.on_delete == fk::kSetNull) {
        if (auto ok = set_referencing(session, child, child_field, std::move(found->rows), f,
                                      BsonValue());
            !ok)
          return ok;
      } else if (key.initially_deferred && in_transaction) {
        defer_fk(session, child.table, key.name);
      } else {
        return std::unexpected(still_referenced(parent, child, key, *value));
      }
    }
  }
  return {};
}

halvern::Result<void> before_rekey(PgHandler& session, const TableDef& def,
                                   const std::vector<KeyChange>& changes,
                                   const std::vector<BsonDocument>& updated,
                                   const std::set<std::string>& rewritten, Walk& walk) {
  if (walk.depth > kMaxCascadeDepth) return std::unexpected(too_deep());
  if (changes.empty()) return {};
  auto keys = referencing_keys(session, def, walk);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const bool in_transaction = session.in_transaction.load();
  for (const auto& [child, key] : *keys) {
    auto fields = key_fields(def, child, key);
    if (!fields) continue;
    const auto& [child_field, parent_field] = *fields;
    if (parent_field != morvalen_pgcatalog::kPrimaryKeyField) continue;
    const bool self = child.table == def.table;
    for (const auto& change : changes) {
      if (!walk.scheduled.emplace(child.table + "\n" + key.name, fk::key_ident(change.from)).second)
        continue;
      auto going = [&](const BsonValue& id) {
        return self && rewritten.contains(fk::key_ident(id));
      };
      auto found = find_referencing(session, child, child_field, change.from, going, true);
      if (!found) return std::unexpected(std::move(found.error()));
      const BsonDocument& f = found->filter;
      // The statement's own new rows that still point at the old key.
      bool inner = false;
      if (self)
        for (const auto& row : updated) {
          const BsonValue* v = row.get(child_field);
          if (v != nullptr && same_key(*v, change.from)) inner = true;
        }
      if (found->rows.empty() && !inner) continue;
      if (key.on_update == fk::kCascade || key.on_update == fk::kSetNull) {
        // The statement's own rows are written as computed; one left
        // pointing at the old key fails the reference check after the
        // writes.
        if (found->rows.empty()) continue;
        ++walk.depth;
        auto ok = key.on_update == fk::kCascade
                      ? cascade_key(session, child, child_field, std::move(found->rows), f,
                                    change.to, walk)
                      : set_referencing(session, child, child_field, std::move(found->rows), f,
                                        BsonValue());
        --walk.depth;
        if (!ok) return ok;
      } else if (key.initially_deferred && in_transaction) {
        defer_fk(session, child.table, key.name);
      } else {
        return std::unexpected(still_referenced(def, child, key, change.from));
      }
    }
  }
  return {};
}

}  // namespace

namespace fk {

halvern::Result<std::vector<BsonDocument>> read_rows(PgHandler& session, std::string_view table,
                                                     const BsonDocument& filter, bool strict) {
  auto docs = session.storage().find_matching(session.current_database(),
                                              session.collection_of(table), filter);
  if (!docs)
    return std::unexpected(PgHandler::storage_err(fk::kCouldNotRead, std::move(docs.error())));
  std::vector<BsonDocument> rows;
  rows.reserve(docs->size());
  for (const auto& bytes : *docs) {
    auto row = morvalen_core::decode_document(bytes);
    if (row) {
      rows.push_back(std::move(*row));
    } else if (strict) {
      return std::unexpected(PgHandler::storage_err(fk::kCouldNotDecode, std::move(row.error())));
    }
  }
  return rows;
}

halvern::HalvernError null_key_error(const TableDef& def, const BsonDocument& row) {
  std::string column;
  for (const auto& c : def.columns)
    if (c.pk) column = c.name;
  return constraint_error(kNotNullState,
                          "null value in column " + quoted(column) + " of relation " +
                              quoted(def.table) + " violates not-null constraint",
                          failing_row_detail(def.columns, row), def, std::nullopt, column);
}

}  // namespace fk

halvern::Result<void> check_referencing_rows(PgHandler& session, const TableDef& def,
                                             const BsonDocument& filter) {
  Walk walk;
  return before_delete(session, def, filter, walk);
}

halvern::Result<void> check_changed_keys(PgHandler& session, const TableDef& def,
                                         const std::vector<KeyChange>& changes,
                                         const std::vector<BsonDocument>& updated,
                                         const std::vector<BsonValue>& updated_ids) {
  Walk walk;
  std::set<std::string> rewritten;
  for (const auto& id : updated_ids) rewritten.insert(fk::key_ident(id));
  return before_rekey(session, def, changes, updated, rewritten, walk);
}

}  // namespace morvalen_pgserver
