// Time-zone arguments of the date operators: fixed offsets, zone names of the
// system database, offsets at instants and local times turned into instants.
#include <fmt/format.h>

#include "morvalen_core/calendar.h"
#include "morvalen_core/expressions_dates.h"
#include "morvalen_core/timezone.h"

namespace morvalen_core::expressions {
namespace {

constexpr int32_t kUnknownZoneCode = 40485;
constexpr std::string_view kUnknownZone = "unrecognized time zone identifier: ";
constexpr std::string_view kPrefixJoin =
    "; parameter 'timezone' value parsing failed :: caused by :: ";

// Named zones apply only to dates within these years.
constexpr int64_t kMinZoneYear = -262'143;
constexpr int64_t kMaxZoneYear = 262'142;

// The zone most recently used on this thread: pipelines apply one zone to
// every document, so the shared cache is consulted only when it changes.
const timezone::Zone* lookup_zone(std::string_view name) {
  thread_local std::string last_name;
  thread_local std::shared_ptr<const timezone::Zone> last_zone;
  if (last_zone != nullptr && last_name == name) return last_zone.get();
  auto zone = timezone::find_zone(name);
  if (zone == nullptr) return nullptr;
  last_name.assign(name);
  last_zone = std::move(zone);
  return last_zone.get();
}

bool in_zone_range(int64_t ms) {
  static const int64_t first =
      calendar::days_from_civil(kMinZoneYear, 1, 1) * calendar::kMillisPerDay;
  static const int64_t end =
      calendar::days_from_civil(kMaxZoneYear + 1, 1, 1) * calendar::kMillisPerDay;
  return ms >= first && ms < end;
}

// What a time-zone argument stands for.
struct TzArg {
  enum class Kind { kUtc, kFixed, kZone } kind = Kind::kUtc;
  int64_t offset_ms = 0;
  const timezone::Zone* zone = nullptr;
  std::string_view text;
};

Result<TzArg> read_tz(const BsonValue* tz, std::string_view prefix) {
  TzArg out;
  if (tz == nullptr || tz->is_null()) return out;
  if (!tz->is_string()) return std::unexpected(Fallback::bare());
  out.text = tz->as_string();
  if (auto minutes = resolve_tz_offset(out.text)) {
    out.kind = TzArg::Kind::kFixed;
    out.offset_ms = int64_t{*minutes} * 60'000;
    return out;
  }
  out.zone = lookup_zone(out.text);
  if (out.zone == nullptr) return std::unexpected(tz_error(out.text, prefix));
  out.kind = TzArg::Kind::kZone;
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int32_t> resolve_tz_offset(std::string_view text) {
  if (text == "UTC" || text == "GMT" || text == "Etc/UTC" || text == "Etc/GMT") return 0;
  if (text.size() < 2 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  char digits[4];
  size_t n = 0;
  for (char c : text.substr(1)) {
    if (c == ':') continue;
    if (!is_digit(c) || n == 4) return std::nullopt;
    digits[n++] = c;
  }
  if (n != 4) return std::nullopt;
  const int hh = (digits[0] - '0') * 10 + (digits[1] - '0');
  const int mm = (digits[2] - '0') * 10 + (digits[3] - '0');
  if (hh > 23 || mm > 59) return std::nullopt;
  const int32_t minutes = hh * 60 + mm;
  return text[0] == '-' ? -minutes : minutes;
}

Fallback tz_error(std::string_view zone, std::string_view prefix) {
  std::string message = fmt::format("{}\"{}\"", kUnknownZone, zone);
  if (!prefix.empty()) message = fmt::format("{}{}{}", prefix, kPrefixJoin, message);
  Fallback error = Fallback::mongo(kUnknownZoneCode, message);
  error.with_constant_expression(fallback::ConstantExpression::kYes);
  return error;
}

Result<int64_t> timezone_offset_ms(const BsonValue* tz, int64_t instant_ms) {
  auto arg = read_tz(tz, {});
  if (!arg) return std::unexpected(std::move(arg.error()));
  if (arg->kind != TzArg::Kind::kZone) return arg->offset_ms;
  if (!in_zone_range(instant_ms)) return std::unexpected(tz_error(arg->text));
  const int64_t seconds = calendar::floor_div(instant_ms, 1000);
  return int64_t{arg->zone->offset_at(seconds).utc_offset} * 1000;
}

Result<int64_t> tz_instant_from_local_ms(const BsonValue* tz, int64_t local_ms) {
  auto arg = read_tz(tz, {});
  if (!arg) return std::unexpected(std::move(arg.error()));
  int64_t offset = arg->offset_ms;
  if (arg->kind == TzArg::Kind::kZone) {
    if (!in_zone_range(local_ms)) return std::unexpected(tz_error(arg->text));
    const int64_t seconds = calendar::floor_div(local_ms, 1000);
    // In a repeated hour `first` is the offset before the change (the earlier
    // instant); in a skipped hour it is also the one in force before it.
    offset = int64_t{arg->zone->resolve_local(seconds).first.utc_offset} * 1000;
  }
  int64_t instant = 0;
  if (__builtin_sub_overflow(local_ms, offset, &instant)) {
    return std::unexpected(arg->kind == TzArg::Kind::kZone ? tz_error(arg->text)
                                                           : Fallback::bare());
  }
  return instant;
}

Result<void> validate_timezone(const BsonValue* tz, std::string_view prefix) {
  auto arg = read_tz(tz, prefix);
  if (!arg) return std::unexpected(std::move(arg.error()));
  return {};
}

}  // namespace morvalen_core::expressions
