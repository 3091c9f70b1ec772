/*
 * Holds pending oplog entries and their pre-images in the order they were appended, in memory up
 * to a byte budget and beyond it in spill files. Appending fills an in-memory tail; when that
 * exceeds the budget, the whole tail is encoded into the last file. A replay visits the files
 * first and the tail last, which keeps the order, since the tail holds what came after the files'
 * records. A file is sealed once it has been read or a write to it has failed, and the next spill
 * then starts another.
 */
#include "morvalen_storage/oplog_spool.h"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "morvalen_storage/records.h"

namespace morvalen_storage {

namespace spill = morvalen_core::spill;

namespace {

// The record of one entry: its form, its bytes, then its pre-image.
constexpr char kFormBytes = 'b';
constexpr char kFormDocument = 'd';
constexpr char kNoImage = '0';
constexpr char kImage = '1';
// Bookkeeping an entry costs in memory besides its bytes.
constexpr uint64_t kEntryOverhead = 96;

constexpr std::string_view kUnreadable = "a spilled oplog entry does not read back";

void report(std::string_view line) {
  // A string_view need not end in a null byte, so its length is passed too.
  std::fprintf(stderr, "morvalen-storage: %.*s\n", static_cast<int>(line.size()), line.data());
}

// An estimate to set against the memory budget: a 200-byte raw entry with a 50-byte image counts
// as 96 + 50 + 200 = 346.
uint64_t held_bytes(const PendingOplog& p) {
  uint64_t bytes = kEntryOverhead + (p.image ? p.image->size() : 0);
  if (const auto* raw = std::get_if<std::string>(&p.entry.form)) return bytes + raw->size();
  // Documents are rare here (only those that carry their own "ts" or
  // "wall"); their encoding is a fair measure.
  return bytes +
         morvalen_core::encode_document(std::get<morvalen_core::BsonDocument>(p.entry.form)).size();
}

// decode_record takes the parts off in this same order, so the two must change together.
std::string encode_record(const PendingOplog& p) {
  std::string out;
  if (const auto* raw = std::get_if<std::string>(&p.entry.form)) {
    out.push_back(kFormBytes);
    spill::put_bytes(out, *raw);
  } else {
    out.push_back(kFormDocument);
    spill::put_bytes(
        out, morvalen_core::encode_document(std::get<morvalen_core::BsonDocument>(p.entry.form)));
  }
  // The flag keeps an empty image apart from no image at all.
  out.push_back(p.image ? kImage : kNoImage);
  if (p.image) spill::put_bytes(out, *p.image);
  return out;
}

std::expected<PendingOplog, StorageError> decode_record(std::string_view in) {
  auto unreadable = [] {
    return std::unexpected(StorageError::internal(std::string(kUnreadable)));
  };
  if (in.empty()) return unreadable();
  const char form = in.front();
  in.remove_prefix(1);
  std::string_view bytes;
  // The image flag must follow the bytes, so nothing left over is unreadable too; the front() call
  // further down relies on this.
  if (!spill::get_bytes(in, bytes) || in.empty()) return unreadable();
  PendingOplog p;
  if (form == kFormBytes) {
    p.entry.form = std::string(bytes);
  } else if (form == kFormDocument) {
    auto doc = decode_doc(bytes);
    if (!doc) return std::unexpected(std::move(doc.error()));
    p.entry.form = std::move(*doc);
  } else {
    return unreadable();
  }
  const char image = in.front();
  in.remove_prefix(1);
  if (image == kImage) {
    std::string_view bytes_image;
    if (!spill::get_bytes(in, bytes_image)) return unreadable();
    p.image = std::string(bytes_image);
  } else if (image != kNoImage) {
    return unreadable();
  }
  return p;
}

}  // namespace

// The exchanges leave the source with no entries and zero counts. A plain move would copy the
// integers, and the source would go on counting entries it no longer has.
PendingOplogSpool::PendingOplogSpool(PendingOplogSpool&& other) noexcept
    : dir_(std::move(other.dir_)),
      memory_bytes_(other.memory_bytes_),
      tail_(std::exchange(other.tail_, {})),
      tail_bytes_(std::exchange(other.tail_bytes_, 0)),
      files_(std::exchange(other.files_, {})),
      count_(std::exchange(other.count_, 0)) {}

PendingOplogSpool& PendingOplogSpool::operator=(PendingOplogSpool&& other) noexcept {
  if (this == &other) return *this;
  dir_ = std::move(other.dir_);
  memory_bytes_ = other.memory_bytes_;
  tail_ = std::exchange(other.tail_, {});
  tail_bytes_ = std::exchange(other.tail_bytes_, 0);
  files_ = std::exchange(other.files_, {});
  count_ = std::exchange(other.count_, 0);
  return *this;
}

// An empty directory turns spilling off. Nothing is spilled here; the new settings count from the
// next append.
void PendingOplogSpool::set_spill(std::string dir, uint64_t memory_bytes) {
  dir_ = std::move(dir);
  memory_bytes_ = memory_bytes;
}

void PendingOplogSpool::append(std::vector<PendingOplog> entries) {
  // Counts entries in the files and the tail alike, so spilling does not change it.
  count_ += entries.size();
  for (auto& p : entries) {
    tail_bytes_ += held_bytes(p);
    tail_.push_back(std::move(p));
  }
  // Checked once for the whole batch, so the tail can exceed the budget until then. With a budget
  // of 1000, a tail of 1000 bytes stays and one of 1001 is spilled.
  if (!dir_.empty() && tail_bytes_ > memory_bytes_) spill_tail();
}

// A failure is reported but loses nothing: entries not written stay in the tail, and a later
// append over the budget tries again.
void PendingOplogSpool::spill_tail() {
  if (files_.empty() || files_.back().sealed) {
    auto made = spill::SpillFile::create(dir_);
    if (!made) {
      report(fmt::format("pending oplog entries stay in memory: {}", made.error()));
      return;
    }
    files_.push_back(File{std::move(*made)});
  }
  File& f = files_.back();
  for (size_t i = 0; i < tail_.size(); ++i) {
    if (auto written = f.file.write(encode_record(tail_[i])); !written) {
      // The records written before the failure stay counted; what follows
      // them in the file is never read, and the file takes no more.
      report(fmt::format("pending oplog entries stay in memory: {}", written.error()));
      f.sealed = true;
      // If the write at index 3 of five entries fails, the file gains three records, and entries 3
      // and 4 stay in memory with their bytes counted afresh.
      f.records += i;
      tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(i));
      tail_bytes_ = 0;
      for (const auto& p : tail_) tail_bytes_ += held_bytes(p);
      return;
    }
  }
  f.records += tail_.size();
  tail_.clear();
  tail_bytes_ = 0;
}

