// Binary input of structured types: which reader serves a type, the wire
// cursor and the errors the readers share.
#include "binary_in.h"

#include <bit>
#include <cstring>
#include <utility>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/range.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/setting_values.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonValue;

// Picks the reader for a structured type and gives the readers their cursor, errors and casts. A
// type name goes through binary_in_kind to a kind, and binary_in_value passes the bytes to the
// reader for that kind. Readers consume the bytes in order through Reader, whose position moves
// only when a read succeeds, and fail with one of the shared errors when bytes are missing or left
// over.
constexpr std::string_view kProtocolViolation = "08P01";
constexpr std::string_view kBadBinaryState = "22P03";
constexpr std::string_view kInsufficient = "insufficient data left in message";
constexpr std::string_view kNoData = "no data left in message";
constexpr std::string_view kIncorrectFormat = "incorrect binary data format";
constexpr std::string_view kInvalidMessage = "invalid message format";

struct Geometric {
  uint32_t oid;
  std::string_view name;
  BinaryInKind kind;
};
// Searched by name in binary_in_kind and by OID in geometric_type_name, so a row serves both: 600
// gives "point", and "point" gives BinaryInKind::Point.
constexpr Geometric kGeometric[] = {
    {600, "point", BinaryInKind::Point},     {601, "lseg", BinaryInKind::Lseg},
    {602, "path", BinaryInKind::Path},       {603, "box", BinaryInKind::Box},
    {604, "polygon", BinaryInKind::Polygon}, {628, "line", BinaryInKind::Line},
    {718, "circle", BinaryInKind::Circle},
};

}  // namespace

std::optional<BinaryInKind> binary_in_kind(std::string_view type_name) {
  for (const auto& g : kGeometric)
    if (g.name == type_name) return g.kind;
  // Array names stop here, before the extension and range lookups, so "int4range[]" has no reader
  // even though its element type may have one.
  if (type_name.ends_with("[]")) return std::nullopt;
  if (morvalen_pgplan::extension_type(type_name) == morvalen_pgplan::ExtensionType::Hstore)
    return BinaryInKind::Hstore;
  if (morvalen_pgplan::range::multirange_member(type_name)) return BinaryInKind::Multirange;
  if (morvalen_pgplan::range::range_element(type_name)) return BinaryInKind::Range;
  return std::nullopt;
}

std::optional<std::string_view> geometric_type_name(uint32_t oid) {
  for (const auto& g : kGeometric)
    if (g.oid == oid) return g.name;
  return std::nullopt;
}

halvern::Result<BsonValue> binary_in_value(BinaryInKind kind, std::string_view bytes,
                                           std::string_view type_name,
                                           const morvalen_pgplan::TimeZoneSetting& zone,
                                           encoding::Kind client_encoding) {
  switch (kind) {
    case BinaryInKind::Range:
      return binary_range(bytes, type_name, zone, client_encoding);
    case BinaryInKind::Multirange:
      return binary_multirange(bytes, type_name, zone, client_encoding);
    case BinaryInKind::Hstore:
      return binary_in::hstore_value(bytes, client_encoding);
    // Every kind without its own case lands here, so a new kind that is not geometric needs a case
    // above; otherwise geometric_value rejects it as incorrect binary data.
    default:
      return binary_in::geometric_value(kind, bytes, zone);
  }
}

namespace binary_in {

halvern::Result<uint8_t> Reader::byte() {
  if (remaining() < 1) return std::unexpected(user_error(kProtocolViolation, std::string(kNoData)));
  return static_cast<uint8_t>(bytes_[at_++]);
}

halvern::Result<int32_t> Reader::int32() {
  auto b = take(4);
  if (!b) return std::unexpected(std::move(b.error()));
  uint32_t v = 0;
  std::memcpy(&v, b->data(), 4);
  // The wire is big-endian: bytes 00 00 01 00 load as 0x00010000 on a little-endian host and swap
  // to 0x00000100, which is 256.
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return static_cast<int32_t>(v);
}

halvern::Result<double> Reader::float8() {
  auto b = take(8);
  if (!b) return std::unexpected(std::move(b.error()));
  uint64_t v = 0;
  std::memcpy(&v, b->data(), 8);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  // Reinterprets the swapped bits without converting the number, so NaN and infinities get through
  // to the caller.
  return std::bit_cast<double>(v);
}

halvern::Result<std::string_view> Reader::take(size_t n) {
  // Comparing with what remains, rather than adding n to the position, cannot overflow even for a
  // huge n. A failed take leaves the cursor where it was, and a successful one returns a view into
  // the caller's buffer, which must outlive it.
  if (remaining() < n) return std::unexpected(insufficient_data());
  const std::string_view out = bytes_.substr(at_, n);
  at_ += n;
  return out;
}

halvern::HalvernError insufficient_data() {
  return user_error(kProtocolViolation, std::string(kInsufficient));
}

halvern::HalvernError incorrect_format() {
  return user_error(kBadBinaryState, std::string(kIncorrectFormat));
}

halvern::HalvernError invalid_message_format() {
  return user_error(kProtocolViolation, std::string(kInvalidMessage));
}

halvern::Result<std::string> value_text(BsonValue value,
                                        const morvalen_pgplan::TimeZoneSetting& zone) {
  auto text = morvalen_pgplan::cast_value_with_tz(std::move(value), "text", zone);
  if (!text) return std::unexpected(PgHandler::err(text.error()));
  // A result that is not a string, such as a null, becomes empty text, so callers cannot tell it
  // from a value whose text is empty.
  if (!text->is_string()) return std::string();
  return std::string(text->as_string());
}

halvern::Result<BsonValue> cast_to(std::string_view text, std::string_view type,
                                   const morvalen_pgplan::TimeZoneSetting& zone) {
  auto v = morvalen_pgplan::cast_text_to(text, type, zone);
  if (!v) return std::unexpected(PgHandler::err(v.error()));
  return std::move(*v);
}

}  // namespace binary_in
}  // namespace morvalen_pgserver
