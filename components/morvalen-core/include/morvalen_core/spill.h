// Spill files: the temporary files a sort or a grouping writes once what it
// holds passes its memory budget, read back in the order written.
//
// A file is created in the budget's directory under a fresh name and is
// removed when its SpillFile is destroyed, whether the operation that made
// it ended or failed. One SpillFile belongs to one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvalen_core::spill {

// Where an operation may spill and how much it may hold before it does.
struct Budget {
  std::string dir;  // created when missing
  size_t bytes = 0;
};

// The budget when nothing else is configured: 100 MiB.
inline constexpr size_t kDefaultBudgetBytes = 100 * 1024 * 1024;

class SpillFile {
 public:
  // A new empty file in `dir`; the error text says what failed.
  static std::expected<SpillFile, std::string> create(const std::string& dir);

  SpillFile(SpillFile&& other) noexcept;
  SpillFile& operator=(SpillFile&& other) noexcept;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  // Appends one record.
  std::expected<void, std::string> write(std::string_view record);
  // Ends writing; reads start at the first record.
  std::expected<void, std::string> rewind();
  // The next record into `out`; false after the last one.
  std::expected<bool, std::string> read(std::string& out);

  const std::string& path() const { return path_; }

 private:
  SpillFile(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  void close();

  std::FILE* file_ = nullptr;
  std::string path_;
};

// Byte helpers for the records: fixed-width little-endian integers and
// length-prefixed strings.
void put_u64(std::string& out, uint64_t v);
void put_bytes(std::string& out, std::string_view bytes);
// Each reads from the front of `in` and advances it; false when `in` is
// too short.
bool get_u64(std::string_view& in, uint64_t& v);
bool get_bytes(std::string_view& in, std::string_view& bytes);

// A source of documents (raw BSON) read once, in order. Whatever files it
// reads from are its own and are removed when it is destroyed.
class DocStream {
 public:
  virtual ~DocStream() = default;
  // The next document into `out`; false once none is left.
  virtual std::expected<bool, std::string> next(std::string& out) = 0;
};

// A stream over documents already held.
std::unique_ptr<DocStream> stream_of(std::vector<std::string> docs);

// Per sort key component: true when it sorts descending.
using Directions = std::vector<bool>;

// One document of a sort: one key component per sort field, compared as
// bytes (a descending component inverts the outcome), its arrival number,
// which settles ties so that the sort is stable, and its bytes.
struct SortItem {
  std::vector<std::string> key;
  uint64_t seq = 0;
  std::string doc;
};

// <0, 0, >0 as `a` orders before, with, after `b`, on the keys alone.
int compare_sort_keys(const std::vector<std::string>& a, const std::vector<std::string>& b,
                      const Directions& descending);
// Whether `a` comes before `b`: by key, then by arrival.
bool sort_item_before(const SortItem& a, const SortItem& b, const Directions& descending);

// Sorts `items` and writes them, in that order, to a new file in `dir`
// ready to be read from its start; `items` is left empty.
std::expected<SpillFile, std::string> write_sorted_run(std::vector<SortItem>& items,
                                                       const Directions& descending,
                                                       const std::string& dir);

// The documents of the sorted runs and of `held` (sorted, not yet written)
// in one stable order; the stream owns the run files.
std::unique_ptr<DocStream> merge_sorted_runs(Directions descending, std::vector<SortItem> held,
                                             std::vector<SpillFile> runs);

}  // namespace morvalen_core::spill
