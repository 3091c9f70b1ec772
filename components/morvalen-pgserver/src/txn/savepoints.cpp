// Savepoints inside a transaction block: SAVEPOINT, RELEASE and ROLLBACK TO.
//
// The store has no nested transactions, so a savepoint works by copying
// before writing: before a statement that may write some collections runs
// under open savepoints, the collections that a savepoint has not copied
// yet are read whole, inside the user transaction, and kept in memory.
// ROLLBACK TO writes the copies back through ordinary store calls in the
// same transaction and puts back the uncommitted catalog view.
//
// Locks: the savepoint list, the transaction slot and the catalog maps
// are each taken alone; store calls run only under the slot lock.
#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "catalog/temp_tables.h"
#include "exec/executor_internal.h"
#include "integrity/foreign_keys.h"
#include "integrity/sequences.h"
#include "morvalen_pgserver/catalog_cache.h"
#include "morvalen_pgserver/session_types.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_pgserver/type_records.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_storage::StorageError;
using Responses = PgHandler::Responses;
using St = morvalen_pgplan::Statement;
using TC = morvalen_pgplan::TransactionControl;
using Capture = std::optional<std::vector<std::string>>;
using CaptureMap = std::map<std::string, PgHandler::SavepointCapture, std::less<>>;

constexpr std::string_view kFunctionsCollection = "__sql_functions__";
constexpr std::string_view kReservedPrefix = "__sql_";

constexpr std::string_view kTagSavepoint = "SAVEPOINT";
constexpr std::string_view kTagRelease = "RELEASE";
constexpr std::string_view kTagRollback = "ROLLBACK";
constexpr std::string_view kOutsideBlockState = "25P01";
constexpr std::string_view kOutsideBlockSuffix = " can only be used in transaction blocks";
constexpr std::string_view kMissingState = "3B001";
constexpr std::string_view kCaptureLimitState = "54000";

constexpr std::string_view kTransactionFailed = "transaction failed";
constexpr std::string_view kCouldNotRead = "could not read for a savepoint";
constexpr std::string_view kCouldNotCheck = "could not check a table";
constexpr std::string_view kCouldNotDrop = "could not drop the table";
constexpr std::string_view kCouldNotCreate = "could not create the table";
constexpr std::string_view kCouldNotClear = "could not clear the table";
constexpr std::string_view kCouldNotRestore = "could not restore the table";

halvern::HalvernError outside_block(std::string_view keyword) {
  return user_error(kOutsideBlockState, std::string(keyword) + std::string(kOutsideBlockSuffix));
}

halvern::HalvernError missing_savepoint(std::string_view name) {
  return user_error(kMissingState, "savepoint \"" + std::string(name) + "\" does not exist");
}

halvern::HalvernError capture_limit_passed(std::string_view collection, uint64_t limit) {
  halvern::error::ErrorInfo info(std::string(halvern::error::kSeverityError),
                                 std::string(kCaptureLimitState), "out of memory for savepoints");
  info.detail = "Keeping a copy of \"" + std::string(collection) +
                "\" would take this transaction's savepoints past " + std::to_string(limit) +
                " bytes.";
  info.hint = "Release savepoints that are no longer needed.";
  return halvern::HalvernError::user_error(std::move(info));
}

Responses one(halvern::api::results::Response r) {
  Responses out;
  out.push_back(std::move(r));
  return out;
}

// Runs `step` the way the statement's own store calls run: inside the
// session's user transaction when one is held, directly otherwise.
template <typename Step>
halvern::Result<void> in_transaction_scope(PgHandler& s, Step&& step) {
  std::lock_guard slot(s.user_txn_mu);
  if (!s.user_txn) return step();
  auto ran = s.storage().with_user_transaction(
      *s.user_txn, [&]() -> std::expected<halvern::Result<void>, StorageError> { return step(); });
  if (!ran) return std::unexpected(PgHandler::storage_err(kTransactionFailed, ran.error()));
  return std::move(*ran);
}

// The tables whose rows foreign-key actions may reach from `table`,
// through every key that references one of them (TRUNCATE ... CASCADE).
halvern::Result<void> add_referencing_tables(PgHandler& s, const std::vector<std::string>& roots,
                                             std::vector<std::string>& out) {
  auto defs = s.all_table_defs();
  if (!defs) return std::unexpected(std::move(defs.error()));
  std::set<std::string, std::less<>> reached(roots.begin(), roots.end());
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& def : *defs) {
      if (reached.contains(def.table)) continue;
      for (const auto& fk : def.foreign_keys)
        if (reached.contains(fk.ref_table)) {
          reached.insert(def.table);
          out.push_back(def.table);
          grew = true;
          break;
        }
    }
  }
  return {};
}

