/*
 * Checks the readers of date, time and offset text against tables of accepted and refused inputs.
 * Readers that report why they refuse go through expect_outcome, which compares either the shown
 * value or the error kind and message; those that answer with an optional or a plain value are
 * compared directly. The tables also pin where the readers differ, such as in how they treat hour
 * 24, signed years and the BC mark.
 */
#include <gtest/gtest.h>

#include "morvalen_pgplan/datetime.h"

namespace morvalen_pgplan {
namespace {

// Expected outcome of a reader: the text it gives, or the error kind with
// its message.
struct Outcome {
  std::string text;
  // A row cannot expect a real Internal error: it would be taken for a success row and fail on the
  // missing value.
  ErrorKind kind = ErrorKind::Internal;  // Internal marks success here
};

Outcome ok(std::string text) { return {std::move(text), ErrorKind::Internal}; }
Outcome fails(ErrorKind kind, std::string message) { return {std::move(message), kind}; }

// show turns the value into text, so results of different types share one table form. An assertion
// here returns from this helper and not from the calling test, so the loop goes on to its next row
// after a failure.
template <typename T, typename Show>
void expect_outcome(const Result<T>& got, const Outcome& want, std::string_view input, Show show) {
  if (want.kind == ErrorKind::Internal) {
    ASSERT_TRUE(got.has_value()) << "'" << input << "': " << got.error().debug();
    EXPECT_EQ(show(*got), want.text) << "'" << input << "'";
  } else {
    ASSERT_FALSE(got.has_value()) << "'" << input << "' gave " << show(*got);
    EXPECT_EQ(got.error().kind(), want.kind) << "'" << input << "'";
    EXPECT_EQ(got.error().message(), want.text) << "'" << input << "'";
  }
}

TEST(ParseTime, Table) {
  constexpr auto kOverflow = ErrorKind::DatetimeFieldOverflow;
  constexpr auto kFormat = ErrorKind::InvalidDatetimeFormat;
  // Hour 24 is accepted just for 24:00:00 exactly; half a second more is out of range. Digits past
  // the sixth are cut off, not rounded, so 23:59:59.999999999 stays at .999999 instead of turning
  // into 24:00:00.
  const std::pair<std::string_view, Outcome> cases[] = {
      {"24:00", ok("24:00:00")},
      {"24:00:00", ok("24:00:00")},
      {" 24:00:00.000 ", ok("24:00:00")},
      {"24:0:0", ok("24:00:00")},
      {"24:00:01", fails(kOverflow, "date/time field value out of range: \"24:00:01\"")},
      {"24:00:00.5", fails(kOverflow, "date/time field value out of range: \"24:00:00.5\"")},
      {"25:00", fails(kOverflow, "date/time field value out of range: \"25:00\"")},
      {"24", fails(kOverflow, "date/time field value out of range: \"24\"")},
      {"10:5", ok("10:05:00")},
      {"1:2:3", ok("01:02:03")},
      {"10:00:00.1234567", ok("10:00:00.123456")},
      {"10:00:00.000", ok("10:00:00")},
      {"10:00:00.000100", ok("10:00:00.0001")},
      {"23:59:59.999999999", ok("23:59:59.999999")},
      {"\xE2\x80\x83"
       "10:00\xC2\xA0",
       ok("10:00:00")},  // em space, no-break space
      {"10:60", fails(kOverflow, "date/time field value out of range: \"10:60\"")},
      {"10:00:00.", fails(kFormat, "invalid input syntax for type time: \"10:00:00.\"")},
      {"ab:cd", fails(kFormat, "invalid input syntax for type time: \"ab:cd\"")},
      {"10::00", fails(kFormat, "invalid input syntax for type time: \"10::00\"")},
      {"  ", fails(kFormat, "invalid input syntax for type time: \"\"")},
      {"10:00 am", fails(kFormat, "invalid input syntax for type time: \"10:00 am\"")},
      {"100:00", fails(kOverflow, "date/time field value out of range: \"100:00\"")},
  };
  for (const auto& [input, want] : cases) {
    expect_outcome(parse_time(input), want, input, [](const std::string& s) { return s; });
  }
}

TEST(ParseDateEra, Table) {
  // Years are astronomical: n BC is stored as 1 - n, so 5 BC becomes -4. That year is a leap year
  // and has a 29 February, while 2024 BC is -2023 and has none. The era is read as BC or bc, but
  // Bc is refused even on a day that exists.
  const std::pair<std::string_view, std::optional<CalendarDate>> cases[] = {
      {"2024-02-29", CalendarDate{2024, 2, 29}},
      {"2024-02-30", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"0005-02-29 BC", CalendarDate{-4, 2, 29}},
      {"2024-02-29 BC", std::nullopt},
      {"2024-02-28 Bc", std::nullopt},
      {"0001-01-01 bc", CalendarDate{0, 1, 1}},
      {"12345-06-07", CalendarDate{12345, 6, 7}},
      {"+2024-1-2", CalendarDate{2024, 1, 2}},
      {"2024-+1-+2", CalendarDate{2024, 1, 2}},
      {"262142-12-31", CalendarDate{262142, 12, 31}},
      {"262143-01-01", std::nullopt},
      {"-2024-01-01", std::nullopt},  // empty year piece
      {"2024-01", std::nullopt},
      {"2024-01-01-01", std::nullopt},  // day piece "01-01"
      {"+-2024-01-01", std::nullopt},
      {"x-01-01", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"99999999999-01-01", std::nullopt},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(parse_date_era(input), want) << input;
}

TEST(ParseTimestamp, Table) {
  constexpr auto kOverflow = ErrorKind::DatetimeFieldOverflow;
  constexpr auto kFormat = ErrorKind::InvalidDatetimeFormat;
  // Results are microseconds since 1970-01-01 00:00:00.
  const auto show = [](int64_t v) { return std::to_string(v); };
  // The offset is accepted but does not move the result: 03:04:05.5+02 gives midnight, 1704153600
  // s, plus 11045.5 s, which is 03:04:05.5 as written. A signed year is astronomical, so -0044
  // means 45 BC. A five-digit year needs its plus sign, and hour 24, which parse_time takes, is
  // refused here.
  const std::pair<std::string_view, Outcome> cases[] = {
      {"1970-01-01", ok("0")},
      {"2024-01-02", ok("1704153600000000")},
      {"2024-01-02T03:04:05.5+02", ok("1704164645500000")},
      {"2024-01-02 03:04:05-08:00", ok("1704164645000000")},
      {"2024-01-02 03:04", ok("1704164640000000")},
      {"2024-01-02   03:04", ok("1704164640000000")},
      {"1969-12-31 23:59:59.999999", ok("-1")},
      {"1969-12-31 23:59:59.9999999", ok("-1")},  // finer than a microsecond dropped
      {"-0044-03-15 00:00:00", ok("-63549360000000000")},
      {"+12345-01-01 00:00", ok("327403382400000000")},
      {"2024-13-02 00:00",
       fails(kOverflow, "date/time field value out of range: \"2024-13-02 00:00\"")},
      {"2024-02-30", fails(kOverflow, "date/time field value out of range: \"2024-02-30\"")},
      {"12345-01-01", fails(kOverflow, "date/time field value out of range: \"12345-01-01\"")},
      {"2024-01-02 noon",
       fails(kFormat, "invalid input syntax for type timestamp: \"2024-01-02 noon\"")},
      {" 2024-01-02t10:00 ",
       fails(kFormat, "invalid input syntax for type timestamp: \"2024-01-02t10:00\"")},
      {"2024-01-02T25:00",
       fails(kOverflow, "date/time field value out of range: \"2024-01-02T25:00\"")},
      {"", fails(kFormat, "invalid input syntax for type timestamp: \"\"")},
      {"2024-01-02 24:00:00",
       fails(kOverflow, "date/time field value out of range: \"2024-01-02 24:00:00\"")},
  };
  for (const auto& [input, want] : cases) expect_outcome(parse_timestamp(input), want, input, show);
}

TEST(SplitTrailingOffset, Table) {
  // The fields are the text before the offset, the offset in seconds east of UTC, and a flag for
  // an offset out of range. +0530 gives 5 * 3600 + 30 * 60 = 19800. An out-of-range offset is
  // still cut from the text and sets the flag, while a tail that is not taken as an offset stays
  // in the text with the flag unset. The -02 that ends a plain date belongs to the date.
  const std::pair<std::string_view, SplitOffset> cases[] = {
      {"10:00:00+05:30", {"10:00:00", 19800}},
      {"2024-01-02 03:04:05-08", {"2024-01-02 03:04:05", -28800}},
      {"2024-01-02", {"2024-01-02", std::nullopt}},
      // Hours and minutes run together, as PostgreSQL reads them.
      {"10:00+0530", {"10:00", 19800}},
      {"10:00 +530", {"10:00", 19800}},
      {"10:00-1559", {"10:00", -57540}},
      // Beyond 15:59:59 the offset is out of range, never silently dropped.
      {"12:00:00+16", {"12:00:00", std::nullopt, true}},
      {"12:00:00+1600", {"12:00:00", std::nullopt, true}},
      {"12:00:00+053000", {"12:00:00", std::nullopt, true}},
      {"12:00:00+9999999999", {"12:00:00+9999999999", std::nullopt}},
      {"10:00Z", {"10:00", 0}},
      {" 10:00 z ", {"10:00", 0}},
      {"10:00:00 -03:30", {"10:00:00", -12600}},
      {"10:00:00+15:59:59", {"10:00:00", 57599}},
      {"10:00:00+05:", {"10:00:00+05:", std::nullopt}},
      {"10:00:00+1:2:3:4", {"10:00:00+1:2:3:4", std::nullopt}},
      {"10:00:00+05:60", {"10:00:00", std::nullopt, true}},
      {"+05:00", {"+05:00", std::nullopt}},  // the first character is never a sign
      {"10:00-05x", {"10:00-05x", std::nullopt}},
      {"", {"", std::nullopt}},
      {"2024-01-02T10:00:00.5+00", {"2024-01-02T10:00:00.5", 0}},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(split_trailing_offset(input), want) << "'" << input << "'";
  }
}

TEST(ParseUtcOffsetPosix, Table) {
  // POSIX counts offsets positive to the west, so the sign is turned round: -5:30 gives 19800
  // seconds east and 3 gives -10800. Hours stop at 15, and a seconds part is refused.
  const std::pair<std::string_view, std::optional<int32_t>> cases[] = {
      {"-5:30", 19800},
      {"3", -10800},
      {"+0", 0},
      {"16", std::nullopt},
      {"5:60", std::nullopt},
      {"-15:59", 57540},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"5:+30", -19800},
      {"5:", std::nullopt},
      {"x5", std::nullopt},
      {"5:30:00", std::nullopt},
      {"-05:30", 19800},
      {"99999999999", std::nullopt},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(parse_utc_offset_posix(input), want) << input;
}

TEST(WideDates, ClassifyTable) {
  using C = WideDateClass;
  // Wide marks a real date before AD 1 or with more than four year digits. An ordinary date such
  // as 2024-01-01 is answered OutOfRange, the same as the impossible 2024-13-01, so that answer
  // alone does not show that the day is missing from the calendar.
  const std::pair<std::string_view, C> cases[] = {
      {"12345-06-07", C::Wide},
      {"0044-03-15 BC", C::Wide},
      {"12345-02-30", C::OutOfRange},
      {"2024-13-01", C::OutOfRange},
      {"2024-01-01", C::OutOfRange},
      {"2024-jan-01", C::Malformed},
      {"--12345-06-07", C::Wide},
      {"2024/01/01", C::OutOfRange},
      {"", C::Malformed},
      {"0005-02-29 BC", C::Wide},
      {"2024-02-29 BC", C::OutOfRange},
      {"99999999999999999999-01-01", C::OutOfRange},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(classify_wide_date(input), want) << input;
}

TEST(WideDates, SpecialTimestampTable) {
  // An ordinary timestamp gives no value, and neither does an impossible date. A missing time
  // becomes 00:00:00, 10:30 gains its seconds, and the T becomes a blank. Unlike in
  // parse_date_era, the mixed-case Bc is accepted and written as BC.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"INFINITY", "infinity"},
      {"+Infinity", "infinity"},
      {" -infinity ", "-infinity"},
      {"2024-01-01 10:00", std::nullopt},
      {"99999-12-31 23:59:59.5", "99999-12-31 23:59:59.5"},
      {"12345-06-07T10:30", "12345-06-07 10:30:00"},
      {"0044-03-15 BC", "0044-03-15 00:00:00 BC"},
      {"0044-03-15 10:00 bc", "0044-03-15 10:00:00 BC"},
      {"0044-03-15 Bc", "0044-03-15 00:00:00 BC"},
      {"2024-02-30 BC", std::nullopt},
      {"12345-02-30", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(special_timestamp_text(input), want) << input;
  }
  // A T with no time after it counts as midnight.
  EXPECT_EQ(canonical_wide_timestamp("12345-06-07T"), "12345-06-07 00:00:00");
  EXPECT_EQ(canonical_wide_timestamp("12345-06-07 10:30:00.25"), "12345-06-07 10:30:00.25");
}

}  // namespace
}  // namespace morvalen_pgplan
