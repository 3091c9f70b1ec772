// `$bucketAuto`: documents sorted by a computed value and cut into buckets of
// about equal size, optionally with bounds rounded to a preferred-number
// series.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "bucket_internal.h"
#include "group_internal.h"
#include "morvalen_core/bucket.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/group.h"
#include "morvalen_core/interrupt.h"
#include "morvalen_core/sortkey.h"

namespace morvalen_core::group {
namespace {

// Cuts a sorted list of documents into consecutive runs and returns one accumulated document per
// run, with the run's bounds as its _id. bucket_auto_stage checks the spec, computes a value and a
// sort key per document, sorts the items, then hands them to bucket_auto_plain or, when a
// granularity is named, to bucket_auto_granular. Both cutters depend on that order: one compares
// neighbouring keys, the other takes the first value as the smallest. Items point at the caller's
// documents, which must stay in place until the stage returns. Input that is not handled here ends
// in the bare fallback signal.
std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }

// The first eight bytes of a sort key as one word that orders as the bytes
// do, shorter keys padded with zeros.
uint64_t key_head(std::string_view key) {
  // "ab" gives 0x6162000000000000. Equal heads do not prove equal keys: a key and the same key
  // followed by a zero byte share one, so callers must still compare the full keys on a tie.
  uint64_t head = 0;
  for (size_t i = 0; i < 8; ++i) {
    head <<= 8;
    // The cast keeps bytes of 0x80 and above from being sign-extended, which would set the higher
    // bits of the head and spoil the order.
    if (i < key.size()) head |= static_cast<unsigned char>(key[i]);
  }
  return head;
}

// Orders the items by key, equal keys in their input order. The sort moves
// small slots (a key's head and the item's position) rather than the items,
// which hold a value and a key each, and most comparisons end at the heads.
void sort_by_key(std::vector<BucketItem>& items) {
  // `at` indexes into items, so items must not be moved or reordered before the slots are sorted.
  struct Slot {
    uint64_t head;
    size_t at;
  };
  std::vector<Slot> slots;
  slots.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) slots.push_back(Slot{key_head(items[i].key), i});
  const auto less = [&](const Slot& a, const Slot& b) {
    if (a.head != b.head) return a.head < b.head;
    if (int c = items[a.at].key.compare(items[b.at].key); c != 0) return c < 0;
    // std::sort is not stable; the position as last criterion keeps equal keys in input order.
    return a.at < b.at;
  };
  // Documents often arrive in the order of the value they are cut by (an
  // ever-growing number or date read in natural order); one pass then
  // tells that they stay where they are.
  if (std::is_sorted(slots.begin(), slots.end(), less)) return;
  std::sort(slots.begin(), slots.end(), less);
  std::vector<BucketItem> sorted;
  sorted.reserve(items.size());
  // The slots hold every position once, so no item is moved from twice.
  for (const Slot& slot : slots) sorted.push_back(std::move(items[slot.at]));
  items = std::move(sorted);
}

// ---------------------------------------------------------------------------
// Preferred-number series. Each holds its published values scaled by 10 or
// 100 so that they are whole; the preferred numbers are these times the
// powers of ten.

constexpr std::array<double, 5> kR5 = {10, 16, 25, 40, 63};
constexpr std::array<double, 10> kR10 = {100, 125, 160, 200, 250, 315, 400, 500, 630, 800};
constexpr std::array<double, 20> kR20 = {100, 112, 125, 140, 160, 180, 200, 224, 250, 280,
                                         315, 355, 400, 450, 500, 560, 630, 710, 800, 900};
constexpr std::array<double, 40> kR40 = {100, 106, 112, 118, 125, 132, 140, 150, 160, 170,
                                         180, 190, 200, 212, 224, 236, 250, 265, 280, 300,
                                         315, 335, 355, 375, 400, 425, 450, 475, 500, 530,
                                         560, 600, 630, 670, 710, 750, 800, 850, 900, 950};
