// Shared helpers of the value-output tests: one-column rows written through
// the field writers and read back as hex.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/api/results.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgserver/value_binary.h"
#include "morvalen_pgserver/value_text.h"

namespace morvalen_pgserver::testing {

using halvern::api::results::FieldFormat;
using halvern::api::results::FieldInfo;
using halvern::api::results::Schema;

inline FieldInfo field(const WireType& type, FieldFormat format, int32_t type_modifier = -1) {
  FieldInfo f("c", std::nullopt, std::nullopt, type, format);
  f.type_modifier = type_modifier;
  return f;
}

inline Schema schema_of(std::vector<FieldInfo> fields) {
  return std::make_shared<const std::vector<FieldInfo>>(std::move(fields));
}

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(c) & 0xF]);
  }
  return out;
}

// The fields of a DataRow body: each one's bytes, nothing for NULL.
inline std::vector<std::optional<std::string>> split_fields(std::string_view body) {
  std::vector<std::optional<std::string>> out;
  size_t pos = 0;
  while (pos + 4 <= body.size()) {
    int32_t len = 0;
    for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<uint8_t>(body[pos + i]);
    pos += 4;
    if (len < 0) {
      out.emplace_back();
      continue;
    }
    out.emplace_back(std::string(body.substr(pos, static_cast<size_t>(len))));
    pos += static_cast<size_t>(len);
  }
  return out;
}

// One field written by `write` into a one-column row: its bytes, "NULL",
// or "ERROR <SQLSTATE>: <message>" (an ApiError shows as XX000).
template <typename Write>
std::string one_field(const FieldInfo& f, Write&& write) {
  halvern::api::results::DataRowEncoder enc(schema_of({f}));
  halvern::Result<void> ok = write(enc);
  if (!ok) {
    auto info = halvern::HalvernError(ok.error()).into_error_info();
    return "ERROR " + info.code + ": " + info.message;
  }
  auto fields = split_fields(enc.finish().values);
  if (fields.size() != 1) return "BAD ROW";
  return fields[0] ? *fields[0] : "NULL";
}

// encode_binary of a value in a column of `type` and `format`.
inline std::string binary_field(const WireType& type, const morvalen_core::BsonValue* v,
                                FieldFormat format = FieldFormat::Binary) {
  return one_field(field(type, format), [&](auto& enc) { return encode_binary(enc, type, v); });
}

// encode_field_value of a value in `f` under `fmt`.
inline std::string value_field(const FieldInfo& f, const morvalen_core::BsonValue* v,
                               const ValueFormat& fmt = {}) {
  return one_field(f, [&](auto& enc) { return encode_field_value(enc, f, v, fmt); });
}

// Hex of the field, or the NULL / ERROR text unchanged.
inline std::string hex_or_text(const std::string& field) {
  if (field == "NULL" || field.starts_with("ERROR ")) return field;
  return hex(field);
}

}  // namespace morvalen_pgserver::testing
