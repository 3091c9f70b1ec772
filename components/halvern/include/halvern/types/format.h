// The options that steer the protocol layer's own text renderings, and those
// renderings: text values (quoted as array elements where needed), byte
// strings (hex or escape) and floats.
//
// Thread safety: the default options are made once and shared read-only;
// everything else is a plain value or a pure function.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "halvern/error.h"
#include "halvern/types/pgtype.h"

namespace halvern::types::format {

// Setting texts as a client would give them; bytea_output is read each time
// a byte string is rendered.
struct FormatOptions {
  std::string date_style = "ISO, YMD";
  std::string interval_style = "postgres";
  std::string bytea_output = "hex";
  std::string time_zone = "Etc/UTC";
  int8_t extra_float_digits = 1;

  // The process-wide default set, made on first use.
  static const std::shared_ptr<const FormatOptions>& shared_default();
};

struct ByteaOutput {
  enum class Kind : uint8_t { Hex, Escape };
  Kind kind = Kind::Hex;

  // White space trimmed, case ignored: "hex" or "escape"; anything else
  // fails with InvalidOptionValue carrying the text as given.
  static Result<ByteaOutput> try_from(std::string_view text);
};

// The extra_float_digits value that selects the float rendering: above 0 the
// shortest text that reads back exactly, otherwise a count of significant
// digits.
struct ExtraFloatDigits {
  int8_t value = 1;
  std::string format_f32(float v) const;
  std::string format_f64(double v) const;
};

namespace float_digits {
// `value` (finite, non-zero) in fixed notation with `digits` significant
// digits, correctly rounded, trailing zeros and point removed.
std::string format_with_significant_digits(uint8_t digits, double value);
}  // namespace float_digits

}  // namespace halvern::types::format

namespace halvern::types::to_sql_text {

using format::FormatOptions;

// Each appends the value's text to `out` for a column of type `type` (the
// array type when the value is one element of an array) and returns whether
// the value was NULL, which it never is for these kinds.
Result<bool> to_sql_text(std::string_view text, const Type& type, std::string& out,
                         const FormatOptions& options);
// Fails only on an unreadable bytea_output, appending nothing.
Result<bool> to_sql_text(std::span<const uint8_t> bytes, const Type& type, std::string& out,
                         const FormatOptions& options);
Result<bool> to_sql_text(float value, const Type& type, std::string& out,
                         const FormatOptions& options);
Result<bool> to_sql_text(double value, const Type& type, std::string& out,
                         const FormatOptions& options);

// True when an array element must be written between double quotes: empty,
// holding a double quote, brace, comma, backslash or ASCII white space, or
// the word null in any letter case.
bool needs_array_quotes(std::string_view element);

}  // namespace halvern::types::to_sql_text