halvern::Result<void> add_cascade_targets(PgHandler& s, std::string_view table,
                                          std::vector<std::string>& out) {
  auto targets = cascade_targets(s, table);
  if (!targets) return std::unexpected(std::move(targets.error()));
  for (auto& t : *targets) out.push_back(std::move(t));
  return {};
}

// The collections a statement may write, sorted and without duplicates.
// Serial sequences advance outside the transaction, as nextval does, so an
// INSERT's capture leaves them out; statements that create or drop a
// sequence capture them, and the restore only adds or removes documents.
halvern::Result<std::vector<std::string>> capture_set(PgHandler& s, const St& statement) {
  const std::string catalog(kCatalogCollection), sequences(kSequencesCollection),
      composites(kCompositesCollection), enums(kEnumsCollection), ranges(kRangesCollection),
      base_types(kBaseTypesCollection), functions(kFunctionsCollection),
      extensions(kExtensionsCollection);
  std::vector<std::string> out;
  halvern::Result<void> extra;
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, St::CreateTable>) {
          out = {st.table.temp ? s.temporary_store_name(st.table.table) : st.table.table, catalog,
                 sequences, composites};
        } else if constexpr (std::is_same_v<T, St::CreateTableAs>) {
          out = {st.temporary ? s.temporary_store_name(st.table) : st.table, catalog, sequences,
                 composites};
        } else if constexpr (std::is_same_v<T, St::Insert> || std::is_same_v<T, St::CopyFrom>) {
          out = {st.table};
        } else if constexpr (std::is_same_v<T, St::Update> || std::is_same_v<T, St::Delete>) {
          out = {st.table};
          extra = add_cascade_targets(s, st.table, out);
        } else if constexpr (std::is_same_v<T, St::DropTable>) {
          out = st.names;
          out.insert(out.end(), {catalog, sequences, composites});
        } else if constexpr (std::is_same_v<T, St::Truncate>) {
          out = st.names;
          out.push_back(sequences);
          if (st.cascade) extra = add_referencing_tables(s, st.names, out);
        } else if constexpr (std::is_same_v<T, St::CreateEnum>) {
          out = {enums};
        } else if constexpr (std::is_same_v<T, St::DropType>) {
          out = {enums, composites, ranges, base_types, functions};
        } else if constexpr (std::is_same_v<T, St::CreateShellType> ||
                             std::is_same_v<T, St::CreateBaseType>) {
          out = {base_types};
        } else if constexpr (std::is_same_v<T, St::CreateFunction>) {
          out = {functions};
        } else if constexpr (std::is_same_v<T, St::DropFunction>) {
          out = {functions, base_types};
        } else if constexpr (std::is_same_v<T, St::CreateComposite>) {
          out = {composites};
        } else if constexpr (std::is_same_v<T, St::CreateRange>) {
          out = {ranges};
        } else if constexpr (std::is_same_v<T, St::CreateExtension> ||
                             std::is_same_v<T, St::DropExtension>) {
          out = {extensions, base_types};
        }
      },
      statement.value);
  if (!extra) return std::unexpected(std::move(extra.error()));
  // Tables are captured under the names their rows are stored as.
  const bool creates = std::holds_alternative<St::CreateTable>(statement.value) ||
                       std::holds_alternative<St::CreateTableAs>(statement.value);
  if (!creates)
    for (auto& name : out) name = s.collection_of(name);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

uint64_t capture_bytes(const Capture& c) {
  uint64_t n = 0;
  if (c)
    for (const auto& d : *c) n += d.size();
  return n;
}

// The bytes the list's copies hold, each shared copy counted once.
uint64_t held_bytes(const std::vector<PgHandler::Savepoint>& list) {
  std::set<const Capture*> seen;
  uint64_t n = 0;
  for (const auto& sp : list)
    for (const auto& [_, c] : sp.captured)
      if (c && seen.insert(c.get()).second) n += capture_bytes(*c);
  return n;
}