constexpr std::array<double, 80> kR80 = {
    100, 103, 106, 109, 112, 115, 118, 122, 125, 128, 132, 136, 140, 145, 150, 155,
    160, 165, 170, 175, 180, 185, 190, 195, 200, 206, 212, 218, 224, 230, 236, 243,
    250, 258, 265, 272, 280, 290, 300, 307, 315, 325, 335, 345, 355, 365, 375, 387,
    400, 412, 425, 437, 450, 462, 475, 487, 500, 515, 530, 545, 560, 580, 600, 615,
    630, 650, 670, 690, 710, 730, 750, 775, 800, 825, 850, 875, 900, 925, 950, 975};
constexpr std::array<double, 3> k125 = {10, 20, 50};
constexpr std::array<double, 6> kE6 = {10, 15, 22, 33, 47, 68};
constexpr std::array<double, 12> kE12 = {10, 12, 15, 18, 22, 27, 33, 39, 47, 56, 68, 82};
constexpr std::array<double, 24> kE24 = {10, 11, 12, 13, 15, 16, 18, 20, 22, 24, 27, 30,
                                         33, 36, 39, 43, 47, 51, 56, 62, 68, 75, 82, 91};
constexpr std::array<double, 48> kE48 = {
    100, 105, 110, 115, 121, 127, 133, 140, 147, 154, 162, 169, 178, 187, 196, 205,
    215, 226, 237, 249, 261, 274, 287, 301, 316, 332, 348, 365, 383, 402, 422, 442,
    464, 487, 511, 536, 562, 590, 619, 649, 681, 715, 750, 787, 825, 866, 909, 953};
constexpr std::array<double, 96> kE96 = {
    100, 102, 105, 107, 110, 113, 115, 118, 121, 124, 127, 130, 133, 137, 140, 143,
    147, 150, 154, 158, 162, 165, 169, 174, 178, 182, 187, 191, 196, 200, 205, 210,
    215, 221, 226, 232, 237, 243, 249, 255, 261, 267, 274, 280, 287, 294, 301, 309,
    316, 324, 332, 340, 348, 357, 365, 374, 383, 392, 402, 412, 422, 432, 442, 453,
    464, 475, 487, 499, 511, 523, 536, 549, 562, 576, 590, 604, 619, 634, 649, 665,
    681, 698, 715, 732, 750, 768, 787, 806, 825, 845, 866, 887, 909, 931, 953, 976};
constexpr std::array<double, 192> kE192 = {
    100, 101, 102, 104, 105, 106, 107, 109, 110, 111, 113, 114, 115, 117, 118, 120, 121, 123,
    124, 126, 127, 129, 130, 132, 133, 135, 137, 138, 140, 142, 143, 145, 147, 149, 150, 152,
    154, 156, 158, 160, 162, 164, 165, 167, 169, 172, 174, 176, 178, 180, 182, 184, 187, 189,
    191, 193, 196, 198, 200, 203, 205, 208, 210, 213, 215, 218, 221, 223, 226, 229, 232, 234,
    237, 240, 243, 246, 249, 252, 255, 258, 261, 264, 267, 271, 274, 277, 280, 284, 287, 291,
    294, 298, 301, 305, 309, 312, 316, 320, 324, 328, 332, 336, 340, 344, 348, 352, 357, 361,
    365, 370, 374, 379, 383, 388, 392, 397, 402, 407, 412, 417, 422, 427, 432, 437, 442, 448,
    453, 459, 464, 470, 475, 481, 487, 493, 499, 505, 511, 517, 523, 530, 536, 542, 549, 556,
    562, 569, 576, 583, 590, 597, 604, 612, 619, 626, 634, 642, 649, 657, 665, 673, 681, 690,
    698, 706, 715, 723, 732, 741, 750, 759, 768, 777, 787, 796, 806, 816, 825, 835, 845, 856,
    866, 876, 887, 898, 909, 920, 931, 942, 953, 965, 976, 988};

// The span views one of the constant tables above, so a Series owns nothing and can be copied
// freely.
struct Series {
  std::string_view name;
  std::span<const double> held;
};

