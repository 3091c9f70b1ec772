// Value identity, grouping, HAVING and output expressions over groups.
#include "morvalen_pgserver/group_rows.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "wire/character_text.h"
#include "morvalen_core/query.h"
#include "morvalen_pgplan/agg_calls.h"
#include "morvalen_pgplan/agg_plan.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgplan/enum_order.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/order.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgplan/value_order.h"
#include "morvalen_pgserver/aggregate_functions.h"
#include "morvalen_pgserver/emulated_relations.h"
#include "morvalen_pgserver/join_rows.h"
#include "morvalen_pgserver/row_order.h"
#include "morvalen_pgserver/select_rows.h"
#include "morvalen_pgserver/type_resolution.h"
#include "morvalen_pgserver/wire_types.h"
#include "morvalen_storage/retry.h"
#include "morvalen_storage/scan.h"
#include "morvalen_storage/sessions.h"
#include "morvalen_storage/storage.h"
#include "rows/fixed_row_shape.h"
#include "rows/statement_memory.h"

namespace morvalen_pgserver {
namespace {

using halvern::Result;
using halvern::api::results::FieldInfo;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgplan::Aggregate;
using morvalen_pgplan::Having;
using morvalen_pgplan::Ordering;
using morvalen_pgplan::OutputCol;
namespace numeric = morvalen_pgplan::numeric;

constexpr std::string_view kCouldNotRead = "could not read";
constexpr std::string_view kCouldNotDecodeRow = "could not decode a row";
constexpr std::string_view kGroupsGrew = "groups";
constexpr std::string_view kHeldJoinRowsGrew = "rows of a join held whole";
// About what one aggregate's running state holds.
constexpr size_t kAccumulatorBytes = 64;
// Stored rows read between two looks at the cancel flags.
constexpr uint64_t kGroupRowsPerInterruptCheck = 4096;
constexpr std::string_view kEmulatedRows =
    "reading rows of this catalog relation is not supported yet";
constexpr std::string_view kNanText = "NaN";

// Identity tags: one byte before each encoded value.
constexpr char kAbsentTag = '-';
constexpr char kNullTag = 'z';
constexpr char kIntegerTag = 'i';
constexpr char kDecimalTag = 'k';
constexpr char kNanTag = 'n';
constexpr char kTrueTag = 't';
constexpr char kFalseTag = 'f';
constexpr char kStringTag = 's';
constexpr char kArrayTag = 'a';
constexpr char kDocumentTag = 'd';
constexpr char kOtherTag = 'x';

void put_u32(std::string& out, size_t n) {
  const auto v = static_cast<uint32_t>(n);
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

void put_bytes(std::string& out, std::string_view s) {
  put_u32(out, s.size());
  out.append(s);
}

// An integer's identity: its tag and its eight bytes, high first.
constexpr size_t kIntegerIdentityBytes = 9;
void integer_identity(char (&out)[kIntegerIdentityBytes], int64_t i) {
  out[0] = kIntegerTag;
  const auto u = static_cast<uint64_t>(i);
  for (int k = 0; k < 8; ++k) out[1 + k] = static_cast<char>(u >> (56 - 8 * k));
}

void put_integer(std::string& out, int64_t i) {
  char b[kIntegerIdentityBytes];
  integer_identity(b, i);
  out.append(b, kIntegerIdentityBytes);
}

void put_decimal_text(std::string& out, std::string_view text) {
  out.push_back(kDecimalTag);
  put_bytes(out, numeric::numeric_sort_key(text));
}

// The integer a numeric text stands for exactly ("12", "-3.000"), when it
// fits in 64 bits.
std::optional<int64_t> integral_text(std::string_view t) {
  if (t.empty()) return std::nullopt;
  const size_t dot = t.find('.');
  std::string_view whole = t.substr(0, dot);
  if (dot != std::string_view::npos) {
    std::string_view frac = t.substr(dot + 1);
    if (!std::all_of(frac.begin(), frac.end(), [](char c) { return c == '0'; }))
      return std::nullopt;
  }
  if (!whole.empty() && whole.front() == '+') whole.remove_prefix(1);
  if (whole.empty() || whole == "-") return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), v);
  if (ec != std::errc() || p != whole.data() + whole.size()) return std::nullopt;
  return v;
}

void put_numeric_text(std::string& out, const std::string& stored) {
  const std::string text = numeric::plain_numeric_text(stored);
  if (text == kNanText) {
    out.push_back(kNanTag);
    return;
  }
  if (auto i = integral_text(text)) {
    put_integer(out, *i);
    return;
  }
  put_decimal_text(out, text);
}

void put_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out.push_back(kNanTag);
    return;
  }
  if (std::isinf(d)) {
    put_decimal_text(out, d > 0 ? "Infinity" : "-Infinity");
    return;
  }
  // -2^63 <= d < 2^63: the integer identity, so 1.0 is 1 and -0.0 is 0.
  if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    put_integer(out, static_cast<int64_t>(d));
    return;
  }
  // The shortest text that reads back as this double: 0.1 is the numeric
  // 0.1.
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) {
    out.push_back(kOtherTag);
    morvalen_core::append_element(out, "", BsonValue(d));
    return;
  }
  put_decimal_text(out, std::string_view(buf, static_cast<size_t>(p - buf)));
}

bool is_numeric_doc(const BsonValue& v) {
  return v.is_document() && v.as_document().contains(numeric::kNumericField);
}

void put_value(std::string& out, const BsonValue& v) {
  if (v.is_null()) {
    out.push_back(kNullTag);
  } else if (v.is_int32()) {
    put_integer(out, v.as_int32());
  } else if (v.is_int64()) {
    put_integer(out, v.as_int64());
  } else if (v.is_double()) {
    put_double(out, v.as_double());
  } else if (v.is_string()) {
    out.push_back(kStringTag);
    put_bytes(out, v.as_string());
  } else if (v.is_bool()) {
    out.push_back(v.as_bool() ? kTrueTag : kFalseTag);
  } else if (v.is_decimal() || is_numeric_doc(v)) {
    if (auto text = numeric::numeric_text(v)) {
      put_numeric_text(out, *text);
    } else {
      out.push_back(kOtherTag);
      morvalen_core::append_element(out, "", v);
    }
  } else if (v.is_array()) {
    out.push_back(kArrayTag);
    put_u32(out, v.as_array().size());
    for (const BsonValue& e : v.as_array()) put_value(out, e);
  } else if (v.is_document()) {
    out.push_back(kDocumentTag);
    put_u32(out, v.as_document().size());
    for (const auto& [name, e] : v.as_document()) {
      put_bytes(out, name);
      put_value(out, e);
    }
  } else {
    out.push_back(kOtherTag);
    morvalen_core::append_element(out, "", v);
  }
}

}  // namespace

void append_identity(std::string& out, const BsonValue* value) {
  if (value == nullptr) {
    out.push_back(kAbsentTag);
    return;
  }
  put_value(out, *value);
}

namespace {

// A group key's identity: jsonb values equal by value (1.0 and 1) form one
// group, which shows the text of its first row.
void append_key_identity(std::string& out, const BsonValue* value, bool jsonb) {
  if (jsonb && value != nullptr && value->is_string())
    if (auto same = morvalen_pgplan::jsonb_identity_text(value->as_string())) {
      const BsonValue normal(std::move(*same));
      append_identity(out, &normal);
      return;
    }
  append_identity(out, value);
}

bool is_jsonb_key(const morvalen_pgplan::GroupKey& key) { return key.type_name == "jsonb"; }

}  // namespace

