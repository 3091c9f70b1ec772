// Time zones: POSIX rules, zones read from the system database (including the
// footer rule after the last transition), local-time resolution in gaps and
// repeated hours, the name list as the only way to a zone file, and corrupt
// TZif data.
#include "morvalen_core/timezone.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "morvalen_core/calendar.h"

namespace morvalen_core::timezone {
namespace {

// Counts seconds from the calendar's day number, so 07:00 lies 7 * 3600 = 25200 seconds after
// midnight of the same day. The tests use the result both as a UTC instant and as a local
// wall-clock reading. The year is 64-bit, while the other parts are plain ints.
int64_t utc(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return calendar::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// Only acceptance is tested here; the offsets that a parsed rule produces are checked in the next
// test.
TEST(PosixRule, ParsesValidAndRefusesInvalidTexts) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The refused texts each break one rule: a one-letter name, a missing offset, only one of the
  // two switch dates, month 13, week 6, day J0 (the J form starts at 1), offset hour 25, an
  // unclosed bracket, minute 60 and trailing text. Hour 25 is fine as a switch time, as J365/25
  // shows, and a daylight name without dates is accepted.
  const Case cases[] = {
      {"UTC0", true},
      {"EST5EDT,M3.2.0,M11.1.0", true},
      {"EST5EDT", true},
      {"<+0530>-5:30", true},
      {"<-03>3", true},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", true},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", true},
      {"EST5EDT4,0/0,J365/25", true},
      {"CET-1CEST,M3.5.0,M10.5.0/3", true},
      {"", false},
      {"E5", false},
      {"EST", false},
      {"EST5EDT,M3.2.0", false},
      {"EST5EDT,M13.2.0,M11.1.0", false},
      {"EST5EDT,M3.6.0,M11.1.0", false},
      {"EST5EDT,J0,J365", false},
      {"EST25", false},
      {"<+05", false},
      {"EST5:60", false},
      {"EST5EDT,M3.2.0,M11.1.0x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PosixRule::parse(c.text).has_value(), c.ok) << c.text;
}

// POSIX offsets count westward, so the sign flips: EST5 gives -5 * 3600 = -18000 and <+0530>-5:30
// gives 19800. Daylight time without its own offset is one hour ahead, which makes EDT -14400.
TEST(PosixRule, OffsetsInBothHemispheresAndAllYearDaylight) {
  struct Case {
    std::string_view rule;
    int64_t at;
    int32_t offset;
    bool dst;
    std::string_view abbr;
  };
  // The pairs one second apart pin each switch to its exact instant. For the southern rule
  // daylight time starts in October and ends in April, so it spans the new year. In the all-year
  // rule daylight time ends on day 365 at 25:00 daylight time, which is midnight standard time,
  // just when the next year's period begins. Zero-based day 59 follows 31 + 28 days, hence March
  // 1st in 2023.
  const Case cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", utc(2050, 7, 1, 12), -14400, true, "EDT"},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2050, 1, 1, 12), -18000, false, "EST"},
      // The switch at 02:00 local standard time, 07:00Z.
      {"EST5EDT,M3.2.0,M11.1.0", utc(2050, 3, 13, 6, 59, 59), -18000, false, "EST"},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2050, 3, 13, 7), -14400, true, "EDT"},
      // Back at 02:00 local daylight time, 06:00Z.
      {"EST5EDT,M3.2.0,M11.1.0", utc(2050, 11, 6, 5, 59, 59), -14400, true, "EDT"},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2050, 11, 6, 6), -18000, false, "EST"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2050, 1, 15), 39600, true, "AEDT"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2050, 7, 15), 36000, false, "AEST"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2050, 12, 31, 23), 39600, true, "AEDT"},
      {"<+0530>-5:30", utc(2050, 7, 1), 19800, false, "+0530"},
      {"EST5EDT4,0/0,J365/25", utc(2050, 1, 1, 12), -14400, true, "EDT"},
      {"EST5EDT4,0/0,J365/25", utc(2050, 12, 31, 23), -14400, true, "EDT"},
      // Day-of-year forms: J60 is always March 1st, 59 is Feb 29th in leap years.
      {"XST0XDT,J60/0,J61/0", utc(2024, 3, 1, 12), 3600, true, "XDT"},
      {"XST0XDT,59/0,60/0", utc(2024, 2, 29, 12), 3600, true, "XDT"},
      {"XST0XDT,59/0,60/0", utc(2023, 3, 1, 12), 3600, true, "XDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rule << " @ " << c.at);
    auto rule = PosixRule::parse(c.rule);
    // ASSERT is needed because the next line dereferences the optional.
    ASSERT_TRUE(rule.has_value());
    const Offset o = rule->offset_at(c.at);
    EXPECT_EQ(o.utc_offset, c.offset);
    EXPECT_EQ(o.is_dst, c.dst);
    EXPECT_EQ(o.abbreviation(), c.abbr);
  }
}

