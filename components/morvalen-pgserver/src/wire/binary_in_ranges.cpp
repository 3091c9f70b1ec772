// Binary ranges and multiranges. A range is a flags byte, then each bound
// that is neither infinite nor absent as a length word and the element's
// own binary form; a multirange is a count, then each member range behind
// its length word. The bounds are decoded as parameters of the element
// type, written back as text, and the range's text cast to its type, so
// canonical forms and bound checks are those of the text input.
#include <algorithm>
#include <limits>
#include <utility>

#include "binary_in.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/range.h"
#include "morvalen_pgserver/wire_types.h"
#include "protocol/param_decode.h"

namespace morvalen_pgserver {
namespace {

using binary_in::cast_to;
using binary_in::insufficient_data;
using binary_in::invalid_message_format;
using binary_in::Reader;
using binary_in::value_text;

using morvalen_core::BsonValue;
using morvalen_pgplan::range::Range;

constexpr uint8_t kEmpty = 0x01;
constexpr uint8_t kLowerInclusive = 0x02;
constexpr uint8_t kUpperInclusive = 0x04;
constexpr uint8_t kLowerInfinite = 0x08;
constexpr uint8_t kUpperInfinite = 0x10;

// Bytes an element's receive function reads; those after them inside the
// bound are ignored, as the element reader never looks at them.
struct ElementWidth {
  uint32_t oid;
  size_t bytes;
};
constexpr ElementWidth kElementWidths[] = {
    {16, 1},   {20, 8},   {21, 2},   {23, 4},   {26, 4},    {700, 4},   {701, 8},
    {1082, 4}, {1083, 8}, {1114, 8}, {1184, 8}, {1186, 16}, {1266, 12}, {2950, 16},
};
constexpr uint32_t kNumericOid = 1700;
constexpr uint32_t kTimestamptzOid = 1184;
constexpr int64_t kUnixEpochInPgMicros = 946684800000000;
constexpr size_t kNumericHeader = 8;

// The part of a bound's bytes the element reads; missing bytes fail.
halvern::Result<std::string_view> element_bytes(std::string_view bytes, uint32_t element_oid) {
  for (const auto& w : kElementWidths) {
    if (w.oid != element_oid) continue;
    if (bytes.size() < w.bytes) return std::unexpected(insufficient_data());
    return bytes.substr(0, w.bytes);
  }
  if (element_oid == kNumericOid) {
    if (bytes.size() < kNumericHeader) return std::unexpected(insufficient_data());
    const auto ndigits =
        static_cast<size_t>(static_cast<uint8_t>(bytes[0]) << 8 | static_cast<uint8_t>(bytes[1]));
    const size_t width = kNumericHeader + 2 * ndigits;
    if (bytes.size() < width) return std::unexpected(insufficient_data());
    return bytes.substr(0, width);
  }
  return bytes;
}

std::string utc_instant_text(std::string_view bytes) {
  uint64_t raw = 0;
  for (char c : bytes) raw = raw << 8 | static_cast<uint8_t>(c);
  const auto micros = static_cast<int64_t>(raw);
  if (micros == std::numeric_limits<int64_t>::min()) return "-infinity";
  if (micros == std::numeric_limits<int64_t>::max()) return "infinity";
  // Wrapping past the end of the calendar gives a text the cast refuses.
  const auto unix_micros = static_cast<int64_t>(raw + static_cast<uint64_t>(kUnixEpochInPgMicros));
  return morvalen_pgplan::render_timestamp(unix_micros) + "+00";
}

struct ElementType {
  uint32_t oid = 0;
  std::optional<WireType> type;
};

ElementType element_of(std::string_view range_type) {
  const auto oid = static_cast<uint32_t>(morvalen_pgplan::range::range_element_oid(range_type));
  ElementType out{oid, WireType::from_oid(oid)};
  if (!out.type)
    if (auto element = morvalen_pgplan::range::range_element(range_type))
      out.type = wire_type(element->type);
  return out;
}

// One bound: its length word and bytes, decoded and written as text.
halvern::Result<std::string> read_bound(Reader& in, const ElementType& element,
                                        const morvalen_pgplan::TimeZoneSetting& zone,
                                        encoding::Kind client_encoding) {
  auto length = in.int32();
  if (!length) return std::unexpected(std::move(length.error()));
  // The length is unsigned on the wire: a negative one runs past the end.
  auto bytes = in.take(static_cast<uint32_t>(*length));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto used = element_bytes(*bytes, element.oid);
  if (!used) return std::unexpected(std::move(used.error()));
  // An instant is written in UTC with its offset, so that the range's
  // cast reads it back whatever the session's zone.
  if (element.oid == kTimestamptzOid) return utc_instant_text(*used);
  auto value = decode_parameter(*used, element.type, true, zone, client_encoding);
  if (!value) return std::unexpected(std::move(value.error()));
  return value_text(std::move(*value), zone);
}

// A whole range's bytes as its structure, bounds as text; nothing may
// follow the last bound.
halvern::Result<Range> read_range(std::string_view bytes, std::string_view range_type,
                                  const morvalen_pgplan::TimeZoneSetting& zone,
                                  encoding::Kind client_encoding) {
  Reader in(bytes);
  auto flags = in.byte();
  if (!flags) return std::unexpected(std::move(flags.error()));
  Range r;
  r.empty = (*flags & kEmpty) != 0;
  const ElementType element = element_of(range_type);
  if (!r.empty) {
    r.lower_inc = (*flags & (kLowerInclusive | kLowerInfinite)) == kLowerInclusive;
    r.upper_inc = (*flags & (kUpperInclusive | kUpperInfinite)) == kUpperInclusive;
    if ((*flags & kLowerInfinite) == 0) {
      auto lower = read_bound(in, element, zone, client_encoding);
      if (!lower) return std::unexpected(std::move(lower.error()));
      r.lower = std::move(*lower);
    }
    if ((*flags & kUpperInfinite) == 0) {
      auto upper = read_bound(in, element, zone, client_encoding);
      if (!upper) return std::unexpected(std::move(upper.error()));
      r.upper = std::move(*upper);
    }
  }
  if (!in.at_end()) return std::unexpected(invalid_message_format());
  return r;
}

}  // namespace

halvern::Result<BsonValue> binary_range(std::string_view bytes, std::string_view range_type,
                                        const morvalen_pgplan::TimeZoneSetting& zone,
                                        encoding::Kind client_encoding) {
  auto r = read_range(bytes, range_type, zone, client_encoding);
  if (!r) return std::unexpected(std::move(r.error()));
  return cast_to(morvalen_pgplan::range::render(*r), range_type, zone);
}

halvern::Result<BsonValue> binary_multirange(std::string_view bytes,
                                             std::string_view multirange_type,
                                             const morvalen_pgplan::TimeZoneSetting& zone,
                                             encoding::Kind client_encoding) {
  const auto member = morvalen_pgplan::range::multirange_member(multirange_type);
  if (!member) return std::unexpected(unsupported_binary_oid(std::nullopt));
  Reader in(bytes);
  auto count = in.int32();
  if (!count) return std::unexpected(std::move(count.error()));
  // Each member takes at least its length word: a count the bytes cannot
  // hold fails before any member is read.
  const auto members = static_cast<uint32_t>(*count);
  if (members > in.remaining() / 4) return std::unexpected(insufficient_data());
  std::string text = "{";
  for (uint32_t i = 0; i < members; ++i) {
    auto length = in.int32();
    if (!length) return std::unexpected(std::move(length.error()));
    auto range_bytes = in.take(static_cast<uint32_t>(*length));
    if (!range_bytes) return std::unexpected(std::move(range_bytes.error()));
    auto r = read_range(*range_bytes, *member, zone, client_encoding);
    if (!r) return std::unexpected(std::move(r.error()));
    if (i > 0) text += ',';
    text += morvalen_pgplan::range::render(*r);
  }
  text += '}';
  if (!in.at_end()) return std::unexpected(invalid_message_format());
  return cast_to(text, multirange_type, zone);
}

}  // namespace morvalen_pgserver
