// ORDER BY over whole row documents.
#include "morvalen_pgserver/row_order.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/calendar.h"
#include "morvalen_pgplan/order.h"
#include "morvalen_pgplan/stored_row.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgplan::EnumOrder;
using morvalen_pgplan::Ordering;
using morvalen_pgplan::OrderKey;

const BsonValue* non_null(const BsonDocument& row, const std::string& field) {
  const BsonValue* v = row.get(field);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// -1, 0 or 1: a against b under one key. Timestamps of the same
// millisecond are told apart by their sub-millisecond companions.
int compare_under(const BsonDocument& a, const BsonDocument& b, const OrderKey& key,
                  const EnumOrder* labels) {
  const BsonValue* x = non_null(a, key.field);
  const BsonValue* y = non_null(b, key.field);
  const int c = compare_ordered(x, y, key.ascending, key.nulls_last, labels);
  // Labels have no sub-millisecond companion.
  if (c != 0 || x == nullptr || y == nullptr || (labels != nullptr && labels->has_labels()))
    return c;
  auto whole_x = morvalen_pgplan::with_companion(a, key.field, *x);
  auto whole_y = morvalen_pgplan::with_companion(b, key.field, *y);
  if (!whole_x && !whole_y) return 0;
  return compare_ordered(whole_x ? &*whole_x : x, whole_y ? &*whole_y : y, key.ascending,
                         key.nulls_last, labels);
}

}  // namespace

int compare_ordered(const BsonValue* x, const BsonValue* y, bool ascending, bool nulls_last,
                    const EnumOrder* labels) {
  if (x == nullptr && y == nullptr) return 0;
  if (x == nullptr) return nulls_last ? 1 : -1;
  if (y == nullptr) return nulls_last ? -1 : 1;
  int c = 0;
  switch (labels != nullptr ? labels->compare(*x, *y)
                            : morvalen_pgplan::compare_constants(*x, *y)) {
    case Ordering::Less:
      c = -1;
      break;
    case Ordering::Greater:
      c = 1;
      break;
    case Ordering::Equal:
    case Ordering::NotComparable:
      return 0;
  }
  return ascending ? c : -c;
}

namespace {

bool rows_ordered(const BsonDocument& a, const BsonDocument& b, std::span<const OrderKey> keys,
                  const KeyEnumOrders& enums) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const EnumOrder* labels = i < enums.size() && enums[i] ? &*enums[i] : nullptr;
    if (int c = compare_under(a, b, keys[i], labels); c != 0) return c < 0;
  }
  return false;
}

}  // namespace

bool row_before(const BsonDocument& a, const BsonDocument& b, std::span<const OrderKey> keys,
                const KeyEnumOrders& enums) {
  return rows_ordered(a, b, keys, enums);
}

namespace {

// One row's value under one key, looked up once before the sort: the
// stored value (null for NULL), the whole timestamp when a companion
// carries its microseconds, and the value's sort key when its type has one.
struct SortCell {
  const BsonValue* value = nullptr;
  std::optional<BsonValue> whole;
  std::string key;
  const BsonValue* compared() const { return whole ? &*whole : value; }
};

int compare_cells(const SortCell& x, const SortCell& y, const OrderKey& key, bool keyed,
                  const EnumOrder* labels) {
  if (!keyed || x.value == nullptr || y.value == nullptr)
    return compare_ordered(x.compared(), y.compared(), key.ascending, key.nulls_last, labels);
  const int c = x.key.compare(y.key);
  if (c == 0) return 0;
  return (c < 0) == key.ascending ? -1 : 1;
}

// A sort key of at most eight bytes as an integer of the same order.
uint64_t packed_key(std::string_view key) {
  uint64_t v = 0;
  for (size_t b = 0; b < 8; ++b) v = v << 8 | (b < key.size() ? static_cast<uint8_t>(key[b]) : 0);
  return v;
}

// The packed sort key of a date in the form the store writes for years 1
// to 9999, YYYY-MM-DD, read in place: what packing TypedOrder's sort key
// of the text gives (its days since 2000-01-01 as a biased 32-bit integer
// in the high half), without building the value or the key. None for any
// other text (BC, wider years, the infinities), which the type reads.
std::optional<uint64_t> iso_date_packed_key(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto digit = [&](size_t i) { return static_cast<unsigned>(text[i] - '0'); };
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (digit(i) > 9) return std::nullopt;
  const int year = static_cast<int>(digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3));
  const int month = static_cast<int>(digit(5) * 10 + digit(6));
  const int day = static_cast<int>(digit(8) * 10 + digit(9));
  if (year == 0 || month < 1 || month > 12 || day < 1 ||
      day > morvalen_core::calendar::days_in_month(year, month))
    return std::nullopt;
  constexpr int64_t kPgEpochDays = 10957;  // 2000-01-01, in days since 1970-01-01
  const int64_t days = morvalen_core::calendar::days_from_civil(year, month, day) - kPgEpochDays;
  const uint32_t biased = static_cast<uint32_t>(static_cast<int32_t>(days)) ^ (uint32_t{1} << 31);
  return uint64_t{biased} << 32;
}