// Instants before a zone's first transition use local mean time: New York's -17762 is -(4 h 56 min
// 2 s) and Berlin's 3208 is 53 min 28 s. Dates such as 2050 and 2060 lie beyond the stored
// transitions and exercise the footer.
TEST(Zone, OffsetsFromTheDatabaseIncludingTheFooterRule) {
  struct Case {
    std::string_view zone;
    int64_t at;
    int32_t offset;
    std::string_view abbr;
  };
  // Etc/GMT+5 is five hours behind UTC, because these names use the westward POSIX sign. The two
  // Berlin rows with six-digit years check that extreme dates still resolve.
  const Case cases[] = {
      {"America/New_York", utc(2021, 7, 1, 12), -14400, "EDT"},
      {"America/New_York", utc(2021, 1, 1, 12), -18000, "EST"},
      {"America/New_York", utc(2050, 7, 1, 12), -14400, "EDT"},
      {"America/New_York", utc(2050, 12, 1, 12), -18000, "EST"},
      {"America/New_York", utc(1800, 1, 1), -17762, "LMT"},
      {"US/Eastern", utc(2021, 7, 1, 12), -14400, "EDT"},
      {"Australia/Sydney", utc(2060, 1, 1), 39600, "AEDT"},
      {"Australia/Lord_Howe", utc(2021, 1, 1), 39600, "+11"},
      {"Asia/Kolkata", utc(2021, 1, 1), 19800, "IST"},
      {"Etc/GMT+5", utc(2021, 1, 1), -18000, "-05"},
      {"UTC", utc(2021, 1, 1), 0, "UTC"},
      {"Europe/Berlin", utc(262142, 7, 1), 7200, "CEST"},
      {"Europe/Berlin", utc(-262143, 7, 1), 3208, "LMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " @ " << c.at);
    auto zone = find_zone(c.zone);
    // An unknown zone comes back as a null pointer, so the test stops before using it.
    ASSERT_NE(zone, nullptr);
    const Offset o = zone->offset_at(c.at);
    EXPECT_EQ(o.utc_offset, c.offset);
    EXPECT_EQ(o.abbreviation(), c.abbr);
  }
}

// In a repeated hour, first is the offset in force before the change and second the one after it;
// the same holds in a gap. A unique time has the same offset in both.
TEST(Zone, ResolvesLocalTimesInGapsAndRepeatedHours) {
  auto ny = find_zone("America/New_York");
  ASSERT_NE(ny, nullptr);
  auto rule = PosixRule::parse("EST5EDT,M3.2.0,M11.1.0");
  ASSERT_TRUE(rule.has_value());
  struct Case {
    int64_t local;
    LocalKind kind;
    int32_t first, second;
  };
  // On 2021-11-07 the local time 01:30 is 05:30Z with -14400 and 06:30Z with -18000, on either
  // side of the change at 06:00Z. The end of each interval is excluded: 02:00 that day and 03:00
  // on 2021-03-14 are already unique.
  const Case cases[] = {
      {utc(2021, 7, 1, 12), LocalKind::kUnique, -14400, -14400},
      {utc(2021, 1, 1, 12), LocalKind::kUnique, -18000, -18000},
      {utc(2021, 11, 7, 1, 30), LocalKind::kAmbiguous, -14400, -18000},
      {utc(2021, 11, 7, 2, 0), LocalKind::kUnique, -18000, -18000},
      {utc(2021, 3, 14, 2, 30), LocalKind::kGap, -18000, -14400},
      {utc(2021, 3, 14, 3, 0), LocalKind::kUnique, -14400, -14400},
      {utc(2055, 3, 14, 2, 30), LocalKind::kGap, -18000, -14400},
      {utc(2055, 11, 7, 1, 30), LocalKind::kAmbiguous, -14400, -18000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "local " << c.local);
    // The same local time goes through the zone file and through the bare rule, so both
    // implementations have to give the same answer.
    for (const LocalResolution& r : {ny->resolve_local(c.local), rule->resolve_local(c.local)}) {
      EXPECT_EQ(r.kind, c.kind);
      EXPECT_EQ(r.first.utc_offset, c.first);
      EXPECT_EQ(r.second.utc_offset, c.second);
    }
  }
  // Southern hemisphere and half-hour changes.
  struct ZoneCase {
    std::string_view zone;
    int64_t local;
    LocalKind kind;
    int32_t first, second;
  };
  // Lord Howe shifts by 39600 - 37800 = 1800 seconds, so only 01:30 to 02:00 repeats and only
  // 02:00 to 02:30 is skipped; the times 01:45 and 02:15 fall inside those half hours.
  const ZoneCase south[] = {
      {"Australia/Sydney", utc(2021, 4, 4, 2, 30), LocalKind::kAmbiguous, 39600, 36000},
      {"Australia/Sydney", utc(2021, 10, 3, 2, 30), LocalKind::kGap, 36000, 39600},
      {"Australia/Sydney", utc(2060, 10, 3, 2, 30), LocalKind::kGap, 36000, 39600},
      {"Australia/Sydney", utc(2060, 4, 4, 2, 30), LocalKind::kAmbiguous, 39600, 36000},
      {"Australia/Lord_Howe", utc(2021, 4, 4, 1, 45), LocalKind::kAmbiguous, 39600, 37800},
      {"Australia/Lord_Howe", utc(2021, 10, 3, 2, 15), LocalKind::kGap, 37800, 39600},
  };
  for (const ZoneCase& c : south) {
    SCOPED_TRACE(testing::Message() << c.zone << " local " << c.local);
    auto zone = find_zone(c.zone);
    ASSERT_NE(zone, nullptr);
    const LocalResolution r = zone->resolve_local(c.local);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.first.utc_offset, c.first);
    EXPECT_EQ(r.second.utc_offset, c.second);
  }
  // Kiribati skipped 1994-12-31 whole: a gap of a day.
  auto kiritimati = find_zone("Pacific/Kiritimati");
  ASSERT_NE(kiritimati, nullptr);
  // The offset jumps from -36000 to 50400, a difference of 86400 seconds, so noon of the skipped
  // day lies in the middle of the gap.
  const LocalResolution skipped = kiritimati->resolve_local(utc(1994, 12, 31, 12));
  EXPECT_EQ(skipped.kind, LocalKind::kGap);
  EXPECT_EQ(skipped.first.utc_offset, -36000);
  EXPECT_EQ(skipped.second.utc_offset, 50400);
}

