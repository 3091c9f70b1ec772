// COPY FROM field conversion, text and binary.
#include "copy_values.h"

#include <arpa/inet.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "binary_in.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/uuid.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_pgserver/wire_types.h"
#include "protocol/param_decode.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonValue;

// Converts one COPY FROM field at a time into a BSON value for a column type given by name. Text
// fields go through copy_text_value, which has its own readers for strings, numbers and booleans
// and leaves the other types to the planner's cast. Binary fields go through copy_binary_value:
// what the bind decoder knows is decoded there and adjusted by as_column_value, other arrays
// recurse through binary_array, and the remaining types are decoded by hand, many of them into
// text that the same cast then reads. Nothing is kept between calls, and bad input comes back as
// an error.
constexpr std::string_view kInvalidSyntax = "invalid input syntax for type ";
constexpr std::string_view kBadBinary = "incorrect binary data format";
constexpr std::string_view kBinaryUnsupported = "binary COPY of type ";
// Microseconds from 1970-01-01 to 2000-01-01: 10957 days of 86400 seconds. Added to a wire
// timestamp, it moves the count from the 2000 epoch to the Unix one.
constexpr int64_t kUnixToPgMicros = 946684800000000;
constexpr uint32_t kVarcharOid = 1043;

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

halvern::HalvernError invalid(std::string_view label, std::string_view text) {
  return user_error("22P02", std::string(kInvalidSyntax) + std::string(label) + ": \"" +
                                 std::string(text) + "\"");
}

halvern::HalvernError out_of_range_float(std::string_view label, std::string_view text) {
  return user_error("22003",
                    "\"" + std::string(text) + "\" is out of range for type " + std::string(label));
}

halvern::HalvernError bad_binary() { return user_error("22P03", std::string(kBadBinary)); }

