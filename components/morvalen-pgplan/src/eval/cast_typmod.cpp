// A cast's type modifier (varchar(2), numeric(5,1), timestamp(0)) applied
// to the value the cast gave. An explicit cast fits the value silently
// where assignment would refuse it: a long text is cut, not rejected.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/interval.h"
#include "morvalen_pgplan/numeric.h"

namespace morvalen_pgplan {

using morvalen_core::BsonArray;
using morvalen_core::BsonValue;

namespace {

// The length modifiers and numeric's precision and scale carry this offset.
constexpr int32_t kTypmodHeader = 4;
constexpr int32_t kFullMicroDigits = 6;
// An interval's modifier keeps its fraction digits in the low 16 bits, all
// of them set meaning no limit.
constexpr int32_t kIntervalDigitsMask = 0xFFFF;
constexpr int64_t kDayMicros = 86'400'000'000;
constexpr std::string_view kMidnightEnd = "24:00:00";

// The byte length of the first `n` characters (UTF-8 code points) of `s`,
// and how many characters it holds when it has fewer.
std::pair<size_t, size_t> char_prefix(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return {i, chars};
      ++chars;
    }
  }
  return {s.size(), chars};
}

void fit_text(std::string& s, size_t limit, bool pad) {
  const auto [bytes, chars] = char_prefix(s, limit);
  s.resize(bytes);
  if (pad && chars < limit) s.append(limit - chars, ' ');
}

Result<BsonValue> fit_numeric_cast(BsonValue value, int32_t typmod) {
  const int32_t packed = typmod - kTypmodHeader;
  const int32_t precision = (packed >> 16) & 0xffff;
  const int32_t scale = ((packed & 0x7ff) ^ 1024) - 1024;
  const auto text = numeric::numeric_text(value);
  if (!text || *text == "NaN") return value;
  auto overflow = [](std::string detail) {
    return std::unexpected(
        Error::numeric_out_of_range("numeric field overflow\nDetail: " + std::move(detail)));
  };
  if (*text == "Infinity" || *text == "-Infinity") {
    return overflow("A field with precision " + std::to_string(precision) + ", scale " +
                    std::to_string(scale) + " cannot hold an infinite value.");
  }
  auto rounded = scalar::round_decimal_text(*text, scale, true);
  if (!rounded) return value;
  const auto shown = numeric::numeric_text(*rounded);
  if (!shown) return value;
  const std::string plain = numeric::plain_numeric_text(*shown);
  std::string_view digits = plain;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  const size_t point = digits.find('.');
  const std::string_view whole = digits.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : digits.substr(point + 1);
  // The value's magnitude: the power of ten just above it, 10^magnitude.
  // A scale above the precision (numeric(2,3)) allows only values below
  // 1/10^(scale - precision), so the zeros after the point count too.
  std::optional<int32_t> magnitude;
  if (const size_t first = whole.find_first_not_of('0'); first != std::string_view::npos) {
    magnitude = static_cast<int32_t>(whole.size() - first);
  } else if (const size_t lead = fraction.find_first_not_of('0'); lead != std::string_view::npos) {
    magnitude = -static_cast<int32_t>(lead);
  }
  const int32_t allowed = precision - scale;
  if (magnitude && *magnitude > allowed) {
    const std::string bound = allowed == 0 ? "1" : "10^" + std::to_string(allowed);
    return overflow("A field with precision " + std::to_string(precision) + ", scale " +
                    std::to_string(scale) + " must round to an absolute value less than " + bound +
                    ".");
  }
  return std::move(*rounded);
}

BsonValue fit_instant(BsonValue value, int32_t digits) {
  const auto micros = instant_micros(value);
  if (!micros || !(value.is_document() || value.get_if<morvalen_core::BsonDateTime>())) {
    return value;
  }
  // Halves round away from 2000-01-01, where PostgreSQL counts from.
  const int64_t since = *micros - kPgEpochMicros;
  const int64_t rounded = round_micros_to_digits(since, digits);
  if (rounded == since) return value;
  return timestamptz_value_from_micros(rounded + kPgEpochMicros);
}

BsonValue fit_time_text(BsonValue value, bool zoned, int32_t digits) {
  if (!value.is_string()) return value;
  SplitOffset parts{value.as_string(), std::nullopt};
  if (zoned) {
    parts = split_trailing_offset(value.as_string());
    if (!parts.offset) return value;
  }
  const auto micros = time_to_pg_micros(parts.rest);
  if (!micros) return value;
  const int64_t rounded = round_micros_to_digits(*micros, digits);
  if (rounded == *micros) return value;
  // A time that rounds up to midnight is the day's end, 24:00:00.
  std::string text =
      rounded >= kDayMicros ? std::string(kMidnightEnd) : render_time_from_micros(rounded);
  if (zoned) text += render_offset(*parts.offset);
  return BsonValue(std::move(text));
}

}  // namespace

int64_t round_micros_to_digits(int64_t micros, int32_t digits) {
  int64_t unit = 1;
  for (int32_t i = digits; i < kFullMicroDigits; ++i) unit *= 10;
  const int64_t half = unit / 2;
  return micros >= 0 ? (micros + half) / unit * unit : -((-micros + half) / unit * unit);
}

Result<BsonValue> apply_cast_typmod(BsonValue value, std::string_view type, int32_t typmod) {
  if (typmod < 0 || value.is_null()) return value;
  if (type.size() > 2 && type.ends_with("[]")) {
    BsonArray* elements = value.get_if<BsonArray>();
    if (elements == nullptr) return value;
    // Each element fits as one value of the element type would; nested
    // arrays are the dimensions of the same array.
    const std::string_view element_type = type.substr(0, type.size() - 2);
    for (auto& element : *elements) {
      const std::string_view of = element.is_array() ? type : element_type;
      auto fitted = apply_cast_typmod(std::move(element), of, typmod);
      if (!fitted) return fitted;
      element = std::move(*fitted);
    }
    return value;
  }
  if (value.is_array()) return value;
  if (type == "varchar" || type == "bpchar") {
    if (typmod < kTypmodHeader || !value.is_string()) return value;
    fit_text(value.as_string(), static_cast<size_t>(typmod - kTypmodHeader), type == "bpchar");
    return value;
  }
  if (type == "numeric" || type == "decimal") {
    if (typmod < kTypmodHeader) return value;
    return fit_numeric_cast(std::move(value), typmod);
  }
  if (type == "timestamp" || type == "timestamptz") {
    if (typmod >= kFullMicroDigits) return value;
    return fit_instant(std::move(value), typmod);
  }
  if (type == "time" || type == "timetz") {
    if (typmod >= kFullMicroDigits) return value;
    return fit_time_text(std::move(value), type == "timetz", typmod);
  }
  if (type == "interval") {
    const int32_t digits = typmod & kIntervalDigitsMask;
    if (digits >= kFullMicroDigits) return value;
    auto interval = Interval::from_bson(value);
    if (!interval) return value;
    const int64_t rounded = round_micros_to_digits(interval->micros, digits);
    if (rounded == interval->micros) return value;
    interval->micros = rounded;
    return interval->to_bson();
  }
  return value;
}

}  // namespace morvalen_pgplan