// Compares two independent ways of computing the same answers, which catches errors at boundaries
// that hand-picked rows would miss.
TEST(Zone, TransitionTableAndFooterRuleAgreeOnEveryLocalTime) {
  // New York has followed one rule since 2007: the zone's table (and its
  // footer after 2037) must resolve every half hour as the rule does.
  auto ny = find_zone("America/New_York");
  ASSERT_NE(ny, nullptr);
  auto rule = PosixRule::parse("EST5EDT,M3.2.0,M11.1.0");
  ASSERT_TRUE(rule.has_value());
  // 2037 and 2038 lie on either side of the hand-over from table to footer. 2008 and 2036 are leap
  // years, while 2100 is not, although it is divisible by four.
  for (int64_t year : {2008, 2021, 2036, 2037, 2038, 2100}) {
    // The loop takes t as a local time for resolve_local and as a UTC instant for offset_at. A
    // step of 1800 seconds lands on both ends of every one-hour gap and repeat.
    for (int64_t t = utc(year, 1, 1); t < utc(year + 1, 1, 1); t += 1800) {
      const LocalResolution a = ny->resolve_local(t);
      const LocalResolution b = rule->resolve_local(t);
      // ASSERT ends the test at the first difference, which avoids thousands of follow-up failures
      // when the two disagree for a whole season.
      ASSERT_EQ(a.kind, b.kind) << t;
      ASSERT_EQ(a.first, b.first) << t;
      ASSERT_EQ(a.second, b.second) << t;
      ASSERT_EQ(ny->offset_at(t), rule->offset_at(t)) << t;
    }
  }
}