// Below this many keys a comparison sort is as quick as the passes.
constexpr size_t kRadixFrom = 512;

// Sorts by key, stably: a least-significant-byte-first radix sort, one
// pass per byte in which the keys differ. The rows come in row-number
// order, so a stable sort is the order with ties broken by row number.
void radix_sort_packed(std::vector<std::pair<uint64_t, uint32_t>>& keyed) {
  const size_t n = keyed.size();
  if (n < kRadixFrom) {
    std::sort(keyed.begin(), keyed.end());
    return;
  }
  uint64_t all_or = 0, all_and = ~uint64_t{0};
  for (const auto& [v, i] : keyed) {
    all_or |= v;
    all_and &= v;
  }
  std::vector<std::pair<uint64_t, uint32_t>> other(n);
  for (int shift = 0; shift < 64; shift += 8) {
    // A byte every key shares orders nothing.
    if (((all_or ^ all_and) >> shift & 0xFF) == 0) continue;
    size_t counts[256] = {};
    for (const auto& [v, i] : keyed) ++counts[v >> shift & 0xFF];
    size_t at = 0;
    for (size_t& c : counts) {
      const size_t here = c;
      c = at;
      at += here;
    }
    for (const auto& kv : keyed) other[counts[kv.first >> shift & 0xFF]++] = kv;
    keyed.swap(other);
  }
}

// The row numbers in order of their packed keys, the NULLs' rows placed
// before or after them in their input order. Ties keep the input order:
// the row number breaks them.
std::vector<uint32_t> order_of_packed(std::vector<std::pair<uint64_t, uint32_t>>& keyed,
                                      const std::vector<uint32_t>& nulls, const OrderKey& key) {
  // Descending is ascending over the keys' complements; ties keep the
  // row order either way.
  if (!key.ascending)
    for (auto& kv : keyed) kv.first = ~kv.first;
  radix_sort_packed(keyed);
  std::vector<uint32_t> order;
  order.reserve(keyed.size() + nulls.size());
  if (!key.nulls_last) order.insert(order.end(), nulls.begin(), nulls.end());
  for (const auto& [v, i] : keyed) order.push_back(i);
  if (key.nulls_last) order.insert(order.end(), nulls.begin(), nulls.end());
  return order;
}

// One key whose sort keys all fit in eight bytes (dates, timestamps): the
// keys as integers beside the row numbers, sorted in one flat array, the
// NULLs kept aside in their order. False when a key is longer.
bool short_keys_order(const std::vector<SortCell>& cells, const OrderKey& key,
                      std::vector<uint32_t>& order) {
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  std::vector<uint32_t> nulls;
  keyed.reserve(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    const SortCell& c = cells[i];
    if (c.value == nullptr) {
      nulls.push_back(static_cast<uint32_t>(i));
      continue;
    }
    if (c.key.size() > 8) return false;
    keyed.emplace_back(packed_key(c.key), static_cast<uint32_t>(i));
  }
  order = order_of_packed(keyed, nulls, key);
  return true;
}

}  // namespace