// Integer input: the planner's reader, which the bind decoder and casts
// share, so that a field reads as the same text in a parameter would.
halvern::Result<BsonValue> integer(std::string_view text, std::string_view type) {
  // `type` also names the width to read for, so the range check belongs to the planner's reader.
  auto v = morvalen_pgplan::integer_text_to(text, type);
  if (!v) return std::unexpected(PgHandler::err(v.error()));
  return std::move(*v);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only `a` is lowered, so `b` must be given in lower case.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// Floating-point input: decimal or exponent notation, or the words
// infinity, inf and nan in any case, with an optional sign.
halvern::Result<BsonValue> floating(std::string_view text, bool single) {
  const std::string_view label = single ? "real" : "double precision";
  std::string_view s = trim(text);
  // `body` loses the sign for the word and digit checks, while `s` keeps it for strtod.
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  double v = 0;
  if (iequals(body, "infinity") || iequals(body, "inf")) {
    v = negative ? -INFINITY : INFINITY;
  } else if (iequals(body, "nan")) {
    v = NAN;
  } else {
    // Demanding a digit or a point here keeps out forms that strtod would accept or skip over,
    // such as "nan(1)" or a blank after the sign.
    if (body.empty() ||
        !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.'))
      return std::unexpected(invalid(label, text));
    // The usual decimal digits are read in place, rounded as strtod rounds
    // them; whatever from_chars does not read whole (hexadecimal, a value
    // out of range) goes to strtod, which decides as before.
    double read = 0;
    const char* last = body.data() + body.size();
    // Both conditions matter: on 0x10 from_chars succeeds but stops at the x after reading 0, and
    // strtod then reads 16. For 1e400 it reports a range error, and strtod confirms it with an
    // infinity and ERANGE.
    if (auto [end, ec] = std::from_chars(body.data(), last, read); ec == std::errc() && end == last) {
      v = negative ? -read : read;
    } else {
      const std::string copy(s);
      char* stop = nullptr;
      errno = 0;
      v = std::strtod(copy.c_str(), &stop);
      if (stop != copy.c_str() + copy.size()) return std::unexpected(invalid(label, text));
      // ERANGE alone is not enough to refuse, since strtod may also set it for tiny values that a
      // double can still hold. Only a result that became infinite or zero has lost its value.
      if (errno == ERANGE && (std::isinf(v) || v == 0))
        return std::unexpected(out_of_range_float(label, text));
    }
    if (single) {
      // Narrowing can overflow or vanish where the double did not: 1e39 turns infinite and 1e-50
      // turns 0, and both are refused. What passes is stored with float precision, so 0.1 becomes
      // about 0.100000001. The words infinity and nan never reach this step.
      const float f = static_cast<float>(v);
      if (std::isinf(f) || (f == 0 && v != 0))
        return std::unexpected(out_of_range_float(label, text));
      v = f;
    }
  }
  return BsonValue(v);
}

// Boolean input: blanks trimmed, any case, the words true, false, yes and
// no or a prefix of them, on, off (at least two letters), 1 and 0.
halvern::Result<BsonValue> boolean(std::string_view text) {
  const std::string_view s = trim(text);
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // True when the input is the start of `word` and at least `min` letters long. "on" and "off"
  // need two, because a single "o" could be either; an empty field matches nothing, as every
  // minimum is at least 1.
  auto prefix_of = [&](std::string_view word, size_t min) {
    return lower.size() >= min && lower.size() <= word.size() &&
           word.substr(0, lower.size()) == lower;
  };
  if (prefix_of("true", 1) || prefix_of("yes", 1) || prefix_of("on", 2) || lower == "1")
    return BsonValue(true);
  if (prefix_of("false", 1) || prefix_of("no", 1) || (lower.size() >= 2 && prefix_of("off", 2)) ||
      lower == "0")
    return BsonValue(false);
  return std::unexpected(invalid("boolean", text));
}

halvern::Result<BsonValue> cast_text(std::string_view text, std::string_view type,
                                     const morvalen_pgplan::TimeZoneSetting& zone) {
  auto cast = morvalen_pgplan::cast_text_to(text, type, zone);
  // The planner's error is turned into the server's error type, so that callers can return it
  // unchanged.
  if (!cast) return std::unexpected(PgHandler::err(cast.error()));
  return std::move(*cast);
}

bool plain_text_type(std::string_view type) {
  return type == "text" || type == "varchar" || type == "bpchar" || type == "name" ||
         type == "character varying" || type == "char" || type == "character";
}

// ---- Binary ------------------------------------------------------------

uint64_t be(std::string_view b, size_t at, size_t n) {
  // Reads n bytes, high byte first, without a bounds check: callers compare the length first, and
  // n is at most 8. The result is unsigned, and the caller's cast to the field's width restores
  // the sign, so that four 0xFF bytes read as int32_t give -1.
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The numeric wire form as numeric text.
std::optional<std::string> numeric_wire_text(std::string_view b) {
  if (b.size() < 8) return std::nullopt;
  const auto ndigits = static_cast<int16_t>(be(b, 0, 2));
  const auto weight = static_cast<int16_t>(be(b, 2, 2));
  const auto sign = static_cast<uint16_t>(be(b, 4, 2));
  const auto dscale = static_cast<uint16_t>(be(b, 6, 2));
  // The length has to match the digit count exactly, also for NaN and the infinities, which are
  // only looked at afterwards.
  if (ndigits < 0 || b.size() != 8 + 2 * static_cast<size_t>(ndigits)) return std::nullopt;
  if (sign == 0xC000) return "NaN";
  if (sign == 0xD000) return "Infinity";
  if (sign == 0xF000) return "-Infinity";
  if (sign != 0 && sign != 0x4000) return std::nullopt;
  // Groups outside the ones sent count as 0. The value 10000 may come as the single digit 1 with
  // weight 1, and the missing second group then supplies 0000. A negative index arises for small
  // fractions: 0.00001234 has weight -2, so index -1 gives 0000 before index 0 gives 1234.
  auto digit = [&](int idx) -> int {
    if (idx < 0 || idx >= ndigits) return 0;
    return static_cast<int>(be(b, 8 + 2 * static_cast<size_t>(idx), 2));
  };
  // Each wire digit is a group of four decimal digits, and `weight` is the power of 10000 of the
  // first. For 12345.67 the groups are 1, 2345 and 6700 with weight 1 and dscale 2: indexes 0 and
  // 1 make 12345, and index 2 makes the fraction.
  std::string out;
  if (sign == 0x4000) out.push_back('-');
  if (weight < 0) {
    out.push_back('0');
  } else {
    for (int i = 0; i <= weight; ++i) {
      std::string group = std::to_string(digit(i));
      if (i > 0) group.insert(0, 4 - group.size(), '0');
      out += group;
    }
  }
  if (dscale > 0) {
    std::string frac;
    for (int idx = weight + 1; frac.size() < dscale; ++idx) {
      std::string group = std::to_string(digit(idx));
      group.insert(0, 4 - group.size(), '0');
      frac += group;
    }
    // Groups are added four digits at a time and may overshoot the scale; with dscale 2, 6700 is
    // cut to 67.
    frac.resize(dscale);
    out += '.';
    out += frac;
  }
  return out;
}

std::string timestamp_wire_text(int64_t pg_micros) {
  // The two extreme values mean infinity and must be caught before the epoch shift, which would
  // overflow on the largest one.
  if (pg_micros == std::numeric_limits<int64_t>::max()) return "infinity";
  if (pg_micros == std::numeric_limits<int64_t>::min()) return "-infinity";
  return morvalen_pgplan::render_timestamp(pg_micros + kUnixToPgMicros);
}

// The inet/cidr wire form (family, bits, cidr flag, length, address) as
// address/bits text.
std::optional<std::string> net_wire_text(std::string_view b) {
  if (b.size() < 4) return std::nullopt;
  const auto family = static_cast<uint8_t>(b[0]);
  const auto bits = static_cast<uint8_t>(b[1]);
  const auto length = static_cast<uint8_t>(b[3]);
  const int af = family == 2 ? AF_INET : family == 3 ? AF_INET6 : -1;
  // An address has 4 or 16 bytes, which also bounds the prefix length checked below, to 32 or 128
  // bits. The third byte, the cidr flag, is not looked at.
  const size_t want = family == 2 ? 4 : 16;
  if (af < 0 || length != want || b.size() != 4 + want || bits > want * 8) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(af, b.data() + 4, buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf) + "/" + std::to_string(bits);
}

halvern::Result<BsonValue> binary_array(std::string_view b, std::string_view element,
                                        const morvalen_pgplan::TimeZoneSetting& zone) {
  if (b.size() < 12) return std::unexpected(bad_binary());
  const auto ndim = static_cast<int32_t>(be(b, 0, 4));
  if (ndim < 0 || ndim > 6) return std::unexpected(bad_binary());
  // An empty array has no dimensions, so nothing after the 12-byte header is read.
  if (ndim == 0) return BsonValue(BsonArray{});
  size_t at = 12;
  std::vector<int32_t> dims;
  for (int32_t d = 0; d < ndim; ++d) {
    if (b.size() < at + 8) return std::unexpected(bad_binary());
    const auto n = static_cast<int32_t>(be(b, at, 4));
    if (n < 0) return std::unexpected(bad_binary());
    dims.push_back(n);
    at += 8;  // size and lower bound
  }
  std::vector<BsonValue> flat;
  // Every element takes at least its 4-byte length: a header claiming more
  // elements than the bytes left can hold is refused before anything is
  // reserved.
  const size_t most = (b.size() - at) / 4;
  // An overflowing product is refused, because a wrapped one could be small enough to pass the
  // limit check below.
  size_t total = 1;
  for (int32_t n : dims)
    if (__builtin_mul_overflow(total, static_cast<size_t>(n), &total))
      return std::unexpected(bad_binary());
  if (total > most) return std::unexpected(bad_binary());
  flat.reserve(total);
  for (size_t i = 0; i < total; ++i) {
    if (b.size() < at + 4) return std::unexpected(bad_binary());
    const auto len = static_cast<int32_t>(be(b, at, 4));
    at += 4;
    if (len < 0) {
      flat.emplace_back();
      continue;
    }
    if (b.size() < at + static_cast<size_t>(len)) return std::unexpected(bad_binary());
    // Each element is a complete binary value of the element type, so it goes back through
    // copy_binary_value with all of that type's own checks.
    auto v = copy_binary_value(b.substr(at, static_cast<size_t>(len)), element, zone);
    if (!v) return v;
    flat.push_back(std::move(*v));
    at += static_cast<size_t>(len);
  }
  // Bytes left over after the last element mean that the header and the data disagree.
  if (at != b.size()) return std::unexpected(bad_binary());
  // Nest from the innermost dimension out.
  for (size_t d = dims.size(); d-- > 1;) {
    // Each round groups the flat list by the size of one dimension. With sizes 2 and 3, six
    // elements become two arrays of three, and the outermost dimension is then built as `top`
    // without using its size. If a size is 0 the list is empty, so the loop that would step by 0
    // never starts.
    std::vector<BsonValue> outer;
    const size_t n = static_cast<size_t>(dims[d]);
    for (size_t i = 0; i < flat.size(); i += n) {
      BsonArray inner;
      for (size_t k = 0; k < n; ++k) inner.push_back(std::move(flat[i + k]));
      outer.emplace_back(std::move(inner));
    }
    flat = std::move(outer);
  }
  BsonArray top;
  for (auto& v : flat) top.push_back(std::move(v));
  return BsonValue(std::move(top));
}

}  // namespace

// Sorts a type name once, so that a caller with many fields of one column can keep the kind and
// spare the string comparisons per field. Names not listed here fall to the planner's cast.
CopyTextKind copy_text_kind(std::string_view type) {
  if (plain_text_type(type)) return CopyTextKind::Text;
  if (type == "int4" || type == "int" || type == "integer" || type == "int8" ||
      type == "bigint" || type == "int2" || type == "smallint")
    return CopyTextKind::Integer;
  if (type == "float8" || type == "double precision") return CopyTextKind::Float8;
  if (type == "float4" || type == "real") return CopyTextKind::Float4;
  if (type == "bool" || type == "boolean") return CopyTextKind::Bool;
  return CopyTextKind::Cast;
}

halvern::Result<BsonValue> copy_text_value(std::string_view text, CopyTextKind kind,
                                           std::string_view type,
                                           const morvalen_pgplan::TimeZoneSetting& zone) {
  // `type` is still needed beside `kind`: the integer reader takes its width from it, and the cast
  // its target.
  switch (kind) {
    case CopyTextKind::Text:
      return BsonValue(std::string(text));
    case CopyTextKind::Integer:
      return integer(text, type);
    case CopyTextKind::Float8:
      return floating(text, false);
    case CopyTextKind::Float4:
      return floating(text, true);
    case CopyTextKind::Bool:
      return boolean(text);
    case CopyTextKind::Cast:
      break;
  }
  return cast_text(text, type, zone);
}

halvern::Result<BsonValue> copy_text_value(std::string_view text, std::string_view type,
                                           const morvalen_pgplan::TimeZoneSetting& zone) {
  return copy_text_value(text, copy_text_kind(type), type, zone);
}

// A value the bind decoder gave as its text (dates, times, uuids, ...),
// array elements included, stored as the text form of COPY stores it.
halvern::Result<BsonValue> as_column_value(BsonValue value, std::string_view type,
                                           const morvalen_pgplan::TimeZoneSetting& zone) {
  if (value.is_array() && type.ends_with("[]")) {
    const std::string_view element = type.substr(0, type.size() - 2);
    // `value` is owned here, so the elements are moved out, converted and put back in place. The
    // first one that fails ends the conversion of the whole array.
    for (BsonValue& v : value.as_array()) {
      auto stored = as_column_value(std::move(v), element, zone);
      if (!stored) return stored;
      v = std::move(*stored);
    }
    return value;
  }
  // Only strings still need the cast; other values pass unchanged, and for a text type the string
  // is already the value.
  if (value.is_string() && !plain_text_type(type)) return cast_text(value.as_string(), type, zone);
  return value;
}

halvern::Result<BsonValue> copy_binary_value(std::string_view b, std::string_view type,
                                             const morvalen_pgplan::TimeZoneSetting& zone) {
  // Built-in types are read by the bind step's decoder: whatever binds as a
  // binary parameter loads, with the same checks. A name the wire catalogue
  // only knows as varchar is no text type, and is read below instead.
  if (auto wire = builtin_wire_type(type);
      wire && (plain_text_type(type) || wire->oid() != kVarcharOid)) {
    auto value = decode_parameter(b, wire, true, zone, encoding::Kind::Utf8);
    if (!value) return value;
    return as_column_value(std::move(*value), type, zone);
  }
  if (type.ends_with("[]")) return binary_array(b, type.substr(0, type.size() - 2), zone);
  // be() does not check bounds, so each fixed-width type below tests its exact size before
  // reading.
  auto exact = [&](size_t n) { return b.size() == n; };
  if (plain_text_type(type)) {
    if (!morvalen_core::is_valid_utf8(b)) return std::unexpected(bad_binary());
    return BsonValue(std::string(b));
  }
  if (type == "bool" || type == "boolean") {
    if (!exact(1)) return std::unexpected(bad_binary());
    // Any byte other than 0 counts as true.
    return BsonValue(b[0] != 0);
  }
  if (type == "int2" || type == "smallint") {
    if (!exact(2)) return std::unexpected(bad_binary());
    // Cast to 16 bits first to keep the sign, then widened: 0xFFFE is stored as -2 and not as
    // 65534.
    return BsonValue(static_cast<int32_t>(static_cast<int16_t>(be(b, 0, 2))));
  }
  if (type == "int4" || type == "int" || type == "integer") {
    if (!exact(4)) return std::unexpected(bad_binary());
    return BsonValue(static_cast<int32_t>(be(b, 0, 4)));
  }
  if (type == "int8" || type == "bigint") {
    if (!exact(8)) return std::unexpected(bad_binary());
    return BsonValue(static_cast<int64_t>(be(b, 0, 8)));
  }
  if (type == "float4" || type == "real") {
    if (!exact(4)) return std::unexpected(bad_binary());
    return BsonValue(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(be(b, 0, 4)))));
  }
  if (type == "float8" || type == "double precision") {
    if (!exact(8)) return std::unexpected(bad_binary());
    return BsonValue(std::bit_cast<double>(be(b, 0, 8)));
  }
  if (type == "bytea") return BsonValue(morvalen_core::BsonBinary{0, std::string(b)});
  if (type == "numeric" || type == "decimal") {
    auto text = numeric_wire_text(b);
    if (!text) return std::unexpected(bad_binary());
    return cast_text(*text, "numeric", zone);
  }
  if (type == "timestamp" || type == "timestamptz") {
    if (!exact(8)) return std::unexpected(bad_binary());
    std::string text = timestamp_wire_text(static_cast<int64_t>(be(b, 0, 8)));
    // The wire value counts from a UTC instant, so +00 is added to keep the cast from reading the
    // text in the session's zone. "infinity" and "-infinity" both end in y and take no offset.
    if (type == "timestamptz" && text.back() != 'y') text += "+00";
    return cast_text(text, type, zone);
  }
  if (type == "date") {
    if (!exact(4)) return std::unexpected(bad_binary());
    // The day count is signed, and a negative one is a date before 2000-01-01.
    return cast_text(morvalen_pgplan::render_date_from_pg_days(static_cast<int32_t>(be(b, 0, 4))),
                     type, zone);
  }
  if (type == "time") {
    if (!exact(8)) return std::unexpected(bad_binary());
    return cast_text(morvalen_pgplan::render_time_from_micros(static_cast<int64_t>(be(b, 0, 8))),
                     type, zone);
  }
  if (type == "interval") {
    if (!exact(16)) return std::unexpected(bad_binary());
    morvalen_pgplan::Interval iv;
    // The 16 bytes hold 8 for microseconds, then 4 each for days and months. The three stay
    // separate because a month has no fixed number of days.
    iv.micros = static_cast<int64_t>(be(b, 0, 8));
    iv.days = static_cast<int32_t>(be(b, 8, 4));
    iv.months = static_cast<int32_t>(be(b, 12, 4));
    return iv.to_bson();
  }
  if (type == "uuid") {
    auto text = morvalen_pgplan::uuid_from_wire(b);
    if (!text) return std::unexpected(bad_binary());
    return cast_text(*text, type, zone);
  }
  if (type == "json" || type == "jsonb") {
    std::string_view text = b;
    if (type == "jsonb") {
      // jsonb puts a version byte in front of its text, and only version 1 is accepted. An empty
      // value lacks even that byte and is refused. Plain json has no such byte, so its text is
      // taken whole.
      if (text.empty() || text.front() != 1) return std::unexpected(bad_binary());
      text.remove_prefix(1);
    }
    if (!morvalen_core::is_valid_utf8(text)) return std::unexpected(bad_binary());
    return cast_text(text, type, zone);
  }
  if (type == "inet" || type == "cidr") {
    auto text = net_wire_text(b);
    if (!text) return std::unexpected(bad_binary());
    return cast_text(*text, type, zone);
  }
  // Checked after the scalar types, which bulk loads mostly carry.
  if (auto kind = binary_in_kind(type))
    return binary_in_value(*kind, b, type, zone, encoding::Kind::Utf8);
  // Enums and other types whose wire form is their text.
  if (morvalen_core::is_valid_utf8(b)) return cast_text(b, type, zone);
  // Reached only when no decoder above took the type and the bytes are not UTF-8 either, so they
  // cannot be the type's text form.
  return std::unexpected(user_error(
      "0A000", std::string(kBinaryUnsupported) + std::string(type) + " is not supported yet"));
}

}  // namespace morvalen_pgserver
