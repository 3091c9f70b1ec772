/*
 * Packs a consistent copy of the running store into a gzip-compressed tar and, on the reading
 * side, finds the archive that suits a target time. The writing side holds writers back just long
 * enough to checkpoint, note the oplog range and open a backup cursor, then copies the listed
 * files while writers run again. The noted range goes in as a last manifest entry, and the
 * finished file appears under its final name by a rename. Selection parses sequence numbers from
 * file names and compares the times in those manifests with the target. The path helpers at the
 * end turn caller paths into resolved ones and test whether one lies inside another.
 */
#include "morvalen_storage/backup_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "archives/private_dirs.h"
#include "morvalen_storage/oplog_state.h"
#include "morvalen_storage/pitr_archive.h"
#include "morvalen_storage/pruner.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonType;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kCreateWord = "create_archive";
constexpr std::string_view kManifestWord = "create_archive manifest";
constexpr std::string_view kBaseWord = "archive_base_snapshot";
constexpr size_t kCopyChunk = 1 << 20;
// How long a backup waits for open user transactions, while new writes
// wait for it.
constexpr std::chrono::milliseconds kTxnWait{5000};
constexpr std::string_view kOpenTxnText =
    "create_archive: user transactions stayed open for 5 seconds; no archive was written, "
    "retry when they have ended";

StorageError os_err(std::string_view word, int err) {
  return StorageError::internal(fmt::format("{}: {}", word, std::strerror(err)));
}
StorageError archive_err(std::string_view word, struct archive* a) {
  const char* text = archive_error_string(a);
  return StorageError::internal(fmt::format("{}: {}", word, text ? text : "archive error"));
}

// A file descriptor closed with its owner.
struct Fd {
  // A negative value means nothing is open. Copying is deleted because two owners would close the
  // same number twice, the second time perhaps hitting a descriptor opened since.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct ArchiveWriter {
  struct archive* a = archive_write_new();
  ~ArchiveWriter() {
    // Runs on each early return too, so a half-written archive is freed without a close call on
    // every error path. It does not close the descriptor given to archive_write_open_fd.
    if (a != nullptr) archive_write_free(a);
  }
};
struct EntryHolder {
  struct archive_entry* e = archive_entry_new();
  ~EntryHolder() { archive_entry_free(e); }
};