// Stops at the first error, whether from a file or from `visit`. The visitor must not change the
// spool, whose containers are being walked. Each file is rewound first, so a replay can be
// repeated.
std::expected<void, StorageError> PendingOplogSpool::for_each(const Visit& visit) const {
  std::string record;
  for (File& f : files_) {
    // A file once read is positioned for reading; it takes no more records.
    f.sealed = true;
    if (auto r = f.file.rewind(); !r) return std::unexpected(StorageError::internal(r.error()));
    for (size_t i = 0; i < f.records; ++i) {
      auto more = f.file.read(record);
      if (!more) return std::unexpected(StorageError::internal(more.error()));
      // The file ended before its counted records did, which is an error and not a normal end.
      if (!*more) return std::unexpected(StorageError::internal(std::string(kUnreadable)));
      auto p = decode_record(record);
      if (!p) return std::unexpected(std::move(p.error()));
      if (auto r = visit(*p); !r) return r;
    }
  }
  for (const PendingOplog& p : tail_) {
    if (auto r = visit(p); !r) return r;
  }
  return {};
}

// Keeps the directory and the budget, so the spool can be filled again under the same settings.
void PendingOplogSpool::clear() {
  files_.clear();
  tail_.clear();
  tail_bytes_ = 0;
  count_ = 0;
}

}  // namespace morvalen_storage
