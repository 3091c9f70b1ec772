/*
 * Checks that zone and DateStyle settings are read from text as expected, and that UTC and fixed
 * zones give the right offsets and labels. The tables feed each text to the matching parse
 * function and compare the result with the row. Named zones do not get past parsing here: the only
 * region-style name is one that must be refused.
 */
#include "morvalen_pgplan/tzsetting.h"

#include <gtest/gtest.h>

namespace morvalen_pgplan {
namespace {

using Kind = TimeZoneSetting::Kind;

TEST(TimeZoneSetting, ParseTable) {
  struct Case {
    std::string_view text;
    std::optional<Kind> kind;  // nothing: the text names no zone
    int32_t offset;
  };
  // Without a colon -3 means three hours west, -10800; with one, -05:30 means 5 * 3600 + 30 * 60 =
  // 19800 east. Hours of 16 and minutes of 60 are out of range.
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
    // Must stop the test, since the kind is dereferenced below.
    ASSERT_EQ(zone.has_value(), c.kind.has_value()) << "'" << c.text << "'";
    if (!zone) continue;
    EXPECT_EQ(zone->kind(), *c.kind) << c.text;
    EXPECT_EQ(zone->offset_at(0), c.offset) << c.text;
    EXPECT_EQ(zone->offset_for_local(0), c.offset) << c.text;
  }
}

TEST(TimeZoneSetting, Labels) {
  EXPECT_EQ(TimeZoneSetting::utc().label_at(0), "UTC");
  EXPECT_EQ(TimeZoneSetting::fixed(-12600).label_at(0), "-03:30");
  EXPECT_EQ(TimeZoneSetting::fixed(0).label_at(0), "+00");
}

TEST(DateStyle, ParseTable) {
  using S = DateStyle::Style;
  using O = DateStyle::Order;
  // Quotes around the whole list are dropped, and an empty text leaves the defaults, ISO and MDY.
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