// The oplog entry at `seq`: the first that a one-entry read from it gives.
std::optional<BsonDocument> entry_at(Storage& store, int64_t seq) {
  // An oplog with no entries yet has head 0, which ends here and becomes null in the manifest.
  if (seq <= 0) return std::nullopt;
  auto read = store.read_oplog(seq, 1);
  if (!read || read->empty()) return std::nullopt;
  auto doc = morvalen_core::decode_document(read->front().second);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

nlohmann::ordered_json ts_json(const std::optional<BsonDocument>& entry) {
  // A null pointer turns into a JSON null, so the manifest keeps the field even when no time is
  // known. select_base passes over a base whose head time is null when it has a target.
  if (!entry) return nullptr;
  const BsonValue* ts = entry->get("ts");
  if (ts == nullptr || ts->type() != BsonType::kTimestamp) return nullptr;
  // The pair [seconds, increment] is the shape select_base checks for; changing it means changing
  // both.
  return nlohmann::ordered_json::array({ts->as_timestamp().seconds, ts->as_timestamp().increment});
}

nlohmann::ordered_json wall_json(const std::optional<BsonDocument>& entry) {
  if (!entry) return nullptr;
  const BsonValue* wall = entry->get("wall");
  if (wall == nullptr || wall->type() != BsonType::kDateTime) return nullptr;
  auto text = backup_archive::rfc3339_millis(wall->as_date_time().millis);
  if (!text) return nullptr;
  return *text;
}

nlohmann::ordered_json build_manifest(Storage& store, int64_t floor, int64_t head) {
  const auto floor_entry = entry_at(store, floor);
  const auto head_entry = entry_at(store, head);
  nlohmann::ordered_json m;
  m["morvalenPitrManifest"] = 1;
  m["oplogEnabled"] = store.oplog_enabled();
  m["oplogFloorSeq"] = floor;
  m["oplogHeadSeq"] = head;
  // True while the oplog still starts at its first number: floor 1 gives true, floor 5 means
  // entries 1 to 4 are gone and history cannot be replayed from the beginning.
  m["genesisIntact"] = floor == 1;
  m["oplogFloorTs"] = ts_json(floor_entry);
  m["oplogHeadTs"] = ts_json(head_entry);
  m["oplogFloorWall"] = wall_json(floor_entry);
  m["oplogHeadWall"] = wall_json(head_entry);
  return m;
}

std::expected<void, StorageError> write_all(struct archive* a, const char* data, size_t n) {
  while (n > 0) {
    // libarchive may take fewer bytes than offered, so the loop moves on by what was taken. A
    // return of 0 counts as a failure, since otherwise the loop could spin without progress.
    const la_ssize_t w = archive_write_data(a, data, n);
    if (w <= 0) return std::unexpected(archive_err(kCreateWord, a));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// One engine file under its listed name; symbolic links are followed. The
// size is the one read at the start: a file that grows meanwhile is cut
// there, one that shrinks is padded with zeros by the tar writer.
std::expected<void, StorageError> append_file(struct archive* a, const std::string& data_dir,
                                              const std::string& name, std::vector<char>& buf) {
  const std::string path = data_dir + "/" + name;
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return std::unexpected(os_err(kCreateWord, errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(os_err(kCreateWord, errno));
  EntryHolder entry;
  archive_entry_set_pathname(entry.e, name.c_str());
  archive_entry_set_filetype(entry.e, AE_IFREG);
  archive_entry_set_perm(entry.e, st.st_mode & 07777);
  archive_entry_set_size(entry.e, st.st_size);
  archive_entry_set_uid(entry.e, st.st_uid);
  archive_entry_set_gid(entry.e, st.st_gid);
  archive_entry_set_mtime(entry.e, st.st_mtime, 0);
  if (archive_write_header(a, entry.e) != ARCHIVE_OK)
    return std::unexpected(archive_err(kCreateWord, a));
  // Counting down from the size already put in the header keeps the data from exceeding it. An
  // interrupted read is retried, and an early end of file just leaves the loop.
  int64_t left = st.st_size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, buf.size()));
    const ssize_t got = ::read(in.fd, buf.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_err(kCreateWord, errno));
    }
    if (got == 0) break;
    if (auto w = write_all(a, buf.data(), static_cast<size_t>(got)); !w) return w;
    left -= got;
  }
  if (archive_write_finish_entry(a) != ARCHIVE_OK)
    return std::unexpected(archive_err(kCreateWord, a));
  return {};
}

std::expected<void, StorageError> append_manifest(struct archive* a, const std::string& text) {
  EntryHolder entry;
  archive_entry_set_pathname(entry.e, std::string(backup_archive::kManifestName).c_str());
  archive_entry_set_filetype(entry.e, AE_IFREG);
  archive_entry_set_perm(entry.e, 0644);
  // The tar header precedes the data and holds the size, which is why the manifest is passed as
  // finished text and not streamed.
  archive_entry_set_size(entry.e, static_cast<la_int64_t>(text.size()));
  archive_entry_set_mtime(entry.e, 0, 0);
  if (archive_write_header(a, entry.e) != ARCHIVE_OK)
    return std::unexpected(archive_err(kCreateWord, a));
  if (auto w = write_all(a, text.data(), text.size()); !w) return w;
  if (archive_write_finish_entry(a) != ARCHIVE_OK)
    return std::unexpected(archive_err(kCreateWord, a));
  return {};
}

std::pair<std::string, std::string> split_dir(const std::string& path) {
  // "a.tgz" gives {".", "a.tgz"}, "/a.tgz" gives {"/", "a.tgz"}, and "/x/y/" gives {"/x/y", ""},
  // whose empty name create_archive refuses.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A new file in `dir_fd` that nothing else names: O_EXCL and no link
// followed.
std::expected<std::pair<int, std::string>, StorageError> create_temp(int dir_fd,
                                                                     const std::string& base) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process id separates processes and the counter separates calls within one. A name left
    // over from an earlier process with the same id gives EEXIST, and the next attempt uses the
    // next counter value. The 0600 mode stays with the file through the rename, so the finished
    // archive has it too.
    const std::string name = fmt::format(".{}.{}-{}.part", base, ::getpid(), counter.fetch_add(1));
    const int fd =
        ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, name};
    if (errno != EEXIST) return std::unexpected(os_err(kCreateWord, errno));
  }
  return std::unexpected(os_err(kCreateWord, EEXIST));
}

