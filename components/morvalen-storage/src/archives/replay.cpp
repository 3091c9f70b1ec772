#include "morvalen_storage/replay.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "morvalen_core/diff.h"
#include "morvalen_storage/changestreams.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace replay {

namespace {

// Entries read from the source per batch.
constexpr uint64_t kReplayBatch = 2000;

const BsonDocument* doc_field(const BsonDocument& doc, std::string_view name) {
  const BsonValue* v = doc.get(name);
  return v != nullptr && v->is_document() ? &v->as_document() : nullptr;
}

const std::string* string_field(const BsonDocument& doc, std::string_view name) {
  const BsonValue* v = doc.get(name);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::expected<bool, StorageError> apply_insert(Storage& store, const std::string& db,
                                               const std::string& coll, const BsonDocument& entry) {
  const BsonDocument* o = doc_field(entry, "o");
  if (o == nullptr)
    return std::unexpected(StorageError::internal("replay: insert entry missing o"));
  auto stored = store.insert(db, coll, {morvalen_core::encode_document(*o)}, true);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A write error of a one-document batch is the reason it was not stored:
  // for replay that document already exists.
  if (!stored->second.empty()) {
    const BsonDocument& err = stored->second.front();
    const BsonValue* code = err.get("code");
    if (code != nullptr && code->is_int32() && code->as_int32() == 11000) {
      const BsonDocument* pattern = doc_field(err, "keyPattern");
      if (pattern != nullptr && pattern->size() == 1 && pattern->at(0).first == "_id") {
        return std::unexpected(StorageError(StorageError::DuplicateId{}));
      }
      // A unique index is checked before `_id`, so a document replayed
      // over itself meets its own unique keys first: with its `_id`
      // stored, it is the same one already present.
      if (const BsonValue* id = o->get("_id")) {
        auto present = store.find_by_id(db, coll, *id);
        if (!present) return std::unexpected(std::move(present.error()));
        if (*present) return std::unexpected(StorageError(StorageError::DuplicateId{}));
      }
      UniqueConflict conflict;
      if (const std::string* msg = string_field(err, "errmsg")) {
        // "... index: <name> dup key: ..."
        const size_t at = msg->find(" index: ");
        const size_t end = msg->find(" dup key: ");
        if (at != std::string::npos && end != std::string::npos && end > at + 8) {
          conflict.index = msg->substr(at + 8, end - at - 8);
        }
      }
      if (pattern != nullptr) conflict.key_pattern = *pattern;
      if (const BsonDocument* value = doc_field(err, "keyValue")) conflict.key_value = *value;
      return std::unexpected(StorageError(StorageError::DuplicateKey(std::move(conflict))));
    }
    const std::string* msg = string_field(err, "errmsg");
    return std::unexpected(
        StorageError::internal(fmt::format("replay: insert refused: {}", msg ? *msg : "")));
  }
  return true;
}

std::expected<bool, StorageError> apply_update(Storage& store, const std::string& db,
                                               const std::string& coll, const BsonDocument& entry) {
  const BsonDocument* o2 = doc_field(entry, "o2");
  if (o2 == nullptr || !o2->contains("_id")) return false;
  BsonDocument filter;
  filter.append("_id", *o2->get("_id"));
  const BsonDocument* o = doc_field(entry, "o");
  if (o == nullptr)
    return std::unexpected(StorageError::internal("replay: update entry missing o"));

  const BsonDocument empty;
  auto update_one = [&](const BsonDocument& update) -> std::expected<bool, StorageError> {
    auto r = store.update_matching(db, coll, filter, update, false, false, {}, empty, nullptr,
                                   nullptr, false);
    if (!r) return std::unexpected(std::move(r.error()));
    return true;
  };

  // An update whose description would not rebuild the document exactly
  // (fields added out of byte order, order-only changes) carries the whole
  // new document: replacing with it keeps the replayed bytes identical.
  // A document that is gone gives false, as for a description.
  if (const BsonDocument* post = doc_field(entry, "postImage")) {
    auto r = store.update_matching(db, coll, filter, *post, false, false, {}, empty, nullptr,
                                   nullptr, false);
    if (!r) return std::unexpected(std::move(r.error()));
    return r->matched > 0;
  }

  const BsonValue* v = o->get("$v");
  if (v != nullptr && v->is_int32() && v->as_int32() == 2 && o->contains("diff")) {
    auto found = store.find_matching(db, coll, filter);
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->empty()) return false;
    auto old = morvalen_core::decode_document(found->front());
    if (!old) return std::unexpected(StorageError::bson(old.error().message));
    const BsonDocument* diff = doc_field(*o, "diff");
    if (diff == nullptr) {
      return std::unexpected(StorageError::internal("replay: update entry diff is not a document"));
    }
    auto updated = morvalen_core::diff::apply_update_description(std::move(*old), *diff);
    if (!updated) return std::unexpected(StorageError::internal("replay: diff apply fell back"));
    return update_one(*updated);
  }
  return update_one(*o);
}

std::expected<bool, StorageError> apply_delete(Storage& store, const std::string& db,
                                               const std::string& coll, const BsonDocument& entry) {
  const BsonValue* id = nullptr;
  if (const BsonDocument* o2 = doc_field(entry, "o2")) id = o2->get("_id");
  if (id == nullptr) {
    if (const BsonDocument* o = doc_field(entry, "o")) id = o->get("_id");
  }
  if (id == nullptr) return false;
  BsonDocument filter;
  filter.append("_id", *id);
  auto r = store.delete_matching(db, coll, filter, 1, BsonDocument(), nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  return true;
}

// Every field of `doc` but the named ones, in order.
BsonDocument without_fields(const BsonDocument& doc,
                            std::initializer_list<std::string_view> names) {
  BsonDocument out;
  for (const auto& [name, value] : doc) {
    bool skip = false;
    for (std::string_view n : names) skip = skip || name == n;
    if (!skip) out.append(name, value);
  }
  return out;
}

std::expected<void, StorageError> apply_command(Storage& store, const std::string& db,
                                                const BsonDocument& o) {
  if (const std::string* coll = string_field(o, "create")) {
    auto r =
        store.create_collection_with_options(db, *coll, without_fields(o, {"create", "idIndex"}));
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  if (const std::string* coll = string_field(o, "drop")) {
    auto r = store.drop_collection(db, *coll);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  if (o.contains("dropDatabase")) {
    auto r = store.drop_database(db);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  if (const std::string* coll = string_field(o, "createIndexes")) {
    const BsonValue* indexes = o.get("indexes");
    if (indexes == nullptr || !indexes->is_array()) return {};
    for (const BsonValue& spec : indexes->as_array()) {
      if (!spec.is_document()) continue;
      const BsonDocument& d = spec.as_document();
      const std::string* name = string_field(d, "name");
      const BsonDocument* key = doc_field(d, "key");
      if (name == nullptr || key == nullptr) continue;
      auto r = store.create_index(db, *coll, *name, *key, without_fields(d, {"name", "key", "v"}));
      if (!r) return std::unexpected(std::move(r.error()));
    }
    return {};
  }
  if (const std::string* coll = string_field(o, "dropIndexes")) {
    if (const std::string* index = string_field(o, "index")) {
      auto r = store.drop_index(db, *coll, *index);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    return {};
  }
  if (const std::string* coll = string_field(o, "collMod")) {
    if (const BsonDocument* index = doc_field(o, "index")) {
      const std::string* name = string_field(*index, "name");
      const BsonValue* expiry = index->get("expireAfterSeconds");
      if (name != nullptr && expiry != nullptr && (expiry->is_int64() || expiry->is_int32())) {
        const int64_t secs = expiry->is_int64() ? expiry->as_int64() : expiry->as_int32();
        auto r = store.set_index_expiry(db, *coll, *name, secs);
        if (!r) return std::unexpected(std::move(r.error()));
      }
    }
    BsonDocument changes = without_fields(o, {"collMod", "index"});
    if (!changes.empty()) {
      auto r = store.coll_mod(db, *coll, changes);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    return {};
  }
  if (const BsonValue* from = o.get("renameCollection"); from != nullptr && from->is_string()) {
    const std::string* to = string_field(o, "to");
    if (to == nullptr) return {};
    auto [src_db, src_coll] = changestreams::split_ns(from->as_string());
    auto [dst_db, dst_coll] = changestreams::split_ns(*to);
    // The entry names a dropped target only when there was one; any value
    // of "dropTarget" means one has to go.
    auto r = store.rename_collection(src_db, src_coll, dst_db, dst_coll, o.contains("dropTarget"));
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  return {};
}

}  // namespace

std::expected<bool, StorageError> apply_entry_with(Storage& store, const BsonDocument& entry) {
  const std::string* ns_field = string_field(entry, "ns");
  auto [db, coll] = changestreams::split_ns(ns_field != nullptr ? std::string_view(*ns_field) : "");
  const std::string* op = string_field(entry, "op");
  if (op == nullptr || op->size() != 1) return false;
  switch ((*op)[0]) {
    case 'i':
      return apply_insert(store, db, coll, entry);
    case 'u':
      return apply_update(store, db, coll, entry);
    case 'd':
      return apply_delete(store, db, coll, entry);
    case 'c': {
      const BsonDocument* o = doc_field(entry, "o");
      if (o == nullptr) return true;
      if (auto r = apply_command(store, db, *o); !r) return std::unexpected(std::move(r.error()));
      return true;
    }
    default:  // "n" and anything unknown
      return false;
  }
}

bool within_bound(const BsonDocument& entry, const std::optional<TsBound>& ts, bool use_wall,
                  int64_t wall_millis) {
  if (ts) {
    const BsonValue* v = entry.get("ts");
    if (const auto* t = v != nullptr ? v->get_if<morvalen_core::BsonTimestamp>() : nullptr) {
      if (t->seconds > ts->secs || (t->seconds == ts->secs && t->increment > ts->ord)) return false;
    }
  }
  if (use_wall) {
    const BsonValue* w = entry.get("wall");
    const auto* d = w != nullptr ? w->get_if<morvalen_core::BsonDateTime>() : nullptr;
    if (d != nullptr && d->millis > wall_millis) return false;
  }
  return true;
}

std::string ts_text(const std::optional<morvalen_core::BsonTimestamp>& ts) {
  if (!ts) return "none";
  return fmt::format("Timestamp({}, {})", ts->seconds, ts->increment);
}

std::optional<std::string> past_end_notice(const ReplayStats& stats, int64_t restored_seq,
                                           const std::optional<TsBound>& ts, bool use_wall,
                                           int64_t wall_millis) {
  if ((!ts && !use_wall) || stats.reached_bound) return std::nullopt;
  const bool at_ts = ts && stats.last_ts && stats.last_ts->seconds == ts->secs &&
                     stats.last_ts->increment == ts->ord;
  const bool at_wall = use_wall && stats.last_wall && *stats.last_wall == wall_millis;
  if (at_ts || at_wall) return std::nullopt;
  return fmt::format(fmt::runtime(kPastEndNoticeFormat), restored_seq, ts_text(stats.last_ts));
}

namespace {

// One entry of a replay: false once the entry is past the bound.
std::expected<bool, StorageError> step(Storage& target, int64_t seq, const BsonDocument& entry,
                                       const std::optional<TsBound>& ts, bool use_wall,
                                       int64_t wall_millis, bool collect, ReplayStats& stats) {
  if (!within_bound(entry, ts, use_wall, wall_millis)) {
    stats.reached_bound = true;
    return false;
  }
  stats.last_seq = seq;
  stats.last_ts.reset();
  stats.last_wall.reset();
  if (const BsonValue* v = entry.get("ts")) {
    if (const auto* t = v->get_if<morvalen_core::BsonTimestamp>()) stats.last_ts = *t;
  }
  if (const BsonValue* w = entry.get("wall")) {
    if (const auto* d = w->get_if<morvalen_core::BsonDateTime>()) stats.last_wall = d->millis;
  }
  if (collect) stats.collected.emplace_back(seq, entry);
  auto applied = apply_entry_with(target, entry);
  if (!applied) return std::unexpected(std::move(applied.error()));
  stats.applied += *applied ? 1 : 0;
  stats.processed += 1;
  return true;
}

}  // namespace

std::expected<ReplayStats, StorageError> replay_entries(
    Storage& target, const std::vector<std::pair<int64_t, BsonDocument>>& entries,
    const std::optional<TsBound>& ts, bool use_wall, int64_t wall_millis, bool collect) {
  ReplayStats stats;
  for (const auto& [seq, entry] : entries) {
    auto more = step(target, seq, entry, ts, use_wall, wall_millis, collect, stats);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  return stats;
}

std::expected<ReplayStats, StorageError> replay(Storage& source, Storage& target,
                                                const std::optional<TsBound>& ts, bool use_wall,
                                                int64_t wall_millis, bool collect) {
  ReplayStats stats;
  auto floor = source.oplog_floor_seq();
  if (!floor) return std::unexpected(std::move(floor.error()));
  if (*floor == 0) return stats;
  int64_t from = *floor;
  while (true) {
    auto batch = source.read_oplog(from, kReplayBatch);
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (batch->empty()) return stats;
    for (const auto& [seq, bytes] : *batch) {
      auto entry = morvalen_core::decode_document(bytes);
      if (!entry) return std::unexpected(StorageError::bson(entry.error().message));
      auto more = step(target, seq, *entry, ts, use_wall, wall_millis, collect, stats);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return stats;
    }
    from = batch->back().first + 1;
  }
}

namespace {

// A private copy of a source directory under TMPDIR (or /tmp), removed
// with its contents when it goes.
class SourceCopyDir {
 public:
  static std::expected<SourceCopyDir, StorageError> of(const std::string& source_dir) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/morvalen-restore-source-XXXXXX",
                                      tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(StorageError::internal(
          fmt::format("restore: create a copy of the source: {}", std::strerror(errno))));
    }
    SourceCopyDir dir(std::move(pattern));
    std::error_code ec;
    std::filesystem::copy(source_dir, dir.path_, std::filesystem::copy_options::recursive, ec);
    if (ec) {
      return std::unexpected(StorageError::internal(
          fmt::format("restore: copy the source {}: {}", source_dir, ec.message())));
    }
    return dir;
  }
  SourceCopyDir(SourceCopyDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  SourceCopyDir& operator=(SourceCopyDir&&) = delete;
  SourceCopyDir(const SourceCopyDir&) = delete;
  SourceCopyDir& operator=(const SourceCopyDir&) = delete;
  ~SourceCopyDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit SourceCopyDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// What a read-only open of a source would do.
enum class ReadOnlyOpen : uint8_t {
  kOpens,
  kNeedsRecovery,  // stopped without a clean shutdown
  kFails,          // for another reason, such as a server running on it
};

// The engine's answers to a read-only open of a store that needs a
// recovery: it says so, or, having tried, reports a panic.
constexpr int32_t kWtRunRecovery = -31806;  // WT_RUN_RECOVERY
constexpr int32_t kWtPanic = -31804;        // WT_PANIC
constexpr int kChildNeedsRecovery = 3;

// A read-only open of `dir`, tried in a child process: an engine that
// needs a recovery refuses such an open with lines of its own on standard
// error and memory it does not give back, neither of which the restore
// should show or keep.
ReadOnlyOpen try_read_only(const std::string& dir, const StorageOptions& options) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return ReadOnlyOpen::kFails;
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    auto opened = Storage::open_with_options(dir, options);
    if (opened) ::_exit(0);
    const auto* wt = opened.error().get_if<StorageError::Wt>();
    const bool recovery =
        wt != nullptr && (wt->error.code == kWtRunRecovery || wt->error.code == kWtPanic);
    ::_exit(recovery ? kChildNeedsRecovery : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return ReadOnlyOpen::kFails;
  }
  if (!WIFEXITED(status)) return ReadOnlyOpen::kFails;
  if (WEXITSTATUS(status) == 0) return ReadOnlyOpen::kOpens;
  if (WEXITSTATUS(status) == kChildNeedsRecovery) return ReadOnlyOpen::kNeedsRecovery;
  return ReadOnlyOpen::kFails;
}

}  // namespace

std::expected<RestoreSummary, StorageError> restore_to_timestamp(const std::string& source_dir,
                                                                 const std::string& target_dir,
                                                                 const std::optional<TsBound>& ts,
                                                                 bool use_wall, int64_t wall_millis,
                                                                 bool preserve_oplog) {
  // Opening a directory that holds no store would create one in it: a
  // mistyped source is refused before anything is written anywhere.
  {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(source_dir) / "WiredTiger", ec)) {
      return std::unexpected(StorageError::internal(fmt::format(
          "restore: source {} is not a data directory: it holds no WiredTiger file", source_dir)));
    }
  }
  // The source is only read, and nothing in its directory changes: the
  // engine opens it read-only. One that stopped without a clean shutdown
  // needs a recovery, which writes, so it is copied aside and the copy is
  // recovered and read instead. No pruner runs in either: it would remove
  // old entries while the replay reads them.
  std::optional<SourceCopyDir> copy;
  StorageOptions source_options;
  source_options.pruner = false;
  source_options.read_only = true;
  const ReadOnlyOpen probe = try_read_only(source_dir, source_options);
  std::expected<std::shared_ptr<Storage>, StorageError> source =
      std::unexpected(StorageError::internal("source needs a recovery"));
  // A source the engine refuses for another reason (a server holds it) is
  // not copied while it may change: its own error is the answer.
  if (probe != ReadOnlyOpen::kNeedsRecovery) {
    source = Storage::open_with_options(source_dir, source_options);
  } else {
    auto made = SourceCopyDir::of(source_dir);
    if (!made) return std::unexpected(std::move(made.error()));
    copy.emplace(std::move(*made));
    source_options.read_only = false;
    source = Storage::open_with_options(copy->path(), source_options);
  }
  if (!source) return std::unexpected(std::move(source.error()));
  auto floor = (*source)->oplog_floor_seq();
  if (!floor) return std::unexpected(std::move(floor.error()));
  if (*floor == 0) {
    return std::unexpected(StorageError::internal(
        "source has no oplog to replay (was it created with enable_oplog?)"));
  }
  if (*floor >= 2) {
    return std::unexpected(StorageError::internal(fmt::format(
        "source oplog floor is seq {}, past genesis (seq {}): it has been pruned from the front, "
        "so an empty-base replay would be partial",
        *floor, 1)));
  }
  // The target is a data directory: private to its owner, like the one the
  // daemon creates.
  std::error_code ec;
  std::filesystem::create_directories(target_dir, ec);
  if (!ec) {
    std::filesystem::permissions(target_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  if (ec) {
    return std::unexpected(
        StorageError::internal(fmt::format("restore: create target dir: {}", ec.message())));
  }
  auto target = Storage::open_with_options(target_dir, StorageOptions{});
  if (!target) return std::unexpected(std::move(target.error()));

  // Preserved entries keep the source's numbers alone: the target does
  // not log the replayed writes under numbers of its own.
  if (preserve_oplog) (*target)->set_oplog_enabled(false);
  auto stats = replay(**source, **target, ts, use_wall, wall_millis, preserve_oplog);
  if (preserve_oplog) (*target)->set_oplog_enabled(true);
  if (!stats) return std::unexpected(std::move(stats.error()));
  if (preserve_oplog && !stats->collected.empty()) {
    std::map<int64_t, std::string> images;
    for (const auto& [seq, entry] : stats->collected) {
      auto image = (*source)->read_preimage(seq);
      if (!image) return std::unexpected(std::move(image.error()));
      if (*image) images.emplace(seq, std::move(**image));
    }
    auto imported = (*target)->import_oplog_segment(stats->collected, images);
    if (!imported) return std::unexpected(std::move(imported.error()));
  }
  if (auto r = (*target)->checkpoint(); !r) return std::unexpected(std::move(r.error()));
  // The restored state is the newest the source has, older than was asked
  // for: the operator hears which it is.
  if (auto notice = past_end_notice(*stats, stats->last_seq, ts, use_wall, wall_millis)) {
    std::fprintf(stderr, "%s\n", notice->c_str());
  }
  RestoreSummary summary{stats->applied, stats->processed, stats->last_seq};
  target->reset();
  source->reset();
  return summary;
}

}  // namespace replay
}  // namespace morvalen_storage