std::string identity_key(std::span<const std::optional<BsonValue>> row) {
  std::string out;
  for (const auto& v : row) append_identity(out, v ? &*v : nullptr);
  return out;
}

std::optional<BsonValue> group_key_ident(const std::optional<BsonValue>& value) {
  if (!value) return std::nullopt;
  std::string out;
  put_value(out, *value);
  return BsonValue(std::move(out));
}

bool same_identity(std::span<const std::optional<BsonValue>> a,
                   std::span<const std::optional<BsonValue>> b) {
  return a.size() == b.size() && identity_key(a) == identity_key(b);
}

namespace {

// A hash of an identity, eight bytes at a time: most are a tag and one
// 8-byte integer, which this hashes in a few multiplications where a
// general string hash walks byte runs. The low bits pick the table slot,
// so every input bit is mixed into them.
uint64_t identity_hash(std::string_view id) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  uint64_t h = id.size() * kMul;
  const char* p = id.data();
  size_t n = id.size();
  auto mix = [&](uint64_t word) {
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  };
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    mix(word);
  }
  if (n > 0) {
    uint64_t word = 0;
    std::memcpy(&word, p, n);
    mix(word);
  }
  h ^= h >> 32;
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}

// The groups while the source rows go by: each group's key values, its
// identity and its accumulators (stored flat, one run of calls per group,
// so a row touches one short stretch of memory), found through an
// open-addressing table of identity hashes. Groups keep their order of
// first appearance.
class GroupTable {
 public:
  explicit GroupTable(const Aggregate& plan) : plan_(plan) { clear(); }

  void clear() {
    keys_.clear();
    ids_.clear();
    accumulators_.clear();
    slots_.assign(kInitialSlots, Slot{});
    dense_.clear();
    dense_on_ = true;
    if (plan_.group_keys.empty()) add({}, {});
  }

  // The first accumulator of the group of identity `id`, made with the key
  // values `make_keys()` gives when the group is new.
  template <typename MakeKeys>
  AggregateAccumulator* find_or_add(std::string_view id, MakeKeys make_keys) {
    return at(group_of(id, make_keys));
  }

  // find_or_add for a lone integer key. While the keys seen lie in a
  // window a few times as wide as the group count, each finds its group
  // by direct index in that window: a row reads one entry of a small
  // array rather than a slot of the hash table, which a large table
  // rarely has in cache. Other keys, and all keys once they spread wider,
  // go through the hash table, which holds every group either way.
  template <typename MakeKeys>
  AggregateAccumulator* find_or_add_integer(int64_t key, MakeKeys make_keys) {
    if (dense_on_) {
      const uint64_t offset = static_cast<uint64_t>(key) - static_cast<uint64_t>(dense_low_);
      if (offset < dense_.size() && dense_[offset] != kEmpty) return at(dense_[offset]);
    }
    char id[kIntegerIdentityBytes];
    integer_identity(id, key);
    const uint32_t g = group_of(std::string_view(id, kIntegerIdentityBytes), make_keys);
    if (dense_on_) note_dense(key, g);
    return at(g);
  }

  size_t count() const { return keys_.size(); }
  const OptionalValues& last_keys() const { return keys_.back(); }
  size_t last_id_bytes() const { return ids_.back().size(); }

  // Adds group `g` of `other`: when this table has its group, it takes in
  // what `other` counted; else the group comes after this table's groups,
  // with `other`'s keys (moved out). Adds about the bytes a new group holds
  // here to `added`; false when some accumulators do not combine exactly
  // (both tables are then to be dropped).
  bool absorb_group(GroupTable& other, size_t g, size_t& added) {
    const size_t width = plan_.items.size();
    auto make_keys = [&] { return std::move(other.keys_[g]); };
    const size_t before = count();
    AggregateAccumulator* mine = at(group_of(other.ids_[g], make_keys));
    if (count() != before)
      added += held_bytes(last_keys()) + last_id_bytes() + width * kAccumulatorBytes;
    const AggregateAccumulator* theirs = other.at(g);
    for (size_t j = 0; j < width; ++j)
      if (!mine[j].merge(theirs[j])) return false;
    return true;
  }

  // Every group's keys and aggregate values, in order of appearance.
  std::vector<GroupRow> finish() {
    std::vector<GroupRow> out;
    out.reserve(keys_.size());
    const size_t width = plan_.items.size();
    for (size_t g = 0; g < keys_.size(); ++g) {
      GroupRow row{std::move(keys_[g]), {}};
      row.aggregates.reserve(width);
      for (size_t j = 0; j < width; ++j) row.aggregates.push_back(at(g)[j].finish());
      out.push_back(std::move(row));
    }
    keys_.clear();
    ids_.clear();
    accumulators_.clear();
    slots_.clear();
    return out;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr size_t kInitialSlots = 64;
  // Eight bytes, so that the slots a row lands on at random stay few
  // cache lines: the high half of the identity's hash (the low half
  // chose the slot) and the group's number.
  struct Slot {
    uint32_t tag = 0;
    uint32_t group = kEmpty;
  };

  // Short identities (a tag and an integer, mostly) compare in place
  // rather than through a call.
  static bool same_id(const std::string& a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    if (n > 16) return a == b;
    for (size_t k = 0; k < n; ++k)
      if (a[k] != b[k]) return false;
    return true;
  }

  AggregateAccumulator* at(size_t g) { return accumulators_.data() + g * plan_.items.size(); }

  // The number of the group of identity `id`, added with `make_keys()`
  // when new.
  template <typename MakeKeys>
  uint32_t group_of(std::string_view id, MakeKeys& make_keys) {
    if (plan_.group_keys.empty()) return 0;
    const uint64_t hash = identity_hash(id);
    const auto tag = static_cast<uint32_t>(hash >> 32);
    size_t i = hash & (slots_.size() - 1);
    for (;; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.group == kEmpty) break;
      if (slot.tag == tag && same_id(ids_[slot.group], id)) return slot.group;
    }
    const auto g = static_cast<uint32_t>(keys_.size());
    slots_[i] = Slot{tag, g};
    add(make_keys(), std::string(id));
    if (keys_.size() * 2 > slots_.size()) grow();
    return g;
  }

  // Records group `g` under integer key `key` in the direct window,
  // widening it to take the key while it stays within a few entries per
  // group; past that the window is dropped for good.
  void note_dense(int64_t key, uint32_t g) {
    if (dense_.empty()) {
      dense_low_ = key;
      dense_.assign(kDenseInitial, kEmpty);
    }
    const uint64_t offset = static_cast<uint64_t>(key) - static_cast<uint64_t>(dense_low_);
    if (offset < dense_.size()) {
      dense_[offset] = g;
      return;
    }
    const __int128 low = std::min<__int128>(dense_low_, key);
    const __int128 high = std::max<__int128>(dense_low_ + static_cast<__int128>(dense_.size()),
                                             static_cast<__int128>(key) + 1);
    const __int128 limit = static_cast<__int128>(kDensePerGroup) * (keys_.size() + 1) + kDenseSlack;
    if (high - low > limit) {
      dense_on_ = false;
      dense_ = {};
      return;
    }
    // Room to grow beyond the key on the side it came from.
    const __int128 size = std::min<__int128>(
        limit, std::max<__int128>(high - low, 2 * static_cast<__int128>(dense_.size())));
    __int128 new_low = key < dense_low_ ? high - size : low;
    new_low = std::max<__int128>(new_low, std::numeric_limits<int64_t>::min());
    std::vector<uint32_t> wider(static_cast<size_t>(size), kEmpty);
    const auto shift = static_cast<size_t>(dense_low_ - new_low);
    for (size_t i = 0; i < dense_.size(); ++i) wider[shift + i] = dense_[i];
    dense_ = std::move(wider);
    dense_low_ = static_cast<int64_t>(new_low);
    dense_[static_cast<uint64_t>(key) - static_cast<uint64_t>(dense_low_)] = g;
  }

