#include "morvalen_storage/sort_docs.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "morvalen_core/interrupt.h"
#include "morvalen_core/sortkey.h"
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
                             const morvalen_core::collation::Collation* collation, size_t keep,
                             const morvalen_core::spill::Budget* budget)
    : spec_(spec),
      collation_(collation),
      keep_(keep),
      budget_(keep == std::numeric_limits<size_t>::max() ? budget : nullptr) {
  for (const auto& [path, direction] : spec_) {
    descending_.push_back(direction == -1);
    std::string top = path.substr(0, path.find('.'));
    if (top.size() != path.size()) top_level_only_ = false;
    auto at = std::find(top_fields_.begin(), top_fields_.end(), top);
    spec_top_.push_back(static_cast<size_t>(at - top_fields_.begin()));
    if (at == top_fields_.end()) top_fields_.push_back(std::move(top));
  }
  null_key_ = *morvalen_core::sortkey::encode_sort_value(morvalen_core::BsonValue(), collation_);
}

std::expected<bool, StorageError> SortCollector::key_of(std::string_view doc,
                                                        std::vector<std::string>& key) {
  // A sort path reads only below its first field, so the document made of
  // those top-level fields alone gives the same key; the other fields are
  // never decoded. Anything unusual (malformed bytes, a repeated field
  // name) takes the whole decode, which reports or settles it.
  probe_int_.reset();
  auto whole = [&]() -> std::expected<bool, StorageError> {
    auto decoded = decode_doc(doc);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto got = sort_key(*decoded, spec_, collation_);
    if (!got) return std::unexpected(std::move(got.error()));
    key = std::move(*got);
    return true;
  };
  // The key of the document made of the top-level fields found.
  auto partial = [&]() -> std::expected<bool, StorageError> {
    morvalen_core::BsonDocument part;
    for (size_t i = 0; i < top_fields_.size(); ++i) {
      if (!found_[i]) continue;
      auto value = found_[i]->to_value();
      if (!value) return whole();
      part.append(top_fields_[i], std::move(*value));
    }
    auto got = sort_key(part, spec_, collation_);
    if (!got) return std::unexpected(std::move(got.error()));
    key = std::move(*got);
    return true;
  };
  auto raw = morvalen_core::RawDocument::from(doc);
  if (!raw) return whole();
  found_.assign(top_fields_.size(), std::nullopt);
  auto it = raw->iter();
  morvalen_core::RawElement e;
  while (it.next(e)) {
    // Most names differ in length or first byte: test those before the bytes.
    size_t at = 0;
    for (; at < top_fields_.size(); ++at) {
      const std::string& f = top_fields_[at];
      if (f.size() == e.name.size() && (f.empty() || f[0] == e.name[0]) && f == e.name) break;
    }
    if (at == top_fields_.size()) continue;
    auto& slot = found_[at];
    if (slot) return whole();
    slot = e;
  }
  if (it.error()) return whole();
  if (top_level_only_) {
    // Each path is a top-level name: a value that is not an array is its
    // own sort value, encoded straight from its bytes' decoded value.
    key.resize(spec_.size());
    for (size_t i = 0; i < spec_.size(); ++i) {
      const auto& slot = found_[spec_top_[i]];
      if (!slot) {
        key[i] = null_key_;
        continue;
      }
      if (slot->type == morvalen_core::BsonType::kArray) return partial();
      if (slot->type == morvalen_core::BsonType::kUndefined) {
        key[i].assign("\x01\xFF", 2);
        continue;
      }
      if (spec_.size() == 1 && (slot->type == morvalen_core::BsonType::kInt32 ||
                                slot->type == morvalen_core::BsonType::kInt64)) {
        const int64_t v =
            slot->type == morvalen_core::BsonType::kInt32 ? slot->as_int32() : slot->as_int64();
        // Integers order by value and a later arrival loses a tie: one
        // that cannot beat the last kept needs no key.
        if (bound_int_ && (spec_[0].second == -1 ? v <= *bound_int_ : v >= *bound_int_)) {
          return false;
        }
        probe_int_ = v;
      }
      auto value = slot->to_value();
      if (!value) return whole();
      auto component = morvalen_core::sortkey::encode_sort_value(*value, collation_);
      if (!component) return std::unexpected(StorageError::UnsupportedValue{});
      key[i] = std::move(*component);
    }
    return true;
  }
  return partial();
}

bool SortCollector::before(const Item& a, const Item& b) const {
  const int cmp = morvalen_core::spill::compare_sort_keys(a.key, b.key, descending_);
  return cmp != 0 ? cmp < 0 : a.seq < b.seq;
}

