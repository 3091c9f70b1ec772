// Collecting a read's documents in its sort order: every document sorted
// (stable), or only the first `keep` of that order, held in a bounded heap
// so a sort with a limit keeps `keep` documents, not the collection.
//
// Both give exactly the documents, in exactly the order, that a stable sort
// of everything followed by taking the first `keep` would give: equal sort
// keys keep their arrival order.
//
// Without a bound and with a spill budget, the collector sorts what it holds
// into a run file once its documents and keys pass the budget, and merges
// the runs with what it still holds at the end; the files are removed when
// the collector is finished or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/collation.h"
#include "morvalen_core/spill.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/index_keys.h"

namespace morvalen_storage {

// Whether `a` orders before `b` under `spec`: entry by entry, bytewise,
// direction -1 inverting the outcome.
bool sort_keys_less(const std::vector<std::string>& a, const std::vector<std::string>& b,
                    const SortSpec& spec);

class SortCollector {
 public:
  // `keep` of SIZE_MAX keeps everything. Borrowed: spec, collation and
  // budget (none: never spill; only an unbounded collector spills).
  SortCollector(const SortSpec& spec, const morvalen_core::collation::Collation* collation,
                size_t keep, const morvalen_core::spill::Budget* budget = nullptr);
  SortCollector(const SortCollector&) = delete;
  SortCollector& operator=(const SortCollector&) = delete;

  // Takes one document (raw BSON) in arrival order.
  std::expected<void, StorageError> add(std::string_view doc);
  std::expected<void, StorageError> add(std::string&& doc);
  // The collected documents in sort order; the collector is spent.
  std::expected<std::vector<std::string>, StorageError> finish();
  // The same order as a stream: once runs were spilled, merged from them as
  // it is read (the stream then owns the files); otherwise over the held
  // documents. The collector is spent.
  std::expected<std::unique_ptr<morvalen_core::spill::DocStream>, StorageError> finish_stream();
  // How many run files were written (each removed again by finish).
  size_t runs_spilled() const { return runs_spilled_; }

 private:
  struct Item {
    std::vector<std::string> key;
    uint64_t seq = 0;
    std::string doc;
    // The integer of a one-field key taken from an int32 or int64.
    std::optional<int64_t> int_key;
  };
  bool before(const Item& a, const Item& b) const;
  std::expected<void, StorageError> spill_run();
  // The merge of the runs with what is held, which it takes.
  std::unique_ptr<morvalen_core::spill::DocStream> merge_runs();
  void sort_held();
  // The sort key of `doc` into `key` (its strings reused where they can be);
  // false when the document is known to lose to everything a full bounded
  // heap keeps, its key then left unbuilt.
  std::expected<bool, StorageError> key_of(std::string_view doc, std::vector<std::string>& key);
  std::expected<void, StorageError> add_keyed(std::string_view view, std::string* owned);

  const SortSpec& spec_;
  morvalen_core::spill::Directions descending_;
  const morvalen_core::collation::Collation* collation_;
  size_t keep_;
  // The first field of each sort path, each once, and for each sort path
  // the position of its first field there.
  std::vector<std::string> top_fields_;
  std::vector<size_t> spec_top_;
  // Whether every sort path is a top-level name.
  bool top_level_only_ = true;
  // The key component of a missing value.
  std::string null_key_;
  // Scratch reused across documents: the top-level fields found, and the
  // key of the document being added.
  std::vector<std::optional<morvalen_core::RawElement>> found_;
  std::vector<std::string> probe_;
  std::optional<int64_t> probe_int_;
  // With a full bound whose last kept has an integer key: that integer.
  std::optional<int64_t> bound_int_;
  uint64_t seq_ = 0;
  // With a bound: a max-heap under before(), its top the last kept.
  std::vector<Item> items_;
  const morvalen_core::spill::Budget* budget_;
  // What items_ holds, as counted against the budget.
  size_t held_bytes_ = 0;
  std::vector<morvalen_core::spill::SpillFile> runs_;
  size_t runs_spilled_ = 0;
};

}  // namespace morvalen_storage