std::optional<std::string> id_key(std::string_view raw) {
  auto doc = morvalen_core::decode_document(raw);
  if (!doc) return std::nullopt;
  const auto* id = doc->get("_id");
  if (id == nullptr) return std::nullopt;
  return morvalen_core::encode_document(BsonDocument{{"_id", *id}});
}

int64_t int_field(const BsonDocument& d, std::string_view key) {
  const auto* v = d.get(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_int32()) return v->as_int32();
  return 0;
}

// Whether sequence document `a` has handed out more values than `b`.
bool further_along(std::string_view a, std::string_view b) {
  auto da = morvalen_core::decode_document(a);
  auto db = morvalen_core::decode_document(b);
  if (!da || !db) return false;
  const auto* ca = da->get("is_called");
  const auto* cb = db->get("is_called");
  const bool called_a = ca != nullptr && ca->is_bool() && ca->as_bool();
  const bool called_b = cb != nullptr && cb->is_bool() && cb->as_bool();
  if (!called_a) return false;
  if (!called_b) return true;
  const int64_t la = int_field(*da, "last_value"), lb = int_field(*db, "last_value");
  return int_field(*da, "increment") < 0 ? la < lb : la > lb;
}

// The unique indexes a re-created table had, from its definition in the
// restored catalog.
halvern::Result<void> recreate_indexes(PgHandler& s, std::string_view table,
                                       const Capture& catalog) {
  if (!catalog) return {};
  for (const auto& raw : *catalog) {
    auto doc = morvalen_core::decode_document(raw);
    if (!doc) continue;
    const auto* id = doc->get("_id");
    if (id == nullptr || !id->is_string() || id->as_string() != table) continue;
    auto def = morvalen_pgcatalog::TableDef::from_document(*doc);
    if (!def) return {};
    return exec::restore_unique_indexes(s, *def);
  }
  return {};
}

halvern::Result<void> insert_all(PgHandler& s, std::string_view collection,
                                 std::vector<std::string> docs) {
  if (docs.empty()) return {};
  auto stored = s.storage().insert(s.current_database(), collection, std::move(docs), true);
  if (!stored) return std::unexpected(PgHandler::storage_err(kCouldNotRestore, stored.error()));
  if (!stored->second.empty()) {
    const auto* msg = stored->second.front().get("errmsg");
    return std::unexpected(PgHandler::storage_err(
        kCouldNotRestore, msg && msg->is_string() ? msg->as_string() : std::string("write error")));
  }
  return {};
}

// Notes the sequence whose `_id` document (raw BSON) is `key` as written
// by the open transaction.
void note_sequence_key(PgHandler& s, const std::string& key) {
  auto id = morvalen_core::decode_document(key);
  if (!id) return;
  const auto* name = id->get("_id");
  if (name != nullptr && name->is_string()) s.note_sequence_written(name->as_string());
}

// The sequences: documents created since the capture go, dropped ones
// come back, and one that advanced keeps its newer value, so no serial
// column hands out a value twice.
halvern::Result<void> restore_sequences(PgHandler& s, const std::vector<std::string>& captured) {
  auto& store = s.storage();
  const std::string db = s.current_database();
  auto now = store.find_matching(db, kSequencesCollection, BsonDocument{});
  if (!now) return std::unexpected(PgHandler::storage_err(kCouldNotClear, now.error()));
  std::map<std::string, std::string> current, wanted;
  for (auto& raw : *now)
    if (auto k = id_key(raw)) current.emplace(std::move(*k), std::move(raw));
  for (const auto& raw : captured)
    if (auto k = id_key(raw)) wanted.emplace(std::move(*k), raw);
  std::vector<std::string> inserts;
  for (const auto& [key, raw] : current) {
    auto w = wanted.find(key);
    if (w != wanted.end() && !further_along(w->second, raw)) continue;
    auto filter = morvalen_core::decode_document(key);
    if (!filter) continue;
    if (auto gone = store.delete_matching(db, kSequencesCollection, *filter, 1, {}, nullptr); !gone)
      return std::unexpected(PgHandler::storage_err(kCouldNotClear, gone.error()));
    note_sequence_key(s, key);
    if (w != wanted.end()) inserts.push_back(w->second);
  }
  for (const auto& [key, raw] : wanted)
    if (!current.contains(key)) {
      note_sequence_key(s, key);
      inserts.push_back(raw);
    }
  return insert_all(s, kSequencesCollection, std::move(inserts));
}

