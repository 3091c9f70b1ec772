// Date rendering: the %-format writer and $dateToString.
#include <fmt/format.h>

#include "expressions_dates_internal.h"

namespace morvalen_core::expressions {

namespace cal = calendar;
using dates::bare;

namespace {

// Writes a local time as text under a %-format and serves $dateToString with it. The operator
// evaluates the date, finds the offset for that instant, shifts the time by it and passes both to
// render_date_at, which needs the offset again for %z and %Z. The format is walked once, byte by
// byte, with plain bytes copied and numbers written through pad. An unknown or unfinished
// specifier ends the rendering with an error instead of partial text.
constexpr int32_t kBadFormatCode = 18536;
constexpr std::string_view kBadFormatHead = "Invalid format character '%";
constexpr std::string_view kBadFormatTail = "' in format string";

// Bytes of the UTF-8 character that starts with `lead` (1 for stray bytes).
size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The decimal digits of a value, zero-padded on the left to `width`; this
// runs for every field of every rendered date, so it avoids the formatter.
void pad(std::string& out, int64_t value, int width) {
  // A 64-bit value has at most 20 digits, so they fit; they are written from the end backwards.
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose positive value does
  // not fit the signed type.
  uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // The sign is not counted in the width: -5 at width 2 gives "-05".
  if (negative) out += '-';
  for (int n = static_cast<int>(end - p); n < width; ++n) out += '0';
  out.append(p, end);
}

}  // namespace

Result<std::string> render_date_at(int64_t local_ms, std::string_view format, int64_t offset_ms) {
  const auto [day, ms] = dates::split_local(local_ms);
  const cal::CivilDate date = cal::civil_from_days(day);
  // Years outside four digits decline whatever the format, even one without %Y.
  if (date.year < 1000 || date.year > 9999) return std::unexpected(bare());
  std::string out;
  out.reserve(format.size() + 16);
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 == format.size()) {
      return std::unexpected(Fallback::mongo(
          kBadFormatCode,
          fmt::format("{}{}{}", kBadFormatHead, std::string_view("\0", 1), kBadFormatTail)));
    }
    const char spec = format[++i];
    switch (spec) {
      case 'Y':
        pad(out, date.year, 4);
        break;
      case 'm':
        pad(out, date.month, 2);
        break;
      case 'd':
        pad(out, date.day, 2);
        break;
      case 'H':
        pad(out, ms / 3'600'000, 2);
        break;
      case 'M':
        pad(out, ms / 60'000 % 60, 2);
        break;
      case 'S':
        pad(out, ms / 1000 % 60, 2);
        break;
      case 'L':
        pad(out, ms % 1000, 3);
        break;
      case 'j':
        pad(out, day - cal::days_from_civil(date.year, 1, 1) + 1, 3);
        break;
      case 'w':
        pad(out, cal::floor_mod(day + 4, 7) + 1, 1);
        break;
      case 'u':
        pad(out, cal::floor_mod(day + 3, 7) + 1, 1);
        break;
      case 'U':
        pad(out, dates::sunday_week(day, date.year), 2);
        break;
      case 'V':
        // The ISO week belongs to the year that %G writes, which can differ from %Y: 2021-01-01 is
        // in week 53 of 2020.
        pad(out, cal::iso_week_date(day).week, 2);
        break;
      case 'G':
        pad(out, cal::iso_week_date(day).year, 4);
        break;
      case 'b':
        out += dates::kMonthAbbr[date.month - 1];
        break;
      case 'B':
        out += dates::kMonthFull[date.month - 1];
        break;
      case 'z': {
        // Whole minutes east of UTC, rounded toward zero: 19,800,000 ms is 330 minutes and gives
        // "+0530", and -210 minutes gives "-0330".
        const int64_t minutes = offset_ms / 60'000;
        const int64_t abs_minutes = minutes < 0 ? -minutes : minutes;
        out += minutes < 0 ? '-' : '+';
        pad(out, abs_minutes / 60, 2);
        pad(out, abs_minutes % 60, 2);
        break;
      }
      case 'Z':
        // The same offset as a bare count of minutes, such as 330 or -210, with no plus sign.
        pad(out, offset_ms / 60'000, 1);
        break;
      case '%':
        out += '%';
        break;
      default: {
        // Takes the whole character into the message rather than its first byte, cut short if the
        // format ends inside it.
        const size_t len =
            std::min(utf8_length(static_cast<unsigned char>(spec)), format.size() - i);
        return std::unexpected(Fallback::mongo(
            kBadFormatCode,
            fmt::format("{}{}{}", kBadFormatHead, format.substr(i, len), kBadFormatTail)));
      }
    }
  }
  return out;
}

Result<BsonValue> op_date_to_string(const BsonValue& arg, const EvalContext& ctx) {
  if (!arg.is_document()) return std::unexpected(bare());
  const BsonDocument& doc = arg.as_document();
  const BsonValue* date_expr = doc.get("date");
  // A missing date declines here, while one that evaluates to null gives null.
  if (date_expr == nullptr) return std::unexpected(bare());
  auto v = eval(*date_expr, ctx);
  if (!v) return v;
  // A null date gives null; `onNull` is accepted but does not replace it.
  if (v->is_null()) return BsonValue(BsonNull{});
  if (v->type() != BsonType::kDateTime) return std::unexpected(bare());
  const int64_t ms = v->as_date_time().millis;
  auto offset = timezone_offset_ms(doc.get("timezone"), ms);
  if (!offset) return std::unexpected(std::move(offset.error()));
  std::string_view format = kDefaultDateFormat;
  // Read as it stands, without evaluation, so an expression or a null in this place declines. This
  // is reached only for a date that is not null.
  if (const BsonValue* f = doc.get("format")) {
    if (!f->is_string()) return std::unexpected(bare());
    format = f->as_string();
  }
  auto local = dates::add_offset(ms, *offset);
  if (!local) return std::unexpected(std::move(local.error()));
  auto text = render_date_at(*local, format, *offset);
  if (!text) return std::unexpected(std::move(text.error()));
  return BsonValue(std::move(*text));
}

}  // namespace morvalen_core::expressions