// Writes the archive: `name_of(head)` gives the file name in `dir`.
std::expected<ArchiveSummary, StorageError> write_backup(
    Storage& store, const std::string& dir,
    const std::function<std::string(int64_t head)>& name_of) {
  // The temporary file, its removal, the rename and the final sync all go through this descriptor,
  // so they stay in one directory even if the path is renamed or relinked meanwhile.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.fd < 0) return std::unexpected(os_err(kCreateWord, errno));

  // Held until the function returns, so through the whole file copy, unlike the write pause below,
  // which ends with its block.
  std::lock_guard ddl(store.ddl_mutex());
  auto session = store.conn().open_session();
  if (!session) return std::unexpected(StorageError::from_wt(std::move(session.error())));
  nlohmann::ordered_json manifest;
  int64_t head = 0;
  // Declared outside the pause block so the cursor outlives it and keeps pinning the copy while
  // writers run again, and after the session so it is destroyed before the session it belongs to.
  std::optional<morvalen_wt::Cursor> backup;
  {
    // Writers wait at the gate from the flush until the backup cursor pins
    // the copy, so every entry up to the head is in it and none after. An
    // open user transaction would have minted numbers (or commit data)
    // the copy cannot match, so the pause waits for those to end first.
    auto pause = store.write_tickets().pause(kTxnWait);
    if (!pause) return std::unexpected(StorageError::internal(std::string(kOpenTxnText)));
    // The order matters: the flush comes before the checkpoint that is to hold its entries, and
    // floor and head are read after both with writers still held. Read any later, they could name
    // entries that the copy lacks.
    if (auto f = store.flush_oplog(); !f) return std::unexpected(std::move(f.error()));
    if (auto c = session->checkpoint(); !c)
      return std::unexpected(StorageError::from_wt(std::move(c.error())));
    auto floor = store.oplog_floor_seq();
    if (!floor) return std::unexpected(std::move(floor.error()));
    {
      std::lock_guard lock(store.oplog_state().mu);
      // next_seq is the number the next entry will get, so with next_seq 43 the head is 42, and
      // with next_seq 1 it is 0, an empty oplog.
      head = store.oplog_state().next_seq - 1;
    }
    // Data tables without a log come back from the copy's checkpoint, which
    // holds every write up to the head: the copy's recovery must not replay
    // the oplog over them again from an older stable point. Writers are
    // held, so a second checkpoint takes the record alone, with or without
    // a log.
    if (store.data_nonlogged()) {
      if (auto r = store.record_stable(*session, head); !r) return std::unexpected(r.error());
      if (auto c = session->checkpoint(); !c)
        return std::unexpected(StorageError::from_wt(std::move(c.error())));
    }
    manifest = build_manifest(store, *floor, head);
    auto cursor = session->open_cursor("backup:");
    if (!cursor) return std::unexpected(StorageError::from_wt(std::move(cursor.error())));
    backup.emplace(std::move(*cursor));
  }
  std::string text;
  // dump throws on text that is not valid UTF-8; the exception becomes an error here. As no
  // temporary file exists yet, nothing has to be removed.
  try {
    text = manifest.dump();
  } catch (const std::exception& e) {
    return std::unexpected(StorageError::internal(fmt::format("{}: {}", kManifestWord, e.what())));
  }

  const std::string final_name = name_of(head);
  auto temp = create_temp(dir_fd.fd, final_name);
  if (!temp) return std::unexpected(std::move(temp.error()));
  Fd out(temp->first);
  const std::string temp_name = temp->second;
  // Every failure between the creation of the temporary file and its rename must go through here,
  // or the partial file stays behind. The error argument is built before the call, so errno is
  // read before unlinkat can change it.
  auto fail = [&](StorageError e) -> std::expected<ArchiveSummary, StorageError> {
    ::unlinkat(dir_fd.fd, temp_name.c_str(), 0);
    return std::unexpected(std::move(e));
  };

  {
    ArchiveWriter w;
    if (archive_write_set_format_gnutar(w.a) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(w.a) != ARCHIVE_OK ||
        archive_write_set_filter_option(w.a, "gzip", "compression-level", "6") != ARCHIVE_OK ||
        archive_write_open_fd(w.a, out.fd) != ARCHIVE_OK)
      return fail(archive_err(kCreateWord, w.a));
    std::vector<char> buf(kCopyChunk);
    for (;;) {
      auto more = backup->next();
      if (!more) return fail(StorageError::from_wt(std::move(more.error())));
      if (!*more) break;
      auto name = backup->get_key_s();
      if (!name) return fail(StorageError::from_wt(std::move(name.error())));
      if (auto r = append_file(w.a, store.path(), *name, buf); !r)
        return fail(std::move(r.error()));
    }
    // All files are read by now, so the pin on the engine's files is dropped before the archive is
    // finished.
    backup.reset();
    if (auto r = append_manifest(w.a, text); !r) return fail(std::move(r.error()));
    // Closing writes the end of the tar and the last compressed bytes. It is called explicitly
    // because the destructor ignores the result, and a full disk at this point would otherwise
    // pass as success.
    if (archive_write_close(w.a) != ARCHIVE_OK) return fail(archive_err(kCreateWord, w.a));
  }
  // The contents are synced before the rename and the directory after it. In the other order a
  // crash could leave the final name on a file with missing data.
  if (::fsync(out.fd) != 0) return fail(os_err(kCreateWord, errno));
  struct stat st {};
  // The size is only informative: when fstat fails the summary reports 0 bytes and the backup
  // still succeeds.
  const uint64_t bytes = ::fstat(out.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (::renameat(dir_fd.fd, temp_name.c_str(), dir_fd.fd, final_name.c_str()) != 0)
    return fail(os_err(kCreateWord, errno));
  // This failure does not go through the cleanup above, because the temporary name no longer
  // exists; the archive is already in place under its final name.
  if (::fsync(dir_fd.fd) != 0) return std::unexpected(os_err(kCreateWord, errno));
  return ArchiveSummary{dir == "/" ? "/" + final_name : dir + "/" + final_name, bytes};
}

// Creates `dir` with every missing parent. Only a directory made here gets
// the private mode; an operator's own directories keep the mode they have.
std::expected<void, StorageError> create_missing_dirs(const std::string& dir,
                                                      std::string_view word) {
  if (int failed = make_private_dirs(dir); failed != 0)
    return std::unexpected(os_err(word, failed));
  return {};
}

}  // namespace