// Puts every collection of `restore` back as captured. Re-created user
// tables get their unique indexes back from the restored catalog.
halvern::Result<void> restore_collections(PgHandler& s, const CaptureMap& restore) {
  auto& store = s.storage();
  const std::string db = s.current_database();
  std::vector<std::string> recreated;
  for (const auto& [name, capture] : restore) {
    const Capture& c = *capture;
    auto exists = store.collection_exists(db, name);
    if (!exists) return std::unexpected(PgHandler::storage_err(kCouldNotCheck, exists.error()));
    // A temporary table's stored name lies inside the reserved prefix, but
    // its collection is the session's own table.
    const bool reserved = name.starts_with(kReservedPrefix) && !temp_tables::parse_store_name(name);
    if (name == kSequencesCollection && (c || *exists)) {
      if (auto r = restore_sequences(s, c ? *c : std::vector<std::string>{}); !r) return r;
      continue;
    }
    if (!c && !reserved) {
      if (*exists)
        if (auto gone = store.drop_collection(db, name); !gone)
          return std::unexpected(PgHandler::storage_err(kCouldNotDrop, gone.error()));
      continue;
    }
    // A catalog collection is shared by every session: it is emptied of
    // this transaction's documents, never dropped.
    if (!*exists) {
      if (!c) continue;
      if (auto made = store.create_collection(db, name); !made)
        return std::unexpected(PgHandler::storage_err(kCouldNotCreate, made.error()));
      if (!reserved) recreated.push_back(name);
    }
    if (auto cleared = store.delete_matching(db, name, BsonDocument{}, 0, {}, nullptr); !cleared)
      return std::unexpected(PgHandler::storage_err(kCouldNotClear, cleared.error()));
    if (c)
      if (auto r = insert_all(s, name, *c); !r) return r;
  }
  if (recreated.empty()) return {};
  auto catalog = restore.find(kCatalogCollection);
  if (catalog == restore.end()) return {};
  for (const auto& name : recreated)
    if (auto r = recreate_indexes(s, name, *catalog->second); !r) return r;
  return {};
}

size_t newest_named(const std::vector<PgHandler::Savepoint>& list, std::string_view name) {
  for (size_t i = list.size(); i-- > 0;)
    if (list[i].name == name) return i;
  return list.size();
}

}  // namespace

halvern::Result<Responses> PgHandler::savepoint_control(TC control) {
  using halvern::api::results::Execution;
  using halvern::api::results::Tag;
  if (auto* sp = std::get_if<TC::Savepoint>(&control.value)) {
    if (!in_transaction.load()) return std::unexpected(outside_block("SAVEPOINT"));
    Savepoint created;
    created.name = std::move(sp->name);
    {
      std::lock_guard lock(catalog.tables.mu);
      created.uncommitted_tables = catalog.tables.value;
    }
    {
      std::lock_guard lock(catalog.types.mu);
      created.uncommitted_types = catalog.types.value;
    }
    created.settings = settings_snapshot();
    std::lock_guard lock(savepoints.mu);
    savepoints.value.push_back(std::move(created));
    return one(Execution{Tag(std::string(kTagSavepoint))});
  }

  if (auto* rel = std::get_if<TC::Release>(&control.value)) {
    if (!in_transaction.load()) return std::unexpected(outside_block("RELEASE SAVEPOINT"));
    std::vector<Savepoint> removed;
    {
      std::lock_guard lock(savepoints.mu);
      auto& list = savepoints.value;
      const size_t at = newest_named(list, rel->name);
      if (at == list.size()) return std::unexpected(missing_savepoint(rel->name));
      removed.assign(std::make_move_iterator(list.begin() + static_cast<ptrdiff_t>(at)),
                     std::make_move_iterator(list.end()));
      list.resize(at);
      // The savepoint below keeps what it lacked; its own copies are older.
      if (!list.empty())
        for (auto& gone : removed)
          for (auto& [name, capture] : gone.captured)
            list.back().captured.try_emplace(name, capture);
    }
    return one(Execution{Tag(std::string(kTagRelease))});
  }

  auto& to = std::get<TC::RollbackTo>(control.value);
  if (!in_transaction.load()) return std::unexpected(outside_block("ROLLBACK TO SAVEPOINT"));
  CaptureMap restore;
  Savepoint target_state;
  size_t at = 0;
  {
    std::lock_guard lock(savepoints.mu);
    auto& list = savepoints.value;
    at = newest_named(list, to.name);
    if (at == list.size()) return std::unexpected(missing_savepoint(to.name));
    restore = list[at].captured;
    for (size_t i = at + 1; i < list.size(); ++i)
      for (const auto& [name, capture] : list[i].captured) restore.try_emplace(name, capture);
    target_state.uncommitted_tables = list[at].uncommitted_tables;
    target_state.uncommitted_types = list[at].uncommitted_types;
    target_state.settings = list[at].settings;
  }
  // The list and the copies stay as they are until the restore has
  // succeeded, so a ROLLBACK TO that failed can be repeated.
  if (auto restored =
          in_transaction_scope(*this, [&] { return restore_collections(*this, restore); });
      !restored)
    return std::unexpected(std::move(restored.error()));
  {
    std::lock_guard lock(savepoints.mu);
    auto& list = savepoints.value;
    if (at < list.size()) {
      list.resize(at + 1);
      list[at].captured.clear();
    }
  }
  {
    std::lock_guard lock(catalog.tables.mu);
    catalog.tables.value = std::move(target_state.uncommitted_tables);
  }
  {
    std::lock_guard lock(catalog.types.mu);
    catalog.types.value = std::move(target_state.uncommitted_types);
  }
  // Settings changed since the savepoint go back with its data.
  restore_settings(target_state.settings);
  // Types created since the savepoint must vanish for the planner too.
  forget_installed_user_types();
  definitions_changed();
  // A block that had failed is usable again: report it in progress.
  if (txn_failed.exchange(false))
    return one(halvern::api::results::TransactionStart{Tag(std::string(kTagRollback))});
  return one(Execution{Tag(std::string(kTagRollback))});
}

