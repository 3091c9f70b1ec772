/*
 * Checks how dates, times, offsets and instants are written out, first in ISO form and then in the
 * other DateStyle forms. The plain renderers start from numbers or calendar fields. The styled
 * ones for dates and timestamps start from ISO text and rearrange it, while the styled one for
 * zoned timestamps takes the instant and a zone.
 */
#include <gtest/gtest.h>

#include "morvalen_pgplan/datetime.h"

namespace morvalen_pgplan {
namespace {

constexpr int64_t kSecond = 1'000'000;

TEST(RenderOffset, Table) {
  // Minutes appear when they or the seconds are not zero, and seconds just when they are not zero:
  // 3725 is 1 h, 2 min and 5 s. The smallest int32_t cannot be negated in 32 bits; its 2147483648
  // s make 596523 h, 14 min and 8 s.
  const std::pair<int32_t, std::string_view> cases[] = {
      {0, "+00"},
      {-1, "-00:00:01"},
      {54000, "+15"},
      {-45900, "-12:45"},
      {19800, "+05:30"},
      {-28800, "-08"},
      {3725, "+01:02:05"},
      {57599, "+15:59:59"},
      {-57599, "-15:59:59"},
      {std::numeric_limits<int32_t>::min(), "-596523:14:08"},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(render_offset(seconds), want) << seconds;
}

TEST(RenderTime, Table) {
  // Values wrap into one day, negative ones too: -1 is the last microsecond of the day. Exactly
  // 86400000000 is kept as 24:00:00, and one microsecond more wraps to the start of the day.
  const std::pair<int64_t, std::string_view> cases[] = {
      {86'400'000'000, "24:00:00"}, {86'400'000'001, "00:00:00.000001"},
      {-1, "23:59:59.999999"},      {45'296'789'000, "12:34:56.789"},
      {123, "00:00:00.000123"},     {std::numeric_limits<int64_t>::min(), "19:59:05.224192"},
  };
  for (const auto& [micros, want] : cases) {
    EXPECT_EQ(render_time_from_micros(micros), want) << micros;
  }
  // The offset is appended without moving the time: 37800 s is 10:30.
  EXPECT_EQ(render_timetz(37'800'000'000, 19800), "10:30:00+05:30");
}

TEST(RenderDate, Table) {
  // CalendarDate holds astronomical years, so a year y below 1 is written as 1 - y with BC: 0
  // gives 1 BC and -43 gives 44 BC.
  const std::pair<CalendarDate, std::string_view> cases[] = {
      {{2024, 2, 29}, "2024-02-29"},   {{0, 3, 15}, "0001-03-15 BC"},
      {{-43, 3, 15}, "0044-03-15 BC"}, {{12345, 1, 2}, "12345-01-02"},
      {{1, 1, 1}, "0001-01-01"},       {{-262143, 1, 1}, "262144-01-01 BC"},
  };
  for (const auto& [date, want] : cases) EXPECT_EQ(render_date_pg(date), want);

  // Days count from 2000-01-01. The two ends of int32_t stand for the infinities and are not
  // converted to dates.
  const std::pair<int32_t, std::string_view> days[] = {
      {0, "2000-01-01"},
      {-1, "1999-12-31"},
      {std::numeric_limits<int32_t>::max(), "infinity"},
      {std::numeric_limits<int32_t>::min(), "-infinity"},
      {-730485, "0001-01-01 BC"},
      {-730486, "0002-12-31 BC"},
      {3'000'000, "10213-09-21"},
  };
  for (const auto& [d, want] : days) EXPECT_EQ(render_date_from_pg_days(d), want) << d;
}

TEST(RenderTimestamp, Table) {
  // Splitting into days has to round down for negative values: -62135596800000001 is one
  // microsecond before AD 1 and so belongs to the last day of 1 BC, not to 1 January.
  const std::pair<int64_t, std::string_view> cases[] = {
      {-1, "1969-12-31 23:59:59.999999"},
      {0, "1970-01-01 00:00:00"},
      {1'704'164'645'500'000, "2024-01-02 03:04:05.5"},
      // PostgreSQL's years: in full past 9999, counted back from 1 BC
      // (astronomical year 0) before AD 1, never signed or year 0.
      {327'403'382'400'000'000, "12345-01-01 00:00:00"},
      {-63'549'360'000'000'000, "0045-03-15 00:00:00 BC"},
      {-62'135'596'800'000'001, "0001-12-31 23:59:59.999999 BC"},
      {8'210'266'876'799'999'999, "262142-12-31 23:59:59.999999"},
      // Beyond the accepted years a value still shows its true date.
      {std::numeric_limits<int64_t>::max(), "294247-01-10 04:00:54.775807"},
      {std::numeric_limits<int64_t>::min(), "290309-12-21 19:59:05.224192 BC"},
  };
  for (const auto& [micros, want] : cases) EXPECT_EQ(render_timestamp(micros), want) << micros;
}

TEST(RenderTimestamptz, FixedZones) {
  EXPECT_EQ(render_timestamptz(0, TimeZoneSetting::fixed(-28800)), "1969-12-31 16:00:00-08");
  EXPECT_EQ(render_timestamptz(0, TimeZoneSetting::utc()), "1970-01-01 00:00:00+00");
  EXPECT_EQ(render_timestamptz(1'704'164'645 * kSecond, TimeZoneSetting::fixed(7200)),
            "2024-01-02 05:04:05+02");
  // The shift by the offset cannot overflow at the ends of the range.
  EXPECT_EQ(render_timestamptz(std::numeric_limits<int64_t>::max(), TimeZoneSetting::fixed(3600)),
            "294247-01-10 05:00:54.775807+01");
  // The era comes after the offset.
  EXPECT_EQ(render_timestamptz(-63'549'360'000'000'000, TimeZoneSetting::fixed(-3600)),
            "0045-03-14 23:00:00-01 BC");
  // Infinities keep their name and get no offset, while a BC text gives no value here. Other text
  // is read as UTC: 03:04:05 less 3 h 30 min is 23:34:05 on the day before.
  EXPECT_EQ(utc_text_in_zone("Infinity", TimeZoneSetting::utc()), "infinity");
  EXPECT_EQ(utc_text_in_zone(" -INFINITY", TimeZoneSetting::utc()), "-infinity");
  EXPECT_EQ(utc_text_in_zone("0044-03-15 BC", TimeZoneSetting::utc()), std::nullopt);
  EXPECT_EQ(utc_text_in_zone("garbage", TimeZoneSetting::utc()), std::nullopt);
  EXPECT_EQ(utc_text_in_zone("2024-01-02 03:04:05", TimeZoneSetting::fixed(-12600)),
            "2024-01-01 23:34:05-03:30");
}

TEST(SplitIsoDate, Table) {
  auto parts = split_iso_date("0044-03-15 BC");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->year, "0044");
  EXPECT_EQ(parts->month, "03");
  EXPECT_EQ(parts->day, "15");
  // The era keeps its leading blank, so it can be appended as it stands after reordered pieces.
  EXPECT_EQ(parts->era, " BC");
  // A plus sign, a one-digit month or day and a lower-case era are refused, though parse_date_era
  // reads them.
  for (std::string_view bad : {"+12345-01-02", "2024-1-02", "2024-01-2", "-01-02", "2024-01",
                               "2024-01-02 bc", "x024-01-02", ""}) {
    EXPECT_FALSE(split_iso_date(bad)) << bad;
  }
}

// Date and timestamp texts in every style, as PostgreSQL 15 writes them
// (recorded from SELECT with each DateStyle and TimeZone 'UTC').
TEST(RenderStyled, MatchesPostgresInEveryStyle) {
  // One row per DateStyle. The columns are the answers for the same inputs, given beside the
  // fields, so a row reads across as one style.
  struct Case {
    std::string_view style;
    std::string_view date;         // '2024-12-25'
    std::string_view bc_date;      // '0044-03-15 BC'
    std::string_view wide_date;    // '12345-01-02'
    std::string_view ts;           // '2024-12-25 10:30:00.5'
    std::string_view bc_ts;        // '0044-03-15 10:00:00 BC'
    std::string_view micro_ts;     // '2024-01-02 03:04:05.000123'
    std::string_view year_one_ts;  // '0001-01-01 00:00:00'
    std::string_view tstz_utc;     // '2024-12-25 10:30:00.5+00' in UTC
  };
  // The MDY or DMY part changes the order in Postgres and SQL style; ISO and German give the same
  // text for both. ISO marks UTC as +00 where the others write the zone's name, and the Postgres
  // timestamp form puts the weekday first and the year last.
  const Case cases[] = {
      {"ISO, MDY", "2024-12-25", "0044-03-15 BC", "12345-01-02", "2024-12-25 10:30:00.5",
       "0044-03-15 10:00:00 BC", "2024-01-02 03:04:05.000123", "0001-01-01 00:00:00",
       "2024-12-25 10:30:00.5+00"},
      {"ISO, DMY", "2024-12-25", "0044-03-15 BC", "12345-01-02", "2024-12-25 10:30:00.5",
       "0044-03-15 10:00:00 BC", "2024-01-02 03:04:05.000123", "0001-01-01 00:00:00",
       "2024-12-25 10:30:00.5+00"},
      {"Postgres, MDY", "12-25-2024", "03-15-0044 BC", "01-02-12345", "Wed Dec 25 10:30:00.5 2024",
       "Fri Mar 15 10:00:00 0044 BC", "Tue Jan 02 03:04:05.000123 2024", "Mon Jan 01 00:00:00 0001",
       "Wed Dec 25 10:30:00.5 2024 UTC"},
      {"Postgres, DMY", "25-12-2024", "15-03-0044 BC", "02-01-12345", "Wed 25 Dec 10:30:00.5 2024",
       "Fri 15 Mar 10:00:00 0044 BC", "Tue 02 Jan 03:04:05.000123 2024", "Mon 01 Jan 00:00:00 0001",
       "Wed 25 Dec 10:30:00.5 2024 UTC"},
      {"SQL, MDY", "12/25/2024", "03/15/0044 BC", "01/02/12345", "12/25/2024 10:30:00.5",
       "03/15/0044 10:00:00 BC", "01/02/2024 03:04:05.000123", "01/01/0001 00:00:00",
       "12/25/2024 10:30:00.5 UTC"},
      {"SQL, DMY", "25/12/2024", "15/03/0044 BC", "02/01/12345", "25/12/2024 10:30:00.5",
       "15/03/0044 10:00:00 BC", "02/01/2024 03:04:05.000123", "01/01/0001 00:00:00",
       "25/12/2024 10:30:00.5 UTC"},
      {"German, MDY", "25.12.2024", "15.03.0044 BC", "02.01.12345", "25.12.2024 10:30:00.5",
       "15.03.0044 10:00:00 BC", "02.01.2024 03:04:05.000123", "01.01.0001 00:00:00",
       "25.12.2024 10:30:00.5 UTC"},
      {"German, DMY", "25.12.2024", "15.03.0044 BC", "02.01.12345", "25.12.2024 10:30:00.5",
       "15.03.0044 10:00:00 BC", "02.01.2024 03:04:05.000123", "01.01.0001 00:00:00",
       "25.12.2024 10:30:00.5 UTC"},
  };
  const int64_t christmas = 1'735'122'600'500'000;  // 2024-12-25 10:30:00.5 UTC
  for (const auto& c : cases) {
    DateStyle style = DateStyle::parse(c.style);
    EXPECT_EQ(render_date_styled("2024-12-25", style), c.date) << c.style;
    EXPECT_EQ(render_date_styled("0044-03-15 BC", style), c.bc_date) << c.style;
    EXPECT_EQ(render_date_styled("12345-01-02", style), c.wide_date) << c.style;
    EXPECT_EQ(render_timestamp_styled("2024-12-25 10:30:00.5", style), c.ts) << c.style;
    EXPECT_EQ(render_timestamp_styled("0044-03-15 10:00:00 BC", style), c.bc_ts) << c.style;
    EXPECT_EQ(render_timestamp_styled("2024-01-02 03:04:05.000123", style), c.micro_ts) << c.style;
    EXPECT_EQ(render_timestamp_styled("0001-01-01 00:00:00", style), c.year_one_ts) << c.style;
    EXPECT_EQ(render_timestamptz_styled(christmas, TimeZoneSetting::utc(), style), c.tstz_utc)
        << c.style;
  }
}

TEST(RenderStyled, TextsOfOtherShapesStay) {
  // With no order named, the Postgres style uses MDY, as the first check shows.
  DateStyle postgres = DateStyle::parse("Postgres");
  EXPECT_EQ(render_date_styled("2024-01-02", postgres), "01-02-2024");
  EXPECT_EQ(render_date_styled("2024-01-02", DateStyle::parse("Postgres, DMY")), "02-01-2024");
  // Text that does not split as a plain ISO date comes back unchanged.
  EXPECT_EQ(render_date_styled("+12345-01-02", postgres), "+12345-01-02");
  EXPECT_EQ(render_date_styled("2024-1-02", postgres), "2024-1-02");
  // Impossible dates are still rearranged: month 13 has no name and is left as a number, and as
  // neither date is a real day, both texts lack a weekday.
  EXPECT_EQ(render_timestamp_styled("2024-13-01 00:00:00", postgres), "13 01 00:00:00 2024");
  EXPECT_EQ(render_timestamp_styled("2024-02-30 00:00:00", postgres), "Feb 30 00:00:00 2024");
  EXPECT_EQ(render_timestamp_styled("2024-12-25", postgres), "2024-12-25");
  EXPECT_EQ(render_timestamp_styled("infinity", postgres), "infinity");
  EXPECT_EQ(render_timestamp_styled("+12345-01-01 00:00:00", DateStyle::parse("SQL")),
            "+12345-01-01 00:00:00");
  // A fixed offset is labelled with its offset text.
  EXPECT_EQ(render_timestamptz_styled(0, TimeZoneSetting::fixed(19800), DateStyle::parse("SQL")),
            "01/01/1970 05:30:00 +05:30");
}

}  // namespace
}  // namespace morvalen_pgplan
