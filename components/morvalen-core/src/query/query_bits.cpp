// The bitwise query operators: a mask of bit positions tested against the
// bit reading of each candidate value.
#include <algorithm>
#include <cmath>
#include <string>

#include "morvalen_core/decimal.h"
#include "morvalen_core/query.h"
#include "query_internal.h"

namespace morvalen_core::query {

namespace {

// 2^63 is exact as a double, while the largest int64 is not. Limits are therefore tested against
// this value, and a double equal to it is clamped before a cast to int64.
constexpr double kTwo63 = 9223372036854775808.0;

// The operator's mask: listed positions, or the 1 bits of a binary value
// (kept as bytes, so a large binary mask costs no more than its bytes).
struct Mask {
  // Ascending in both ways read_mask fills it: a list is sorted and deduplicated there, and
  // add_integer_bits walks upwards. Ignored when bytes is set.
  std::vector<uint64_t> positions;
  // A view into the binary argument's own storage, so a Mask must not outlive the argument it was
  // read from.
  std::optional<std::string_view> bytes;

  // Calls fn(position) in ascending order while it returns true; returns
  // false when fn stopped the walk.
  template <typename Fn>
  bool each(Fn fn) const {
    if (!bytes) {
      for (uint64_t p : positions) {
        if (!fn(p)) return false;
      }
      return true;
    }
    for (size_t i = 0; i < bytes->size(); ++i) {
      const auto byte = static_cast<uint8_t>((*bytes)[i]);
      for (unsigned b = 0; b < 8; ++b) {
        if ((byte >> b) & 1U) {
          // Bit 0 of a byte is its lowest bit: 0x05 in byte 1 gives positions 8 and 10.
          if (!fn(uint64_t{i} * 8 + b)) return false;
        }
      }
    }
    return true;
  }
};

void add_integer_bits(uint64_t n, std::vector<uint64_t>& out) {
  for (uint64_t b = 0; b < 64; ++b) {
    if ((n >> b) & 1U) out.push_back(b);
  }
}

// An array lists positions, a binary is taken as it stands, and a number gives its 1 bits, so 5
// means positions 0 and 2. Errors are either a worded one or the bare signal, and op_bits passes
// both on unchanged.
fallback::Result<Mask> read_mask(const BsonValue& arg, std::string_view op_name,
                                 std::string_view path) {
  Mask mask;
  if (const auto* list = arg.get_if<BsonArray>()) {
    mask.positions.reserve(list->size());
    for (const BsonValue& e : *list) {
      // Stays -1 for an element that is not a whole number, so the one test below rejects wrong
      // types, fractions and negatives alike.
      int64_t p = -1;
      if (e.is_int32()) {
        p = e.as_int32();
      } else if (e.is_int64()) {
        p = e.as_int64();
      } else if (e.is_double() && std::isfinite(e.as_double()) &&
                 std::trunc(e.as_double()) == e.as_double() && e.as_double() >= 0) {
        const double d = e.as_double();
        // Casting 2^63 or more to int64 is undefined, so it is clamped. The answer stays the same:
        // that far out, Bits::bit gives the sign of an integer and false for bytes.
        p = d >= kTwo63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(d);
      }
      if (p < 0) return std::unexpected(Fallback::bare());
      mask.positions.push_back(static_cast<uint64_t>(p));
    }
    std::sort(mask.positions.begin(), mask.positions.end());
    mask.positions.erase(std::unique(mask.positions.begin(), mask.positions.end()),
                         mask.positions.end());
    return mask;
  }
  if (const auto* bin = arg.get_if<BsonBinary>()) {
    mask.bytes = std::string_view(bin->bytes);
    return mask;
  }
  auto n = coerce_int64_argument(arg, op_name);
  if (!n) return std::unexpected(std::move(n.error()));
  // Success with no number inside: the argument is not numeric, so the message is worded here.
  if (!*n) {
    return std::unexpected(Fallback::mongo(
        kBadValue, std::string(path) + " takes an Array, a number, or a BinData but received: " +
                       std::string(op_name) + ": " + bson_value_repr(arg)));
  }
  if (**n < 0) {
    return std::unexpected(Fallback::mongo(
        kFailedToParse, "Expected a non-negative number in: " + std::string(op_name) + ": " +
                            bson_value_repr(arg)));
  }
  add_integer_bits(static_cast<uint64_t>(**n), mask.positions);
  return mask;
}

// What each operator looks for: the bit value it tests for, and whether
// every mask position must have it or any one.
struct BitTest {
  bool bit_value;
  bool all;
};

std::optional<BitTest> bit_test_for(std::string_view op_name) {
  if (op_name == "$bitsAllSet") return BitTest{true, true};
  if (op_name == "$bitsAnySet") return BitTest{true, false};
  if (op_name == "$bitsAllClear") return BitTest{false, true};
  if (op_name == "$bitsAnyClear") return BitTest{false, false};
  return std::nullopt;
}

// "Any" is computed as "not all the opposite", which lets both forms stop at the first deciding
// bit. With an empty mask the walk completes, so the "all" operators match and the "any" operators
// do not.
bool bits_match(const Bits& bits, const Mask& mask, BitTest t) {
  if (t.all) return mask.each([&](uint64_t p) { return bits.bit(p) == t.bit_value; });
  return !mask.each([&](uint64_t p) { return bits.bit(p) != t.bit_value; });
}

}  // namespace

// Integers read as two's complement with the sign extended without end: for -1, bit 500 is set,
// and for 5 it is clear. Bytes past the end read as clear.
bool Bits::bit(uint64_t pos) const {
  if (form == Form::kInteger) {
    // Shifting a 128-bit value by 128 or more is undefined, so high positions take the sign
    // instead.
    if (pos >= 127) return integer < 0;
    return ((static_cast<unsigned __int128>(integer) >> pos) & 1U) != 0;
  }
  const uint64_t byte = pos / 8;
  if (byte >= bytes.size()) return false;
  return ((static_cast<uint8_t>(bytes[byte]) >> (pos % 8)) & 1U) != 0;
}

std::vector<uint64_t> Bits::set_positions() const {
  std::vector<uint64_t> out;
  // Stops below the sign bit for integers: 5 gives 0 and 2, while -1 gives 0 to 126, although
  // bit() also reports its higher positions as set.
  const uint64_t end = form == Form::kInteger ? 127 : uint64_t{bytes.size()} * 8;
  for (uint64_t p = 0; p < end; ++p) {
    if (bit(p)) out.push_back(p);
  }
  return out;
}

std::optional<Bits> bit_source(const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kInt32:
      return Bits{Bits::Form::kInteger, v.as_int32(), {}};
    case BsonType::kInt64:
      return Bits{Bits::Form::kInteger, v.as_int64(), {}};
    case BsonType::kDouble: {
      const double d = v.as_double();
      // Both ends of the range are let in: 2^63 itself does not fit int64 but does fit the 128-bit
      // integer.
      if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kTwo63) return std::nullopt;
      return Bits{Bits::Form::kInteger, static_cast<__int128>(d), {}};
    }
    case BsonType::kDecimal128: {
      // Only a decimal written as a plain integer: 5 reads, 5.0, 5E+1 and
      // -0 do not.
      const auto dec = decimal::parse(v.as_decimal().to_string());
      if (!dec) return std::nullopt;
      const auto n = decimal::trunc_to_i64(*dec);
      if (!n) return std::nullopt;
      // The integer is written out and parsed again, and the result must equal the parsed
      // original. This is what refuses other spellings of the same number.
      const auto back = decimal::parse(std::to_string(*n));
      if (!back || !(*back == *dec)) return std::nullopt;
      return Bits{Bits::Form::kInteger, *n, {}};
    }
    case BsonType::kBinary:
      return Bits{Bits::Form::kBytes, 0, v.as_binary().bytes};
    default:
      return std::nullopt;
  }
}

MatchResult op_bits(Cands cands, const BsonValue& arg, std::string_view op_name,
                    std::string_view path, bool expand) {
  const auto t = bit_test_for(op_name);
  if (!t) return std::unexpected(Fallback::bare());
  auto mask = read_mask(arg, op_name, path);
  if (!mask) return std::unexpected(std::move(mask.error()));
  auto test = [&](const BsonValue& v) {
    const auto bits = bit_source(v);
    // A value without a bit reading matches none of the four operators, the "clear" ones included.
    return bits && bits_match(*bits, *mask, *t);
  };
  for (const Cand& c : cands) {
    if (!c.value) continue;
    if (test(*c.value)) return true;
    if (expand && c.flag) {
      if (const auto* arr = c.value->get_if<BsonArray>()) {
        if (std::any_of(arr->begin(), arr->end(), test)) return true;
      }
    }
  }
  return false;
}

}  // namespace morvalen_core::query
