// Time zones from the system's IANA database: the set of valid zone names,
// the zones' rules read from compiled TZif files, and POSIX TZ rule strings.
//
// Everything here counts whole seconds: instants are seconds since
// 1970-01-01T00:00:00Z (no leap seconds), local times are the same count read
// on the zone's wall clock, and offsets are seconds east of UTC. No query
// types appear here, so any layer may build its notion of a time zone on it.
//
// Zone names are looked up only in the database's own list of zones and links
// (tzdata.zi); a name that is not on that list is unknown and never becomes a
// file path. Loaded zones are cached for the life of the process.
//
// Thread safety: `Zone` and `PosixRule` are immutable after construction and
// may be shared between threads; `find_zone`, `is_zone_name` and
// `zone_names` may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvalen_core::timezone {

// The local time type in force at an instant.
struct Offset {
  int32_t utc_offset = 0;  // seconds east of UTC (standard plus daylight saving)
  bool is_dst = false;

  // The abbreviation ("EST", "CEST", "+0530"); longer texts are cut to 15
  // bytes, which no real zone reaches.
  std::string_view abbreviation() const { return {abbr_.data(), abbr_len_}; }
  void set_abbreviation(std::string_view text);

  friend bool operator==(const Offset& a, const Offset& b) {
    return a.utc_offset == b.utc_offset && a.is_dst == b.is_dst &&
           a.abbreviation() == b.abbreviation();
  }

 private:
  std::array<char, 15> abbr_{};
  uint8_t abbr_len_ = 0;
};

// How a local (wall-clock) time maps to instants.
enum class LocalKind {
  kUnique,     // exactly one instant: `first` == `second`
  kGap,        // skipped (clocks set forward): `first` was in force before the
               // gap, `second` after it; neither maps back to this local time
  kAmbiguous,  // repeated (clocks set back): `first` gives the earlier
               // instant (the offset in force before the change), `second`
               // the later one
};

struct LocalResolution {
  LocalKind kind = LocalKind::kUnique;
  Offset first;
  Offset second;
};

// A POSIX TZ rule such as "EST5EDT,M3.2.0,M11.1.0" or "<+0530>-5:30": a
// standard time and an optional daylight-saving time with yearly start and
// end rules (Jn, n or Mm.w.d dates, optional /time with hours up to ±167).
// A daylight name without dates uses the US rule M3.2.0,M11.1.0. The
// daylight offset defaults to one hour ahead of standard time.
class PosixRule {
 public:
  // None when the text is not a complete, valid rule.
  static std::optional<PosixRule> parse(std::string_view text);

  Offset offset_at(int64_t utc_seconds) const;
  LocalResolution resolve_local(int64_t local_seconds) const;
  bool has_dst() const { return has_dst_; }

  // The rule's date forms: day of year 1..365 without Feb 29 (kJulian),
  // day of year 0..365 with it (kZeroBased), or weekday `day` (0 = Sunday)
  // of week `week` (1..5, 5 = last) of `month` (kMonthWeekDay).
  struct Date {
    enum class Kind { kJulian, kZeroBased, kMonthWeekDay } kind = Kind::kMonthWeekDay;
    int day = 0;
    int week = 0;
    int month = 0;
    int32_t time = 7200;  // seconds after local midnight, may be negative
  };

 private:
  Offset std_;
  Offset dst_;
  bool has_dst_ = false;
  Date start_;
  Date end_;
};

// One zone of the database: its transitions and, for instants after the last
// one, the POSIX rule of the file's footer.
class Zone {
 public:
  // Parses TZif data (versions 1 to 4; the 64-bit block of version 2 and
  // later is used). Null when the data is malformed.
  static std::shared_ptr<const Zone> from_tzif(std::string name, std::string_view bytes);

  const std::string& name() const { return name_; }
  Offset offset_at(int64_t utc_seconds) const;
  LocalResolution resolve_local(int64_t local_seconds) const;

  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

  struct Transition {
    int64_t at;  // UTC seconds
    uint16_t type;
  };

 private:
  Zone() = default;

  std::string name_;
  std::vector<Transition> transitions_;  // ascending by `at`
  std::vector<Offset> types_;            // never empty
  std::optional<PosixRule> footer_;
};

// Whether `name` is a zone or link name of the database (exact, case
// sensitive). The list is read once, on first use.
bool is_zone_name(std::string_view name);

// Every zone and link name, sorted.
std::span<const std::string> zone_names();

// The zone of that name, loaded on first use and cached; null for a name that
// is not on the list or whose file is missing or malformed.
std::shared_ptr<const Zone> find_zone(std::string_view name);

}  // namespace morvalen_core::timezone