  void add(OptionalValues keys, std::string id) {
    keys_.push_back(std::move(keys));
    ids_.push_back(std::move(id));
    for (const morvalen_pgplan::AggItem& item : plan_.items) accumulators_.emplace_back(item);
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.group == kEmpty) continue;
      size_t i = identity_hash(ids_[s.group]) & (slots_.size() - 1);
      while (slots_[i].group != kEmpty) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }

  const Aggregate& plan_;
  std::vector<OptionalValues> keys_;
  std::vector<std::string> ids_;
  std::vector<AggregateAccumulator> accumulators_;
  std::vector<Slot> slots_;
  // The direct window of integer keys: dense_[k - dense_low_] is the group
  // of key k, or kEmpty.
  static constexpr size_t kDenseInitial = 1024;
  static constexpr size_t kDensePerGroup = 4;
  static constexpr size_t kDenseSlack = 4096;
  std::vector<uint32_t> dense_;
  int64_t dense_low_ = 0;
  bool dense_on_ = true;
};

bool passes(const BsonDocument& row, const BsonDocument& filter) {
  static const BsonDocument kNoVariables;
  for (const auto& [key, value] : filter) {
    auto m = morvalen_core::query::match_clause(row, key, value, kNoVariables, nullptr);
    if (!m || !*m) return false;
  }
  return true;
}

// The fields a plan reads of a stored row when every key is a field and
// every call takes its argument's value alone (see add_value): then rows
// are never built, only those fields are decoded.
std::optional<std::vector<std::string>> fields_read(const Aggregate& plan) {
  std::vector<std::string> fields;
  auto add = [&](const std::string& f) {
    if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
  };
  for (const morvalen_pgplan::GroupKey& key : plan.group_keys) {
    if (key.expr) return std::nullopt;
    add(key.field);
  }
  for (const morvalen_pgplan::AggItem& item : plan.items) {
    if (!AggregateAccumulator::takes_values(item)) return std::nullopt;
    if (item.arg) add(*item.arg);
  }
  return fields;
}

size_t slot_of(const std::vector<std::string>& fields, std::string_view f) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i] == f) return i;
  return fields.size();
}

// The slot of a field name among a few read fields, found by length
// before the bytes are compared; the count of names when it is none.
class FieldNames {
 public:
  explicit FieldNames(const std::vector<std::string>& fields) : fields_(fields) {}

  size_t slot(std::string_view name) const {
    if (name.empty()) return fields_.size();
    for (size_t i = 0; i < fields_.size(); ++i) {
      const std::string& f = fields_[i];
      if (f.size() == name.size() && f[0] == name[0] &&
          (name.size() == 1 || std::memcmp(f.data() + 1, name.data() + 1, name.size() - 1) == 0))
        return i;
    }
    return fields_.size();
  }

 private:
  const std::vector<std::string>& fields_;
};

// What a stored row's plain fields say a group takes. The sub-millisecond
// companions of the fields are read beside them, at the same slot offset by
// the field count.
struct StoredFields {
  StoredFields(const Aggregate& plan, const std::vector<std::string>& fields)
      : read_count(fields.size()), read_fields(fields) {
    for (size_t i = 0; i < read_count; ++i)
      read_fields.push_back(morvalen_pgplan::companion_name(fields[i]));
    for (const morvalen_pgplan::GroupKey& key : plan.group_keys) {
      key_slots.push_back(slot_of(fields, key.field));
      key_jsonb.push_back(is_jsonb_key(key));
    }
    for (const morvalen_pgplan::AggItem& item : plan.items) {
      item_slots.push_back(item.arg ? slot_of(fields, *item.arg) : fields.size());
      counts_rows.push_back(!item.arg);
    }
  }

  size_t read_count;
  std::vector<std::string> read_fields;
  std::vector<size_t> key_slots;
  std::vector<char> key_jsonb;
  std::vector<size_t> item_slots;
  // The calls without an argument (count(*)) only count the row.
  std::vector<char> counts_rows;
};

// What a new group holds: its keys, its identity and its accumulators;
// and what its aggregates' state grew by (an array or text being built).
Result<void> count_growth(const Aggregate& plan, const GroupTable& groups, StatementMemory& memory,
                          size_t before, size_t grown) {
  if (groups.count() == before) return grown == 0 ? Result<void>{} : memory.add(grown);
  return memory.add(held_bytes(groups.last_keys()) + groups.last_id_bytes() +
                    plan.items.size() * kAccumulatorBytes + grown);
}

// Feeds each stored row's fields straight into the accumulators of its
// group. The fields are found by name in each row's bytes; an int4 or int8
// field is read in place (its identity, and count, sum and avg take it as
// it stands), any other value is decoded. Which fields a row has is kept
// in bit masks (a plan reads few), so the loop stores nothing that could
// alias the tables it reads. One per thread that reads rows.
class StoredRowGrouper {
 public:
  StoredRowGrouper(const Aggregate& plan, const StoredFields& fields, GroupTable& groups,
                   StatementMemory& memory)
      : plan_(plan),
        fields_(fields),
        groups_(groups),
        memory_(memory),
        names_(fields.read_fields),
        found_(fields.read_fields.size()),
        values_(fields.read_count),
        integers_(fields.read_count),
        integer_kinds_(fields.read_count),
        masks_(fields.read_fields.size() <= 64),
        present_list_(masks_ ? 0 : fields.read_fields.size()),
        decoded_list_(masks_ ? 0 : fields.read_count) {}

