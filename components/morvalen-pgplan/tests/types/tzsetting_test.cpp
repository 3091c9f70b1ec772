/*
 * Checks how zone text becomes a TimeZoneSetting and how that setting, together with a DateStyle,
 * turns an instant into text. Parsed zones are asked for their offset in two ways: offset_at takes
 * an instant, offset_for_local a wall-clock reading. The named-zone tests write their timestamps
 * as text and convert them through one helper. Zone and style are parsed separately and meet only
 * in render_timestamptz_styled.
 */
#include "morvalen_pgplan/tzsetting.h"

#include <gtest/gtest.h>

#include "morvalen_pgplan/datetime.h"

namespace morvalen_pgplan {
namespace {

using Kind = TimeZoneSetting::Kind;

TEST(TimeZoneSetting, ParseTable) {
  struct Case {
    std::string_view text;
    std::optional<Kind> kind;  // nothing: the text names no zone
    int32_t offset;
  };
  // Offsets are seconds east of UTC. For -5:3 the minutes may have one digit, 5 * 3600 + 3 * 60 =
  // 18180, and the POSIX sign turns -5 into east. The offset of a row without a kind is not
  // compared.
  const Case cases[] = {
      {"'UTC'", Kind::Utc, 0},
      {" GMT", Kind::Utc, 0},
      {"utc", Kind::Utc, 0},
      {"Mars/Olympus", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"''", std::nullopt, 0},
      // A bare number is hours east with its own sign, as PostgreSQL reads it.
      {"-3", Kind::Fixed, -10800},
      {"3", Kind::Fixed, 10800},
      {"+02", Kind::Fixed, 7200},
      {"0", Kind::Fixed, 0},
      {"16", std::nullopt, 0},
      // With a colon it is a POSIX offset, whose sign counts west.
      {"-05:30", Kind::Fixed, 19800},
      {"+05:30", Kind::Fixed, -19800},
      {"5:30", Kind::Fixed, -19800},
      {"-5:3", Kind::Fixed, 18180},
      {"5:60", std::nullopt, 0},
      {"UTC+3", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto zone = TimeZoneSetting::parse(c.text);
    // Stops the test on a mismatch, so past the next line both the zone and the expected kind are
    // present and can be dereferenced.
    ASSERT_EQ(zone.has_value(), c.kind.has_value()) << "'" << c.text << "'";
    if (!zone) continue;
    EXPECT_EQ(zone->kind(), *c.kind) << c.text;
    EXPECT_EQ(zone->offset_at(0), c.offset) << c.text;
    // UTC and fixed zones have one offset for all time, so the instant and the local reading must
    // agree.
    EXPECT_EQ(zone->offset_for_local(0), c.offset) << c.text;
  }
}

// A fixed zone is labelled by its offset, with minutes only when they are not zero: -12600 is 3 h
// 30 min west, and 0 gives +00 rather than UTC.
TEST(TimeZoneSetting, Labels) {
  EXPECT_EQ(TimeZoneSetting::utc().label_at(0), "UTC");
  EXPECT_EQ(TimeZoneSetting::fixed(-12600).label_at(0), "-03:30");
  EXPECT_EQ(TimeZoneSetting::fixed(0).label_at(0), "+00");
}

// The text carries no zone, so the caller decides whether the result stands for a UTC instant or a
// local reading. value() throws on text that does not parse, so a mistyped literal cannot pass as
// a time.
int64_t at(std::string_view text) { return parse_timestamp(text).value(); }

TEST(TimeZoneSetting, NamedZones) {
  auto berlin = TimeZoneSetting::parse("Europe/Berlin");
  ASSERT_TRUE(berlin);
  EXPECT_EQ(berlin->kind(), Kind::Named);
  EXPECT_EQ(berlin->name(), "Europe/Berlin");
  EXPECT_EQ(berlin->offset_at(at("2024-01-15 12:00")), 3600);
  EXPECT_EQ(berlin->offset_at(at("2024-07-15 12:00")), 7200);
  EXPECT_EQ(berlin->label_at(at("2024-01-15 12:00")), "CET");
  EXPECT_EQ(berlin->label_at(at("2024-07-15 12:00")), "CEST");
  // 02:30 happens twice on 2023-10-29: the earlier instant's offset.
  EXPECT_EQ(berlin->offset_for_local(at("2023-10-29 02:30")), 7200);
  // 02:30 never happens on 2023-03-26: the offset before the jump.
  EXPECT_EQ(berlin->offset_for_local(at("2023-03-26 02:30")), 3600);
  // One hour after the skipped reading the clock has already jumped, so summer time applies.
  EXPECT_EQ(berlin->offset_for_local(at("2023-03-26 03:30")), 7200);
  // Beyond the accepted years an instant is looked up as 1970-01-01.
  EXPECT_EQ(berlin->offset_at(std::numeric_limits<int64_t>::max()), 3600);
  EXPECT_EQ(berlin->offset_at(std::numeric_limits<int64_t>::min()), 3600);

  // Outer blanks and quotes are dropped before the name is looked up, and name() returns the bare
  // name.
  EXPECT_EQ(TimeZoneSetting::parse(" 'America/New_York' ")->name(), "America/New_York");
  EXPECT_FALSE(TimeZoneSetting::parse("europe/berlin"));  // names are exact
  // A relative path, or a region with nothing after the slash, names no zone.
  EXPECT_FALSE(TimeZoneSetting::parse("../../etc/passwd"));
  EXPECT_FALSE(TimeZoneSetting::parse("Europe/"));
}

// Instants rendered in named zones, as PostgreSQL 15 shows them with the
// same TimeZone and DateStyle.
TEST(TimeZoneSetting, RenderingMatchesPostgres) {
  struct Case {
    std::string_view zone;
    std::string_view style;
    std::string_view utc;
    std::string_view want;
  };
  // Rows cover the cases where offset or label is unusual: summer time still applied in 2038 and
  // 2050, Lord Howe's half-hour shift, Sao Paulo labelled by number and falling back into the
  // previous year, and Amsterdam in 1930, whose offset needs seconds. The last row lies one
  // microsecond before 1970 and must keep its fraction.
  const Case cases[] = {
      {"America/New_York", "ISO", "2050-07-01 12:00", "2050-07-01 08:00:00-04"},
      {"America/New_York", "ISO", "2038-07-01 12:00", "2038-07-01 08:00:00-04"},
      {"America/New_York", "Postgres", "2050-12-01 12:00", "Thu Dec 01 07:00:00 2050 EST"},
      {"Europe/Berlin", "ISO", "2024-07-01 12:00", "2024-07-01 14:00:00+02"},
      {"Europe/Berlin", "Postgres, MDY", "2024-07-01 12:00", "Mon Jul 01 14:00:00 2024 CEST"},
      {"Europe/Berlin", "Postgres, DMY", "2024-12-25 10:30:00.5", "Wed 25 Dec 11:30:00.5 2024 CET"},
      {"Europe/Berlin", "SQL, MDY", "2024-07-01 12:00", "07/01/2024 14:00:00 CEST"},
      {"Europe/Berlin", "SQL, DMY", "2024-07-01 12:00", "01/07/2024 14:00:00 CEST"},
      {"Europe/Berlin", "German", "2024-12-25 10:30:00.5", "25.12.2024 11:30:00.5 CET"},
      {"Asia/Kolkata", "ISO", "2024-01-01 00:00", "2024-01-01 05:30:00+05:30"},
      {"Asia/Kolkata", "SQL", "2024-01-01 00:00", "01/01/2024 05:30:00 IST"},
      {"Australia/Lord_Howe", "ISO", "2024-01-01 00:00", "2024-01-01 11:00:00+11"},
      {"Australia/Lord_Howe", "ISO", "2024-07-01 00:00", "2024-07-01 10:30:00+10:30"},
      {"America/Sao_Paulo", "Postgres", "2024-01-01 00:00", "Sun Dec 31 21:00:00 2023 -03"},
      {"Europe/Amsterdam", "ISO", "1930-01-01 00:00", "1930-01-01 00:19:32+00:19:32"},
      {"Europe/Berlin", "ISO", "1969-12-31 23:59:59.999999", "1970-01-01 00:59:59.999999+01"},
  };
  for (const auto& c : cases) {
    auto zone = TimeZoneSetting::parse(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    EXPECT_EQ(render_timestamptz_styled(at(c.utc), *zone, DateStyle::parse(c.style)), c.want)
        << c.zone << " " << c.style << " " << c.utc;
  }
}

TEST(DateStyle, ParseTable) {
  using S = DateStyle::Style;
  using O = DateStyle::Order;
  // Parsing starts from ISO and MDY and changes only what a word names, so sql alone keeps MDY.
  // Unknown words and empty items are skipped, case does not matter, and of two orders the later
  // wins.
  const std::pair<std::string_view, DateStyle> cases[] = {
      {"ISO, DMY", {S::Iso, O::Dmy}},
      {"sql", {S::Sql, O::Mdy}},
      {"German,YMD", {S::German, O::Ymd}},
      {"Postgres, foo", {S::Postgres, O::Mdy}},
      {"MDY, DMY", {S::Iso, O::Dmy}},
      {"'SQL, DMY'", {S::Sql, O::Dmy}},
      {"", {S::Iso, O::Mdy}},
      {",,postgres,", {S::Postgres, O::Mdy}},
      {"SQL ISO", {S::Iso, O::Mdy}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(DateStyle::parse(text), want) << text;
}

}  // namespace
}  // namespace morvalen_pgplan