// Both functions have to agree on each name: a listed name must also load, and an unlisted one
// must give null.
TEST(ZoneNames, OnlyTheDatabaseListNamesAZone) {
  for (std::string_view known :
       {"America/New_York", "UTC", "Etc/UTC", "GMT", "US/Eastern", "Etc/GMT+5", "Europe/Berlin"}) {
    EXPECT_TRUE(is_zone_name(known)) << known;
    EXPECT_NE(find_zone(known), nullptr) << known;
  }
  // Matching is exact, so a change of case or a trailing newline is enough to refuse a name.
  // Directories, absolute paths, paths with "..", and other files that may sit in the database
  // directory are refused as well.
  for (std::string_view unknown :
       {"localtime", "posixrules", "right/UTC", "posix/UTC", "../../etc/passwd", "/etc/passwd",
        "/usr/share/zoneinfo/UTC", "utc", "america/new_york", "", "tzdata.zi", "zone.tab",
        "America", "America/", "Mars/Olympus", "UTC\n"}) {
    EXPECT_FALSE(is_zone_name(unknown)) << unknown;
    EXPECT_EQ(find_zone(unknown), nullptr) << unknown;
  }
  auto names = zone_names();
  // A lower bound rather than an exact count, because the number of zones depends on the database
  // installed on the system.
  EXPECT_GT(names.size(), 500u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// Threads race to load the same zone, and all of them must end up with the same object.
TEST(ZoneNames, CacheHandsOutOneZoneToEveryThread) {
  std::vector<std::shared_ptr<const Zone>> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes it. Each thread writes only its own
    // element of a vector that is already at full size, so the writes need no lock.
    threads.emplace_back([&seen, i] { seen[i] = find_zone("Europe/Paris"); });
  }
  // Joining comes before the results are read; it guarantees that the writes are finished and
  // visible here.
  for (auto& t : threads) t.join();
  // This compares shared pointers, hence identity and not equal contents.
  for (const auto& z : seen) EXPECT_EQ(z, seen.front());
  // Without this check eight failed lookups would pass the comparison above, as null equals null.
  ASSERT_NE(seen.front(), nullptr);
  EXPECT_EQ(seen.front()->name(), "Europe/Paris");
}

// Reads the raw bytes of a system zone file. If the file cannot be opened the result is an empty
// string, which the callers' own assertions then report.
std::string zone_file(std::string_view name) {
  std::ifstream in("/usr/share/zoneinfo/" + std::string(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The name "x" is only a label here, since from_tzif takes its content from the bytes passed in.
TEST(Tzif, RefusesCorruptData) {
  const std::string good = zone_file("America/New_York");
  // The intact bytes must load first; otherwise the null results below would say nothing about the
  // corruption.
  ASSERT_NE(Zone::from_tzif("x", good), nullptr);
  // Every truncation inside the 64-bit block must be refused, never read past.
  for (size_t n : {size_t{0}, size_t{3}, size_t{44}, good.size() / 2, good.size() - 80}) {
    // Length 3 cuts into the four-byte magic, and 44 is exactly one TZif header with no data
    // behind it.
    EXPECT_EQ(Zone::from_tzif("x", std::string_view(good).substr(0, n)), nullptr) << n;
  }
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  EXPECT_EQ(Zone::from_tzif("x", bad_magic), nullptr);
  // A huge transition count in the first header is refused before sizing.
  std::string huge = good;
  // Bytes 32 to 35 of the header hold the transition count in big-endian order, so four 7f bytes
  // claim 2139062143 transitions, far more than the file contains.
  for (size_t i = 32; i < 36; ++i) huge[i] = '\x7f';
  EXPECT_EQ(Zone::from_tzif("x", huge), nullptr);
  // Random bytes after a valid magic.
  std::string noise = "TZif2" + std::string(200, '\xff');
  // Every count field now reads as ff bytes, the largest unsigned value, while only 200 bytes
  // follow the version character.
  EXPECT_EQ(Zone::from_tzif("x", noise), nullptr);
}

// The footer is the text between the last two newlines of the file, and an empty one means that no
// rule is given.
TEST(Tzif, WithoutFooterTheLastTypeHolds) {
  std::string data = zone_file("America/New_York");
  // Cut the footer rule: later instants keep the last transition's type.
  const size_t footer = data.rfind('\n', data.size() - 2);
  // The search began one character before the closing newline, so it found the one that opens the
  // footer.
  ASSERT_NE(footer, std::string::npos);
  // Keeps the opening newline; the one appended next closes the footer, which leaves it present
  // but empty.
  data.resize(footer + 1);
  data += "\n";
  auto zone = Zone::from_tzif("x", data);
  ASSERT_NE(zone, nullptr);
  EXPECT_EQ(zone->offset_at(utc(2021, 7, 1)).utc_offset, -14400);
  // July 2050 would be -14400 with the footer rule. Without it the last stored change, an autumn
  // switch to standard time, stays in force and gives -18000.
  EXPECT_EQ(zone->offset_at(utc(2050, 7, 1)).utc_offset, -18000);
}

}  // namespace
}  // namespace morvalen_core::timezone
