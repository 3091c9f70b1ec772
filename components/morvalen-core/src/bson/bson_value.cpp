// BsonValue and BsonDocument: the in-memory value model.
#include <cmath>
#include <cstring>

#include "morvalen_core/bson.h"

namespace morvalen_core {

// ---------------------------------------------------------------------------
// ObjectId

std::string ObjectId::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(24, '0');
  // Each byte fills two characters, high half first, so 0x5f gives 5 and then f.
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

namespace {
int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Accepts exactly 24 hex digits in either case and gives nullopt for anything else. The length
// check also keeps the reads at 2 * i + 1 in bounds. Upper case input comes back from to_hex in
// lower case.
std::optional<ObjectId> ObjectId::from_hex(std::string_view hex) {
  if (hex.size() != 24) return std::nullopt;
  ObjectId oid;
  for (size_t i = 0; i < 12; ++i) {
    int hi = hex_nibble(hex[2 * i]);
    int lo = hex_nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    oid.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return oid;
}

// ---------------------------------------------------------------------------
// BsonValue

BsonValue::BsonValue(const BsonValue&) = default;
// The noexcept matters: std::vector moves elements on reallocation only if that cannot throw, and
// otherwise copies them, here with everything nested inside.
BsonValue::BsonValue(BsonValue&&) noexcept = default;
BsonValue& BsonValue::operator=(const BsonValue&) = default;
BsonValue& BsonValue::operator=(BsonValue&&) noexcept = default;
BsonValue::~BsonValue() = default;

// The table is read by variant index, so its order must match the alternatives of v_ exactly:
// index 0 is kDouble, index 15 kInt32 and index 20 kMaxKey. An alternative added or moved without
// the same change here would mislabel values.
BsonType BsonValue::type() const {
  // Variant alternatives are declared in type-byte order up to int64.
  static constexpr BsonType kTypes[] = {
      BsonType::kDouble,     BsonType::kString,    BsonType::kDocument,
      BsonType::kArray,      BsonType::kBinary,    BsonType::kUndefined,
      BsonType::kObjectId,   BsonType::kBoolean,   BsonType::kDateTime,
      BsonType::kNull,       BsonType::kRegex,     BsonType::kDbPointer,
      BsonType::kJavaScript, BsonType::kSymbol,    BsonType::kJavaScriptWithScope,
      BsonType::kInt32,      BsonType::kTimestamp, BsonType::kInt64,
      BsonType::kDecimal128, BsonType::kMinKey,    BsonType::kMaxKey,
  };
  return kTypes[v_.index()];
}

// Types must match before values are compared, so int32 1, int64 1 and double 1.0 all differ.
// Documents compare by their own operator==, which comes back here for each value, so one holding
// NaN is unequal even to its own copy.
bool operator==(const BsonValue& a, const BsonValue& b) {
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.type()) {
    case BsonType::kDouble:
      return a.as_double() == b.as_double();  // 0.0 == -0.0, NaN != NaN
    case BsonType::kDocument:
      return a.as_document() == b.as_document();
    case BsonType::kArray:
      return a.as_array() == b.as_array();
    case BsonType::kJavaScriptWithScope:
      return a.as_code_with_scope() == b.as_code_with_scope();
    case BsonType::kNull:
    case BsonType::kUndefined:
    case BsonType::kMinKey:
    case BsonType::kMaxKey:
      return true;
    default:
      return std::visit(
          [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            // std::visit instantiates this lambda for every alternative, even those the switch has
            // dealt with, so this branch spares the boxed and empty types from needing an == here.
            if constexpr (std::is_same_v<T, detail::Box<BsonDocument>> ||
                          std::is_same_v<T, detail::Box<BsonArray>> ||
                          std::is_same_v<T, detail::Box<BsonCodeWithScope>> ||
                          std::is_empty_v<T>) {
              return true;  // handled above
            } else {
              return x == std::get<T>(b.v_);
            }
          },
          a.v_);
  }
}

// ---------------------------------------------------------------------------
// BsonDocument

namespace {
uint64_t hash_name(std::string_view s) {
  // FNV-1a: short keys, cheap to compute.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}
}  // namespace

BsonDocument::BsonDocument(std::initializer_list<Field> fields) {
  fields_.reserve(fields.size());
  for (const auto& f : fields) append(f.first, f.second);
}
BsonDocument::BsonDocument(const BsonDocument&) = default;
BsonDocument::BsonDocument(BsonDocument&&) noexcept = default;
BsonDocument& BsonDocument::operator=(const BsonDocument&) = default;
BsonDocument& BsonDocument::operator=(BsonDocument&&) noexcept = default;
BsonDocument::~BsonDocument() = default;

namespace {

constexpr size_t kNoField = static_cast<size_t>(-1);

// The position of the first field named `name`, or kNoField. Shared by
// every lookup, in line, so that a lookup is one call.
[[gnu::always_inline]] inline size_t find_field(const std::vector<BsonDocument::Field>& fields,
                                                const std::vector<uint32_t>& index,
                                                std::string_view name) {
  if (index.empty()) {
    // Sizes, then first bytes, settle most misses without a library call.
    const size_t n = name.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      const std::string& field = fields[i].first;
      if (field.size() != n) continue;
      // Two empty names match here, before name[0] is read, as an empty view has no first
      // character.
      if (n == 0) return i;
      if (field[0] == name[0] && std::memcmp(field.data(), name.data(), n) == 0) return i;
    }
    return kNoField;
  }
  // The table size is a power of two, so the mask stands in for a modulo. A slot holds the field's
  // position plus 1, and 0 marks it free. The probe ends because rebuilds keep at least half the
  // slots free.
  const size_t mask = index.size() - 1;
  for (size_t slot = hash_name(name) & mask;; slot = (slot + 1) & mask) {
    const uint32_t entry = index[slot];
    if (entry == 0) return kNoField;
    if (fields[entry - 1].first == name) return entry - 1;
  }
}

}  // namespace

std::optional<size_t> BsonDocument::index_of(std::string_view name) const {
  const size_t i = find_field(fields_, index_, name);
  if (i == kNoField) return std::nullopt;
  return i;
}

// The pointer leads into fields_, so adding or removing fields can invalidate it.
const BsonValue* BsonDocument::get(std::string_view name) const {
  const size_t i = find_field(fields_, index_, name);
  return i == kNoField ? nullptr : &fields_[i].second;
}

BsonValue* BsonDocument::get(std::string_view name) {
  const size_t i = find_field(fields_, index_, name);
  return i == kNoField ? nullptr : &fields_[i].second;
}

// The field must already be in fields_ and the table must have a free slot, or the probe would not
// end.
void BsonDocument::index_insert(size_t pos) {
  size_t mask = index_.size() - 1;
  const std::string& name = fields_[pos].first;
  for (size_t slot = hash_name(name) & mask;; slot = (slot + 1) & mask) {
    uint32_t entry = index_[slot];
    if (entry == 0) {
      index_[slot] = static_cast<uint32_t>(pos + 1);
      return;
    }
    // The first field of a name keeps the slot.
    if (fields_[entry - 1].first == name) return;
  }
}

// Positions go in from low to high, which is what makes the first field of a repeated name win. A
// document at or below the threshold is left with an empty index, which switches find_field to its
// linear scan.
void BsonDocument::rebuild_index() {
  index_.clear();
  if (fields_.size() <= kIndexThreshold) return;
  // The size doubles from 64 until it is at least twice the field count: 32 fields fit in 64
  // slots, while 33 need 66 and take 128.
  size_t cap = 64;
  while (cap < fields_.size() * 2) cap <<= 1;
  index_.assign(cap, 0);
  for (size_t i = 0; i < fields_.size(); ++i) index_insert(i);
}

// Does not look for an existing field, so names can repeat; set is the call that replaces.
void BsonDocument::append(std::string name, BsonValue value) {
  fields_.emplace_back(std::move(name), std::move(value));
  if (!index_.empty() || fields_.size() > kIndexThreshold) index_appended();
}

void BsonDocument::index_appended() {
  if (index_.empty()) {
    if (fields_.size() > kIndexThreshold) rebuild_index();
  } else if (fields_.size() * 2 > index_.size()) {
    rebuild_index();
  } else {
    index_insert(fields_.size() - 1);
  }
}

void BsonDocument::set(std::string_view name, BsonValue value) {
  if (auto i = index_of(name)) {
    // Name and position stay the same, so the index needs no update.
    fields_[*i].second = std::move(value);
  } else {
    append(std::string(name), std::move(value));
  }
}

void BsonDocument::insert_at(size_t pos, std::string name, BsonValue value) {
  if (pos >= fields_.size()) {
    append(std::move(name), std::move(value));
    return;
  }
  fields_.insert(fields_.begin() + static_cast<ptrdiff_t>(pos),
                 Field(std::move(name), std::move(value)));
  // Fields after pos have moved up by one and their stored positions are stale, so the whole index
  // is rebuilt.
  if (!index_.empty() || fields_.size() > kIndexThreshold) rebuild_index();
}

bool BsonDocument::remove(std::string_view name) {
  auto i = index_of(name);
  if (!i) return false;
  // Only the first field of that name goes; a later one with the same name then becomes the one
  // get finds.
  remove_at(*i);
  return true;
}

void BsonDocument::remove_at(size_t pos) {
  fields_.erase(fields_.begin() + static_cast<ptrdiff_t>(pos));
  if (!index_.empty()) rebuild_index();
}

void BsonDocument::clear() {
  fields_.clear();
  // Must be emptied together with fields_, or lookups would follow positions of fields that are
  // gone.
  index_.clear();
}

bool operator==(const BsonDocument& a, const BsonDocument& b) {
  if (a.size() != b.size()) return false;
  // Fast path: the same names in the same order.
  size_t i = 0;
  for (; i < a.size(); ++i) {
    if (a.fields_[i].first != b.fields_[i].first) break;
    if (!(a.fields_[i].second == b.fields_[i].second)) return false;
  }
  // From the first differing name on, fields are matched by lookup, so with unique names the order
  // does not matter: {a: 1, b: 2} equals {b: 2, a: 1}.
  for (; i < a.size(); ++i) {
    const BsonValue* other = b.get(a.fields_[i].first);
    if (other == nullptr || !(a.fields_[i].second == *other)) return false;
  }
  return true;
}

}  // namespace morvalen_core