std::expected<ArchiveSummary, StorageError> Storage::create_archive(const std::string& path) {
  auto [dir, base] = split_dir(path);
  if (base.empty() || base == "." || base == "..")
    return std::unexpected(os_err(kCreateWord, EISDIR));
  if (auto made = create_missing_dirs(dir, kCreateWord); !made) {
    return std::unexpected(std::move(made.error()));
  }
  auto written = write_backup(*this, dir, [&](int64_t) { return base; });
  // Gives back the caller's own spelling: for "a.tgz" the writer would report "./a.tgz".
  if (written) written->path = path;
  return written;
}

std::expected<ArchiveSummary, StorageError> Storage::archive_base_snapshot(const std::string& dir) {
  if (auto made = create_missing_dirs(dir, kBaseWord); !made) {
    return std::unexpected(std::move(made.error()));
  }
  // The name can only be made inside write_backup, because the head it carries is not known until
  // writers are paused.
  return write_backup(*this, dir,
                      [](int64_t head) { return backup_archive::base_snapshot_name(head); });
}

std::optional<std::string> Storage::oplog_archive_dir() {
  // The value is copied out under the lock, so the caller can go on using it after another thread
  // changes the setting.
  std::lock_guard lock(prune_ctx_->archive_mu);
  return prune_ctx_->archive_dir;
}