const Series kSeries[] = {
    {"R5", kR5}, {"R10", kR10}, {"R20", kR20}, {"R40", kR40}, {"R80", kR80}, {"1-2-5", k125},
    {"E6", kE6}, {"E12", kE12}, {"E24", kE24}, {"E48", kE48}, {"E96", kE96}, {"E192", kE192},
};

// This granularity has no table, since its bounds are computed from the base-2 logarithm; lookups
// must test for it before calling series_for.
constexpr std::string_view kPowersOf2 = "POWERSOF2";

// Gives the largest preferred number strictly below v, which must be positive and finite. With R5,
// 30 gives 25, and 100 gives 63 rather than 100 itself.
double series_round_down(std::span<const double> m, double v) {
  double scale = 1;
  if (v <= m.front() * scale) {
    while (!(v > m.front() * scale)) {
      scale /= 10;
      // A tiny v can drive the scale down to zero. Multiplying by ten would never raise it again,
      // so the search below would not end; 0 is returned instead.
      if (scale == 0) return 0;
    }
  }
  for (;;) {
    if (v <= m.back() * scale) {
      // Here v lies above the first scaled entry and not above the last, so the search can start
      // at the second entry and must stop inside the table.
      size_t j = 1;
      while (!(v <= m[j] * scale)) ++j;
      return m[j - 1] * scale;
    }
    // v may fall in the gap between this decade's last entry and the next decade's first. The last
    // entry is then the answer, as for 100 in R5: above 63, not above 10 times 10.
    const double remembered = m.back() * scale;
    scale *= 10;
    if (v <= m.front() * scale) return remembered;
  }
}

// Gives the smallest preferred number strictly above v, the mirror of series_round_down. With R5,
// 16 gives 25, 63 gives 100, and 5 gives about 6.3 after the scale drops to a tenth.
double series_round_up(std::span<const double> m, double v) {
  double scale = 1;
  while (v >= m.back() * scale) scale *= 10;
  for (;;) {
    if (v >= m.front() * scale) {
      // v is below the last scaled entry at this point, so an entry above it exists and the search
      // stops inside the table.
      size_t j = 0;
      while (!(m[j] * scale > v)) ++j;
      return m[j] * scale;
    }
    // Below this decade's first entry, that entry is the answer if v has already reached the last
    // entry of the decade beneath; otherwise the search goes on there.
    const double remembered = m.front() * scale;
    scale /= 10;
    if (v >= m.back() * scale) return remembered;
  }
}

// A non-negative double, int32 or int64 as a double; nothing otherwise.
std::optional<double> granular_value(const BsonValue& v) {
  double d = 0;
  if (v.is_double()) {
    d = v.as_double();
  } else if (v.is_int32()) {
    d = v.as_int32();
  } else if (v.is_int64()) {
    d = static_cast<double>(v.as_int64());
  } else {
    return std::nullopt;
  }
  // NaN needs its own test because it would pass the comparison with zero. It must not get
  // through, as the rounding searches rely on ordered comparisons.
  if (std::isnan(d) || d < 0) return std::nullopt;
  return d;
}

