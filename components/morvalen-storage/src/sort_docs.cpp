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
    : spec_(spec), collation_(collation), keep_(keep) {
  for (const auto& [path, _] : spec_) {
    std::string top = path.substr(0, path.find('.'));
    if (std::find(top_fields_.begin(), top_fields_.end(), top) == top_fields_.end()) {
      top_fields_.push_back(std::move(top));
    }
  }
}

std::expected<std::vector<std::string>, StorageError> SortCollector::key_of(
    std::string_view doc) const {
  // A sort path reads only below its first field, so the document made of
  // those top-level fields alone gives the same key; the other fields are
  // never decoded. Anything unusual (malformed bytes, a repeated field
  // name) takes the whole decode, which reports or settles it.
  auto whole = [&]() -> std::expected<std::vector<std::string>, StorageError> {
    auto decoded = decode_doc(doc);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return sort_key(*decoded, spec_, collation_);
  };
  auto raw = morvalen_core::RawDocument::from(doc);
  if (!raw) return whole();
  morvalen_core::BsonDocument part;
  auto it = raw->iter();
  morvalen_core::RawElement e;
  while (it.next(e)) {
    if (std::find(top_fields_.begin(), top_fields_.end(), e.name) == top_fields_.end()) continue;
    if (part.contains(e.name)) return whole();
    auto value = e.to_value();
    if (!value) return whole();
    part.append(std::string(e.name), std::move(*value));
  }
  if (it.error()) return whole();
  return sort_key(part, spec_, collation_);
}

bool SortCollector::before(const Item& a, const Item& b) const {
  const int cmp = compare_keys(a.key, b.key, spec_);
  return cmp != 0 ? cmp < 0 : a.seq < b.seq;
}

std::expected<void, StorageError> SortCollector::add(std::string_view doc) {
  auto key = key_of(doc);
  if (!key) return std::unexpected(std::move(key.error()));
  return add_keyed(std::move(*key), doc, nullptr);
}

std::expected<void, StorageError> SortCollector::add(std::string&& doc) {
  auto key = key_of(doc);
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