namespace {

const EnumOrder* key_labels_at(const KeyEnumOrders& enums, size_t j) {
  return j < enums.size() && enums[j] ? &*enums[j] : nullptr;
}

// Only timestamps carry a companion: labels and the other text-held types
// skip the look-up.
bool may_have_companion(const EnumOrder* labels) {
  const morvalen_pgplan::TypedOrder* typed = labels != nullptr ? labels->typed() : nullptr;
  return labels == nullptr ||
         (typed != nullptr && typed->kind() == morvalen_pgplan::TypedOrder::Kind::Timestamp);
}

// Builds each cell's sort key, once its value is found, then sorts the row
// numbers: one short key in a flat array, anything else compared cell by
// cell.
std::vector<uint32_t> order_of_cells(std::vector<SortCell>& cells, size_t n,
                                     std::span<const OrderKey> keys, const KeyEnumOrders& enums,
                                     const std::atomic<bool>* stop) {
  const size_t k = keys.size();
  std::vector<bool> keyed(k, false);
  for (size_t j = 0; j < k; ++j) {
    const EnumOrder* labels = key_labels_at(enums, j);
    const morvalen_pgplan::TypedOrder* typed = labels != nullptr ? labels->typed() : nullptr;
    if (typed == nullptr) continue;
    bool all_keyed = true;
    for (size_t i = 0; i < n && all_keyed; ++i) {
      SortCell& cell = cells[i * k + j];
      if (cell.value == nullptr) continue;
      auto key = typed->sort_key(*cell.compared());
      if (!key) {
        all_keyed = false;
        continue;
      }
      cell.key = std::move(*key);
    }
    keyed[j] = all_keyed;
  }
  std::vector<uint32_t> order;
  if (k == 1 && keyed[0] && short_keys_order(cells, keys[0], order)) return order;
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  // Once `stop` is set every pair compares equal, which ends the sort in
  // one cheap pass over what is left.
  uint32_t compares = 0;
  bool stopped = false;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (stop != nullptr && (++compares & 4095) == 0 && stop->load(std::memory_order_relaxed))
      stopped = true;
    if (stopped) return false;
    for (size_t j = 0; j < k; ++j) {
      if (int c = compare_cells(cells[a * k + j], cells[b * k + j], keys[j], keyed[j],
                                key_labels_at(enums, j));
          c != 0)
        return c < 0;
    }
    return false;
  });
  return order;
}

}  // namespace