// A positive whole count: int32 or int64 above 0, or a whole double of at
// least 1 (saturating).
std::optional<uint64_t> bucket_count(const BsonValue& v) {
  if (v.is_int32()) return v.as_int32() > 0 ? std::optional<uint64_t>(v.as_int32()) : std::nullopt;
  if (v.is_int64()) return v.as_int64() > 0 ? std::optional<uint64_t>(v.as_int64()) : std::nullopt;
  if (v.is_double()) {
    const double d = v.as_double();
    // Written as a negated comparison so that NaN is refused along with values below 1.
    if (!(d >= 1) || d != std::trunc(d)) return std::nullopt;
    // From 2^64 upward, infinity included, the cast would be undefined, hence the saturation.
    if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

BsonValue min_max(BsonValue min, BsonValue max) {
  return BsonValue(BsonDocument{{"min", std::move(min)}, {"max", std::move(max)}});
}

Result<std::vector<BsonDocument>> bucket_auto_plain(std::span<const BucketItem> items,
                                                    uint64_t buckets, const BsonDocument& output,
                                                    const BsonDocument& vars) {
  // With 10 distinct values and 3 buckets the sizes come out as 4, 3 and 3. Fewer buckets are
  // returned when the items run out first.
  const size_t n = items.size();
  std::vector<BsonDocument> out;
  std::vector<const BsonDocument*> members;
  size_t start = 0;
  uint64_t made = 0;
  while (start < n && made < buckets) {
    // The size is worked out afresh from the items and buckets left, rounding up, so a bucket
    // stretched by equal values makes the later ones smaller instead of starving the last.
    const uint64_t left = n - start;
    const uint64_t want = buckets - made;
    uint64_t size = std::max<uint64_t>(1, left / want + (left % want != 0 ? 1 : 0));
    // The last permitted bucket takes all that remains, so no document is dropped.
    const bool last_allowed = made == buckets - 1;
    size_t end = last_allowed ? n : static_cast<size_t>(std::min<uint64_t>(n, start + size));
    // Equal values never straddle two buckets.
    while (end < n && items[end].key == items[end - 1].key) ++end;
    // When another bucket follows, the maximum is that bucket's minimum and so exclusive; in the
    // final bucket it is the last value itself. Values 1, 2, 2, 3 in two buckets give bounds 1 to
    // 3 and 3 to 3.
    const bool more = end < n && !last_allowed;
    members.clear();
    for (size_t i = start; i < end; ++i) members.push_back(items[i].doc);
    auto d = bucket_detail::accumulate(
        min_max(items[start].value, more ? items[end].value : items[end - 1].value), output,
        members, vars);
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(std::move(*d));
    start = end;
    ++made;
  }
  return out;
}

}  // namespace

bool is_valid_granularity(std::string_view name) {
  return name == kPowersOf2 || !series_for(name).empty();
}

// An unknown name gives an empty span. The rounding functions read the first and last entries
// unchecked, so names must pass is_valid_granularity before they get there.
std::span<const double> series_for(std::string_view name) {
  for (const Series& s : kSeries) {
    if (s.name == name) return s.held;
  }
  return {};
}

double granularity_round_down(std::string_view granularity, double v) {
  // Zero has no logarithm and no decade to search, and infinity cannot be scaled to, so both are
  // returned as they are.
  if (v == 0 || std::isinf(v)) return v;
  // Subtracting one from the ceiling makes the result strictly smaller even for an exact power: 8
  // gives 4, and so does 5.
  if (granularity == kPowersOf2) return std::exp2(std::ceil(std::log2(v)) - 1);
  return series_round_down(series_for(granularity), v);
}

double granularity_round_up(std::string_view granularity, double v) {
  if (v == 0 || std::isinf(v)) return v;
  // Adding one to the floor makes the result strictly larger: 8 gives 16, and 5 gives 8.
  if (granularity == kPowersOf2) return std::exp2(std::floor(std::log2(v)) + 1);
  return series_round_up(series_for(granularity), v);
}

Result<std::vector<BsonDocument>> bucket_auto_granular(std::span<const BucketItem> items,
                                                       uint64_t buckets,
                                                       std::string_view granularity,
                                                       const BsonDocument& output,
                                                       const BsonDocument& vars) {
  // All values are checked before any bucket is built, so one negative or non-numeric value sends
  // the whole stage to the fallback.
  std::vector<double> values;
  values.reserve(items.size());
  for (const BucketItem& item : items) {
    auto d = granular_value(item.value);
    if (!d) return bare();
    values.push_back(*d);
  }
  const size_t n = values.size();
  std::vector<BsonDocument> out;
  if (n == 0) return out;
  // The target size is the average rounded half up: 10 documents in 4 buckets give 2.5 and so 3.
  // It can be 0 when there are many more buckets than documents, yet each bucket still takes at
  // least one.
  const double quotient = std::floor(static_cast<double>(n) / static_cast<double>(buckets) + 0.5);
  int64_t target = 0;
  if (quotient >= 9223372036854775808.0) {
    target = std::numeric_limits<int64_t>::max();
  } else if (!std::isnan(quotient)) {
    target = static_cast<int64_t>(quotient);
  }
  double lower = granularity_round_down(granularity, values.front());
  std::vector<const BsonDocument*> members;
  size_t i = 0;
  // With R5, two buckets and values 10, 20, 30, 40, the target is 2; the bounds become about 6.3
  // to 25 and 25 to 63.
  for (uint64_t k = 1; i < n; ++k) {
    members.clear();
    members.push_back(items[i].doc);
    size_t last = i++;
    // The bucket numbered `buckets` ignores the target and takes everything left, which also ends
    // the outer loop.
    while (i < n && (static_cast<int64_t>(members.size()) < target || k == buckets)) {
      members.push_back(items[i].doc);
      last = i++;
    }
    // The bound comes from the last document taken by count; later documents below it then join
    // this bucket, so that none lies under the next bucket's minimum.
    double upper = granularity_round_up(granularity, values[last]);
    while (i < n && values[i] < upper) members.push_back(items[i++].doc);
    // A bucket ending on zero gets zero as its rounded bound. If the next value is positive,
    // rounding that one down gives a usable bound: with R5 and a next value of 5, the bucket runs
    // from 0 to 4.
    if (i < n && upper == 0) upper = granularity_round_down(granularity, values[i]);
    auto d = bucket_detail::accumulate(min_max(BsonValue(lower), BsonValue(upper)), output, members,
                                       vars);
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(std::move(*d));
    // The next minimum is this maximum, so the ranges join without holes even where no value lies
    // near the border.
    lower = upper;
  }
  return out;
}

Result<std::vector<BsonDocument>> bucket_auto_stage(const BsonValue& spec,
                                                    std::span<const BsonDocument> docs,
                                                    const BsonDocument& vars) {
  if (!spec.is_document()) return bare();
  const BsonDocument& s = spec.as_document();
  const BsonValue* group_by = s.get("groupBy");
  if (group_by == nullptr) return bare();
  const BsonValue* count = s.get("buckets");
  // A missing count and an invalid one end the same way, in the fallback.
  const auto buckets = count != nullptr ? bucket_count(*count) : std::nullopt;
  if (!buckets) return bare();
  const BsonDocument* output = &bucket_detail::default_output();
  if (const BsonValue* o = s.get("output")) {
    if (!o->is_document()) return bare();
    // An empty output document counts as none and keeps the default.
    if (!o->as_document().empty()) output = &o->as_document();
  }
  std::optional<std::string_view> granularity;
  if (const BsonValue* g = s.get("granularity")) {
    if (!g->is_string() || !is_valid_granularity(g->as_string())) return bare();
    granularity = g->as_string();
  }

  std::vector<BucketItem> items;
  items.reserve(docs.size());
  // A plain field path is read where it lies when it holds what evaluating
  // it would give.
  const std::optional<std::string_view> group_field = plain_field_path(*group_by);
  size_t polled = 0;
  for (const BsonDocument& doc : docs) {
    // A poll per batch of documents: each costs little here.
    if (polled++ % 64 == 0) {
      if (auto stop = interrupt::poll_error(); !stop) {
        return std::unexpected(std::move(stop.error()));
      }
    }
    if (const BsonValue* stored = in_place(group_field, doc)) {
      items.push_back(BucketItem{&doc, *stored, {}});
      continue;
    }
    auto value = expressions::eval(*group_by, expressions::EvalContext{doc, vars});
    if (!value) return std::unexpected(std::move(value.error()));
    items.push_back(BucketItem{&doc, std::move(*value), {}});
  }
  // Keys are encoded after all values are known, so an evaluation error in any document is
  // reported ahead of a value that cannot be encoded.
  for (BucketItem& item : items) {
    auto key = sortkey::encode_value(item.value);
    if (!key) return bare();
    item.key = std::move(*key);
  }
  sort_by_key(items);
  if (granularity) return bucket_auto_granular(items, *buckets, *granularity, *output, vars);
  return bucket_auto_plain(items, *buckets, *output, vars);
}

}  // namespace morvalen_core::group
