#include "morvalen_storage/pitr_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "archives/private_dirs.h"
#include "morvalen_storage/backup_archive.h"
#include "morvalen_storage/backup_archive_extract.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/replay.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage::pitr_archive {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kWriteWord = "write_segment";
constexpr std::string_view kReadWord = "read_segment";

StorageError word_err(std::string_view word, std::string_view cause) {
  return StorageError::internal(fmt::format("{}: {}", word, cause));
}

StorageError errno_err(std::string_view word, int err) {
  return word_err(word, std::generic_category().message(err));
}

// Closes a descriptor once.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// mkdir -p with mode 0700 for what it creates.
std::expected<void, StorageError> make_dirs(const std::string& dir,
                                            std::string_view word = kWriteWord) {
  if (int failed = make_private_dirs(dir); failed != 0)
    return std::unexpected(errno_err(word, failed));
  return {};
}

std::expected<void, StorageError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_err(kWriteWord, errno));
    }
    if (n == 0) return std::unexpected(word_err(kWriteWord, kShortWriteText));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void put_be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

uint32_t get_be32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return fmt::format("{}/{}", dir, name);
}

}  // namespace

std::string segment_name(int64_t first, int64_t last) {
  return fmt::format("{}{:020}-{:020}{}", kSegmentPrefix, first, last, kSegmentSuffix);
}

StorageError io_err(const std::error_code& cause) { return word_err(kWriteWord, cause.message()); }

std::expected<std::optional<std::string>, StorageError> write_segment(
    const std::string& dir, const std::vector<ArchivedEntry>& entries,
    std::optional<SegmentRange> covers) {
  if (entries.empty()) return std::optional<std::string>();
  std::string image;
  for (const auto& e : entries) {
    BsonDocument record;
    record.append("s", e.seq);
    record.append("e", e.entry);
    if (e.image) record.append("p", *e.image);
    auto bytes = encode_doc(record);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    put_be32(image, static_cast<uint32_t>(bytes->size()));
    image += *bytes;
  }
  if (auto r = make_dirs(dir); !r) return std::unexpected(std::move(r.error()));

  SegmentRange range{entries.front().seq, entries.back().seq};
  if (covers) {
    range.first = std::min(range.first, covers->first);
    range.last = std::max(range.last, covers->last);
  }
  std::string name = segment_name(range.first, range.last);
  std::string final_path = join(dir, name);
  std::string temp_path = join(dir, fmt::format(".{}.part", name));
  {
    Fd f;
    // No following a link planted under the temporary name.
    f.fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd < 0) return std::unexpected(errno_err(kWriteWord, errno));
    if (auto r = write_all(f.fd, image); !r) return std::unexpected(std::move(r.error()));
    // The pruner removes these entries from the oplog right after: the
    // segment must be on stable storage first.
    if (::fsync(f.fd) != 0) return std::unexpected(errno_err(kWriteWord, errno));
  }
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    return std::unexpected(io_err(std::error_code(errno, std::generic_category())));
  }
  {
    Fd d;
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd < 0 || ::fsync(d.fd) != 0) return std::unexpected(errno_err(kWriteWord, errno));
  }
  return std::optional<std::string>(final_path);
}

std::vector<std::string> glob_suffixed(const std::string& dir, std::string_view prefix,
                                       std::string_view suffix) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
        name.ends_with(suffix)) {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(join(dir, n));
  return out;
}

std::vector<SegmentRange> segment_ranges(const std::string& dir) {
  std::vector<SegmentRange> out;
  for (const auto& path : glob_suffixed(dir, kSegmentPrefix, kSegmentSuffix)) {
    std::string_view name(path);
    name.remove_prefix(name.rfind('/') + 1);
    name.remove_prefix(kSegmentPrefix.size());
    name.remove_suffix(kSegmentSuffix.size());
    const size_t dash = name.find('-');
    if (dash == std::string_view::npos) continue;
    auto number = [](std::string_view digits) -> std::optional<int64_t> {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return std::nullopt;
      return v;
    };
    auto first = number(name.substr(0, dash));
    auto last = number(name.substr(dash + 1));
    if (first && last && *first <= *last) out.push_back({*first, *last});
  }
  return out;
}

bool is_archive_dir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return !backup_archive::list_base_snapshots(path).empty() ||
         !glob_suffixed(path, kSegmentPrefix, kSegmentSuffix).empty();
}