void sort_rows(std::vector<BsonDocument>& rows, std::span<const OrderKey> keys,
               const KeyEnumOrders& enums, const std::atomic<bool>* stop) {
  if (keys.empty() || rows.size() < 2) return;
  // Each value is read once, not at every comparison: the fields found,
  // the companions joined and a type's sort key built, then the row
  // numbers sorted.
  const size_t n = rows.size(), k = keys.size();
  std::vector<SortCell> cells(n * k);
  for (size_t j = 0; j < k; ++j) {
    const bool companion = may_have_companion(key_labels_at(enums, j));
    for (size_t i = 0; i < n; ++i) {
      SortCell& cell = cells[i * k + j];
      cell.value = non_null(rows[i], keys[j].field);
      if (cell.value != nullptr && companion)
        cell.whole = morvalen_pgplan::with_companion(rows[i], keys[j].field, *cell.value);
    }
  }
  std::vector<uint32_t> order = order_of_cells(cells, n, keys, enums, stop);
  cells.clear();
  cells.shrink_to_fit();
  std::vector<BsonDocument> sorted;
  sorted.reserve(n);
  for (uint32_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

std::vector<uint32_t> sort_encoded_rows(std::span<const std::string_view> rows,
                                        std::span<const OrderKey> keys, const KeyEnumOrders& enums,
                                        const std::atomic<bool>* stop) {
  const size_t n = rows.size(), k = keys.size();
  if (k == 0 || n < 2) {
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    return order;
  }
  // Only the key fields are read out of each row, into the cell that then
  // holds the value itself (`whole`), the companion joined when there is
  // one; the rest of the row stays encoded.
  std::vector<std::string> companions(k);
  std::vector<bool> companion(k);
  for (size_t j = 0; j < k; ++j) {
    companion[j] = may_have_companion(key_labels_at(enums, j));
    if (companion[j]) companions[j] = morvalen_pgplan::companion_name(keys[j].field);
  }
  const auto read = [](const morvalen_core::RawDocument& doc,
                       std::string_view field) -> std::optional<BsonValue> {
    auto found = doc.find(field);
    if (!found || !*found) return std::nullopt;
    // Texts (dates, jsonb, ...) are taken as they are: the rows were
    // checked whole before.
    if ((*found)->type == morvalen_core::BsonType::kString)
      return BsonValue(std::string((*found)->as_string()));
    auto value = (*found)->to_value();
    if (!value || value->is_null()) return std::nullopt;
    return std::move(*value);
  };
  // One key of a type whose sort keys are short and that has no companion
  // (dates, timetz): each row's key packed as it is read, no cell kept.
  // A key that does not fit sends the rows the general way.
  const EnumOrder* labels = key_labels_at(enums, 0);
  const morvalen_pgplan::TypedOrder* typed = labels != nullptr ? labels->typed() : nullptr;
  if (k == 1 && typed != nullptr && !companion[0]) {
    std::vector<std::pair<uint64_t, uint32_t>> keyed;
    std::vector<uint32_t> nulls;
    keyed.reserve(n);
    bool packed = true;
    const bool dates = typed->kind() == morvalen_pgplan::TypedOrder::Kind::Date;
    for (size_t i = 0; i < n && packed; ++i) {
      auto doc = morvalen_core::RawDocument::from(rows[i]);
      if (dates && doc) {
        auto found = doc->find(keys[0].field);
        if (found && *found && (*found)->type == morvalen_core::BsonType::kString)
          if (auto v = iso_date_packed_key((*found)->as_string())) {
            keyed.emplace_back(*v, static_cast<uint32_t>(i));
            continue;
          }
      }
      std::optional<BsonValue> value = doc ? read(*doc, keys[0].field) : std::nullopt;
      if (!value) {
        nulls.push_back(static_cast<uint32_t>(i));
        continue;
      }
      auto key = typed->sort_key(*value);
      packed = key && key->size() <= 8;
      if (packed) keyed.emplace_back(packed_key(*key), static_cast<uint32_t>(i));
    }
    if (packed) return order_of_packed(keyed, nulls, keys[0]);
  }
  std::vector<SortCell> cells(n * k);
  for (size_t i = 0; i < n; ++i) {
    auto doc = morvalen_core::RawDocument::from(rows[i]);
    if (!doc) continue;
    for (size_t j = 0; j < k; ++j) {
      std::optional<BsonValue> value = read(*doc, keys[j].field);
      if (!value) continue;
      SortCell& cell = cells[i * k + j];
      if (companion[j] && value->get_if<morvalen_core::BsonDateTime>() != nullptr) {
        const std::optional<BsonValue> part = read(*doc, companions[j]);
        cell.whole =
            morvalen_pgplan::with_companion_value(*value, part ? &*part : nullptr);
      }
      if (!cell.whole) cell.whole = std::move(*value);
      cell.value = &*cell.whole;
    }
  }
  return order_of_cells(cells, n, keys, enums, stop);
}

KeyEnumOrders key_enum_orders(const morvalen_pgcatalog::TableDef& source,
                              std::span<const OrderKey> keys) {
  KeyEnumOrders out;
  bool any = false;
  for (const OrderKey& key : keys) {
    std::optional<EnumOrder> labels;
    for (const morvalen_pgcatalog::Column& c : source.columns)
      if (source.field_of(c.name) == key.field) {
        labels = EnumOrder::for_type(c.type);
        break;
      }
    any = any || labels.has_value();
    out.push_back(std::move(labels));
  }
  if (!any) out.clear();
  return out;
}

}  // namespace morvalen_pgserver
