// The session's TimeZone and DateStyle settings, parsed.
//
// Both are small immutable values, copied freely; every member is a pure
// function and safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvalen_core::timezone {
class Zone;
}

namespace morvalen_pgplan {

// UTC, a fixed offset east of UTC, or a named zone of the system's
// time-zone database.
class TimeZoneSetting {
 public:
  enum class Kind : uint8_t { Utc, Fixed, Named };

  static TimeZoneSetting utc() { return TimeZoneSetting(Kind::Utc, 0, nullptr); }
  static TimeZoneSetting fixed(int32_t seconds_east) {
    return TimeZoneSetting(Kind::Fixed, seconds_east, nullptr);
  }
  // Reads a TimeZone setting text: "UTC"/"GMT", a numeric offset, or a
  // zone name spelled as the database spells it. An unreadable text or an
  // unknown zone gives nothing; the caller decides whether that is an error
  // (SET) or means UTC.
  static std::optional<TimeZoneSetting> parse(std::string_view text);

  Kind kind() const { return kind_; }
  // The fixed offset's seconds east (0 for the other kinds).
  int32_t fixed_offset() const { return offset_; }
  // The zone's name for a named zone, else empty.
  std::string name() const;

  // Seconds east of UTC in force at the instant (microseconds since
  // 1970-01-01 UTC).
  int32_t offset_at(int64_t utc_micros) const;
  // Seconds east of UTC that apply to a local wall-clock time (microseconds
  // since 1970-01-01 of that clock). A repeated local time takes the
  // earlier instant's offset; a skipped one the offset before the jump.
  int32_t offset_for_local(int64_t local_micros) const;
  // The label the non-ISO styles write after a timestamp: "UTC", the fixed
  // offset as text, or the zone's abbreviation at the instant.
  std::string label_at(int64_t utc_micros) const;

 private:
  TimeZoneSetting(Kind kind, int32_t offset,
                  std::shared_ptr<const morvalen_core::timezone::Zone> zone)
      : kind_(kind), offset_(offset), zone_(std::move(zone)) {}

  Kind kind_;
  int32_t offset_;
  std::shared_ptr<const morvalen_core::timezone::Zone> zone_;
};

// The DateStyle setting: an output style and a field order. Only output
// follows it; input is always year-month-day.
struct DateStyle {
  enum class Style : uint8_t { Iso, Postgres, Sql, German };
  enum class Order : uint8_t { Ymd, Mdy, Dmy };

  Style style = Style::Iso;
  Order order = Order::Mdy;

  // Comma-separated keywords in any case; later ones win, unknown ones are
  // ignored. Never fails.
  static DateStyle parse(std::string_view text);
  bool dmy() const { return order == Order::Dmy; }

  friend bool operator==(const DateStyle&, const DateStyle&) = default;
};

}  // namespace morvalen_pgplan
