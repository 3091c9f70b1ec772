// Helpers shared by the binary writers of scalars and of containers.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "morvalen_core/bson.h"

namespace morvalen_pgserver::wire_bytes {

// OIDs the writers dispatch on.
namespace oid {
inline constexpr uint32_t kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21,
                          kInt4 = 23, kText = 25, kOid = 26, kJson = 114, kCidr = 650,
                          kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kInet = 869, kBpchar = 1042,
                          kVarchar = 1043, kDate = 1082, kTime = 1083, kTimestamp = 1114,
                          kTimestamptz = 1184, kInterval = 1186, kTimetz = 1266, kNumeric = 1700,
                          kRegclass = 2205, kRegtype = 2206, kRecord = 2249, kVoid = 2278,
                          kUuid = 2950, kJsonb = 3802, kBox = 603;
}  // namespace oid

inline void put_be16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
inline void put_be32(std::string& out, uint32_t v) {
  put_be16(out, static_cast<uint16_t>(v >> 16));
  put_be16(out, static_cast<uint16_t>(v));
}
inline void put_be64(std::string& out, uint64_t v) {
  put_be32(out, static_cast<uint32_t>(v >> 32));
  put_be32(out, static_cast<uint32_t>(v));
}
// The big-endian 32-bit word at `p`, as the protocol writes lengths.
inline int32_t read_be32(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return static_cast<int32_t>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) |
                              (uint32_t{u[2]} << 8) | uint32_t{u[3]});
}

// A length word followed by the bytes.
inline void put_sized(std::string& out, std::string_view bytes) {
  put_be32(out, static_cast<uint32_t>(bytes.size()));
  out += bytes;
}

// IEEE 754 single (the double rounded) or double precision.
inline void put_float4(std::string& out, double v) {
  const float f = static_cast<float>(v);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  put_be32(out, bits);
}
inline void put_float8(std::string& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  put_be64(out, bits);
}

// date, time, timestamp, timestamptz, interval and timetz.
inline bool is_datetime_oid(uint32_t o) {
  return o == oid::kDate || o == oid::kTime || o == oid::kTimestamp || o == oid::kTimestamptz ||
         o == oid::kInterval || o == oid::kTimetz;
}

// The whole number an integer column accepts from a stored value: Int32,
// Int64, or a Double without fraction inside the 64-bit range. A Double
// beyond that range has no 64-bit value and is refused, never clamped.
inline std::optional<int64_t> integral(const morvalen_core::BsonValue& v) {
  if (v.is_int32()) return v.as_int32();
  if (v.is_int64()) return v.as_int64();
  if (!v.is_double()) return std::nullopt;
  const double d = v.as_double();
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // -2^63 is representable; 2^63 is the first double past the range.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The fields of a stored record: the Array under "__record", the
// document's only key or beside "__record_types"; null for anything else.
const morvalen_core::BsonArray* record_fields(const morvalen_core::BsonValue& value);

// The scalar layout of a stored value for a built-in type OID; nothing when
// the type does not accept the value's kind or range.
std::optional<std::string> scalar_binary(const morvalen_core::BsonValue& v, uint32_t type_oid);

// The double a float column accepts from a stored value.
std::optional<double> float_of(const morvalen_core::BsonValue& v);

// Whole-number columns: the accepted value within [lo, hi].
inline std::optional<int64_t> integral_in(const morvalen_core::BsonValue& v, int64_t lo,
                                          int64_t hi) {
  auto n = integral(v);
  if (!n || *n < lo || *n > hi) return std::nullopt;
  return n;
}

}  // namespace morvalen_pgserver::wire_bytes
