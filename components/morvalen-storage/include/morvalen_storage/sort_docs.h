// Collecting a read's documents in its sort order: every document sorted
// (stable), or only the first `keep` of that order, held in a bounded heap
// so a sort with a limit keeps `keep` documents, not the collection.
//
// Both give exactly the documents, in exactly the order, that a stable sort
// of everything followed by taking the first `keep` would give: equal sort
// keys keep their arrival order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/collation.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/index_keys.h"

namespace morvalen_storage {

// Whether `a` orders before `b` under `spec`: entry by entry, bytewise,
// direction -1 inverting the outcome.
bool sort_keys_less(const std::vector<std::string>& a, const std::vector<std::string>& b,
                    const SortSpec& spec);

class SortCollector {
 public:
  // `keep` of SIZE_MAX keeps everything. Borrowed: spec and collation.
  SortCollector(const SortSpec& spec, const morvalen_core::collation::Collation* collation,
                size_t keep);
  SortCollector(const SortCollector&) = delete;
  SortCollector& operator=(const SortCollector&) = delete;

  // Takes one document (raw BSON) in arrival order.
  std::expected<void, StorageError> add(std::string_view doc);
  std::expected<void, StorageError> add(std::string&& doc);
  // The collected documents in sort order; the collector is spent.
  std::vector<std::string> finish();

 private:
  struct Item {
    std::vector<std::string> key;
    uint64_t seq = 0;
    std::string doc;
  };
  bool before(const Item& a, const Item& b) const;
  std::expected<std::vector<std::string>, StorageError> key_of(std::string_view doc) const;
  std::expected<void, StorageError> add_keyed(std::vector<std::string> key, std::string_view view,
                                              std::string* owned);

  const SortSpec& spec_;
  const morvalen_core::collation::Collation* collation_;
  size_t keep_;
  // The first field of each sort path, each once.
  std::vector<std::string> top_fields_;
  uint64_t seq_ = 0;
  // With a bound: a max-heap under before(), its top the last kept.
  std::vector<Item> items_;
};

}  // namespace morvalen_storage
