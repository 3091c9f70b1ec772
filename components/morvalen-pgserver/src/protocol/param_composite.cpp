// Composite (row) parameters: the text form cast to the type; the binary
// record taken apart field by field, nested records first, then cast.
#include <bit>
#include <cstring>
#include <utility>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_pgserver/type_records.h"
#include "morvalen_pgserver/type_resolution.h"
#include "param_decode.h"
#include "portal_statement.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// The decoded fields are handed to the cast as a document holding one array under this key, in
// wire order.
constexpr std::string_view kRecordKey = "__record";
constexpr std::string_view kMalformedRecordState = "22P03";
constexpr std::string_view kMalformedRecord = "malformed binary record parameter";
constexpr std::string_view kTooDeepState = "54001";
constexpr std::string_view kTooDeep = "record parameter nesting is too deep";
// Records within records: each level decodes its fields again.
constexpr int kMaxRecordDepth = 32;

// Reads a big-endian word; the caller must have checked that four bytes remain at that offset. The
// copy tolerates unaligned positions.
uint32_t read_u32(std::string_view b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

halvern::HalvernError malformed() {
  return user_error(kMalformedRecordState, std::string(kMalformedRecord));
}

// Has three outcomes: an error, a decoded value, or an empty optional when the OID names no
// composite in the catalogue. The recursion below relies on the empty one to tell plain fields
// from nested records.
halvern::Result<std::optional<BsonValue>> decode_composite(
    PgHandler& s, uint32_t type_oid, std::optional<std::string_view> value, bool binary,
    const morvalen_pgplan::TimeZoneSetting& zone, int depth) {
  auto docs = s.type_catalog_docs(kCompositesCollection);
  if (!docs) return std::unexpected(std::move(docs.error()));
  // Must stay alive to the end of the call, since the found entry and the declared field list
  // below point into it.
  const auto all = composites_with_schema(**docs);
  const CompositeWithSchema* found = nullptr;
  for (const auto& c : all)
    if (std::get<2>(c) == int64_t{type_oid}) found = &c;
  // Tested before the null check, so that a null of some other type is still reported as no
  // composite.
  if (found == nullptr) return std::optional<BsonValue>();
  if (!value) return std::optional<BsonValue>(BsonValue());
  // Depth starts at 0, so a record at depth 32 is read and one at 33 refused. Plain fields have
  // already returned above and do not count.
  if (depth > kMaxRecordDepth)
    return std::unexpected(user_error(kTooDeepState, std::string(kTooDeep)));
  const std::string qualified = qualified_type_name(std::get<0>(*found), std::get<1>(*found));
  s.install_user_types();
  if (!binary) {
    auto cast = morvalen_pgplan::cast_text_to(encoding::decode(encoding::Kind::Utf8, *value),
                                              qualified, zone);
    if (!cast) return std::unexpected(PgHandler::err(cast.error()));
    return std::optional<BsonValue>(std::move(*cast));
  }
  const std::string_view b = *value;
  if (b.size() < 4) return std::unexpected(malformed());
  const auto count = static_cast<int32_t>(read_u32(b, 0));
  const auto& declared = std::get<3>(*found);
  BsonArray fields;
  size_t at = 4;
  // With an int4 and a null as fields, the position goes from 4 to 12 and 16 for the first, then
  // to 24 for the second. A count larger than the data holds ends in the malformed error.
  for (int32_t i = 0; i < count; ++i) {
    // The position never passes the end of the data, so this unsigned subtraction cannot wrap.
    if (b.size() - at < 8) return std::unexpected(malformed());
    const uint32_t field_oid = read_u32(b, at);
    const auto len = static_cast<int32_t>(read_u32(b, at + 4));
    at += 8;
    // A negative length marks a null, and no data bytes follow it.
    if (len < 0) {
      fields.emplace_back();
      continue;
    }
    if (b.size() - at < size_t(len)) return std::unexpected(malformed());
    const std::string_view data = b.substr(at, size_t(len));
    at += size_t(len);
    auto nested = decode_composite(s, field_oid, data, true, zone, depth + 1);
    if (!nested) return std::unexpected(std::move(nested.error()));
    if (*nested) {
      fields.push_back(std::move(**nested));
      continue;
    }
    // A plain field takes its type from the declared field at the same position, not from the OID
    // on the wire. Beyond the declared fields the type stays empty and decode_parameter reads the
    // bytes as text.
    std::optional<WireType> type;
    if (size_t(i) < declared.size()) {
      const std::string& type_name = declared[size_t(i)].second;
      type = s.type_resolver().user_wire_type(type_name);
      if (!type) type = wire_type(type_name);
    }
    auto decoded = decode_parameter(data, type, true, zone, s.client_encoding());
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    fields.push_back(std::move(*decoded));
  }
  BsonDocument record;
  record.append(std::string(kRecordKey), BsonValue(std::move(fields)));
  auto cast = morvalen_pgplan::cast_value_with_tz(BsonValue(std::move(record)), qualified, zone);
  if (!cast) return std::unexpected(PgHandler::err(cast.error()));
  return std::optional<BsonValue>(std::move(*cast));
}

}  // namespace

halvern::Result<std::optional<BsonValue>> decode_composite_param(
    PgHandler& session, uint32_t type_oid, std::optional<std::string_view> value, bool binary,
    const morvalen_pgplan::TimeZoneSetting& zone) {
  return decode_composite(session, type_oid, value, binary, zone, 0);
}

}  // namespace morvalen_pgserver
