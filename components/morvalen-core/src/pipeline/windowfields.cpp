// `$setWindowFields`: partitions, sort order, frames and the assembly of the
// output. The window functions themselves live in window_functions.cpp, the
// run over stored bytes in windowfields_stored.cpp.
#include "morvalen_core/windowfields.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "morvalen_core/aggregate.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/group.h"
#include "morvalen_core/interrupt.h"
#include "morvalen_core/order.h"
#include "morvalen_core/paths.h"
#include "pipeline/window_internal.h"

namespace morvalen_core::windowfields {

using window_detail::compute_partition;
using window_detail::Computed;
using window_detail::Memo;
using window_detail::needs_range_vectors;
using window_detail::needs_ranks;
using window_detail::null_value;
using window_detail::parse_output;
using window_detail::Partition;
using window_detail::plan_memo;
using window_detail::sort_value;
using window_detail::SortKeys;

namespace {

std::unexpected<Fallback> bare() { return std::unexpected(Fallback::bare()); }

bool is_int_one(const BsonValue& v) {
  return (v.is_int32() && v.as_int32() == 1) || (v.is_int64() && v.as_int64() == 1);
}

// The single sort key of a range vector: exactly one key, ascending by an
// integer 1.
std::optional<std::string_view> range_key(const BsonDocument* sort_by) {
  if (sort_by == nullptr || sort_by->size() != 1 || !is_int_one(sort_by->at(0).second)) {
    return std::nullopt;
  }
  return std::string_view(sort_by->at(0).first);
}

// The time units of range windows and of `$derivative` / `$integral`.
struct UnitEntry {
  std::string_view name;
  int64_t ms;
};
constexpr UnitEntry kUnits[] = {
    {"week", 604800000}, {"day", 86400000}, {"hour", 3600000},
    {"minute", 60000},   {"second", 1000},  {"millisecond", 1},
};

// A bound of a `documents` window: an offset, or no limit on that side.
struct DocBound {
  bool unbounded = false;
  int64_t offset = 0;
};

std::optional<DocBound> doc_bound(const BsonValue& v) {
  if (v.is_int32()) return DocBound{false, v.as_int32()};
  if (v.is_int64()) return DocBound{false, v.as_int64()};
  if (v.is_string() && v.as_string() == "current") return DocBound{false, 0};
  if (v.is_string() && v.as_string() == "unbounded") return DocBound{true, 0};
  return std::nullopt;
}

// slot + offset clamped to [lo, hi]; 128 bits keep extreme offsets exact.
int64_t offset_slot(int64_t slot, int64_t offset, int64_t lo, int64_t hi) {
  const __int128 s = static_cast<__int128>(slot) + offset;
  if (s < lo) return lo;
  if (s > hi) return hi;
  return static_cast<int64_t>(s);
}

// A bound of a `range` window: "current", "unbounded" or a number offset.
struct RangeBound {
  bool unbounded = false;
  double offset = 0;
};

std::optional<RangeBound> range_bound(const BsonValue& v) {
  if (v.is_string() && v.as_string() == "current") return RangeBound{false, 0};
  if (v.is_string() && v.as_string() == "unbounded") return RangeBound{true, 0};
  if (v.is_double()) return RangeBound{false, v.as_double()};
  if (v.is_int32()) return RangeBound{false, static_cast<double>(v.as_int32())};
  if (v.is_int64()) return RangeBound{false, static_cast<double>(v.as_int64())};
  return std::nullopt;
}

// The number of leading slots whose value is below `limit`. NaN values sort
// first; a NaN slot or a NaN limit stops the count, as a front-to-back scan
// would.
int64_t range_low(const std::vector<double>& xs, double limit) {
  if (xs.empty() || std::isnan(xs.front()) || std::isnan(limit)) return 0;
  return std::partition_point(xs.begin(), xs.end(), [&](double x) { return x < limit; }) -
         xs.begin();
}

// The last slot whose value is not above `limit`, as a back-to-front scan
// finds it: NaN slots (all at the front) are never above anything.
int64_t range_high(const std::vector<double>& xs, double limit) {
  const int64_t n = static_cast<int64_t>(xs.size());
  if (std::isnan(limit)) return n - 1;
  const auto first_number =
      std::partition_point(xs.begin(), xs.end(), [](double x) { return std::isnan(x); });
  const auto above =
      std::partition_point(first_number, xs.end(), [&](double x) { return !(x > limit); });
  return (above - xs.begin()) - 1;
}

bool is_ts_function(std::string_view f) { return f == "$derivative" || f == "$integral"; }

bool has_range(const OutField& f) { return f.window != nullptr && f.window->contains("range"); }

bool is_empty_or_null(const BsonValue& v) {
  return v.is_null() || (v.is_document() && v.as_document().empty());
}

// The running state of one accumulator field whose frames all start at the
// first slot: each slot's frame extends the previous one, so the documents
// are fed once, in the same order as a fresh accumulator would see them.
struct Running {
  std::optional<group::Acc> acc;
  int64_t fed = 0;  // slots [0, fed) have been fed
};

bool starts_unbounded(const OutField& f) {
  if (f.window == nullptr) return true;
  const char* key = f.window->contains("range") ? "range" : "documents";
  const BsonValue* bounds = f.window->get(key);
  if (bounds == nullptr) return true;
  return bounds->is_array() && !bounds->as_array().empty() && bounds->as_array()[0].is_string() &&
         bounds->as_array()[0].as_string() == "unbounded";
}

bool ends_unbounded(const OutField& f) {
  if (f.window == nullptr) return true;
  const char* key = f.window->contains("range") ? "range" : "documents";
  const BsonValue* bounds = f.window->get(key);
  if (bounds == nullptr) return true;
  return bounds->is_array() && bounds->as_array().size() == 2 &&
         bounds->as_array()[1].is_string() && bounds->as_array()[1].as_string() == "unbounded";
}

// The aggregates of every suffix of a partition, for frames that run to its
// last slot: entry i holds slots [i, n), entry n the empty frame. Built from
// the back in one pass, so only where a suffix's value does not depend on
// the order its documents are added in, and so equals what a fresh
// accumulator fed front to back gives: counts, exact sums and means of
// integers, and the least or greatest of scalars (ties keep the earliest,
// as feeding front to back does).
struct Suffixes {
  group::AccKind kind = group::AccKind::kCount;
  std::vector<__int128> sums;   // Sum, Avg: the exact integer sum
  std::vector<int64_t> counts;  // Sum, Avg: numbers added; Count: documents
  std::vector<int64_t> wides;   // Sum, Avg: int64s added
  std::vector<int64_t> kept;    // Min, Max: the slot of the kept value, or -1
};

// Kinds whose order under bson_lt never fails and never looks inside a
// nested value.
bool is_flat_orderable(const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kNull:
    case BsonType::kDouble:
    case BsonType::kInt32:
    case BsonType::kInt64:
    case BsonType::kDecimal128:
    case BsonType::kString:
    case BsonType::kBoolean:
    case BsonType::kDateTime:
    case BsonType::kObjectId:
    case BsonType::kTimestamp:
    case BsonType::kMinKey:
    case BsonType::kMaxKey:
      return true;
    default:
      return false;
  }
}

// The suffix aggregates of one field, or nothing where the field must be fed
// frame by frame: other accumulators, computed arguments, and sums over
// doubles or decimals, whose rounding depends on the order of the additions.
std::optional<Suffixes> build_suffixes(const OutField& f, const std::vector<BsonValue>* inputs,
                                       const Partition& p) {
  auto acc = group::new_acc(f.function);
  if (!acc) return std::nullopt;
  const size_t n = p.slots.size();
  Suffixes out;
  out.kind = acc->kind;
  const bool counts_documents =
      acc->kind == group::AccKind::kCount ||
      (acc->kind == group::AccKind::kSum && !group::feeds_by_value(*acc, *f.argument));
  if (counts_documents) {
    // A `$sum` of a literal one adds int32 ones: its sum is the count.
    out.kind = group::AccKind::kCount;
    out.counts.resize(n + 1);
    for (size_t i = 0; i <= n; ++i) out.counts[i] = static_cast<int64_t>(n - i);
    return out;
  }
  if (inputs == nullptr) return std::nullopt;
  switch (acc->kind) {
    case group::AccKind::kSum:
    case group::AccKind::kAvg: {
      out.sums.assign(n + 1, 0);
      out.counts.assign(n + 1, 0);
      out.wides.assign(n + 1, 0);
      for (size_t i = n; i-- > 0;) {
        const BsonValue& v = (*inputs)[i];
        out.sums[i] = out.sums[i + 1];
        out.counts[i] = out.counts[i + 1];
        out.wides[i] = out.wides[i + 1];
        if (!v.is_number()) continue;
        if (v.is_int32()) {
          out.sums[i] += v.as_int32();
        } else if (v.is_int64()) {
          out.sums[i] += v.as_int64();
          ++out.wides[i];
        } else {
          return std::nullopt;
        }
        ++out.counts[i];
      }
      return out;
    }
    case group::AccKind::kMin:
    case group::AccKind::kMax: {
      const bool max = acc->kind == group::AccKind::kMax;
      out.kept.assign(n + 1, -1);
      for (size_t i = n; i-- > 0;) {
        const BsonValue& v = (*inputs)[i];
        if (!is_flat_orderable(v)) return std::nullopt;
        out.kept[i] = out.kept[i + 1];
        if (v.is_null()) continue;
        if (out.kept[i] < 0) {
          out.kept[i] = static_cast<int64_t>(i);
          continue;
        }
        // An earlier value replaces the kept one unless the kept one is
        // strictly better, so ties go to the earliest.
        const BsonValue& cur = (*inputs)[static_cast<size_t>(out.kept[i])];
        auto better = max ? order::bson_lt(v, cur) : order::bson_lt(cur, v);
        if (!better) return std::nullopt;
        if (!*better) out.kept[i] = static_cast<int64_t>(i);
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

constexpr __int128 kSuffixInt32Lo = std::numeric_limits<int32_t>::min();
constexpr __int128 kSuffixInt32Hi = std::numeric_limits<int32_t>::max();
constexpr __int128 kSuffixInt64Lo = std::numeric_limits<int64_t>::min();
constexpr __int128 kSuffixInt64Hi = std::numeric_limits<int64_t>::max();
constexpr __int128 kSuffixExactInt = __int128{1} << 53;

// The value of the frame [low, n), as the accumulator would finalize it.
Result<BsonValue> suffix_value(const Suffixes& s, const std::vector<BsonValue>* inputs,
                               int64_t low) {
  const auto i = static_cast<size_t>(low);
  switch (s.kind) {
    case group::AccKind::kCount:
      if (s.counts[i] <= kSuffixInt32Hi) return BsonValue(static_cast<int32_t>(s.counts[i]));
      return BsonValue(s.counts[i]);
    case group::AccKind::kSum: {
      const __int128 sum = s.sums[i];
      if (sum < kSuffixInt64Lo || sum > kSuffixInt64Hi) return bare();
      if (s.wides[i] == 0 && sum >= kSuffixInt32Lo && sum <= kSuffixInt32Hi) {
        return BsonValue(static_cast<int32_t>(sum));
      }
      return BsonValue(static_cast<int64_t>(sum));
    }
    case group::AccKind::kAvg: {
      if (s.counts[i] == 0) return BsonValue();
      const __int128 sum = s.sums[i];
      if (sum > kSuffixExactInt || sum < -kSuffixExactInt) return bare();
      return BsonValue(static_cast<double>(sum) / static_cast<double>(s.counts[i]));
    }
    default:
      if (s.kept[i] < 0) return BsonValue();
      return (*inputs)[static_cast<size_t>(s.kept[i])];
  }
}

// The value of the frame [low, high] of a count, a sum or an average as the
// difference of two suffix aggregates; none where that difference might not
// be what feeding the frame gives (int64s in the frame, whose additions can
// overflow part-way, or an average past exact doubles), and for the other
// kinds.
std::optional<BsonValue> interval_value(const Suffixes& s, int64_t low, int64_t high) {
  const auto i = static_cast<size_t>(low);
  const auto j = static_cast<size_t>(high) + 1;
  switch (s.kind) {
    case group::AccKind::kCount: {
      const int64_t count = s.counts[i] - s.counts[j];
      if (count <= kSuffixInt32Hi) return BsonValue(static_cast<int32_t>(count));
      return BsonValue(count);
    }
    case group::AccKind::kSum: {
      if (s.wides[i] != s.wides[j]) return std::nullopt;
      const __int128 sum = s.sums[i] - s.sums[j];
      if (sum >= kSuffixInt32Lo && sum <= kSuffixInt32Hi)
        return BsonValue(static_cast<int32_t>(sum));
      if (sum < kSuffixInt64Lo || sum > kSuffixInt64Hi) return std::nullopt;
      return BsonValue(static_cast<int64_t>(sum));
    }
    case group::AccKind::kAvg: {
      const int64_t count = s.counts[i] - s.counts[j];
      if (count == 0) return BsonValue();
      if (s.wides[i] != s.wides[j]) return std::nullopt;
      const __int128 sum = s.sums[i] - s.sums[j];
      if (sum > kSuffixExactInt || sum < -kSuffixExactInt) return std::nullopt;
      return BsonValue(static_cast<double>(sum) / static_cast<double>(count));
    }
    default:
      return std::nullopt;
  }
}

// Per output field: the running accumulator, and the argument's values by
// slot when the field reads them from the memo below.
struct FieldState {
  bool runs = false;
  Running running;
  const std::vector<BsonValue>* inputs = nullptr;
  // Frames to the partition's end read the suffix aggregates, built on
  // first use; `suffix_checked` once the build was tried.
  bool to_end = false;
  // Other frames of counts, sums and averages read differences of them.
  bool differences = false;
  bool suffix_checked = false;
  std::optional<Suffixes> suffixes;
  // The bounds of a well-formed `documents` window (or of none), read once
  // per partition rather than from the window's document at every slot.
  std::optional<std::pair<DocBound, DocBound>> doc_bounds;
};

// A `documents` window's two bounds, or the whole partition when there is
// no window; none for a range window or a malformed one, which the general
// path reads (and refuses) at each slot.
std::optional<std::pair<DocBound, DocBound>> read_doc_bounds(const OutField& f) {
  if (has_range(f)) return std::nullopt;
  const BsonValue* docs = f.window == nullptr ? nullptr : f.window->get("documents");
  if (docs == nullptr) return std::pair{DocBound{true, 0}, DocBound{true, 0}};
  if (!docs->is_array() || docs->as_array().size() != 2) return std::nullopt;
  const auto lower = doc_bound(docs->as_array()[0]);
  const auto upper = doc_bound(docs->as_array()[1]);
  if (!lower || !upper) return std::nullopt;
  return std::pair{*lower, *upper};
}

bool is_plain_field_path(const BsonValue& arg) {
  return arg.is_string() && arg.as_string().starts_with('$') && !arg.as_string().starts_with("$$");
}

// A plain field path never fails and reads the same value every time, so
// reading it here, while the document is at hand, changes nothing but the
// cost.
void memo_read(Memo& m, const BsonDocument& doc) {
  for (size_t i = 0; i < m.paths.size(); ++i) {
    const BsonValue* v = paths::get_path(doc, m.paths[i].substr(1));
    m.values[i].push_back(v == nullptr || v->is_undefined() ? BsonValue() : *v);
  }
}

Result<Frame> frame_of(const OutField& f, int64_t slot, const FieldState& state,
                       const Partition& p) {
  const int64_t n = static_cast<int64_t>(p.slots.size());
  if (state.doc_bounds) {
    // As window_bounds: a bound past either end leaves that side empty.
    const auto& [lower, upper] = *state.doc_bounds;
    Frame frame;
    frame.low = lower.unbounded ? 0 : offset_slot(slot, lower.offset, 0, n);
    frame.high = upper.unbounded ? n - 1 : offset_slot(slot, upper.offset, -1, n - 1);
    return frame;
  }
  if (has_range(f)) return range_window_bounds(slot, n, *f.window, p.values, p.dates);
  return window_bounds(slot, n, f.window);
}

Result<BsonValue> feed_and_finalize(group::Acc& acc, const OutField& f,
                                    const std::vector<BsonValue>* inputs, int64_t from, int64_t to,
                                    const Partition& p, const BsonDocument& vars) {
  for (int64_t s = from; s <= to; ++s) {
    const auto slot = static_cast<size_t>(s);
    auto r = inputs == nullptr ? group::apply_acc(acc, *f.argument, p.docs[p.slots[slot]], vars)
                               : group::apply_acc_value(acc, (*inputs)[slot]);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return group::finalize_window_value(acc);
}

Result<BsonValue> accumulate(const OutField& f, Frame frame, FieldState& state, const Partition& p,
                             const BsonDocument& vars) {
  Running* running = state.runs ? &state.running : nullptr;
  if (running != nullptr && frame.low == 0 && frame.high + 1 >= running->fed) {
    if (!running->acc) {
      auto acc = group::new_acc(f.function);
      if (!acc) return std::unexpected(std::move(acc.error()));
      running->acc = std::move(*acc);
    }
    const int64_t from = running->fed;
    running->fed = std::max(running->fed, frame.high + 1);
    return feed_and_finalize(*running->acc, f, state.inputs, from, frame.high, p, vars);
  }
  if (state.to_end && frame.high + 1 == static_cast<int64_t>(p.slots.size())) {
    if (!state.suffix_checked) {
      state.suffix_checked = true;
      state.suffixes = build_suffixes(f, state.inputs, p);
    }
    if (state.suffixes) return suffix_value(*state.suffixes, state.inputs, frame.low);
  }
  if (state.differences && !frame.empty()) {
    if (!state.suffix_checked) {
      state.suffix_checked = true;
      state.suffixes = build_suffixes(f, state.inputs, p);
    }
    if (state.suffixes) {
      if (auto v = interval_value(*state.suffixes, frame.low, frame.high)) return std::move(*v);
    }
  }
  auto acc = group::new_acc(f.function);
  if (!acc) return std::unexpected(std::move(acc.error()));
  if (frame.empty()) return group::finalize_window_value(*acc);
  return feed_and_finalize(*acc, f, state.inputs, frame.low, frame.high, p, vars);
}

// The value of one output field for one slot.
Result<BsonValue> slot_value(const OutField& f, size_t slot, FieldState& state, const Partition& p,
                             const BsonDocument& vars) {
  const std::string_view fn = f.function;
  if (fn == "$documentNumber") return BsonValue(p.ranks->document_number[slot]);
  if (fn == "$rank") return BsonValue(p.ranks->rank[slot]);
  if (fn == "$denseRank") return BsonValue(p.ranks->dense_rank[slot]);
  if (fn == "$shift") return shift_value(f.argument->as_document(), slot, p.slots, p.docs, vars);
  auto frame = frame_of(f, static_cast<int64_t>(slot), state, p);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (is_ts_function(fn)) {
    return ts_window_value(fn, f.argument->as_document(), *frame, p.slots, p.docs, p.values,
                           p.dates, vars);
  }
  return accumulate(f, *frame, state, p, vars);
}

// Writes one output value; the bare signal when the write is refused, the
// nesting error when the value would nest the document too deep.
Result<void> write_field(BsonDocument& doc, std::string_view path, BsonValue v) {
  if (v.is_undefined()) v = BsonValue();
  if (auto deep = aggregate::check_write_depth("$setWindowFields", path, v); !deep) return deep;
  // A name without a dot is one field of the top document.
  if (path.find('.') == std::string_view::npos) {
    doc.set(path, std::move(v));
    return {};
  }
  if (paths::set_path(doc, path, std::move(v))) return bare();
  return {};
}

// Moves a document's fields into a block of its own with room for `more`
// fields. Taken in slot order, the documents come to lie in memory as the
// later stages read them, instead of in input order, which the sort
// scattered: each later read of a document would miss the cache.
void relocate(BsonDocument& doc, size_t more) {
  BsonDocument fresh;
  fresh.reserve(doc.size() + more);
  // The names are moved out too: the emptied document is dropped at once.
  for (auto& [name, value] : doc) fresh.append(std::move(name), std::move(value));
  doc = std::move(fresh);
}

// Writes one slot's values (the first fields, in order) into its document,
// moved into a block of its own first when `move`; stops at the first
// write that fails.
Result<void> write_slot(BsonDocument& doc, const std::vector<OutField>& fields,
                        std::span<BsonValue> values, bool move) {
  if (move) {
    relocate(doc, values.size());
  } else {
    doc.reserve(doc.size() + values.size());
  }
  for (size_t k = 0; k < values.size(); ++k) {
    if (auto w = write_field(doc, fields[k].path, std::move(values[k])); !w) return w;
  }
  return {};
}

// Fetches the document of slot `s + ahead` and its fields ahead of use:
// slots visit the documents out of memory order.
void prefetch_slot(const Partition& p, size_t s) {
  constexpr size_t kAhead = 8;
  constexpr size_t kLine = 64;
  // The fields of small documents whole; a larger one's first few.
  constexpr size_t kMostLines = 8;
  const size_t n = p.slots.size();
  if (s + 2 * kAhead < n) __builtin_prefetch(&p.docs[p.slots[s + 2 * kAhead]]);
  if (s + kAhead < n && !p.docs[p.slots[s + kAhead]].empty()) {
    const BsonDocument& doc = p.docs[p.slots[s + kAhead]];
    const char* first = reinterpret_cast<const char*>(&doc.at(0));
    const size_t bytes = std::min(doc.size() * sizeof(BsonDocument::Field), kMostLines * kLine);
    for (size_t at = 0; at < bytes; at += kLine) __builtin_prefetch(first + at);
  }
}

// The memoised arguments of one partition moved into slot order, so that
// every later pass over them (running frames, suffix aggregates) reads
// them in memory order; each input position belongs to one partition
// only, so nothing else reads what is moved out. Fetched ahead of use:
// the memo lies in input order.
std::vector<std::vector<BsonValue>> gather_inputs(const Partition& p, Memo& memo) {
  constexpr size_t kAhead = 16;
  const size_t n = p.slots.size();
  std::vector<std::vector<BsonValue>> out(memo.values.size());
  for (size_t m = 0; m < memo.values.size(); ++m) {
    std::vector<BsonValue>& from = memo.values[m];
    out[m].reserve(n);
    for (size_t s = 0; s < n; ++s) {
      if (s + kAhead < n) __builtin_prefetch(&from[p.slots[s + kAhead]]);
      out[m].push_back(std::move(from[p.slots[s]]));
    }
  }
  return out;
}

// Computes every output field of one partition and writes them. An error
// met part-way still comes after the writes of the slots before it, so a
// refused write of an earlier slot wins as it would have written first.
Result<void> run_partition(const std::vector<OutField>& fields, Memo& memo, Partition& p,
                           Documents& docs, const BsonDocument& vars) {
  const size_t width = fields.size();
  auto c = compute_partition(fields, memo, p, vars);
  if (!c) return std::unexpected(std::move(c.error()));
  // Slot order is the output order: documents moved by the writes come to
  // lie in memory as the next stage reads them. The writes of the slots
  // before a failure come first, so a refused one wins over the error.
  // Documents already in slot order (no sort, or input sorted so) stay
  // where they lie.
  const bool scattered = !std::is_sorted(p.slots.begin(), p.slots.end());
  for (size_t s = 0; s * width < c->computed; ++s) {
    prefetch_slot(p, s);
    const size_t count = std::min(width, c->computed - s * width);
    auto w = write_slot(docs[p.slots[s]], fields, {c->values.data() + s * width, count}, scattered);
    if (!w) return w;
  }
  if (!c->failure) return {};
  return std::unexpected(std::move(*c->failure));
}

}  // namespace

const BsonValue& window_detail::null_value() {
  static const BsonValue kNull;
  return kNull;
}

// The value at a sort path; missing reads as null.
const BsonValue& window_detail::sort_value(const BsonDocument& doc, std::string_view path) {
  const BsonValue* v = paths::get_path(doc, path);
  return v == nullptr ? null_value() : *v;
}

bool window_detail::needs_ranks(std::string_view f) {
  return f == "$rank" || f == "$denseRank" || f == "$documentNumber";
}

Result<std::vector<OutField>> window_detail::parse_output(const BsonDocument& spec,
                                                          bool has_sort_by) {
  const BsonValue* output = spec.get("output");
  if (output == nullptr || !output->is_document() || output->as_document().empty()) {
    return bare();
  }
  std::vector<OutField> fields;
  for (const auto& [path, value] : output->as_document()) {
    if (!value.is_document()) return bare();
    OutField f;
    f.path = path;
    const BsonDocument& fspec = value.as_document();
    int functions = 0;
    for (const auto& [key, arg] : fspec) {
      if (key == "window") {
        if (!arg.is_document()) return bare();
        f.window = &arg.as_document();
      } else if (key.starts_with('$')) {
        ++functions;
        f.function = key;
        f.argument = &arg;
      }
    }
    if (functions != 1) return bare();
    if (auto r = check_out_field(f, has_sort_by); !r) return std::unexpected(std::move(r.error()));
    fields.push_back(f);
  }
  return fields;
}

Memo window_detail::plan_memo(const std::vector<OutField>& fields, size_t docs) {
  Memo m;
  for (const OutField& f : fields) {
    int index = -1;
    auto acc = group::new_acc(f.function);
    if (acc && group::feeds_by_value(*acc, *f.argument) && is_plain_field_path(*f.argument)) {
      const std::string_view path = f.argument->as_string();
      auto it = std::find(m.paths.begin(), m.paths.end(), path);
      if (it == m.paths.end()) {
        m.paths.push_back(path);
        m.values.emplace_back();
        m.values.back().reserve(docs);
        it = m.paths.end() - 1;
      }
      index = static_cast<int>(it - m.paths.begin());
    }
    m.of_field.push_back(index);
  }
  return m;
}

bool window_detail::needs_range_vectors(const OutField& f) {
  return has_range(f) || is_ts_function(f.function) || f.function == "$linearFill";
}

bool window_detail::has_documents_bounds(const OutField& f) {
  return read_doc_bounds(f).has_value();
}

Result<Computed> window_detail::compute_partition(const std::vector<OutField>& fields, Memo& memo,
                                                  Partition& p, const BsonDocument& vars) {
  const size_t n = p.slots.size();
  const size_t width = fields.size();
  std::vector<std::vector<BsonValue>> sequences(width);
  for (size_t k = 0; k < width; ++k) {
    if (!is_partition_sequence(fields[k].function)) continue;
    auto seq = partition_sequence(fields[k], p.slots, p.docs, p.values, vars);
    if (!seq) return std::unexpected(std::move(seq.error()));
    sequences[k] = std::move(*seq);
  }
  const std::vector<std::vector<BsonValue>> inputs = gather_inputs(p, memo);
  std::vector<FieldState> states(width);
  for (size_t k = 0; k < width; ++k) {
    auto acc = group::new_acc(fields[k].function);
    if (!acc) continue;
    states[k].runs = starts_unbounded(fields[k]);
    states[k].to_end = !states[k].runs && ends_unbounded(fields[k]);
    states[k].differences =
        !states[k].runs && !states[k].to_end &&
        (acc->kind == group::AccKind::kCount || acc->kind == group::AccKind::kSum ||
         acc->kind == group::AccKind::kAvg);
    if (memo.of_field[k] >= 0) states[k].inputs = &inputs[memo.of_field[k]];
    states[k].doc_bounds = read_doc_bounds(fields[k]);
  }
  Computed c;
  c.values.resize(n * width);
  c.computed = n * width;
  // Polled once per run of slots: a slot costs far less than a poll.
  constexpr size_t kPollEvery = 64;
  for (size_t s = 0; s < n && !c.failure; ++s) {
    if (auto stop = s % kPollEvery == 0 ? interrupt::poll_error() : Result<void>{}; !stop) {
      c.failure = std::move(stop.error());
      c.computed = s * width;
      break;
    }
    for (size_t k = 0; k < width; ++k) {
      BsonValue& out = c.values[s * width + k];
      if (!sequences[k].empty()) {
        out = std::move(sequences[k][s]);
        continue;
      }
      auto v = slot_value(fields[k], s, states[k], p, vars);
      if (!v) {
        c.failure = std::move(v.error());
        c.computed = s * width + k;
        break;
      }
      out = std::move(*v);
    }
  }
  return c;
}

std::string partition_key(const BsonValue& value) {
  // The element bytes alone: the document around them adds only a length
  // and a terminator, which equal elements share.
  std::string key;
  if (value.is_undefined()) {
    append_element(key, "k", BsonValue());
  } else {
    append_element(key, "k", value);
  }
  return key;
}

bool sort_descending(const BsonValue& d) {
  return (d.is_int32() && d.as_int32() == -1) || (d.is_int64() && d.as_int64() == -1);
}

Result<std::vector<size_t>> sort_order(std::span<const BsonDocument* const> docs,
                                       const BsonDocument* sort_by) {
  auto keys = SortKeys::extract(docs, sort_by, true);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return keys->order(sort_by);
}

Result<std::vector<size_t>> sorted_slots(std::span<const size_t> positions,
                                         std::span<const BsonDocument> docs,
                                         const BsonDocument* sort_by) {
  std::vector<const BsonDocument*> ptrs;
  ptrs.reserve(positions.size());
  for (size_t pos : positions) ptrs.push_back(&docs[pos]);
  auto order = sort_order(ptrs, sort_by);
  if (!order) return order;
  for (size_t& i : *order) i = positions[i];
  return order;
}

Ranks compute_ranks(std::span<const size_t> slots, std::span<const BsonDocument> docs,
                    const BsonDocument* sort_by) {
  std::vector<const BsonDocument*> ptrs;
  ptrs.reserve(slots.size());
  for (size_t pos : slots) ptrs.push_back(&docs[pos]);
  std::vector<size_t> identity(slots.size());
  for (size_t i = 0; i < identity.size(); ++i) identity[i] = i;
  return SortKeys::extract(ptrs, sort_by, false)->ranks(identity, sort_by != nullptr);
}

RangeVector range_values(std::span<const size_t> slots, std::span<const BsonDocument> docs,
                         const BsonDocument* sort_by) {
  const auto key = range_key(sort_by);
  if (!key) return std::nullopt;
  std::vector<double> out;
  out.reserve(slots.size());
  for (size_t pos : slots) {
    const BsonValue* v = paths::get_path(docs[pos], *key);
    if (v == nullptr) return std::nullopt;
    if (v->is_double()) {
      out.push_back(v->as_double());
    } else if (v->is_int32()) {
      out.push_back(v->as_int32());
    } else if (v->is_int64()) {
      out.push_back(static_cast<double>(v->as_int64()));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

RangeVector range_dates(std::span<const size_t> slots, std::span<const BsonDocument> docs,
                        const BsonDocument* sort_by) {
  const auto key = range_key(sort_by);
  if (!key) return std::nullopt;
  std::vector<double> out;
  out.reserve(slots.size());
  for (size_t pos : slots) {
    const BsonValue* v = paths::get_path(docs[pos], *key);
    if (v == nullptr || v->type() != BsonType::kDateTime) return std::nullopt;
    out.push_back(static_cast<double>(v->as_date_time().millis));
  }
  return out;
}

Result<Frame> window_bounds(int64_t slot, int64_t n, const BsonDocument* window) {
  const BsonValue* docs = window == nullptr ? nullptr : window->get("documents");
  if (docs == nullptr) return Frame{0, n - 1};
  if (!docs->is_array() || docs->as_array().size() != 2) return bare();
  const auto lower = doc_bound(docs->as_array()[0]);
  const auto upper = doc_bound(docs->as_array()[1]);
  if (!lower || !upper) return bare();
  // A bound past either end lies outside the partition: the frame is empty
  // on that side rather than wrapped around.
  Frame f;
  f.low = lower->unbounded ? 0 : offset_slot(slot, lower->offset, 0, n);
  f.high = upper->unbounded ? n - 1 : offset_slot(slot, upper->offset, -1, n - 1);
  return f;
}

Result<Frame> range_window_bounds(int64_t slot, int64_t n, const BsonDocument& window,
                                  const RangeVector& values, const RangeVector& dates) {
  double scale = 1;
  const std::vector<double>* xs = nullptr;
  if (const BsonValue* unit = window.get("unit")) {
    if (!unit->is_string()) return bare();
    const auto ms = window_unit_ms(unit->as_string());
    if (!ms || !dates) return bare();
    scale = static_cast<double>(*ms);
    xs = &*dates;
  } else {
    if (dates || !values) return bare();
    xs = &*values;
  }
  const BsonValue* range = window.get("range");
  if (range == nullptr || !range->is_array() || range->as_array().size() != 2) return bare();
  const auto lower = range_bound(range->as_array()[0]);
  const auto upper = range_bound(range->as_array()[1]);
  if (!lower || !upper) return bare();
  const double v = (*xs)[static_cast<size_t>(slot)];
  Frame f;
  f.low = lower->unbounded ? 0 : range_low(*xs, v + lower->offset * scale);
  f.high = upper->unbounded ? n - 1 : range_high(*xs, v + upper->offset * scale);
  return f;
}

std::optional<int64_t> window_unit_ms(std::string_view unit) {
  for (const UnitEntry& e : kUnits) {
    if (e.name == unit) return e.ms;
  }
  return std::nullopt;
}

Result<void> check_out_field(const OutField& f, bool has_sort_by) {
  const std::string_view fn = f.function;
  const BsonValue& arg = *f.argument;
  const bool window = f.window != nullptr;
  if (fn == "$documentNumber" || fn == "$rank" || fn == "$denseRank") {
    if (!is_empty_or_null(arg) || window) return bare();
    if (fn != "$documentNumber" && !has_sort_by) return bare();
    return {};
  }
  if (fn == "$shift") {
    if (!arg.is_document() || window || !has_sort_by) return bare();
    const BsonValue* by = arg.as_document().get("by");
    if (!arg.as_document().contains("output") || by == nullptr ||
        !(by->is_int32() || by->is_int64())) {
      return bare();
    }
    return {};
  }
  if (fn == "$expMovingAvg") {
    if (!arg.is_document() || window || !has_sort_by) return bare();
    if (!arg.as_document().contains("input")) return bare();
    auto alpha = ema_alpha(arg.as_document());
    if (!alpha) return std::unexpected(std::move(alpha.error()));
    return {};
  }
  if (is_ts_function(fn)) {
    if (!arg.is_document() || !has_sort_by || !arg.as_document().contains("input")) return bare();
    return {};
  }
  if (fn == "$locf" || fn == "$linearFill") {
    if (window || !has_sort_by) return bare();
    return {};
  }
  if (fn == "$mergeObjects") return bare();
  auto acc = group::new_acc(fn);
  if (!acc) return std::unexpected(std::move(acc.error()));
  return {};
}

Result<Documents> set_window_fields_stage(const BsonValue& spec, Documents documents,
                                          const BsonDocument& vars) {
  if (!spec.is_document()) return bare();
  const BsonDocument& s = spec.as_document();
  const BsonValue* sort_value_doc = s.get("sortBy");
  if (sort_value_doc != nullptr && !sort_value_doc->is_document()) return bare();
  const BsonDocument* sort_by = sort_value_doc ? &sort_value_doc->as_document() : nullptr;
  auto fields = parse_output(s, sort_by != nullptr);
  if (!fields) return std::unexpected(std::move(fields.error()));

  // One pass in input order: partitions in the order their keys first
  // appear, and what later steps read of each document while it is at hand.
  const BsonValue* partition_by = s.get("partitionBy");
  std::vector<std::vector<size_t>> partitions;
  SortKeys all_keys(sort_by);
  all_keys.reserve(documents.size());
  Memo memo = plan_memo(*fields, documents.size());
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < documents.size(); ++i) {
    size_t part = 0;
    if (partition_by != nullptr) {
      auto v = expressions::eval(*partition_by, expressions::EvalContext{documents[i], vars});
      if (!v) return std::unexpected(std::move(v.error()));
      part = index.try_emplace(partition_key(*v), partitions.size()).first->second;
    }
    if (part == partitions.size()) partitions.emplace_back();
    partitions[part].push_back(i);
    all_keys.append(documents[i], sort_by);
    memo_read(memo, documents[i]);
  }

  bool want_ranks = false;
  bool want_ranges = false;
  for (const OutField& f : *fields) {
    want_ranks = want_ranks || needs_ranks(f.function);
    want_ranges = want_ranges || needs_range_vectors(f);
  }

  std::vector<size_t> out_order;
  out_order.reserve(documents.size());
  for (const std::vector<size_t>& positions : partitions) {
    Partition p;
    p.docs = documents;
    auto keys = all_keys.subset(positions, true);
    if (!keys) return std::unexpected(std::move(keys.error()));
    const std::vector<size_t> order = keys->order(sort_by);
    p.slots.resize(order.size());
    for (size_t s = 0; s < order.size(); ++s) {
      p.slots[s] = positions[order[s]];
    }
    if (want_ranks) p.ranks = keys->ranks(order, sort_by != nullptr);
    if (want_ranges) {
      p.values = range_values(p.slots, documents, sort_by);
      p.dates = range_dates(p.slots, documents, sort_by);
    }
    if (auto r = run_partition(*fields, memo, p, documents, vars); !r) {
      return std::unexpected(std::move(r.error()));
    }
    out_order.insert(out_order.end(), p.slots.begin(), p.slots.end());
  }

  Documents out;
  out.reserve(documents.size());
  for (size_t pos : out_order) out.push_back(std::move(documents[pos]));
  return out;
}

}  // namespace morvalen_core::windowfields