namespace backup_archive {

std::string base_snapshot_name(int64_t seq) {
  // Padding to 20 digits makes names sort like their numbers for non-negative values: 42 becomes
  // 00000000000000000042.
  return fmt::format("{}{:020}{}", kBasePrefix, seq, kBaseSuffix);
}

std::optional<int64_t> parse_base_snapshot_name(std::string_view name) {
  // The length test comes first so that prefix and suffix cannot share characters, which would
  // make the length of the middle part wrap around below.
  if (name.size() < kBasePrefix.size() + kBaseSuffix.size() || !name.starts_with(kBasePrefix) ||
      !name.ends_with(kBaseSuffix))
    return std::nullopt;
  std::string_view mid =
      name.substr(kBasePrefix.size(), name.size() - kBasePrefix.size() - kBaseSuffix.size());
  bool negative = false;
  if (!mid.empty() && (mid[0] == '+' || mid[0] == '-')) {
    negative = mid[0] == '-';
    mid.remove_prefix(1);
  }
  // After the sign only digits may follow. Without this test "+-5" would lose its plus and then
  // parse as -5.
  if (mid.empty() ||
      !std::all_of(mid.begin(), mid.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parse with the sign so that INT64_MIN still fits.
  const std::string text = (negative ? "-" : "") + std::string(mid);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number beyond 64 bits, such as 9223372036854775808, ends here as no match.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::pair<int64_t, std::string>> list_base_snapshots(const std::string& dir) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (std::string& path : pitr_archive::glob_suffixed(dir, kBasePrefix, kBaseSuffix)) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
    if (auto n = parse_base_snapshot_name(name)) out.emplace_back(*n, std::move(path));
  }
  // Orders by sequence number first and by path for equal numbers, which differently padded names
  // can produce. select_base relies on the ascending order.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<nlohmann::ordered_json> read_base_manifest(const std::string& path) {
  struct Reader {
    struct archive* a = archive_read_new();
    ~Reader() { archive_read_free(a); }
  } r;
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  archive_read_support_format_gnutar(r.a);
  if (archive_read_open_filename(r.a, path.c_str(), 1 << 16) != ARCHIVE_OK) return std::nullopt;
  struct archive_entry* entry = nullptr;
  // write_backup puts the manifest last, so this walks past every engine file first, and the cost
  // grows with the size of the archive. A warning still yields a usable entry; any other result
  // gives up.
  for (;;) {
    const int rc = archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) return std::nullopt;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::nullopt;
    const char* name = archive_entry_pathname(entry);
    if (name != nullptr && name == kManifestName) break;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const la_ssize_t n = archive_read_data(r.a, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (1u << 20)) return std::nullopt;  // no manifest is that large
  }
  try {
    // nlohmann rejects invalid UTF-8 and anything but whitespace after the value.
    return nlohmann::ordered_json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Walks the bases in ascending order and overwrites the choice with each one that qualifies, so
// the highest sequence number wins. With heads at times 100, 200 and 300 and a target of 250, the
// second is chosen. Without a target no manifest is opened and the last base is taken. When both
// targets are given, the timestamp decides and the wall time is ignored.
std::optional<std::pair<int64_t, std::string>> select_base(const std::string& dir,
                                                           std::optional<TargetTs> ts,
                                                           std::optional<int64_t> wall_ms) {
  std::optional<std::pair<int64_t, std::string>> chosen;
  for (auto& base : list_base_snapshots(dir)) {
    bool qualifies = true;
    if (ts || wall_ms) {
      qualifies = false;
      const auto m = read_base_manifest(base.second);
      if (m && m->is_object()) {
        if (ts) {
          const auto it = m->find("oplogHeadTs");
          if (it != m->end() && it->is_array() && it->size() == 2 && (*it)[0].is_number_integer() &&
              (*it)[1].is_number_integer()) {
            const auto secs = static_cast<uint32_t>((*it)[0].get<int64_t>());
            const auto inc = static_cast<uint32_t>((*it)[1].get<int64_t>());
            // Pairs compare by seconds and then by increment, so (5, 9) is before (6, 1), and a
            // head equal to the target qualifies.
            qualifies = std::pair{secs, inc} <= std::pair{ts->secs, ts->inc};
          }
        } else {
          const auto it = m->find("oplogHeadWall");
          if (it != m->end() && it->is_string()) {
            const auto at = parse_rfc3339_millis(it->get<std::string>());
            qualifies = at && *at <= *wall_ms;
          }
        }
      }
    }
    if (qualifies) chosen = std::move(base);
  }
  return chosen;
}

std::optional<std::string> rfc3339_millis(int64_t millis) {
  int64_t secs = millis / 1000;
  int64_t ms = millis % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives 0 seconds and -1
  // ms, corrected to -1 second and 999 ms, which prints as 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (::gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  const int64_t year = int64_t{tm.tm_year} + 1900;
  // parse_rfc3339_millis reads exactly four year digits, so a year that does not fit them yields
  // no text.
  if (year < 0 || year > 9999) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ms != 0) {
    // Trailing zeros are dropped: 120 becomes ".12" and 5 becomes ".005". The trimming stops in
    // time because a nonzero value has a nonzero digit.
    std::string frac = fmt::format("{:03}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::optional<int64_t> parse_rfc3339_millis(std::string_view text) {
  auto digits = [&](size_t pos, size_t n) -> std::optional<int> {
    if (pos + n > text.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), mon = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
       min = digits(14, 2), sec = digits(17, 2);
  // The digit groups are tested before the separators: a present seconds group proves at least 19
  // characters, so the fixed indexes up to 16 are in range.
  if (!year || !mon || !day || !hour || !min || !sec || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  // Second 60 is let through for leap seconds; the arithmetic below carries it, so 23:59:60 equals
  // 00:00:00 of the next day.
  if (*mon < 1 || *mon > 12 || *day < 1 || *day > 31 || *hour > 23 || *min > 59 || *sec > 60)
    return std::nullopt;
  size_t pos = 19;
  int64_t ms = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int64_t scale = 100;
    const size_t start = pos;
    // The scale goes 100, 10, 1 and then 0, so digits after the third are read but add nothing:
    // ".1239" is 123 ms, cut and not rounded.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      ms += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset_secs = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || pos + 3 >= text.size() || text[pos + 3] != ':' || *oh > 23 || *om > 59)
      return std::nullopt;
    // Kept as seconds ahead of UTC and subtracted at the end: 12:00:00+02:00 has an offset of 7200
    // and becomes 10:00:00Z.
    offset_secs = sign * (*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  const int64_t y = *year - (*mon <= 2 ? 1 : 0);
  // The year is counted from March, so a leap day falls at its end, and eras are 400 years long.
  // Subtracting 399 rounds down for negative years. For 1970-01-01, y is 1969, era 4, yoe 369, doy
  // 306 and doe 135080, and 584388 + 135080 - 719468 gives day 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (*mon + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + *day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  const int64_t secs = days * 86400 + *hour * 3600 + *min * 60 + *sec - offset_secs;
  return secs * 1000 + ms;
}

namespace {

std::optional<std::string> real_path(const std::string& path) {
  // realpath allocates the result, which must go back through free. On failure errno is left as
  // realpath set it, and resolve_path reads it right after.
  std::unique_ptr<char, decltype(&std::free)> out(::realpath(path.c_str(), nullptr), &std::free);
  if (!out) return std::nullopt;
  return std::string(out.get());
}

StorageError path_error(std::string_view path, int err) {
  return StorageError::internal(fmt::format("resolve_path: {}: {}", path, std::strerror(err)));
}

}  // namespace

std::expected<std::string, StorageError> resolve_path(std::string_view path) {
  // The system calls would stop at a NUL and act on a shorter path than
  // the one the caller named and is told of.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(path_error(path, EINVAL));
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) return std::unexpected(path_error(path, ENOENT));
  // The deepest part of the path that exists is resolved by the system,
  // links and all; the missing components below it are appended as they
  // stand. They cannot be links, but ".." among them would climb out of
  // what was resolved, so it is refused.
  std::vector<std::string> missing;
  std::string existing = text;
  // Each round that fails takes one component off the end and tries the rest. If /data is a link
  // to /srv and holds no "new", then "/data/new/x" collects x and new, resolves /data to /srv, and
  // appends them in reverse to give /srv/new/x.
  for (;;) {
    if (auto whole = real_path(existing)) {
      std::string out = std::move(*whole);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (out != "/") out += '/';
        out += *it;
      }
      return out;
    }
    // Only ENOENT lets the climb go on to the parent; a refused permission or a link loop is
    // reported as it is. "." and "/" have no parent to try, so they end the loop.
    if (errno != ENOENT || existing == "." || existing == "/") {
      return std::unexpected(path_error(path, errno));
    }
    const size_t slash = existing.rfind('/');
    std::string name = slash == std::string::npos ? existing : existing.substr(slash + 1);
    existing = slash == std::string::npos
                   ? std::string(".")
                   : (slash == 0 ? std::string("/") : existing.substr(0, slash));
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    if (name == "..") return std::unexpected(path_error(path, EINVAL));
    if (!name.empty() && name != ".") missing.push_back(std::move(name));
    // Nothing is collected when the last component is "." below a directory that does not resolve,
    // as in "gone/."; that is refused, while "gone/./x" merely drops the dot.
    if (missing.empty()) return std::unexpected(path_error(path, EINVAL));
  }
}

// Compares text only, so both paths should already be resolved. It holds when they are equal or
// either contains the other; the separator test keeps "/a/b" and "/a/bc" apart.
bool paths_overlap(std::string_view a, std::string_view b) {
  auto inside = [](std::string_view inner, std::string_view outer) {
    if (inner == outer) return true;
    if (outer == "/") return true;
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  return inside(a, b) || inside(b, a);
}

std::expected<std::string, StorageError> confine_path(const std::optional<std::string>& archive_dir,
                                                      std::string_view path) {
  // An unset directory and an empty one are refused alike, before the path is looked at.
  if (!archive_dir || archive_dir->empty())
    return std::unexpected(StorageError::internal(std::string(kNoArchiveDirText)));
  auto root = resolve_path(*archive_dir);
  if (!root) return std::unexpected(std::move(root.error()));
  auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Both sides are resolved the same way before comparing, so links in either are followed. The
  // character after the root must be a slash: with root /srv/backup, /srv/backup2/x is refused,
  // while the root itself is accepted.
  const bool under = *root == "/" || *resolved == *root ||
                     (resolved->starts_with(*root) && (*resolved)[root->size()] == '/');
  if (!under)
    return std::unexpected(StorageError::internal(fmt::format("{}{}", kOutsideText, path)));
  // The caller gets the resolved form that was compared, not the spelling it passed in.
  return *resolved;
}

}  // namespace backup_archive
}  // namespace morvalen_storage