halvern::Result<void> PgHandler::capture_for_savepoints(const St& statement) {
  {
    std::lock_guard lock(savepoints.mu);
    if (savepoints.value.empty()) return {};
  }
  auto names = capture_set(*this, statement);
  if (!names) return std::unexpected(std::move(names.error()));
  uint64_t room = 0;
  {
    std::lock_guard lock(savepoints.mu);
    const auto& list = savepoints.value;
    std::erase_if(*names, [&](const std::string& name) {
      return std::all_of(list.begin(), list.end(),
                         [&](const Savepoint& sp) { return sp.captured.contains(name); });
    });
    const uint64_t limit = savepoint_capture_limit.load();
    const uint64_t held = held_bytes(list);
    room = held < limit ? limit - held : 0;
  }
  std::vector<std::pair<std::string, Capture>> read;
  const std::string db = current_database();
  auto step = [&]() -> halvern::Result<void> {
    for (const auto& name : *names) {
      auto exists = storage().collection_exists(db, name);
      if (!exists) return std::unexpected(storage_err(kCouldNotRead, exists.error()));
      if (!*exists) {
        read.emplace_back(name, std::nullopt);
        continue;
      }
      std::vector<std::string> docs;
      bool over = false;
      const uint64_t before = room;
      // A read that met a drop or rename starts over, counting afresh.
      auto visited = storage().visit_matching(
          db, name, BsonDocument{}, std::nullopt, nullptr, BsonDocument{},
          [&] {
            docs.clear();
            room = before;
            over = false;
          },
          [&](std::string_view raw) {
            if (raw.size() > room) {
              over = true;
              return false;
            }
            room -= raw.size();
            docs.emplace_back(raw);
            return true;
          });
      if (!visited) return std::unexpected(storage_err(kCouldNotRead, visited.error()));
      if (over) return std::unexpected(capture_limit_passed(name, savepoint_capture_limit.load()));
      read.emplace_back(name, std::move(docs));
    }
    return {};
  };
  if (auto r = in_transaction_scope(*this, step); !r) return r;
  std::lock_guard lock(savepoints.mu);
  for (auto& [name, capture] : read) {
    auto shared = std::make_shared<const Capture>(std::move(capture));
    for (auto& sp : savepoints.value) sp.captured.try_emplace(name, shared);
  }
  return {};
}

void PgHandler::savepoints_transaction_ended() {
  std::vector<Savepoint> gone;
  std::lock_guard lock(savepoints.mu);
  gone.swap(savepoints.value);
}

}  // namespace morvalen_pgserver
