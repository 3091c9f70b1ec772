/*
 * Checks the stored BSON form of timestamps, their conversion to PostgreSQL's binary integers, and
 * how the date/time readers hold up under random text. A whole millisecond count is stored as a
 * BsonDateTime, and an instant with a finer part as a document holding the milliseconds and the
 * remaining microseconds; infinities and distant years can also be text. Stored instants count
 * from 1970, PostgreSQL's integers from 2000.
 */
#include <gtest/gtest.h>

#include <random>

#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgplan/interval.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// micros is a BsonValue and not a number, which lets a row pass a wrong type.
BsonValue subms(int64_t millis, BsonValue micros) {
  return BsonDocument{{"__subms_d", BsonDateTime{millis}}, {"__subms_u", std::move(micros)}};
}

TEST(TimestampValues, FromMicros) {
  EXPECT_EQ(timestamptz_value_from_micros(1'700'000'000'000'123'456),
            subms(1'700'000'000'000'123, 456));
  // The milliseconds round down so that the remainder is 0 to 999: -1 is -1 * 1000 + 999.
  EXPECT_EQ(timestamptz_value_from_micros(-1), subms(-1, 999));
  EXPECT_EQ(timestamptz_value_from_micros(5'000), BsonValue(BsonDateTime{5}));
  // Division in C++ truncates toward zero, so the expected milliseconds are one less than kMin64 /
  // 1000; the remainder is then 1000 - 808 = 192.
  EXPECT_EQ(timestamptz_value_from_micros(kMin64), subms(kMin64 / 1000 - 1, 192));
  EXPECT_EQ(timestamptz_value_from_micros(kMax64), subms(kMax64 / 1000, 807));
  BsonValue doc = timestamptz_value_from_micros(1);
  EXPECT_EQ(doc.as_document().at(0).first, "__subms_d");
  EXPECT_EQ(doc.as_document().at(1).first, "__subms_u");
}

TEST(TimestampValues, Instants) {
  // Here an offset in the text does move the instant: 10:00+02 is 08:00 UTC, and text without an
  // offset is read as UTC. The millisecond field is required, the microsecond one is not. In BC
  // text the offset stands before the era, and there is no year 0 BC.
  const std::pair<BsonValue, std::optional<int64_t>> cases[] = {
      {BsonDateTime{5}, 5'000},
      {subms(-1, 999), -1},
      {BsonDocument{{"__subms_d", BsonDateTime{2}}}, 2'000},
      {subms(2, int64_t{7}), 2'000},  // a non-int32 remainder counts as 0
      {BsonDocument{{"__subms_u", 7}}, std::nullopt},
      {BsonValue("2024-01-01 10:00:00+02"), 1'704'096'000'000'000},
      {BsonValue("2024-01-01 08:00:00Z"), 1'704'096'000'000'000},
      {BsonValue("2024-01-01 08:00"), 1'704'096'000'000'000},
      {BsonValue("infinity"), std::nullopt},
      // Years past 9999 and BC ones, kept in text.
      {BsonValue("12345-01-01 00:00:00"), 327'403'382'400'000'000},
      {BsonValue("0045-03-15 01:00:00+01 BC"), -63'549'360'000'000'000},
      {BsonValue("0000-03-15 00:00:00 BC"), std::nullopt},
      {BsonValue(int64_t{5}), std::nullopt},
      {BsonDateTime{kMax64 / 10}, std::nullopt},  // 1000 * m does not fit
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(instant_micros(value), want);
}

TEST(TimestampValues, Texts) {
  const auto utc = TimeZoneSetting::utc();
  EXPECT_EQ(timestamp_value_text(subms(0, 1)), "1970-01-01 00:00:00.000001");
  EXPECT_EQ(timestamp_value_text(BsonDocument{{"__subms_d", BsonDateTime{0}}}),
            "1970-01-01 00:00:00");
  EXPECT_EQ(timestamp_value_text(BsonDocument{{"x", 1}}), std::nullopt);
  // Text is refused here even when it is a valid date; the styled version below takes stored
  // timestamp text.
  EXPECT_EQ(timestamp_value_text(BsonValue("2024-01-01")), std::nullopt);
  EXPECT_EQ(timestamptz_value_text(BsonDateTime{0}, TimeZoneSetting::fixed(-28800)),
            "1969-12-31 16:00:00-08");
  const DateStyle sql = DateStyle::parse("SQL, DMY");
  EXPECT_EQ(timestamp_value_text_styled(BsonValue("12345-01-02 00:00:00"), sql),
            "02/01/12345 00:00:00");
  EXPECT_EQ(timestamp_value_text_styled(BsonValue("infinity"), sql), "infinity");
  EXPECT_EQ(timestamp_value_text_styled(BsonDateTime{0}, sql), "01/01/1970 00:00:00");
  EXPECT_EQ(timestamp_value_text_styled(BsonValue(1.5), sql), std::nullopt);
  EXPECT_EQ(timestamptz_value_text_styled(BsonDateTime{0}, utc, sql), "01/01/1970 00:00:00 UTC");
  EXPECT_EQ(timestamptz_value_text_styled(BsonValue("infinity"), utc, sql), std::nullopt);
}

TEST(WireIntegers, Dates) {
  const std::pair<std::string_view, std::optional<int32_t>> cases[] = {
      {"2000-01-01", 0},
      {"1999-12-31", -1},
      {"0001-01-01 BC", -730485},
      {" INFINITY ", std::numeric_limits<int32_t>::max()},
      {"-infinity", std::numeric_limits<int32_t>::min()},
      {"2000-02-30", std::nullopt},
      {"262142-12-31", 95'015'279},
      {"garbage", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(date_to_pg_days(text), want) << text;
}

TEST(WireIntegers, Times) {
  // A colon is required, but nothing need follow it: 24: counts as 24:00 while 10 is refused. The
  // seventh fraction digit is cut off, so the last value stays below 24:00:00.
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"24:00:00", 86'400'000'000},
      {"00:00:00.000001", 1},
      {"24:00:01", std::nullopt},
      {"24:", 86'400'000'000},
      {"10:30", 37'800'000'000},
      {"10", std::nullopt},
      {" 23:59:59.9999999 ", 86'399'999'999},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(time_to_pg_micros(text), want) << text;
}

TEST(WireIntegers, Timestamps) {
  // PostgreSQL counts from 2000-01-01, 946684800 s after 1970, hence the second number subtracted
  // in the long rows. An offset is applied, so +01 lands one hour earlier, and 24:00 is accepted
  // as the next midnight, which parse_timestamp refuses.
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"2000-01-01", 0},
      {"1999-12-31 23:59:59.999999", -1},
      {"2000-01-01 00:00:00+01", -3'600'000'000},
      {"2000-01-01T24:00", 86'400'000'000},
      {"infinity", kMax64},
      {" -Infinity", kMin64},
      {"2000-01-01 00:00:00 BC", -125'249'500'800'000'000 - 946'684'800'000'000},
      {"12345-01-01 00:00:00", 327'403'382'400'000'000 - 946'684'800'000'000},
      {"2000-01-01 25:00", std::nullopt},
      {"2000-13-01", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(timestamp_text_to_pg_micros(text), want) << text;
  }
  EXPECT_EQ(timestamp_bson_to_pg_micros(BsonDateTime{946'684'800'000}), 0);
  EXPECT_EQ(timestamp_bson_to_pg_micros(subms(946'684'800'000, 5)), 5);
  EXPECT_EQ(timestamp_bson_to_pg_micros(BsonValue(" -Infinity ")), kMin64);
  // The same bare date is refused as a BSON string, though timestamp_text_to_pg_micros reads it as
  // 0.
  EXPECT_EQ(timestamp_bson_to_pg_micros(BsonValue("2000-01-01")), std::nullopt);
  EXPECT_EQ(timestamp_bson_to_pg_micros(BsonDocument{{"x", 1}}), std::nullopt);
  // The milliseconds times 1000 still fit in int64_t, but subtracting the 30 years up to 2000
  // would overflow, so there is no value.
  EXPECT_EQ(timestamp_bson_to_pg_micros(BsonDateTime{kMin64 / 1000}), std::nullopt);
}

// Random and mutated texts through every reader: nothing may crash or trip
// the sanitizers, and every failure must be one of the two date/time kinds.
TEST(DatetimeReaders, SurviveRandomInput) {
  const std::string_view seeds[] = {
      "2024-01-02 03:04:05.5+02", "24:00:00",      "P1Y2M3DT4H5M6.5S",
      "-1 days -2:03:04.5",       "0044-03-15 BC", "12345-06-07T10:30",
      "10:00:00+15:59:59",        "-05:30",        "1.5 weeks 3 hours",
      "\xE2\x80\x83 1 d \xC2\xA0"};
  // The last bytes are the pieces of two multi-byte blanks, picked one at a time, so inserts can
  // leave broken UTF-8.
  const char alphabet[] = "0123456789+-.:/ TtPpZzbBcCdDhHmMsSwWyY eE\t\xC2\xA0\xE2\x80\x83";
  // The standard fixes the output of this engine for a given seed, and pick uses % instead of a
  // distribution, whose results vary between libraries, so a failing text comes up again on the
  // next run.
  std::mt19937_64 rng(20241225);
  const auto new_york = TimeZoneSetting::parse("America/New_York").value();
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int i = 0; i < 20000; ++i) {
    std::string text(seeds[pick(std::size(seeds))]);
    int edits = 1 + static_cast<int>(pick(6));
    for (int e = 0; e < edits; ++e) {
      // One past the end is a valid place to insert; the erase and overwrite cases skip it.
      size_t at = text.empty() ? 0 : pick(text.size() + 1);
      switch (pick(3)) {
        case 0:
          text.insert(text.begin() + at, alphabet[pick(sizeof alphabet - 1)]);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          // The cast keeps the low byte, so a NUL or a byte that is not valid UTF-8 can land here.
          if (at < text.size()) text[at] = static_cast<char>(rng());
      }
    }
    auto datetime_kind = [](const Error& e) {
      return e.kind() == ErrorKind::InvalidDatetimeFormat ||
             e.kind() == ErrorKind::DatetimeFieldOverflow;
    };
    if (auto r = parse_time(text); !r) {
      ASSERT_TRUE(datetime_kind(r.error())) << text;
    }
    if (auto r = parse_timestamp(text); !r) {
      ASSERT_TRUE(datetime_kind(r.error())) << text;
    }
    // An accepted interval goes on to rendering and arithmetic, so odd field values are tried
    // there too.
    if (auto r = parse_interval(text); !r) {
      ASSERT_TRUE(datetime_kind(r.error())) << text;
    } else {
      (void)render_interval(*r);
      (void)add_interval_to_micros(0, *r, -1);
    }
    (void)parse_date_era(text);
    (void)split_trailing_offset(text);
    (void)parse_utc_offset_posix(text);
    (void)classify_wide_date(text);
    (void)special_timestamp_text(text);
    (void)date_to_pg_days(text);
    (void)time_to_pg_micros(text);
    (void)timestamp_text_to_pg_micros(text);
    (void)instant_micros(BsonValue(text));
    (void)TimeZoneSetting::parse(text);
    (void)DateStyle::parse(text);
    (void)render_timestamp_styled(text, DateStyle::parse("Postgres"));
    (void)render_date_styled(text, DateStyle::parse("SQL"));
    // The full 64-bit range is used, so negative instants and years beyond 262142 are rendered as
    // well.
    const auto instant = static_cast<int64_t>(rng());
    (void)render_timestamp(instant);
    (void)render_timestamptz_styled(instant, new_york, DateStyle::parse("Postgres"));
    (void)new_york.offset_for_local(instant);
    (void)timestamptz_value_from_micros(instant);
  }
}

}  // namespace
}  // namespace morvalen_pgplan