  Result<void> take(std::string_view bytes) {
    const size_t read_count = fields_.read_count;
    const size_t slots = fields_.read_fields.size();
    const std::vector<size_t>& key_slots = fields_.key_slots;
    const std::vector<char>& key_jsonb = fields_.key_jsonb;
    const std::vector<size_t>& item_slots = fields_.item_slots;
    const std::vector<char>& counts_rows = fields_.counts_rows;
    const bool single_key = key_slots.size() == 1;
    const bool masks = masks_;
    const FieldNames& names = names_;
    std::vector<morvalen_core::RawElement>& found = found_;
    std::vector<BsonValue>& values = values_;
    std::vector<int64_t>& integers = integers_;
    std::vector<char>& integer_kinds = integer_kinds_;
    std::vector<char>& present_list = present_list_;
    std::vector<char>& decoded_list = decoded_list_;
    FixedRowShape& shape = shape_;
    std::string& id = id_;
    GroupTable& groups = groups_;
    uint64_t present = 0;
    uint64_t decoded = 0;
    if (!masks) {
      std::fill(present_list.begin(), present_list.end(), 0);
      std::fill(decoded_list.begin(), decoded_list.end(), 0);
    }
    auto has = [&](size_t k) {
      return masks ? (present >> k & 1) != 0 : present_list[k] != 0;
    };
    bool shaped = false;
    if (masks && shape.matches(bytes)) {
      if (fast_generation_ != shape.generation()) learn_fast();
      if (fast_.usable) return take_fast(bytes);
      shape.fill(bytes, found, present);
      shaped = true;
    }
    if (!shaped) {
      auto raw = morvalen_core::RawDocument::from(bytes);
      if (!raw) return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, raw.error()));
      morvalen_core::RawElement e;
      auto it = raw->iter();
      while (it.next(e)) {
        const size_t k = names.slot(e.name);
        if (k == slots || e.type == morvalen_core::BsonType::kNull || has(k)) continue;
        found[k] = e;
        if (masks)
          present |= uint64_t{1} << k;
        else
          present_list[k] = 1;
      }
      if (it.error())
        return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, *it.error()));
      if (masks) shape.learn(bytes, found, present);
    }
    auto integer_at = [&](size_t slot, int64_t& out) {
      if (slot >= read_count || integer_kinds[slot] == kNoInteger) return false;
      out = integers[slot];
      return true;
    };
    auto value_at = [&](size_t slot) -> const BsonValue* {
      if (slot >= read_count) return nullptr;
      const bool done = masks ? (decoded >> slot & 1) != 0 : decoded_list[slot] != 0;
      return done ? &values[slot] : nullptr;
    };
    // Integers are read as they lie; other values are decoded, with
    // their sub-millisecond companions.
    for (size_t k = 0; k < read_count; ++k) {
      integer_kinds[k] = kNoInteger;
      if (!has(k)) continue;
      if (found[k].type == morvalen_core::BsonType::kInt32) {
        int32_t i;
        std::memcpy(&i, found[k].value.data(), sizeof i);
        integers[k] = i;
        integer_kinds[k] = kInt4;
        continue;
      }
      if (found[k].type == morvalen_core::BsonType::kInt64) {
        std::memcpy(&integers[k], found[k].value.data(), sizeof(int64_t));
        integer_kinds[k] = kInt8;
        continue;
      }
      auto v = found[k].to_value();
      if (!v) return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, v.error()));
      values[k] = std::move(*v);
      if (masks)
        decoded |= uint64_t{1} << k;
      else
        decoded_list[k] = 1;
      if (!has(read_count + k)) continue;
      auto companion = found[read_count + k].to_value();
      if (!companion)
        return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, companion.error()));
      if (auto whole = morvalen_pgplan::with_companion_value(values[k], &*companion))
        values[k] = std::move(*whole);
    }
    std::string_view row_id;
    int64_t single_integer = 0;
    const bool single_integer_key = single_key && integer_at(key_slots[0], single_integer);
    if (!single_integer_key) {
      id.clear();
      for (size_t k = 0; k < key_slots.size(); ++k) {
        if (int64_t i = 0; integer_at(key_slots[k], i))
          put_integer(id, i);
        else
          append_key_identity(id, value_at(key_slots[k]), key_jsonb[k] != 0);
      }
      row_id = id;
    }
    const size_t before = groups.count();
    auto make_keys = [&] {
      OptionalValues keys;
      for (size_t slot : key_slots) {
        if (int64_t i = 0; integer_at(slot, i))
          keys.emplace_back(integer_kinds[slot] == kInt4 ? BsonValue(static_cast<int32_t>(i))
                                                         : BsonValue(i));
        else
          keys.push_back(value_at(slot) ? std::optional<BsonValue>(values[slot]) : std::nullopt);
      }
      return keys;
    };
    AggregateAccumulator* accs = single_integer_key
                                     ? groups.find_or_add_integer(single_integer, make_keys)
                                     : groups.find_or_add(row_id, make_keys);
    size_t grown = 0;
    for (size_t j = 0; j < item_slots.size(); ++j) {
      if (counts_rows[j] != 0)
        accs[j].count_row();
      else if (int64_t i = 0; integer_at(item_slots[j], i))
        grown += accs[j].add_integer(i, integer_kinds[item_slots[j]] == kInt4);
      else
        grown += accs[j].add_value(value_at(item_slots[j]));
    }
    return count_growth(plan_, groups_, memory_, before, grown);
  }

 private:
  // What a row of the learnt shape gives each call, when its lone key is an
  // integer in such rows: the row counts, the argument is NULL, or it is
  // the int4 or int8 at an offset.
  enum class FastCall : uint8_t { kCountRow, kNull, kInt4, kInt8 };
  struct Fast {
    bool usable = false;
    size_t key_at = 0;
    bool key_int4 = false;
    std::vector<std::pair<FastCall, size_t>> calls;
  };

  static int64_t int4_at(const char* p) {
    int32_t i;
    std::memcpy(&i, p, sizeof i);
    return i;
  }
  static int64_t int8_at(const char* p) {
    int64_t i;
    std::memcpy(&i, p, sizeof i);
    return i;
  }

  // Works out where rows of the shape just learnt hold the key and the
  // calls' integers; not usable for any other kind of key or argument.
  void learn_fast() {
    fast_generation_ = shape_.generation();
    fast_ = Fast{};
    if (fields_.key_slots.size() != 1) return;
    const auto key = shape_.value_of(fields_.key_slots[0]);
    if (!key || (key->first != morvalen_core::BsonType::kInt32 &&
                 key->first != morvalen_core::BsonType::kInt64))
      return;
    Fast fast;
    fast.key_at = key->second;
    fast.key_int4 = key->first == morvalen_core::BsonType::kInt32;
    for (size_t j = 0; j < fields_.item_slots.size(); ++j) {
      if (fields_.counts_rows[j] != 0) {
        fast.calls.emplace_back(FastCall::kCountRow, 0);
        continue;
      }
      if (fields_.item_slots[j] >= fields_.read_count) return;
      const auto arg = shape_.value_of(fields_.item_slots[j]);
      if (!arg)
        fast.calls.emplace_back(FastCall::kNull, 0);
      else if (arg->first == morvalen_core::BsonType::kInt32)
        fast.calls.emplace_back(FastCall::kInt4, arg->second);
      else if (arg->first == morvalen_core::BsonType::kInt64)
        fast.calls.emplace_back(FastCall::kInt8, arg->second);
      else
        return;
    }
    fast.usable = true;
    fast_ = std::move(fast);
  }

  // take for a row of the learnt shape, read by offset: what the general
  // path gives it, without finding its fields again.
  Result<void> take_fast(std::string_view bytes) {
    const char* p = bytes.data();
    const int64_t key = fast_.key_int4 ? int4_at(p + fast_.key_at) : int8_at(p + fast_.key_at);
    const size_t before = groups_.count();
    auto make_keys = [&] {
      OptionalValues keys;
      keys.emplace_back(fast_.key_int4 ? BsonValue(static_cast<int32_t>(key)) : BsonValue(key));
      return keys;
    };
    AggregateAccumulator* accs = groups_.find_or_add_integer(key, make_keys);
    size_t grown = 0;
    for (size_t j = 0; j < fast_.calls.size(); ++j) {
      const auto [kind, at] = fast_.calls[j];
      switch (kind) {
        case FastCall::kCountRow:
          accs[j].count_row();
          break;
        case FastCall::kNull:
          grown += accs[j].add_value(nullptr);
          break;
        case FastCall::kInt4:
          grown += accs[j].add_integer(int4_at(p + at), true);
          break;
        case FastCall::kInt8:
          grown += accs[j].add_integer(int8_at(p + at), false);
          break;
      }
    }
    return count_growth(plan_, groups_, memory_, before, grown);
  }

  // Each read field's integer, read once per row: kNoInteger, or the
  // width it is stored in.
  static constexpr char kNoInteger = 0;
  static constexpr char kInt4 = 4;
  static constexpr char kInt8 = 8;

  const Aggregate& plan_;
  const StoredFields& fields_;
  GroupTable& groups_;
  StatementMemory& memory_;
  const FieldNames names_;
  std::vector<morvalen_core::RawElement> found_;
  std::vector<BsonValue> values_;
  std::vector<int64_t> integers_;
  std::vector<char> integer_kinds_;
  bool masks_;
  std::vector<char> present_list_;
  std::vector<char> decoded_list_;
  FixedRowShape shape_;
  Fast fast_;
  uint64_t fast_generation_ = 0;
  std::string id_;
};