std::expected<void, StorageError> SortCollector::add(std::string_view doc) {
  return add_keyed(doc, nullptr);
}

std::expected<void, StorageError> SortCollector::add(std::string&& doc) {
  return add_keyed(doc, &doc);
}

std::expected<void, StorageError> SortCollector::add_keyed(std::string_view view,
                                                           std::string* owned) {
  if (keep_ == 0) return {};
  auto keyed = key_of(view, probe_);
  const uint64_t seq = seq_++;
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  if (!*keyed) return {};
  const bool bounded = keep_ != std::numeric_limits<size_t>::max();
  auto heap_less = [this](const Item& a, const Item& b) { return before(a, b); };
  if (bounded && items_.size() == keep_) {
    // Arrivals are later than everything kept, so an equal key loses too;
    // a loser costs its key only, never a copy of the document.
    if (morvalen_core::spill::compare_sort_keys(probe_, items_.front().key, descending_) >= 0) {
      return {};
    }
    std::pop_heap(items_.begin(), items_.end(), heap_less);
    items_.pop_back();
  }
  Item item{std::move(probe_), seq, {}, probe_int_};
  probe_.clear();
  item.doc = owned != nullptr ? std::move(*owned) : std::string(view);
  if (budget_ != nullptr) {
    held_bytes_ += sizeof(Item) + item.doc.size();
    for (const std::string& k : item.key) held_bytes_ += sizeof(std::string) + k.size();
  }
  items_.push_back(std::move(item));
  if (bounded) {
    std::push_heap(items_.begin(), items_.end(), heap_less);
    if (items_.size() == keep_) bound_int_ = items_.front().int_key;
  }
  if (budget_ != nullptr && held_bytes_ > budget_->bytes) return spill_run();
  return {};
}

std::expected<void, StorageError> SortCollector::spill_run() {
  namespace spill = morvalen_core::spill;
  std::vector<spill::SortItem> run;
  run.reserve(items_.size());
  for (Item& item : items_) run.push_back({std::move(item.key), item.seq, std::move(item.doc)});
  items_.clear();
  held_bytes_ = 0;
  auto file = spill::write_sorted_run(run, descending_, budget_->dir);
  if (!file) return std::unexpected(StorageError::internal(std::move(file.error())));
  runs_.push_back(std::move(*file));
  ++runs_spilled_;
  return {};
}

void SortCollector::sort_held() {
  // The sequence number breaks ties, so an unstable sort gives the stable
  // order.
  // An operation told to stop ends the sort with every comparison
  // answering "not before"; finish() then reports the stop.
  bool stopped = false;
  morvalen_core::interrupt::LoopPoll poll;
  std::sort(items_.begin(), items_.end(), [&](const Item& a, const Item& b) {
    if (stopped || (stopped = poll.poll() != morvalen_core::interrupt::Reason::kNone)) {
      return false;
    }
    return before(a, b);
  });
}

std::expected<std::vector<std::string>, StorageError> SortCollector::finish() {
  std::vector<std::string> out;
  if (!runs_.empty()) {
    auto merged = merge_runs();
    std::string doc;
    for (;;) {
      auto got = merged->next(doc);
      if (!got) return std::unexpected(StorageError::internal(std::move(got.error())));
      if (!*got) return out;
      out.push_back(std::move(doc));
    }
  }
  sort_held();
  if (const auto stop = morvalen_core::interrupt::poll();
      stop != morvalen_core::interrupt::Reason::kNone) {
    return std::unexpected(query_fault(morvalen_core::interrupt::error_of(stop)));
  }
  out.reserve(items_.size());
  for (Item& item : items_) out.push_back(std::move(item.doc));
  items_.clear();
  return out;
}

std::expected<std::unique_ptr<morvalen_core::spill::DocStream>, StorageError>
SortCollector::finish_stream() {
  if (!runs_.empty()) return merge_runs();
  auto docs = finish();
  if (!docs) return std::unexpected(std::move(docs.error()));
  return morvalen_core::spill::stream_of(std::move(*docs));
}

std::unique_ptr<morvalen_core::spill::DocStream> SortCollector::merge_runs() {
  namespace spill = morvalen_core::spill;
  sort_held();
  std::vector<spill::SortItem> held;
  held.reserve(items_.size());
  for (Item& item : items_) held.push_back({std::move(item.key), item.seq, std::move(item.doc)});
  items_.clear();
  held_bytes_ = 0;
  return spill::merge_sorted_runs(descending_, std::move(held), std::exchange(runs_, {}));
}

}  // namespace morvalen_storage