std::expected<std::vector<ArchivedEntry>, StorageError> iter_archived_oplog(
    const std::string& dir) {
  std::vector<ArchivedEntry> out;
  for (const auto& file : glob_suffixed(dir, kSegmentPrefix, kSegmentSuffix)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(errno_err(kReadWord, errno != 0 ? errno : EIO));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(errno_err(kReadWord, EIO));
    std::string_view rest(bytes);
    while (rest.size() >= 4) {
      uint32_t n = get_be32(rest);
      rest.remove_prefix(4);
      if (rest.size() < n) break;  // a torn last record
      auto doc = decode_doc(rest.substr(0, n));
      if (!doc) return std::unexpected(std::move(doc.error()));
      rest.remove_prefix(n);
      ArchivedEntry e;
      if (const BsonValue* s = doc->get("s")) {
        if (s->is_int64())
          e.seq = s->as_int64();
        else if (s->is_int32())
          e.seq = s->as_int32();
      }
      if (const BsonValue* v = doc->get("e"); v != nullptr && v->is_document())
        e.entry = v->as_document();
      if (const BsonValue* p = doc->get("p"); p != nullptr && p->is_document())
        e.image = p->as_document();
      out.push_back(std::move(e));
    }
  }
  return out;
}

namespace {

constexpr std::string_view kRestoreWord = "restore_from_archive_dir";
// Entries per read of the newest base's oplog.
constexpr uint64_t kBaseReadBatch = 2000;

// A fresh private directory under the system's temporary directory,
// removed with its content when released.
class ScratchDir {
 public:
  static std::expected<ScratchDir, StorageError> make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        fmt::format("{}/morvalen-restore-XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    if (::mkdtemp(pattern.data()) == nullptr)
      return std::unexpected(errno_err(kRestoreWord, errno));
    return ScratchDir(std::move(pattern));
  }
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Entries after `base` still held in the oplog of the base snapshot at
// `snapshot`, taken at sequence number `head`: added to `entries` where
// the segments did not have them, with their pre-images when `images`
// wants them. The result is the range from the oldest entry the snapshot
// holds to its head, none when it holds no entry: the snapshot waited for
// every transaction below its head to end, so a number missing there was
// rolled back.
std::expected<std::optional<SegmentRange>, StorageError> fill_from_snapshot(
    const std::string& snapshot, int64_t base, int64_t head,
    std::map<int64_t, BsonDocument>& entries, std::map<int64_t, std::string>* images) {
  auto scratch = ScratchDir::make();
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  if (auto x = extract_backup_archive(snapshot, scratch->path()); !x)
    return std::unexpected(std::move(x.error()));
  // The pruner would remove old entries while they are read.
  StorageOptions options;
  options.pruner = false;
  auto opened = Storage::open_with_options(scratch->path(), std::move(options));
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<Storage> store = std::move(*opened);
  auto floor = store->oplog_floor_seq();
  if (!floor) return std::unexpected(std::move(floor.error()));
  int64_t from = base + 1;
  for (;;) {
    auto batch = store->read_oplog(from, kBaseReadBatch);
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (batch->empty()) break;
    for (const auto& [seq, bytes] : *batch) {
      if (seq <= base) continue;
      auto doc = morvalen_core::decode_document(bytes);
      if (!doc) return std::unexpected(StorageError::bson(doc.error().message));
      entries.try_emplace(seq, std::move(*doc));
      if (images != nullptr && !images->contains(seq)) {
        auto image = store->read_preimage(seq);
        if (!image) return std::unexpected(std::move(image.error()));
        if (*image) images->emplace(seq, std::move(**image));
      }
    }
    from = batch->back().first + 1;
  }
  // The store closes before its directory goes.
  store.reset();
  if (*floor <= 0 || *floor > head) return std::optional<SegmentRange>();
  return std::optional<SegmentRange>(SegmentRange{*floor, head});
}

// Whether every number from `first` to `last` lies in one of `ranges`
// (sorted by their first numbers), taken together where they touch.
bool covered(const std::vector<SegmentRange>& ranges, int64_t first, int64_t last) {
  std::optional<SegmentRange> run;
  for (const SegmentRange& r : ranges) {
    if (run && r.first <= run->last + 1) {
      run->last = std::max(run->last, r.last);
    } else {
      run = r;
    }
    if (run->first <= first && last <= run->last) return true;
  }
  return false;
}

}  // namespace

std::expected<replay::RestoreSummary, StorageError> restore_from_archive_dir(
    const std::string& archive_dir, const std::string& target_dir,
    const std::optional<replay::TsBound>& ts, bool use_wall, int64_t wall_millis,
    bool preserve_oplog) {
  std::optional<backup_archive::TargetTs> target_ts;
  if (ts) target_ts = backup_archive::TargetTs{ts->secs, ts->ord};
  const auto chosen = backup_archive::select_base(
      archive_dir, target_ts, !ts && use_wall ? std::optional<int64_t>(wall_millis) : std::nullopt);
  const int64_t base = chosen ? chosen->first : 0;
  if (auto r = make_dirs(target_dir, kRestoreWord); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (chosen) {
    if (auto x = extract_backup_archive(chosen->second, target_dir); !x)
      return std::unexpected(std::move(x.error()));
  }
  auto archived = iter_archived_oplog(archive_dir);
  if (!archived) return std::unexpected(std::move(archived.error()));
  // The first occurrence of a sequence number wins (segments in name order).
  std::map<int64_t, BsonDocument> entries;
  std::map<int64_t, std::string> images;
  for (ArchivedEntry& e : *archived) {
    if (e.seq <= base) continue;
    if (e.image && !images.contains(e.seq)) {
      images.emplace(e.seq, morvalen_core::encode_document(*e.image));
    }
    entries.try_emplace(e.seq, std::move(e.entry));
  }
  // Where a number may be missing because its transaction rolled back:
  // inside the range a segment's name claims, and below the newest base's
  // head from its oldest entry on.
  std::vector<SegmentRange> vouched = segment_ranges(archive_dir);
  // The newest base still holds the entries that no segment has yet.
  const auto bases = backup_archive::list_base_snapshots(archive_dir);
  if (!bases.empty() && bases.back().first > base) {
    auto f = fill_from_snapshot(bases.back().second, base, bases.back().first, entries,
                                preserve_oplog ? &images : nullptr);
    if (!f) return std::unexpected(std::move(f.error()));
    if (*f) vouched.push_back(**f);
  }
  std::sort(vouched.begin(), vouched.end(),
            [](const SegmentRange& a, const SegmentRange& b) { return a.first < b.first; });
  std::vector<std::pair<int64_t, BsonDocument>> chain;
  int64_t last = base;
  for (auto& [seq, entry] : entries) {
    if (seq != last + 1 && !covered(vouched, last + 1, seq - 1)) break;
    chain.emplace_back(seq, std::move(entry));
    last = seq;
  }
  const bool gap = !entries.empty() && entries.rbegin()->first > last;

  auto target = Storage::open_with_options(target_dir, StorageOptions{});
  if (!target) return std::unexpected(std::move(target.error()));
  // Preserved entries keep their archive numbers alone: the target does
  // not log the replayed writes under numbers of its own.
  if (preserve_oplog) (*target)->set_oplog_enabled(false);
  auto stats = replay::replay_entries(**target, chain, ts, use_wall, wall_millis, preserve_oplog);
  if (preserve_oplog) (*target)->set_oplog_enabled(true);
  if (!stats) return std::unexpected(std::move(stats.error()));
  if (preserve_oplog && !stats->collected.empty()) {
    std::map<int64_t, std::string> used;
    for (const auto& [seq, entry] : stats->collected) {
      if (auto it = images.find(seq); it != images.end()) used.emplace(seq, it->second);
    }
    auto imported = (*target)->import_oplog_segment(stats->collected, used);
    if (!imported) return std::unexpected(std::move(imported.error()));
  }
  if (auto r = (*target)->checkpoint(); !r) return std::unexpected(std::move(r.error()));
  const bool has_target = ts.has_value() || use_wall;
  if (gap && stats->processed == chain.size()) {
    if (has_target) {
      return std::unexpected(StorageError::internal(fmt::format(
          "archived oplog has a gap after seq {}: cannot reach the requested recovery time "
          "\xE2\x80\x94 take more frequent base snapshots",
          last)));
    }
    // Without a target the restore ends at the hole, but says so.
    std::fprintf(
        stderr, "%s\n",
        fmt::format(fmt::runtime(kGapNoticeFormat), last, replay::ts_text(stats->last_ts)).c_str());
  } else if (auto notice = replay::past_end_notice(*stats, last, ts, use_wall, wall_millis)) {
    // The restored state is the newest the archive has, older than was
    // asked for: the operator hears which it is.
    std::fprintf(stderr, "%s\n", notice->c_str());
  }
  return replay::RestoreSummary{stats->applied, stats->processed, stats->last_seq};
}

}  // namespace morvalen_storage::pitr_archive