// Hands `visit` the bytes of each stored row that passes the plan's filter,
// one at a time, none held; when the store reads again from the start,
// `restart` is called first. The first error of `visit` ends the read.
template <typename Restart, typename Visit>
Result<void> visit_stored_rows(PgHandler& session, const Aggregate& plan, Restart& restart,
                               Visit visit) {
  Result<void> failed;
  static const BsonDocument kNoVariables;
  uint64_t seen = 0;
  auto read = session.storage().visit_matching(
      session.current_database(), session.collection_of(plan.table), plan.filter, std::nullopt,
      nullptr, kNoVariables,
      [&] {
        failed = {};
        restart();
      },
      [&](std::string_view bytes) {
        // A cancel ends the read while it runs, not once every row is in.
        if (++seen % kGroupRowsPerInterruptCheck == 0) failed = check_interrupts(session);
        if (failed) failed = visit(bytes);
        return failed.has_value();
      });
  if (!read) return std::unexpected(PgHandler::storage_err(kCouldNotRead, std::move(read.error())));
  return failed;
}

// Whether a plan's groups may be built from a stored table read in parts
// at once: its calls combine across parts exactly as one read feeds them
// (counts, and sums and averages of integers, which add in any order to
// the same total), and the read sees no more than what is committed as it
// goes, as a read outside a transaction does in one walk or several. In a
// transaction a read must see the transaction's own writes, which only its
// own session can.
bool reads_split(const Aggregate& plan) {
  if (morvalen_storage::ACTIVE_TXN_SESSION != nullptr || !plan.filter.empty()) return false;
  for (const morvalen_pgplan::AggItem& item : plan.items) {
    if (item.distinct) return false;
    switch (item.func) {
      case morvalen_pgplan::AggFunc::CountStar:
      case morvalen_pgplan::AggFunc::Count:
        break;
      case morvalen_pgplan::AggFunc::Sum:
      case morvalen_pgplan::AggFunc::Avg: {
        const std::string_view t = item.arg_type ? std::string_view(*item.arg_type) : "";
        if (t != "int2" && t != "int4" && t != "int8" && t != "bigint") return false;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// The stored rows of a plan's table grouped in record-id chunks on several
// threads, each thread into groups of its own, which are then merged into
// `groups` in record order: groups come out as one read makes them, in
// order of first appearance, with each group's key values from its first
// row. Nothing when the parts' accumulators do not combine exactly (a value
// the plan's types did not promise): the caller then reads the table whole.
std::optional<Result<void>> group_split(PgHandler& session, const Aggregate& plan,
                                        const StoredFields& fields, GroupTable& groups,
                                        StatementMemory& memory) {
  // One thread's groups, with their reader, and where each chunk it read
  // began among them: (chunk, count of groups before it). Its chunks come
  // in rising order, so its groups are in order of first appearance
  // within them. A lone thread fills `groups` itself.
  struct Part {
    std::unique_ptr<GroupTable> own_groups;
    std::unique_ptr<StatementMemory> own_memory;
    GroupTable* table = nullptr;
    std::unique_ptr<StoredRowGrouper> grouper;
    std::vector<std::pair<size_t, size_t>> chunk_starts;
    size_t chunk = SIZE_MAX;
    std::optional<halvern::HalvernError> error;
    size_t error_chunk = SIZE_MAX;
    uint64_t seen = 0;
  };
  std::vector<std::unique_ptr<Part>> parts;
  auto make_parts = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto part = std::make_unique<Part>();
      part->table = &groups;
      StatementMemory* held = &memory;
      if (n > 1) {
        part->own_groups = std::make_unique<GroupTable>(plan);
        part->own_memory = std::make_unique<StatementMemory>(session, kGroupsGrew);
        part->table = part->own_groups.get();
        held = part->own_memory.get();
      }
      part->grouper = std::make_unique<StoredRowGrouper>(plan, fields, *part->table, *held);
      parts.push_back(std::move(part));
    }
  };
  const std::string stopped = "grouping stopped";
  const std::string db = session.current_database();
  const std::string coll = session.collection_of(plan.table);
  auto walked = morvalen_storage::with_ddl_retry(
      session.storage(),
      [&](morvalen_wt::Session& s) -> std::expected<void, morvalen_storage::StorageError> {
        parts.clear();
        groups.clear();
        memory.reset();
        return morvalen_storage::visit_docs_chunked(
            s, db, coll, make_parts,
            [&](size_t at, size_t chunk,
                std::string_view bytes) -> std::expected<void, morvalen_storage::StorageError> {
              Part& part = *parts[at];
              if (chunk != part.chunk) {
                part.chunk = chunk;
                part.chunk_starts.emplace_back(chunk, part.table->count());
              }
              Result<void> ok;
              // A cancel ends the read while it runs, not once every row is in.
              if (++part.seen % kGroupRowsPerInterruptCheck == 0) ok = check_interrupts(session);
              if (ok) ok = part.grouper->take(bytes);
              if (ok) return {};
              part.error = std::move(ok.error());
              part.error_chunk = chunk;
              return std::unexpected(morvalen_storage::StorageError::internal(stopped));
            });
      });
  // The error one read would meet first: that of the first chunk that has
  // one, which is ours when the walk stopped for it.
  if (!walked) {
    const auto* internal = walked.error().get_if<morvalen_storage::StorageError::Internal>();
    if (internal != nullptr && internal->message == stopped) {
      Part* first = nullptr;
      for (const auto& part : parts)
        if (part->error && (first == nullptr || part->error_chunk < first->error_chunk))
          first = part.get();
      if (first != nullptr) return Result<void>(std::unexpected(std::move(*first->error)));
    }
    return Result<void>(
        std::unexpected(PgHandler::storage_err(kCouldNotRead, std::move(walked.error()))));
  }
  if (parts.size() <= 1) return Result<void>{};
  // The threads' groups in order of first appearance over all chunks: each
  // step takes the next group of the thread whose next group appeared in
  // the earliest chunk (no two threads read one chunk).
  struct Next {
    size_t group = 0;
    size_t start = 0;  // the entry in chunk_starts of its chunk
    size_t chunk = 0;
  };
  std::vector<Next> next(parts.size());
  // Sets where thread i's next group appeared; SIZE_MAX once it has none.
  auto place = [&](size_t i) {
    const Part& part = *parts[i];
    Next& n = next[i];
    if (n.group >= part.table->count()) {
      n.chunk = SIZE_MAX;
      return;
    }
    const auto& starts = part.chunk_starts;
    while (n.start + 1 < starts.size() && starts[n.start + 1].second <= n.group) ++n.start;
    // Groups made before any row (the one group without GROUP BY) come first.
    n.chunk = starts.empty() || starts[n.start].second > n.group ? 0 : starts[n.start].first;
  };
  for (size_t i = 0; i < parts.size(); ++i) place(i);
  size_t added = 0;
  while (true) {
    size_t pick = 0;
    for (size_t i = 1; i < parts.size(); ++i)
      if (next[i].chunk < next[pick].chunk) pick = i;
    if (next[pick].chunk == SIZE_MAX) break;
    if (!groups.absorb_group(*parts[pick]->table, next[pick].group, added)) return std::nullopt;
    ++next[pick].group;
    place(pick);
  }
  // The threads' own groups go now, and what they held is counted again as
  // far as it stays with the merged groups.
  parts.clear();
  if (auto ok = memory.add(added); !ok) return Result<void>(std::unexpected(std::move(ok.error())));
  return Result<void>{};
}

// Calls `take` with each source row of the plan, in source order. Rows
// of a stored table are read one at a time, none held; when the store
// reads again from the start, `restart` is called first.
template <typename Take, typename Restart>
Result<void> for_each_source_row(PgHandler& session, const Aggregate& plan, Take take_row,
                                 Restart& restart) {
  // WHERE conjuncts the store's order cannot answer are judged per row.
  auto take = [&](auto& row) -> Result<void> {
    if (plan.row_filter) {
      auto keep = morvalen_pgplan::row_filter_keeps(*plan.row_filter, row);
      if (!keep) return std::unexpected(PgHandler::err(keep.error()));
      if (!*keep) return {};
    }
    return take_row(row);
  };
  if (plan.series) {
    DocSource rows = series_rows(session, *plan.series, plan.filter);
    while (auto row = rows()) {
      if (!*row) return std::unexpected(std::move(row->error()));
      if (auto ok = take(**row); !ok) return ok;
    }
    return {};
  }
  if (plan.join && !plan.join->order_key) {
    // The pairs are grouped as they are formed, never held.
    auto rows = join_rows_stream(session, *plan.join);
    if (!rows) return std::unexpected(std::move(rows.error()));
    while (auto row = (*rows)()) {
      if (!*row) return std::unexpected(std::move(row->error()));
      if (passes(**row, plan.filter))
        if (auto ok = take(**row); !ok) return ok;
    }
    return {};
  }
  if (plan.join) {
    auto rows = join_docs_with(session, *plan.join, nullptr, nullptr);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // The pairs stay held while they are grouped.
    StatementMemory held(session, kHeldJoinRowsGrew);
    if (auto ok = held.add_rows(*rows); !ok) return ok;
    for (BsonDocument& row : *rows)
      if (passes(row, plan.filter))
        if (auto ok = take(row); !ok) return ok;
    return {};
  }
  if (virtual_table(plan.table)) {
    auto rows = session.virtual_rows(plan.table, plan.filter);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!*rows) return std::unexpected(user_error("0A000", std::string(kEmulatedRows)));
    for (BsonDocument& row : **rows)
      if (auto ok = take(row); !ok) return ok;
    return {};
  }
  return visit_stored_rows(session, plan, restart, [&](std::string_view bytes) -> Result<void> {
    auto doc = morvalen_core::decode_document(bytes);
    if (!doc) return std::unexpected(PgHandler::storage_err(kCouldNotDecodeRow, doc.error()));
    return take(*doc);
  });
}

// -1, 0 or 1 for two key values under one ORDER BY key.
int compare_keys(const std::optional<BsonValue>& a, const std::optional<BsonValue>& b,
                 const morvalen_pgplan::AggOrderKey& key,
                 const morvalen_pgplan::EnumOrder* labels) {
  return compare_ordered(a ? &*a : nullptr, b ? &*b : nullptr, key.ascending, key.nulls_last,
                         labels);
}

// The lengths along the first element at each depth: {2, 3} for a 2 by 3
// array. A multidimensional array is rectangular, so this is its shape.
std::vector<size_t> array_shape(const BsonValue& v) {
  std::vector<size_t> shape;
  const BsonValue* at = &v;
  while (at->is_array()) {
    const auto& elements = at->as_array();
    shape.push_back(elements.size());
    if (elements.empty()) break;
    at = &elements[0];
  }
  return shape;
}

// array_agg over array values stacks them into an array of one more
// dimension, which needs every value to be a non-empty array of one shape.
std::optional<halvern::HalvernError> stacked_array_error(const morvalen_pgplan::AggItem& item,
                                                         const BsonValue& result) {
  if (!result.is_array()) return std::nullopt;
  const auto& values = result.as_array();
  const bool array_arg = item.arg_type && item.arg_type->ends_with("[]");
  if (!array_arg &&
      std::none_of(values.begin(), values.end(), [](const BsonValue& v) { return v.is_array(); }))
    return std::nullopt;
  std::optional<std::vector<size_t>> first;
  for (const BsonValue& v : values) {
    if (!v.is_array()) return user_error("22004", "cannot accumulate null arrays");
    std::vector<size_t> shape = array_shape(v);
    if (v.as_array().empty()) return user_error("2202E", "cannot accumulate empty arrays");
    if (!first) {
      first = std::move(shape);
    } else if (shape != *first) {
      return user_error("2202E", "cannot accumulate arrays of different dimensionality");
    }
  }
  return std::nullopt;
}

enum class Truth : uint8_t { False, True, Unknown };

const BsonValue* subject_value(const Having::Subject& s, const GroupRow& group) {
  if (s.agg_result) {
    if (s.index >= group.aggregates.size() || group.aggregates[s.index].is_null()) return nullptr;
    return &group.aggregates[s.index];
  }
  if (s.index >= group.keys.size() || !group.keys[s.index] || group.keys[s.index]->is_null())
    return nullptr;
  return &*group.keys[s.index];
}

// The enum order of a HAVING subject: a group key of an enum type, or min
// or max over an enum argument.
std::optional<morvalen_pgplan::EnumOrder> subject_labels(const Having::Subject& s,
                                                         const Aggregate* plan) {
  if (plan == nullptr) return std::nullopt;
  if (!s.agg_result)
    return s.index < plan->group_keys.size()
               ? morvalen_pgplan::EnumOrder::for_type(plan->group_keys[s.index].type_name)
               : std::nullopt;
  if (s.index >= plan->items.size()) return std::nullopt;
  const morvalen_pgplan::AggItem& item = plan->items[s.index];
  if ((item.func != morvalen_pgplan::AggFunc::Min && item.func != morvalen_pgplan::AggFunc::Max) ||
      !item.arg_type)
    return std::nullopt;
  return morvalen_pgplan::EnumOrder::for_type(*item.arg_type);
}

Truth compare_truth(const Having& h, const GroupRow& group, const Aggregate* plan) {
  const BsonValue* v = subject_value(h.subject, group);
  if (v == nullptr || !h.value || h.value->is_null()) return Truth::Unknown;
  // A quoted literal reads as the type of the group value it meets
  // (HAVING count(*) = '1'); text never compares with a number.
  const BsonValue* constant = &*h.value;
  std::optional<BsonValue> read;
  if (constant->is_string() && (v->is_number() || v->is_bool() || is_numeric_doc(*v))) {
    const std::string type = is_numeric_doc(*v) ? "numeric" : morvalen_pgplan::inferred_type(*v);
    if (auto cast = morvalen_pgplan::cast_value(*constant, type)) read = std::move(*cast);
    if (read) constant = &*read;
  }
  Ordering o = Ordering::Equal;
  std::string a;
  std::string b;
  put_value(a, *v);
  put_value(b, *constant);
  if (a != b) {
    auto labels =
        v->is_string() && constant->is_string() ? subject_labels(h.subject, plan) : std::nullopt;
    o = labels ? labels->compare(*v, *constant) : morvalen_pgplan::compare_constants(*v, *constant);
    if (o == Ordering::NotComparable) o = Ordering::Equal;
  }
  bool r = false;
  if (h.op == "=")
    r = o == Ordering::Equal;
  else if (h.op == "<>")
    r = o != Ordering::Equal;
  else if (h.op == "<")
    r = o == Ordering::Less;
  else if (h.op == "<=")
    r = o != Ordering::Greater;
  else if (h.op == ">")
    r = o == Ordering::Greater;
  else if (h.op == ">=")
    r = o != Ordering::Less;
  return r ? Truth::True : Truth::False;
}

Truth having_truth(const Having& h, const GroupRow& group, const Aggregate* plan) {
  switch (h.kind) {
    case Having::Kind::Compare:
      return compare_truth(h, group, plan);
    case Having::Kind::IsNull: {
      const bool null = subject_value(h.subject, group) == nullptr;
      return null != h.not_null ? Truth::True : Truth::False;
    }
    case Having::Kind::And: {
      Truth out = Truth::True;
      for (const Having& a : h.args) {
        const Truth t = having_truth(a, group, plan);
        if (t == Truth::False) return Truth::False;
        if (t == Truth::Unknown) out = Truth::Unknown;
      }
      return out;
    }
    case Having::Kind::Or: {
      Truth out = Truth::False;
      for (const Having& a : h.args) {
        const Truth t = having_truth(a, group, plan);
        if (t == Truth::True) return Truth::True;
        if (t == Truth::Unknown) out = Truth::Unknown;
      }
      return out;
    }
    case Having::Kind::Not: {
      if (h.args.empty()) return Truth::Unknown;
      const Truth t = having_truth(h.args.front(), group, plan);
      return t == Truth::Unknown ? t : t == Truth::True ? Truth::False : Truth::True;
    }
  }
  return Truth::Unknown;
}

// An aggregate's value as output: min and max of a character(n) column
// are values of that column, shown blank-padded to n as the column is.
BsonValue shown_aggregate(const Aggregate& plan, size_t index, const BsonValue& value) {
  if (index >= plan.items.size() || !value.is_string()) return value;
  const size_t width = shown_pad_width(plan.items[index]);
  return width > 0 ? BsonValue(pad_chars(value.as_string(), width)) : value;
}

// One output row's values; an expression that fails is absent when
// `lenient`, else its error.
Result<OptionalValues> output_values(const Aggregate& plan, const GroupRow& group, bool lenient) {
  OptionalValues row;
  row.reserve(plan.outputs.size());
  for (const auto& [name, out] : plan.outputs) {
    switch (out.kind) {
      case OutputCol::Kind::Key:
        row.push_back(out.index < group.keys.size() ? group.keys[out.index] : std::nullopt);
        break;
      case OutputCol::Kind::AggResult:
        row.push_back(out.index < group.aggregates.size()
                          ? std::optional<BsonValue>(
                                shown_aggregate(plan, out.index, group.aggregates[out.index]))
                          : std::nullopt);
        break;
      case OutputCol::Kind::Computed: {
        auto v = aggregate_expr_value(plan, out.index, group);
        if (!v && !lenient) return std::unexpected(std::move(v.error()));
        row.push_back(v ? std::optional<BsonValue>(std::move(*v)) : std::nullopt);
        break;
      }
    }
  }
  return row;
}

}  // namespace

