/*
 * Sorts documents in batches through temporary files and merges the batches back into one stream.
 * write_sorted_run sorts a batch, writes one record per item and rewinds, so the file it returns
 * is ready to read; merge_sorted_runs takes such files plus a batch still in memory, which must
 * already be sorted. Both steps order items by sort_item_before and must be given the same
 * directions. The put and get functions define the record layout, so writer and reader have to
 * change together. stream_of offers the same pull interface over documents held in memory.
 */
#include "morvalen_core/spill.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace morvalen_core::spill {

namespace {

// Reads errno, so it must run before any other call that could overwrite it.
std::string failure(std::string_view what, const std::string& path) {
  return fmt::format("spill file {} {}: {}", path, what, std::strerror(errno));
}

}  // namespace

std::expected<SpillFile, std::string> SpillFile::create(const std::string& dir) {
  std::error_code ec;
  // Spilled rows are user data: the folder is the owner's alone, as
  // mkstemp makes each file.
  if (std::filesystem::create_directories(dir, ec)) {
    // Applies only when the call above made the directory; one that already existed keeps its
    // permissions.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  if (ec) return std::unexpected(fmt::format("spill directory {}: {}", dir, ec.message()));
  std::string path = dir + "/spill-XXXXXX";
  // mkstemp replaces the X characters in place, so path holds the real file name afterwards.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return std::unexpected(failure("create", path));
  std::FILE* file = ::fdopen(fd, "w+b");
  if (file == nullptr) {
    // The message is built before close and unlink, which may change errno.
    std::string error = failure("open", path);
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(std::move(error));
  }
  return SpillFile(file, std::move(path));
}

SpillFile::SpillFile(SpillFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)) {
  // A moved-from string has unspecified contents. Without the clear, the source's destructor could
  // unlink the file that now belongs to this object.
  other.path_.clear();
}

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
  if (this != &other) {
    // Releases and deletes the file held so far before taking over the other one.
    close();
    file_ = std::exchange(other.file_, nullptr);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

SpillFile::~SpillFile() { close(); }

// Closes and deletes the file. Both members are reset, so a second call does nothing, nor does a
// call on a moved-from object.
void SpillFile::close() {
  if (file_ != nullptr) std::fclose(std::exchange(file_, nullptr));
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

std::expected<void, std::string> SpillFile::write(std::string_view record) {
  char header[8];
  // The length goes out lowest byte first, matching get_u64 in read: 258 is stored as 2, 1 and six
  // zero bytes.
  for (int i = 0; i < 8; ++i) header[i] = static_cast<char>((record.size() >> (8 * i)) & 0xFF);
  if (std::fwrite(header, 1, sizeof header, file_) != sizeof header ||
      std::fwrite(record.data(), 1, record.size(), file_) != record.size()) {
    return std::unexpected(failure("write", path_));
  }
  return {};
}

std::expected<void, std::string> SpillFile::rewind() {
  // A stream opened for update needs a flush or a reposition between writing and reading; this
  // does both.
  if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) {
    return std::unexpected(failure("rewind", path_));
  }
  return {};
}

std::expected<bool, std::string> SpillFile::read(std::string& out) {
  char header[8];
  const size_t got = std::fread(header, 1, sizeof header, file_);
  // Only an end exactly between records counts as the end of the file. A header cut to 1 to 7
  // bytes is an error.
  if (got == 0 && std::feof(file_)) return false;
  std::string_view in(header, got);
  uint64_t size = 0;
  if (got != sizeof header || !get_u64(in, size)) return std::unexpected(failure("read", path_));
  out.resize(size);
  if (std::fread(out.data(), 1, size, file_) != size) {
    return std::unexpected(failure("read", path_));
  }
  return true;
}

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_bytes(std::string& out, std::string_view bytes) {
  put_u64(out, bytes.size());
  out.append(bytes);
}

// Consumes eight bytes on success and leaves in unchanged on failure. The cast to unsigned char
// stops a byte such as 0xFF from being sign-extended over the higher bits.
bool get_u64(std::string_view& in, uint64_t& v) {
  if (in.size() < 8) return false;
  v = 0;
  for (int i = 0; i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(8);
  return true;
}

// The result is a view into the buffer behind in, so it must be copied before that buffer is
// reused. If the payload is short, the length has already been consumed.
bool get_bytes(std::string_view& in, std::string_view& bytes) {
  uint64_t size = 0;
  if (!get_u64(in, size) || in.size() < size) return false;
  bytes = in.substr(0, size);
  in.remove_prefix(size);
  return true;
}

namespace {

class HeldStream final : public DocStream {
 public:
  explicit HeldStream(std::vector<std::string> docs) : docs_(std::move(docs)) {}
  std::expected<bool, std::string> next(std::string& out) override {
    if (at_ == docs_.size()) {
      docs_.clear();
      docs_.shrink_to_fit();
      return false;
    }
    out = std::move(docs_[at_++]);
    return true;
  }

 private:
  std::vector<std::string> docs_;
  size_t at_ = 0;
};

constexpr std::string_view kTruncatedRun = "spill run record is truncated";

// Merges run files and the held remainder: one head per source in a
// min-heap. Arrival numbers are unique, so the merge order is the stable
// order.
class MergeStream final : public DocStream {
 public:
  MergeStream(Directions descending, std::vector<SortItem> held, std::vector<SpillFile> runs)
      : descending_(std::move(descending)),
        held_(std::move(held)),
        runs_(std::move(runs)),
        heads_(runs_.size() + 1) {}

  // The heap's order: a source whose head comes later sinks.
  struct After {
    // The standard heap functions keep the greatest element in front, so the arguments are swapped
    // to bring the earliest head there.
    const MergeStream* self;
    bool operator()(size_t a, size_t b) const {
      return sort_item_before(self->heads_[b], self->heads_[a], self->descending_);
    }
  };
  After after() const { return After{this}; }

  std::expected<bool, std::string> next(std::string& out) override {
    // The first heads are loaded here rather than in the constructor, so a read error can be
    // returned to the caller.
    if (!started_) {
      started_ = true;
      for (size_t src = 0; src < heads_.size(); ++src) {
        auto live = advance(src);
        if (!live) return std::unexpected(std::move(live.error()));
        if (*live) heap_.push_back(src);
      }
      std::make_heap(heap_.begin(), heap_.end(), after());
    }
    if (heap_.empty()) {
      // Done: the files go now rather than with the stream.
      runs_.clear();
      held_.clear();
      return false;
    }
    // Moves the earliest source to the back of the heap. This has to come before advance, which
    // replaces the head the heap order depends on.
    std::pop_heap(heap_.begin(), heap_.end(), after());
    const size_t src = heap_.back();
    out = std::move(heads_[src].doc);
    auto live = advance(src);
    if (!live) return std::unexpected(std::move(live.error()));
    if (*live) {
      // The source is still at the back with its new head, so push_heap can sift it into place; an
      // exhausted source is dropped instead.
      std::push_heap(heap_.begin(), heap_.end(), after());
    } else {
      heap_.pop_back();
    }
    return true;
  }

 private:
  // Loads the next item of `src` into its head; false when it has none.
  std::expected<bool, std::string> advance(size_t src) {
    // The index after the last run stands for the held items. They are taken front to back without
    // sorting.
    if (src == runs_.size()) {
      if (held_next_ == held_.size()) return false;
      heads_[src] = std::move(held_[held_next_++]);
      return true;
    }
    auto got = runs_[src].read(record_);
    if (!got || !*got) return got;
    std::string_view in(record_);
    SortItem& item = heads_[src];
    std::string_view doc;
    // Reads the fields in the order write_sorted_run puts them: seq, document, then key parts.
    if (!get_u64(in, item.seq) || !get_bytes(in, doc))
      return std::unexpected(std::string(kTruncatedRun));
    item.doc.assign(doc);
    // The record does not store the number of key parts, so each item must have been written with
    // exactly one part per direction.
    item.key.resize(descending_.size());
    for (std::string& k : item.key) {
      std::string_view part;
      if (!get_bytes(in, part)) return std::unexpected(std::string(kTruncatedRun));
      k.assign(part);
    }
    return true;
  }

  Directions descending_;
  std::vector<SortItem> held_;
  size_t held_next_ = 0;
  std::vector<SpillFile> runs_;
  // Must stay declared after runs_: members are initialised in declaration order, and the
  // constructor sizes this from runs_.size(). The extra slot is for the held items.
  std::vector<SortItem> heads_;
  std::vector<size_t> heap_;
  std::string record_;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<DocStream> stream_of(std::vector<std::string> docs) {
  return std::make_unique<HeldStream>(std::move(docs));
}

// Compares the parts as bytes; both keys need at least as many parts as there are directions. For
// "a" against "b" the result is -1 ascending and 1 descending.
int compare_sort_keys(const std::vector<std::string>& a, const std::vector<std::string>& b,
                      const Directions& descending) {
  for (size_t i = 0; i < descending.size(); ++i) {
    const int cmp = a[i].compare(b[i]);
    if (cmp != 0) return (cmp < 0) == descending[i] ? 1 : -1;
  }
  return 0;
}

bool sort_item_before(const SortItem& a, const SortItem& b, const Directions& descending) {
  const int cmp = compare_sort_keys(a.key, b.key, descending);
  // The arrival number settles ties, which lets write_sorted_run use the unstable std::sort and
  // still get the stable order.
  return cmp != 0 ? cmp < 0 : a.seq < b.seq;
}

std::expected<SpillFile, std::string> write_sorted_run(std::vector<SortItem>& items,
                                                       const Directions& descending,
                                                       const std::string& dir) {
  std::sort(items.begin(), items.end(), [&](const SortItem& a, const SortItem& b) {
    return sort_item_before(a, b, descending);
  });
  auto file = SpillFile::create(dir);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string record;
  for (const SortItem& item : items) {
    record.clear();
    put_u64(record, item.seq);
    put_bytes(record, item.doc);
    for (const std::string& k : item.key) put_bytes(record, k);
    // On failure the SpillFile destructor deletes the partial file, and items stays filled, though
    // now sorted.
    if (auto r = file->write(record); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = file->rewind(); !r) return std::unexpected(std::move(r.error()));
  items.clear();
  return std::move(*file);
}

std::unique_ptr<DocStream> merge_sorted_runs(Directions descending, std::vector<SortItem> held,
                                             std::vector<SpillFile> runs) {
  return std::make_unique<MergeStream>(std::move(descending), std::move(held), std::move(runs));
}

}  // namespace morvalen_core::spill
