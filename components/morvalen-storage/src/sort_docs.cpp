#include "morvalen_storage/sort_docs.h"

#include <algorithm>
#include <limits>

#include "morvalen_storage/records.h"

namespace morvalen_storage {

namespace {

// <0, 0, >0 as `a` orders before, with, after `b`.
int compare_keys(const std::vector<std::string>& a, const std::vector<std::string>& b,
                 const SortSpec& spec) {
  for (size_t i = 0; i < spec.size(); ++i) {
    const int cmp = a[i].compare(b[i]);
    if (cmp != 0) return (cmp < 0) == (spec[i].second == -1) ? 1 : -1;
  }
  return 0;
}

}  // namespace

bool sort_keys_less(const std::vector<std::string>& a, const std::vector<std::string>& b,
                    const SortSpec& spec) {
  return compare_keys(a, b, spec) < 0;
}

SortCollector::SortCollector(const SortSpec& spec,
                             const morvalen_core::collation::Collation* collation, size_t keep)
    : spec_(spec), collation_(collation), keep_(keep) {}

bool SortCollector::before(const Item& a, const Item& b) const {
  const int cmp = compare_keys(a.key, b.key, spec_);
  return cmp != 0 ? cmp < 0 : a.seq < b.seq;
}

std::expected<void, StorageError> SortCollector::add(std::string_view doc) {
  auto decoded = decode_doc(doc);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto key = sort_key(*decoded, spec_, collation_);
  if (!key) return std::unexpected(std::move(key.error()));
  return add_keyed(std::move(*key), doc, nullptr);
}

std::expected<void, StorageError> SortCollector::add(std::string&& doc) {
  auto decoded = decode_doc(doc);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto key = sort_key(*decoded, spec_, collation_);
  if (!key) return std::unexpected(std::move(key.error()));
  return add_keyed(std::move(*key), doc, &doc);
}

std::expected<void, StorageError> SortCollector::add_keyed(std::vector<std::string> key,
                                                           std::string_view view,
                                                           std::string* owned) {
  if (keep_ == 0) return {};
  Item item{std::move(key), seq_++, {}};
  const bool bounded = keep_ != std::numeric_limits<size_t>::max();
  auto heap_less = [this](const Item& a, const Item& b) { return before(a, b); };
  if (bounded && items_.size() == keep_) {
    // Arrivals are later than everything kept, so an equal key loses too.
    if (!before(item, items_.front())) return {};
    std::pop_heap(items_.begin(), items_.end(), heap_less);
    items_.pop_back();
  }
  item.doc = owned != nullptr ? std::move(*owned) : std::string(view);
  items_.push_back(std::move(item));
  if (bounded) std::push_heap(items_.begin(), items_.end(), heap_less);
  return {};
}

std::vector<std::string> SortCollector::finish() {
  // The sequence number breaks ties, so an unstable sort gives the stable
  // order.
  std::sort(items_.begin(), items_.end(),
            [this](const Item& a, const Item& b) { return before(a, b); });
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (Item& item : items_) out.push_back(std::move(item.doc));
  items_.clear();
  return out;
}

}  // namespace morvalen_storage