Result<std::vector<GroupRow>> aggregate_groups(PgHandler& session, const Aggregate& plan,
                                               uint64_t row_cap) {
  if (auto ok = check_row_counts(plan.offset, plan.limit); !ok)
    return std::unexpected(std::move(ok.error()));
  GroupTable groups(plan);
  StatementMemory memory(session, kGroupsGrew);
  auto restart = [&] {
    groups.clear();
    memory.reset();
  };
  // What a new group holds: its keys, its identity and its accumulators;
  // and what its aggregates' state grew by (an array or text being built).
  auto counted = [&](size_t before, size_t grown) -> Result<void> {
    if (groups.count() == before) return grown == 0 ? Result<void>{} : memory.add(grown);
    return memory.add(held_bytes(groups.last_keys()) + groups.last_id_bytes() +
                      plan.items.size() * kAccumulatorBytes + grown);
  };
  std::string id;
  auto take = [&](BsonDocument& row) -> Result<void> {
    for (const morvalen_pgplan::AggItem& item : plan.items) {
      if (!item.expr || !item.arg) continue;
      auto v = morvalen_pgplan::apply_row_expr(*item.expr, row);
      if (!v) return std::unexpected(PgHandler::err(v.error()));
      row.set(*item.arg, std::move(*v));
    }
    OptionalValues keys;
    keys.reserve(plan.group_keys.size());
    id.clear();
    for (const morvalen_pgplan::GroupKey& key : plan.group_keys) {
      std::optional<BsonValue> value;
      if (key.expr) {
        auto v = morvalen_pgplan::apply_row_expr(*key.expr, row);
        if (!v) return std::unexpected(PgHandler::err(v.error()));
        if (!v->is_null()) value = std::move(*v);
      } else if (const BsonValue* f = row.get(key.field); f && !f->is_null()) {
        // A timestamp key keeps its sub-millisecond companion.
        value = morvalen_pgplan::whole_value(row, key.field, *f);
      }
      append_key_identity(id, value ? &*value : nullptr, is_jsonb_key(key));
      keys.push_back(std::move(value));
    }
    const size_t before = groups.count();
    AggregateAccumulator* accs = groups.find_or_add(id, [&] { return std::move(keys); });
    size_t grown = 0;
    for (size_t j = 0; j < plan.items.size(); ++j) {
      if (const auto& per_row = plan.items[j].row_filter) {
        auto keep = morvalen_pgplan::row_filter_keeps(*per_row, row);
        if (!keep) return std::unexpected(PgHandler::err(keep.error()));
        if (!*keep) continue;
      }
      grown += accs[j].add(row);
    }
    return counted(before, grown);
  };
  // A per-row WHERE filter reads whole rows.
  const bool stored = !plan.series && !plan.join && !virtual_table(plan.table) && !plan.row_filter;
  const std::optional<std::vector<std::string>> fields = stored ? fields_read(plan) : std::nullopt;
  Result<void> read;
  if (fields) {
    const StoredFields stored_fields(plan, *fields);
    std::optional<Result<void>> split;
    if (reads_split(plan)) split = group_split(session, plan, stored_fields, groups, memory);
    if (split) {
      read = std::move(*split);
    } else {
      StoredRowGrouper grouper(plan, stored_fields, groups, memory);
      read = visit_stored_rows(session, plan, restart,
                               [&](std::string_view bytes) { return grouper.take(bytes); });
    }
  } else {
    read = for_each_source_row(session, plan, take, restart);
  }
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto ok = check_interrupts(session); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<GroupRow> out = groups.finish();
  for (const GroupRow& g : out)
    for (size_t j = 0; j < plan.items.size() && j < g.aggregates.size(); ++j)
      if (plan.items[j].func == morvalen_pgplan::AggFunc::ArrayAgg)
        if (auto bad = stacked_array_error(plan.items[j], g.aggregates[j]))
          return std::unexpected(std::move(*bad));

  if (!plan.order.empty() && out.size() > 1) {
    // A key of an enum type sorts by label position.
    std::vector<std::optional<morvalen_pgplan::EnumOrder>> labels;
    for (const morvalen_pgplan::AggOrderKey& key : plan.order)
      labels.push_back(key.key < plan.group_keys.size()
                           ? morvalen_pgplan::EnumOrder::for_type(plan.group_keys[key.key].type_name)
                           : std::nullopt);
    std::stable_sort(out.begin(), out.end(), [&](const GroupRow& a, const GroupRow& b) {
      for (size_t i = 0; i < plan.order.size(); ++i) {
        const morvalen_pgplan::AggOrderKey& key = plan.order[i];
        static const std::optional<BsonValue> kAbsent;
        const auto& x = key.key < a.keys.size() ? a.keys[key.key] : kAbsent;
        const auto& y = key.key < b.keys.size() ? b.keys[key.key] : kAbsent;
        if (int c = compare_keys(x, y, key, labels[i] ? &*labels[i] : nullptr); c != 0)
          return c < 0;
      }
      return false;
    });
  }
  if (plan.having)
    std::erase_if(out, [&](const GroupRow& g) {
      return having_truth(*plan.having, g, &plan) != Truth::True;
    });
  if (plan.distinct) {
    // jsonb outputs equal by value (1.0 and 1) are one row, as DISTINCT
    // over plain columns has them; the first group's text is the one shown.
    std::vector<char> jsonb_output;
    for (const morvalen_pgcatalog::Column& c : morvalen_pgplan::aggregate_output_def(plan).columns)
      jsonb_output.push_back(c.type == "jsonb");
    std::unordered_set<std::string> seen;
    std::vector<GroupRow> kept;
    for (GroupRow& g : out) {
      auto values = output_values(plan, g, true);
      for (size_t c = 0; c < values->size() && c < jsonb_output.size(); ++c) {
        std::optional<BsonValue>& v = (*values)[c];
        if (jsonb_output[c] != 0 && v && v->is_string())
          if (auto same = morvalen_pgplan::jsonb_identity_text(v->as_string()))
            *v = BsonValue(std::move(*same));
      }
      if (seen.insert(identity_key(*values)).second) kept.push_back(std::move(g));
    }
    out = std::move(kept);
  }
  if (plan.offset > 0) {
    const size_t drop = std::min<uint64_t>(static_cast<uint64_t>(plan.offset), out.size());
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (plan.limit && static_cast<uint64_t>(std::max<int64_t>(*plan.limit, 0)) < out.size())
    out.resize(static_cast<size_t>(std::max<int64_t>(*plan.limit, 0)));
  if (row_cap > 0 && row_cap < out.size()) out.resize(static_cast<size_t>(row_cap));
  return out;
}

bool having_holds(const Having& having, const GroupRow& group) {
  return having_truth(having, group, nullptr) == Truth::True;
}

// sum over bigint and avg are numeric, yet an integer total is held as an
// integer: an expression over the result must compute with a numeric, so
// that sum(g) / 7 divides exactly instead of truncating.
BsonValue as_result_type(const morvalen_pgplan::AggItem& item, const BsonValue& value) {
  if (!value.is_int32() && !value.is_int64()) return value;
  if (morvalen_pgplan::agg_result_type(item) != "numeric") return value;
  const int64_t n = value.is_int32() ? value.as_int32() : value.as_int64();
  return morvalen_pgplan::numeric::numeric_bson(std::to_string(n));
}

Result<BsonValue> aggregate_expr_value(const Aggregate& plan, size_t index, const GroupRow& group) {
  BsonDocument row;
  for (size_t i = 0; i < group.aggregates.size(); ++i)
    row.append(std::string(morvalen_pgplan::kAggValuePrefix) + std::to_string(i),
               i < plan.items.size() ? as_result_type(plan.items[i], group.aggregates[i])
                                     : group.aggregates[i]);
  for (size_t i = 0; i < plan.group_keys.size(); ++i) {
    const morvalen_pgplan::GroupKey& key = plan.group_keys[i];
    if (key.expr) continue;
    row.set(key.field, i < group.keys.size() && group.keys[i] ? *group.keys[i] : BsonValue());
  }
  if (index >= plan.exprs.size()) return BsonValue();
  auto v = morvalen_pgplan::apply_row_expr(plan.exprs[index], row);
  if (!v) return std::unexpected(PgHandler::err(v.error()));
  return std::move(*v);
}

std::vector<FieldInfo> aggregate_schema(PgHandler& session, const Aggregate& plan) {
  const morvalen_pgcatalog::TableDef def = morvalen_pgplan::aggregate_output_def(plan);
  // A plain column key keeps its column's type modifier, so character(n)
  // keys are shown padded to n as the column is.
  std::optional<morvalen_pgcatalog::TableDef> source;
  if (!plan.join && !plan.series && !plan.table.empty() && !virtual_table(plan.table))
    source = session.lookup(plan.table);
  auto key_typmod = [&](size_t i) -> int32_t {
    if (i >= plan.outputs.size()) return -1;
    const auto& out = plan.outputs[i].second;
    if (!source) return -1;
    if (out.kind != morvalen_pgplan::OutputCol::Kind::Key || out.index >= plan.group_keys.size())
      return -1;
    const morvalen_pgplan::GroupKey& key = plan.group_keys[out.index];
    if (key.expr) return -1;
    for (const morvalen_pgcatalog::Column& c : source->columns)
      if (source->field_of(c.name) == key.field) return c.type == key.type_name ? c.typmod : -1;
    return -1;
  };
  std::vector<FieldInfo> out;
  out.reserve(def.columns.size());
  std::optional<TypeResolver> resolver;
  for (size_t i = 0; i < def.columns.size(); ++i) {
    const morvalen_pgcatalog::Column& c = def.columns[i];
    if (!resolver) resolver.emplace(session.type_resolver());
    std::optional<WireType> type = resolver->user_wire_type(c.type);
    out.push_back(field_sourced(session, c.name, type ? std::move(*type) : wire_type(c.type),
                                key_typmod(i), std::nullopt));
  }
  return out;
}

Result<std::vector<OptionalValues>> aggregate_output_rows(const Aggregate& plan,
                                                          const std::vector<GroupRow>& groups) {
  std::vector<OptionalValues> rows;
  rows.reserve(groups.size());
  for (const GroupRow& g : groups) {
    auto row = output_values(plan, g, false);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace morvalen_pgserver
