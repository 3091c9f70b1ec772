// The date operators through eval: time-zone arguments, date parts,
// rendering, parsing and arithmetic, with exact codes; overflow near the
// ends of the int64 millisecond range must decline, never wrap.
#include "morvalen_core/expressions_dates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "expressions_test_json.h"

namespace morvalen_core::expressions {
namespace {

// "YYYY-MM-DDTHH:MM:SS[.mmm]Z" to milliseconds, through the C library so
// the tests do not lean on the code under test.
int64_t iso_ms(const std::string& text) {
  // Zeroed so that fields sscanf does not reach stay 0: a text that stops after the day means
  // midnight, and one without a fraction means 0 ms.
  std::tm tm{};
  int ms = 0;
  // The fraction is read as a plain integer, not as decimal places: ".736" gives 736 ms but ".5"
  // would give 5 ms, so texts passed here must spell out three digits, as in ".500Z". Without a
  // fraction the match stops at the "Z" with n = 6.
  const int n = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon,
                            &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms);
  // Year, month and day are the least a text must supply. The check is non-fatal, so a malformed
  // text is reported and the conversion still runs on whatever was read.
  EXPECT_GE(n, 3) << text;
  // std::tm counts years from 1900 and months from 0, so 2021-03 is stored as 121 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC whatever TZ is set to, where mktime would shift them by the
  // local zone. The milliseconds are added after the scaling, which also holds before 1970:
  // 23:59:59.999 on 1969-12-31 is -1 * 1000 + 999 = -1.
  return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

// {"$date": "ISO text"} becomes {"$date": millis} before the JSON helper
// reads it.
void expand_dates(nlohmann::ordered_json& j) {
  if (j.is_object()) {
    // Only a lone "$date" key with a string value is rewritten. A numeric "$date" passes through
    // untouched, which is how the cases below state instants such as the ends of the int64 range
    // that no ISO text here could express.
    if (j.size() == 1 && j.contains("$date") && j["$date"].is_string()) {
      j["$date"] = iso_ms(j["$date"].get<std::string>());
      return;
    }
    // The values are changed in place through references, so dates nested at any depth inside
    // operator arguments are found.
    for (auto& [k, v] : j.items()) expand_dates(v);
  } else if (j.is_array()) {
    for (auto& v : j) expand_dates(v);
  }
}

// Builds a BSON value from test JSON. ordered_json keeps keys in the order written, so a
// multi-field document keeps its field order on the way to BSON. Malformed JSON throws from parse
// and fails the test.
BsonValue JD(std::string_view text) {
  auto j = nlohmann::ordered_json::parse(text);
  expand_dates(j);
  return testjson::to_bson(j);
}

// The outcome as text: the value's debug form, "BARE", or "ERR <code>".
std::string run(std::string_view expr, std::string_view doc = "{}") {
  // The document text must be a JSON object, since the value is taken as a document right away.
  const BsonDocument d = JD(doc).as_document();
  const BsonDocument v;
  auto r = eval(JD(expr), EvalContext{d, v});
  if (r) return debug_string(*r);
  // Bare errors are singled out before code() is read, so a case that expects "BARE" fails if the
  // operator reports a coded error, and the reverse.
  if (r.error().is_bare()) return "BARE";
  return "ERR " + std::to_string(r.error().code());
}

// Turns the expectation into the same text form that run yields. Both sides go through JD and
// debug_string, so a case can state its result in JSON without knowing the debug format. No JSON
// text starts with BARE or ERR, because a JSON string opens with a quote, so the two markers
// cannot be mistaken for values.
std::string expected(std::string_view text) {
  if (text.starts_with("BARE") || text.starts_with("ERR")) return std::string(text);
  return debug_string(JD(text));
}

// The views own nothing, so the texts must outlive the case; string literals do. Cases whose
// expression is assembled at run time use local structs with a std::string instead.
struct Case {
  std::string_view expr;
  std::string_view expect;
  std::string_view doc = "{}";
};

void run_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    // A non-fatal check, so one failing row does not hide the rows after it.
    EXPECT_EQ(run(c.expr, c.doc), expected(c.expect)) << c.expr << " on " << c.doc;
  }
}

// The server error of an expression, for message checks.
fallback::ServerError error_of(std::string_view expr, std::string_view doc = "{}") {
  const BsonDocument d = JD(doc).as_document();
  const BsonDocument v;
  auto r = eval(JD(expr), EvalContext{d, v});
  // This records a failure but does not leave the function, so the next line must still return
  // before the error is dereferenced. On success or a bare error the caller gets an empty
  // ServerError, and its message comparison fails as well.
  EXPECT_FALSE(r.has_value()) << expr;
  if (r || r.error().is_bare()) return {};
  return *r.error().server_error();
}

// An empty optional in the table means the text is not a fixed offset. Minutes are signed:
// "-08:00" is -(8 * 60) = -480, and "+05:30" is 5 * 60 + 30 = 330.
TEST(TimeZones, FixedOffsets) {
  struct OffsetCase {
    std::string_view text;
    std::optional<int32_t> minutes;
  };
  // The accepted numeric forms have four digits after the sign, wherever the colons stand, so
  // "+0:5:30" reads as 0530. Two, three or five digits are refused, as are hour 24 and minute 60.
  // The zone names are case-sensitive: "UTC" counts as offset 0 but "utc" does not.
  const OffsetCase cases[] = {
      {"+05:30", 330},  {"+0530", 330}, {"-0000", 0},   {"-08:00", -480},
      {"+0:5:30", 330}, {"UTC", 0},     {"GMT", 0},     {"Etc/GMT", 0},
      {"+05", {}},      {"+5:30", {}},  {"+24:00", {}}, {"+05:60", {}},
      {"Z", {}},        {"utc", {}},    {"+", {}},      {"+05305", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_tz_offset(c.text), c.minutes) << c.text;
}

TEST(TimeZones, OffsetsAndUnknownZones) {
  // New York is 4 hours behind UTC in July (-14,400,000 ms) and 5 hours behind in January
  // (-18,000,000 ms), so the offset has to be looked up for the instant given and cannot be fixed
  // per zone.
  const BsonValue ny("America/New_York");
  EXPECT_EQ(timezone_offset_ms(&ny, iso_ms("2021-07-01T12:00:00Z")), -14'400'000);
  EXPECT_EQ(timezone_offset_ms(&ny, iso_ms("2021-01-01T12:00:00Z")), -18'000'000);
  // Repeated hour: the daylight reading; skipped hour: the offset before it.
  EXPECT_EQ(tz_instant_from_local_ms(&ny, iso_ms("2021-11-07T01:30:00Z")),
            iso_ms("2021-11-07T05:30:00Z"));
  // The "Z" in the input is only there for iso_ms; the number stands for a wall-clock reading.
  // 02:30 does not exist on this day, and applying the earlier offset of -5 hours gives 07:30Z. In
  // the repeated hour above, the daylight offset of -4 hours turns 01:30 into 05:30Z.
  EXPECT_EQ(tz_instant_from_local_ms(&ny, iso_ms("2021-03-14T02:30:00Z")),
            iso_ms("2021-03-14T07:30:00Z"));
  // Names that must not resolve even where the system's zone directory holds a file by that name,
  // together with wrong-case names, incomplete offsets and paths. "$tz" is in the list because the
  // text is taken literally, not as a field path.
  for (std::string_view bad : {"+05", "Z", "utc", "localtime", "posixrules", "right/UTC",
                               "posix/UTC", "../../etc/passwd", "/etc/passwd", "$tz"}) {
    const BsonValue tz{std::string(bad)};
    auto r = timezone_offset_ms(&tz, 0);
    // Fatal, because the lines below read error(), which needs a failed result.
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), 40485) << bad;
    EXPECT_EQ(r.error().message(),
              "unrecognized time zone identifier: \"" + std::string(bad) + "\"");
    EXPECT_EQ(r.error().server_error()->constant_expression, fallback::ConstantExpression::kYes);
  }
  // A timezone of the wrong type is a bare error, while a string that names no zone has code
  // 40485.
  const BsonValue five(5);
  EXPECT_TRUE(timezone_offset_ms(&five, 0).error().is_bare());
  const BsonValue mars("Mars/Olympus");
  // validate_timezone puts the operator and parameter in front of the plain message, so the
  // caller's name is part of the exact text.
  EXPECT_EQ(validate_timezone(&mars, "$dateDiff").error().message(),
            "$dateDiff; parameter 'timezone' value parsing failed :: caused by :: "
            "unrecognized time zone identifier: \"Mars/Olympus\"");
  // Named zones apply only within their calendar range; fixed offsets anywhere.
  EXPECT_EQ(timezone_offset_ms(&ny, INT64_MAX).error().code(), 40485);
  const BsonValue fixed("+01:00");
  EXPECT_EQ(timezone_offset_ms(&fixed, INT64_MAX), 3'600'000);
  // Going from local time to UTC subtracts the offset, and INT64_MIN - 3,600,000 does not fit in
  // 64 bits.
  EXPECT_TRUE(tz_instant_from_local_ms(&fixed, INT64_MIN).error().is_bare());
}

// Two numberings of weekdays are in play. 1970-01-01 was a Thursday: $dayOfWeek counts from Sunday
// = 1 and gives 5, $isoDayOfWeek counts from Monday = 1 and gives 4. $week is 0 until the first
// Sunday of the year, so 2024-01-06 is in week 0 and 2024-01-07 in week 1, while 2023 opens on a
// Sunday and starts in week 1.
TEST(DateParts, SingleFields) {
  // Instants before 1970 round down, so -1 ms is 23:59:59.999 on the last day of 1969. The zone is
  // applied before the field is taken: 20:00Z at +05:30 is 01:30 the next day, hence hour 1 and
  // day 2. A null or missing date wins over a bad timezone, which counts only once there is a
  // date. Timestamps and object ids serve as dates through their seconds. A zone shift that leaves
  // int64 declines.
  run_cases({
      {R"({"$dayOfWeek": {"$date": "1970-01-01T00:00:00Z"}})", "5"},
      {R"({"$isoDayOfWeek": {"$date": "1970-01-01T00:00:00Z"}})", "4"},
      {R"({"$dayOfYear": {"$date": "1970-01-01T00:00:00Z"}})", "1"},
      {R"({"$week": {"$date": "1970-01-01T00:00:00Z"}})", "0"},
      {R"({"$week": {"$date": "2023-01-01T00:00:00Z"}})", "1"},
      {R"({"$week": {"$date": "2024-01-06T00:00:00Z"}})", "0"},
      {R"({"$week": {"$date": "2024-01-07T00:00:00Z"}})", "1"},
      {R"({"$isoWeek": {"$date": "2021-01-01T00:00:00Z"}})", "53"},
      {R"({"$isoWeekYear": {"$date": "2021-01-01T00:00:00Z"}})", "2020"},
      {R"({"$year": {"$date": -1}})", "1969"},
      {R"({"$hour": {"$date": -1}})", "23"},
      {R"({"$millisecond": {"$date": -1}})", "999"},
      {R"({"$second": {"$date": "2014-01-01T08:15:39.736Z"}})", "39"},
      {R"({"$minute": {"$date": "2014-01-01T08:15:39.736Z"}})", "15"},
      {R"({"$hour": {"date": {"$date": "2017-01-01T20:00:00Z"}, "timezone": "+05:30"}})", "1"},
      {R"({"$dayOfMonth": {"date": {"$date": "2017-01-01T20:00:00Z"}, "timezone": "+05:30"}})",
       "2"},
      {R"({"$hour": {"date": {"$date": "2050-07-01T12:00:00Z"}, "timezone": "America/New_York"}})",
       "8"},
      {R"({"$year": ["$d"]})", "2021", R"({"d": {"$date": "2021-05-05T00:00:00Z"}})"},
      {R"({"$year": ["$nope"]})", "ERR 16006"},
      {R"({"$year": "$nope"})", "null"},
      {R"({"$year": {"date": "$nope", "timezone": 5}})", "null"},
      {R"({"$year": {"date": {"$date": 0}, "timezone": 5}})", "BARE"},
      {R"({"$year": {"date": {"$date": 0}, "timezone": "$tz"}})", "ERR 40485", R"({"tz": "UTC"})"},
      {R"({"$month": {"$timestamp": {"t": 1500000000, "i": 1}}})", "7"},
      {R"({"$month": {"$oid": "5a0000000000000000000000"}})", "11"},
      {R"({"$year": "abc"})", "ERR 16006"},
      {R"({"$year": {"$undefined": true}})", "ERR 16006"},
      // Outside the ISO range the ISO fields decline; other fields still work.
      {R"({"$isoWeek": {"$date": -9223372036854775807}})", "BARE"},
      {R"({"$year": {"$date": -9223372036854775807}})", "-292275055"},
      {R"({"$year": {"date": {"$date": 9223372036854775807}, "timezone": "+23:59"}})", "BARE"},
  });
  EXPECT_EQ(error_of(R"({"$year": "abc"})").message, "can't convert from BSON type string to Date");
  // The array itself is named as the offending type: a one-element list holding a missing field is
  // an error here, whereas the bare missing field gives null.
  EXPECT_EQ(error_of(R"({"$year": ["$nope"]})").message,
            "can't convert from BSON type array to Date");
}

// Covers both directions. Splitting applies the zone first: 01:29Z at +05:30 is 06:59. Sunday
// 2017-01-01 still belongs to ISO week 52 of 2016, so the calendar and ISO forms disagree on the
// year. Unlike the single-field operators, $dateToParts declines a timestamp.
TEST(DateParts, ToAndFromParts) {
  // When building a date, out-of-range parts carry over: month 14 of 2017 is February 2018, month
  // 0 is December 2016, February 30 in 2016 is March 1 and hour 24 is the next midnight. ISO week
  // 0, day 7 is the Sunday before week 1 starts on 2017-01-02. The carried result must still lie
  // within the supported years, so month 13 of 9999 declines. Whole doubles such as 2.0 count as
  // integers; 1.5 and "1" do not.
  run_cases({
      {R"({"$dateToParts": {"date": {"$date": "2017-01-01T01:29:09.123Z"}, "timezone": "+05:30"}})",
       R"({"year": 2017, "month": 1, "day": 1, "hour": 6, "minute": 59, "second": 9,
           "millisecond": 123})"},
      {R"({"$dateToParts": {"date": {"$date": "2017-01-01T01:29:09.123Z"}, "timezone": "+05:30",
                            "iso8601": true}})",
       R"({"isoWeekYear": 2016, "isoWeek": 52, "isoDayOfWeek": 7, "hour": 6, "minute": 59,
           "second": 9, "millisecond": 123})"},
      {R"({"$dateToParts": {"date": null}})", "null"},
      {R"({"$dateToParts": {"date": {"$date": 0}, "iso8601": null}})", "BARE"},
      {R"({"$dateToParts": {"date": {"$timestamp": {"t": 1, "i": 1}}}})", "BARE"},
      {R"({"$dateFromParts": {"year": 2017, "month": 14, "day": 1}})",
       R"({"$date": "2018-02-01T00:00:00Z"})"},
      {R"({"$dateFromParts": {"year": 2017, "month": 0}})", R"({"$date": "2016-12-01T00:00:00Z"})"},
      {R"({"$dateFromParts": {"year": 2016, "month": 2, "day": 30}})",
       R"({"$date": "2016-03-01T00:00:00Z"})"},
      {R"({"$dateFromParts": {"year": 2017, "hour": 24}})", R"({"$date": "2017-01-02T00:00:00Z"})"},
      {R"({"$dateFromParts": {"year": 9999, "month": 13}})", "BARE"},
      {R"({"$dateFromParts": {"year": 0}})", "BARE"},
      {R"({"$dateFromParts": {"year": 2017, "day": "1"}})", "BARE"},
      {R"({"$dateFromParts": {"year": 2017, "day": 1.5}})", "BARE"},
      {R"({"$dateFromParts": {"year": 2017.0, "day": 2.0}})",
       R"({"$date": "2017-01-02T00:00:00Z"})"},
      {R"({"$dateFromParts": {"year": 2017, "month": null}})", "null"},
      {R"({"$dateFromParts": {"isoWeekYear": 2017}})", R"({"$date": "2017-01-02T00:00:00Z"})"},
      {R"({"$dateFromParts": {"isoWeekYear": 2017, "isoWeek": 0, "isoDayOfWeek": 7}})",
       R"({"$date": "2017-01-01T00:00:00Z"})"},
      {R"({"$dateFromParts": {"isoWeek": 3}})", "BARE"},
      {R"({"$dateFromParts": {"year": 2021, "month": 11, "day": 7, "hour": 1, "minute": 30,
                              "timezone": "America/New_York"}})",
       R"({"$date": "2021-11-07T05:30:00Z"})"},
      {R"({"$dateFromParts": {"year": 2017, "timezone": "Mars/Olympus"}})", "ERR 40485"},
      // Components whose sum leaves 64 bits decline instead of wrapping.
      {R"({"$dateFromParts": {"year": 2017, "millisecond": {"$numberLong": "9223372036854775807"}}})",
       "BARE"},
      {R"({"$dateFromParts": {"year": 2017, "hour": {"$numberLong": "-9223372036854775807"}}})",
       "BARE"},
      {R"({"$dateFromParts": {"year": 2017, "day": 1e300}})", "BARE"},
      {R"({"$dateFromParts": {"isoWeekYear": 2017, "isoWeek": {"$numberLong": "9223372036854775807"}}})",
       "BARE"},
  });
}

// Both halves come back as 64-bit integers, which the largest seconds value, 4294967295, needs
// since it exceeds int32. Each operator has its own code for a wrong argument type, and a
// one-element array is unwrapped first.
TEST(DateParts, TimestampHalves) {
  run_cases({
      {R"({"$tsIncrement": {"$timestamp": {"t": 1000, "i": 7}}})", R"({"$numberLong": "7"})"},
      {R"({"$tsSecond": {"$timestamp": {"t": 1000, "i": 7}}})", R"({"$numberLong": "1000"})"},
      {R"({"$tsSecond": [{"$timestamp": {"t": 4294967295, "i": 7}}]})",
       R"({"$numberLong": "4294967295"})"},
      {R"({"$tsSecond": null})", "null"},
      {R"({"$tsSecond": {"$date": 0}})", "ERR 5687301"},
      {R"({"$tsIncrement": 1})", "ERR 5687302"},
  });
  // The leading space is part of the expected text.
  EXPECT_EQ(error_of(R"({"$tsSecond": {"$date": 0}})").message,
            " Argument to $tsSecond must be a timestamp, but is date");
}

TEST(DateRendering, Formats) {
  const std::string doc = R"({"d": {"$date": "2014-01-01T08:15:39.736Z"}})";
  // The format and zone are pasted into the JSON without escaping, so they must not contain quotes
  // or backslashes that JSON would read differently. An empty tz leaves the key out altogether,
  // which is not the same as passing an empty zone.
  auto fmt = [](std::string_view format, std::string_view tz = "") {
    std::string e = R"({"$dateToString": {"date": "$d", "format": ")" + std::string(format) + "\"";
    if (!tz.empty()) e += R"(, "timezone": ")" + std::string(tz) + "\"";
    return e + "}}";
  };
  struct R {
    // Owned here because fmt returns a temporary string that a view would outlive.
    std::string expr;
    std::string_view expect;
  };
  // %z prints sign, hours and minutes while %Z prints the signed total in minutes: -08:00 gives
  // "-0800" and "-480". For Wednesday 2014-01-01, %w is 4 counting from Sunday = 1, %u is 3
  // counting from Monday = 1, %U is 00 as no Sunday has passed, and %V is 01. A format of "$fmt"
  // is literal text. The last two rows show that the year range is checked even if the format
  // prints no date field.
  const R cases[] = {
      {R"({"$dateToString": {"date": "$d"}})", R"("2014-01-01T08:15:39.736Z")"},
      {R"({"$dateToString": {"date": "$d", "timezone": "+05:30"}})",
       R"("2014-01-01T13:45:39.736Z")"},
      {fmt("%d/%m/%Y %H:%M"), R"("01/01/2014 08:15")"},
      {fmt("%j %w %u %U %V %G"), R"("001 4 3 00 01 2014")"},
      {fmt("%b %B"), R"("Jan January")"},
      {fmt("%z %Z", "-08:00"), R"("-0800 -480")"},
      {fmt("%z %Z", "+05:30"), R"("+0530 330")"},
      {fmt("%z %Z", "UTC"), R"("+0000 0")"},
      {fmt("%z %Z", "America/New_York"), R"("-0500 -300")"},
      {fmt("100%%"), R"("100%")"},
      {fmt("%Q"), "ERR 18536"},
      {fmt("abc%"), "ERR 18536"},
      {fmt(""), R"("")"},
      {fmt("$fmt"), R"("$fmt")"},
      {fmt("%L ü"), R"("736 ü")"},
      {R"({"$dateToString": {"date": null, "onNull": "x"}})", "null"},
      {R"({"$dateToString": {"date": "$d", "format": 5}})", "BARE"},
      {R"({"$dateToString": {"date": {"$timestamp": {"t": 1, "i": 1}}}})", "BARE"},
      {R"({"$dateToString": {"date": "$d", "timezone": "Mars/Olympus"}})", "ERR 40485"},
      {R"({"$dateToString": {"date": {"$date": "0999-12-31T00:00:00Z"}, "format": "x"}})", "BARE"},
      {R"({"$dateToString": {"date": {"$date": 253402300800000}, "format": "x"}})", "BARE"},
  };
  for (const R& c : cases) EXPECT_EQ(run(c.expr, doc), expected(c.expect)) << c.expr;
  EXPECT_EQ(error_of(fmt("%Q"), doc).message, "Invalid format character '%Q' in format string");
  // A format ending in "%" has no character to report, and a NUL byte takes its place in the
  // message. The text is joined through std::string because a literal with an embedded NUL would
  // be cut there when converted.
  EXPECT_EQ(error_of(fmt("abc%"), doc).message,
            std::string("Invalid format character '%") + '\0' + "' in format string");
  // The whole UTF-8 character is reported, not just its first byte.
  EXPECT_EQ(error_of(fmt("%é"), doc).message, "Invalid format character '%é' in format string");
}

TEST(DateParsing, StrictForms) {
  struct P {
    std::string_view text;
    // Empty means the parser must refuse the text.
    std::optional<std::string_view> iso;
  };
  // A fraction may have any number of digits from one up but counts only to the millisecond: ".7"
  // is 700 ms and ".78791" is cut to 787. Offsets are subtracted, so 12:10:40+02:00 is 10:10:40Z.
  // Refused are a space or lowercase "t" as separator, unpadded numbers, an empty fraction, an
  // offset without its colon, hour 24 and days the month does not have.
  const P cases[] = {
      {"2017-02-08", "2017-02-08T00:00:00Z"},
      {"2017-02", "2017-02-01T00:00:00Z"},
      {"2017-02-08T12:10:40", "2017-02-08T12:10:40Z"},
      {"2017-02-08T12:10:40.787Z", "2017-02-08T12:10:40.787Z"},
      {"2017-02-08T12:10:40.7Z", "2017-02-08T12:10:40.700Z"},
      {"2017-02-08T12:10:40.78791Z", "2017-02-08T12:10:40.787Z"},
      {"2017-02-08T12:10:40+02:00", "2017-02-08T10:10:40Z"},
      {"2017-02-08T12:10:40-02:30", "2017-02-08T14:40:40Z"},
      {"2017-02-08 12:10:40", {}},
      {"2017-2-8", {}},
      {"2017-02-08t12:10:40", {}},
      {"2017-02-08T12:10:40.Z", {}},
      {"2017-02-30", {}},
      {"2017-02-08T24:00:00", {}},
      {"2017-02-08T12:10:40+0200", {}},
      {"", {}},
  };
  for (const P& c : cases) {
    const auto r = parse_iso(c.text);
    if (!c.iso) {
      EXPECT_FALSE(r.has_value()) << c.text;
    } else {
      EXPECT_EQ(r, iso_ms(std::string(*c.iso))) << c.text;
    }
  }
}

// The timezone argument fills in only when the text has no zone of its own. 12:10:40 in New York
// in February becomes 17:10:40Z, but with a "Z" or "+02:00" in the text the argument is ignored,
// and then even an unknown zone raises no error. A date-only text does need the zone, so there the
// unknown name gives 40485.
TEST(DateParsing, DateFromString) {
  // In a format, a space matches a run of whitespace, tabs included; other literals match without
  // regard to case, and "." stands only for itself. Repeating a directive declines. %j counts days
  // of the year, so 045 is 31 + 14, February 14, and 366 works only in leap years. Two-digit years
  // turn over between 68 (2068) and 70 (1970). A missing dateString is treated like null and
  // yields onNull.
  run_cases({
      {R"({"$dateFromString": {"dateString": "2017-02-08T12:10:40+02:00"}})",
       R"({"$date": "2017-02-08T10:10:40Z"})"},
      {R"({"$dateFromString": {"dateString": "2017-02-30"}})", "BARE"},
      {R"({"$dateFromString": {"dateString": "2017-02-08T12:10:40", "timezone": "America/New_York"}})",
       R"({"$date": "2017-02-08T17:10:40Z"})"},
      {R"({"$dateFromString": {"dateString": "2017-02-08T12:10:40Z", "timezone": "America/New_York"}})",
       R"({"$date": "2017-02-08T12:10:40Z"})"},
      {R"({"$dateFromString": {"dateString": "2017-02-08T12:10:40.5+02:00", "timezone": "America/New_York"}})",
       R"({"$date": "2017-02-08T10:10:40.500Z"})"},
      {R"({"$dateFromString": {"dateString": "2017-02-08T12:10:40Z", "timezone": "Mars/Olympus"}})",
       R"({"$date": "2017-02-08T12:10:40Z"})"},
      {R"({"$dateFromString": {"dateString": "2017-02-08", "timezone": "Mars/Olympus"}})",
       "ERR 40485"},
      {R"({"$dateFromString": {"dateString": "15/02/2017", "format": "%d/%m/%Y"}})",
       R"({"$date": "2017-02-15T00:00:00Z"})"},
      {R"({"$dateFromString": {"dateString": "2017-02-15   09:05", "format": "%Y-%m-%d %H:%M"}})",
       R"({"$date": "2017-02-15T09:05:00Z"})"},
      {R"({"$dateFromString": {"dateString": "2017-02-15\t09:05", "format": "%Y-%m-%d %H:%M",
                               "timezone": "+01:00"}})",
       R"({"$date": "2017-02-15T08:05:00Z"})"},
      {R"({"$dateFromString": {"dateString": "2017 045", "format": "%Y %j"}})",
       R"({"$date": "2017-02-14T00:00:00Z"})"},
      {R"({"$dateFromString": {"dateString": "2017 366", "format": "%Y %j"}})", "BARE"},
      {R"({"$dateFromString": {"dateString": "2016 366", "format": "%Y %j"}})",
       R"({"$date": "2016-12-31T00:00:00Z"})"},
      {R"({"$dateFromString": {"dateString": "70", "format": "%y"}})",
       R"({"$date": "1970-01-01T00:00:00Z"})"},
      {R"({"$dateFromString": {"dateString": "68", "format": "%y"}})",
       R"({"$date": "2068-01-01T00:00:00Z"})"},
      {R"({"$dateFromString": {"dateString": "10:00:60", "format": "%H:%M:%S"}})", "BARE"},
      {R"({"$dateFromString": {"dateString": "x", "format": "%Y-%m-%dT%H:%M:%S.%LZ"}})", "BARE"},
      {R"({"$dateFromString": {"dateString": "2017 2017", "format": "%Y %Y"}})", "BARE"},
      {R"({"$dateFromString": {"dateString": "a.b 2017", "format": "a.b %Y"}})",
       R"({"$date": "2017-01-01T00:00:00Z"})"},
      {R"({"$dateFromString": {"dateString": "axb 2017", "format": "a.b %Y"}})", "BARE"},
      {R"({"$dateFromString": {"dateString": "JAN 2017", "format": "jan %Y"}})",
       R"({"$date": "2017-01-01T00:00:00Z"})"},
      {R"({"$dateFromString": {"dateString": null, "onNull": "none"}})", R"("none")"},
      {R"({"$dateFromString": {"dateString": "$nope", "onNull": "none"}})", R"("none")"},
      {R"({"$dateFromString": {"dateString": 5}})", "BARE"},
      {R"({"$dateFromString": {"dateString": "nonsense", "onError": "x"}})", "BARE"},
      {R"({"$dateFromString": {"dateString": "2017-02-08", "format": 5}})", "BARE"},
      {R"({"$dateFromString": {"dateString": "0000-02-08"}})", "BARE"},
  });
}

// parse_date_text takes looser forms than parse_iso: surrounding blanks, compact digits, ISO week
// dates, month names, slashes and "@" seconds since 1970.
TEST(DateParsing, LenientForms) {
  struct P {
    std::string_view text;
    std::optional<std::string_view> iso;
  };
  // A trailing zone letter shifts the time: A is one hour east, so 12:10:40A is 11:10:40Z, and N
  // is one hour west, giving 13:10:40Z. Several letters add up: AB is 1 + 2 hours, giving
  // 09:10:40Z. J is no zone. Slashes with the year last read month first, so 1/5/2021 is January
  // 5, but the dashed 5-1-2021 is refused. Second 60 rolls into the next minute while hour 24 is
  // refused.
  const P cases[] = {
      {"  2017-02-08  ", "2017-02-08T00:00:00Z"},
      {"2017-02-08T12", "2017-02-08T12:00:00Z"},
      {"20170208", "2017-02-08T00:00:00Z"},
      {"20170208T121040", "2017-02-08T12:10:40Z"},
      {"2017-W06-3", "2017-02-08T00:00:00Z"},
      {"2017-W54-1", {}},
      {"2017-02-08 12:10:40A", "2017-02-08T11:10:40Z"},
      {"2017-02-08 12:10:40Z", "2017-02-08T12:10:40Z"},
      {"2017-02-08 12:10:40N", "2017-02-08T13:10:40Z"},
      {"2017-02-08T12:10:40ZZ", "2017-02-08T12:10:40Z"},
      {"2017-02-08 12:10:40AB", "2017-02-08T09:10:40Z"},
      {"2017-02-08 12:10:40J", {}},
      {"@0", "1970-01-01T00:00:00Z"},
      {"@1.5", "1970-01-01T00:00:01.500Z"},
      {"@abc", {}},
      {"Jan 5 2021", "2021-01-05T00:00:00Z"},
      {"JANUARY 05, 2021", "2021-01-05T00:00:00Z"},
      {"5 jan 2021", "2021-01-05T00:00:00Z"},
      {"Feb 30 2021", {}},
      {"Sept 5 2021", {}},
      {"2021/1/5", "2021-01-05T00:00:00Z"},
      {"2021-1-5", "2021-01-05T00:00:00Z"},
      {"1/5/2021", "2021-01-05T00:00:00Z"},
      {"5-1-2021", {}},
      {"2021/01/05 10:30", "2021-01-05T10:30:00Z"},
      {"2021/01/05 10:30:45.25", "2021-01-05T10:30:45.250Z"},
      {"2021/01/05 24:00", {}},
      {"2021/01/05 10:00:60", "2021-01-05T10:01:00Z"},
      {"2021/01/05 1:2:3:4", {}},
      {"", {}},
      {"abc", {}},
      {"A", {}},
  };
  for (const P& c : cases) {
    const auto r = parse_date_text(c.text);
    if (!c.iso) {
      EXPECT_FALSE(r.has_value()) << c.text;
    } else {
      EXPECT_EQ(r, iso_ms(std::string(*c.iso))) << c.text;
    }
  }
  // Whole seconds and fraction are counted apart: -1000 ms plus 500 ms gives -500, not -1500.
  EXPECT_EQ(parse_date_text("@-1.5"), -500);
  // The seconds fit in int64 but multiplying them by 1000 does not.
  EXPECT_FALSE(parse_date_text("@9223372036854775807").has_value());
  // Names match in any case, but only some spellings count: "janu" lies between the short and the
  // full form and is refused.
  EXPECT_EQ(month_from_name("SeP"), 9);
  EXPECT_FALSE(month_from_name("janu").has_value());
  // An empty text has no character at position 0, so the message carries a NUL byte there, joined
  // through std::string to keep it.
  EXPECT_EQ(date_string_parse_error("").message(),
            std::string("Error parsing date string ''; 0: Empty string '") + '\0' + "'");
  EXPECT_EQ(date_string_parse_error("abc").message(),
            "an incomplete date/time string has been found, with elements missing: \"abc\"");
  EXPECT_EQ(date_string_parse_error("abc").code(), 241);
}

// 2^20 letters take the time back 1,048,576 hours, close to 120 years, which is still well inside
// the supported range. The product of hours and milliseconds is far above int32, so the expected
// value is computed in int64.
TEST(DateParsing, ALongRunOfZoneLettersNeitherRecursesNorCrawls) {
  // A megabyte of letters: peeled in a loop, each letter in constant time.
  const std::string letters(1 << 20, 'A');
  // Each "A" is a zone an hour east, read one after another.
  EXPECT_EQ(parse_date_text("2017-02-08 12:10:40" + letters),
            iso_ms("2017-02-08T12:10:40Z") - int64_t{1 << 20} * 3'600'000);
  // Zone letters alone carry no date, so the run must be refused just as a single "A" is.
  EXPECT_FALSE(parse_date_text(std::string(1 << 20, 'Z')).has_value());
  // Z shifts by zero, so any number of them leaves the instant as it was.
  EXPECT_EQ(parse_date_text("2017-02-08T12:10:40Z" + std::string(1 << 20, 'Z')),
            iso_ms("2017-02-08T12:10:40Z"));
}

// Month, quarter and year steps keep the day of the month and fall back to the last day where it
// does not exist: January 31, 2020 plus one month is February 29, and February 29 plus one year is
// February 28. Day steps follow the wall clock, hour steps the elapsed time. Noon in New York on
// 2021-03-13 is 17:00Z; a day later noon is 16:00Z because the clocks moved forward, while 24
// hours later is 17:00Z.
TEST(DateArithmetic, AddAndSubtract) {
  // An amount must be a whole int or double: 2.0 passes, 1.5 and a decimal decline. A null amount
  // gives null but a null unit declines, and units are singular, so "days" is refused. Results
  // must stay within years 1 to 9999, which is why one millisecond past either end declines.
  run_cases({
      {R"({"$dateAdd": {"startDate": {"$date": "2020-01-31T10:00:00Z"}, "unit": "month", "amount": 1}})",
       R"({"$date": "2020-02-29T10:00:00Z"})"},
      {R"({"$dateAdd": {"startDate": {"$date": "2020-02-29T00:00:00Z"}, "unit": "year", "amount": 1}})",
       R"({"$date": "2021-02-28T00:00:00Z"})"},
      {R"({"$dateSubtract": {"startDate": {"$date": "2021-03-31T00:00:00Z"}, "unit": "month", "amount": 1}})",
       R"({"$date": "2021-02-28T00:00:00Z"})"},
      {R"({"$dateAdd": {"startDate": {"$date": "2021-01-01T00:00:00Z"}, "unit": "quarter", "amount": -1}})",
       R"({"$date": "2020-10-01T00:00:00Z"})"},
      {R"({"$dateAdd": {"startDate": {"$date": 0}, "unit": "day", "amount": 1.5}})", "BARE"},
      {R"({"$dateAdd": {"startDate": {"$date": 0}, "unit": "day", "amount": 2.0}})",
       R"({"$date": "1970-01-03T00:00:00Z"})"},
      {R"({"$dateAdd": {"startDate": {"$date": 0}, "unit": "day", "amount": {"$numberDecimal": "1"}}})",
       "BARE"},
      {R"({"$dateAdd": {"startDate": {"$date": 0}, "unit": "days", "amount": 1}})", "BARE"},
      {R"({"$dateAdd": {"startDate": {"$date": 0}, "unit": null, "amount": 1}})", "BARE"},
      {R"({"$dateAdd": {"startDate": {"$date": 0}, "unit": "day", "amount": null}})", "null"},
      {R"({"$dateAdd": {"startDate": {"$date": 0}, "unit": "day", "amount": 1, "timezone": "Mars/Olympus"}})",
       "ERR 40485"},
      {R"({"$dateAdd": {"startDate": {"$date": "2021-03-13T17:00:00Z"}, "unit": "day", "amount": 1,
                        "timezone": "America/New_York"}})",
       R"({"$date": "2021-03-14T16:00:00Z"})"},
      {R"({"$dateAdd": {"startDate": {"$date": "2021-03-13T17:00:00Z"}, "unit": "hour", "amount": 24,
                        "timezone": "America/New_York"}})",
       R"({"$date": "2021-03-14T17:00:00Z"})"},
      {R"({"$dateAdd": {"startDate": {"$date": "9999-12-31T23:59:59.999Z"}, "unit": "millisecond", "amount": 1}})",
       "BARE"},
      {R"({"$dateSubtract": {"startDate": {"$date": "0001-01-01T00:00:00Z"}, "unit": "millisecond", "amount": 1}})",
       "BARE"},
      // Huge amounts and extreme starts decline without wrapping.
      {R"({"$dateAdd": {"startDate": {"$date": 9223372036854775807}, "unit": "millisecond", "amount": 1}})",
       "BARE"},
      {R"({"$dateAdd": {"startDate": {"$date": -9223372036854775808}, "unit": "week",
                        "amount": {"$numberLong": "-9223372036854775808"}}})",
       "BARE"},
      {R"({"$dateSubtract": {"startDate": {"$date": 0}, "unit": "year", "amount": 1e300}})",
       "BARE"},
      {R"({"$dateSubtract": {"startDate": {"$date": 0}, "unit": "month", "amount": -1e300}})",
       "BARE"},
      {R"({"$dateAdd": {"startDate": {"$date": 0}, "unit": "year",
                        "amount": {"$numberLong": "9223372036854775807"}, "timezone": "Europe/Berlin"}})",
       "BARE"},
      {R"({"$dateAdd": {"startDate": {"$date": 9223372036854775807}, "unit": "day", "amount": 1,
                        "timezone": "+05:00"}})",
       "BARE"},
  });
}

// $dateDiff counts the unit boundaries between two instants, not the full units elapsed. The two
// dates here are 2 seconds apart across New Year, so year, quarter, month, day, hour and minute
// each give 1, while seconds give 2 and milliseconds 2000.
TEST(DateArithmetic, Diff) {
  const std::string from = R"({"$date": "2020-12-31T23:59:59Z"})";
  const std::string to = R"({"$date": "2021-01-01T00:00:01Z"})";
  struct U {
    std::string_view unit;
    int64_t count;
  };
  for (const U& u : {U{"year", 1}, U{"month", 1}, U{"quarter", 1}, U{"day", 1}, U{"hour", 1},
                     U{"minute", 1}, U{"second", 2}, U{"millisecond", 2000}}) {
    // The second pass swaps the dates and expects the same count negated, so rounding must not
    // depend on direction.
    for (int flip = 0; flip < 2; ++flip) {
      const std::string e = R"({"$dateDiff": {"startDate": )" + (flip ? to : from) +
                            R"(, "endDate": )" + (flip ? from : to) + R"(, "unit": ")" +
                            std::string(u.unit) + "\"}}";
      EXPECT_EQ(run(e), debug_string(BsonValue(flip ? -u.count : u.count))) << e;
    }
  }
  // March 14, 2021 was a Sunday, so a week boundary lies between the 13th and 14th by default but
  // not with Monday weeks. The startOfWeek name matters only for the week unit, yet its type is
  // checked for others too. At +05:30, 00:20Z and 00:40Z are 05:50 and 06:10, which cross an hour
  // that UTC does not. Over the whole int64 range the millisecond count overflows and declines,
  // while the years fit: 292278994 + 292275055 = 584554049.
  run_cases({
      {R"({"$dateDiff": {"startDate": {"$date": "2021-03-13T00:00:00Z"}, "endDate": {"$date": "2021-03-14T00:00:00Z"}, "unit": "week"}})",
       R"({"$numberLong": "1"})"},
      {R"({"$dateDiff": {"startDate": {"$date": "2021-03-13T00:00:00Z"}, "endDate": {"$date": "2021-03-14T00:00:00Z"}, "unit": "week", "startOfWeek": "MONDAY"}})",
       R"({"$numberLong": "0"})"},
      {R"({"$dateDiff": {"startDate": {"$date": 0}, "endDate": {"$date": 0}, "unit": "week", "startOfWeek": "mon"}})",
       "BARE"},
      {R"({"$dateDiff": {"startDate": {"$date": 0}, "endDate": {"$date": 0}, "unit": "day", "startOfWeek": "mon"}})",
       R"({"$numberLong": "0"})"},
      {R"({"$dateDiff": {"startDate": {"$date": 0}, "endDate": {"$date": 0}, "unit": "day", "startOfWeek": 1}})",
       "BARE"},
      {R"({"$dateDiff": {"startDate": {"$date": "2021-01-01T00:20:00Z"}, "endDate": {"$date": "2021-01-01T00:40:00Z"}, "unit": "hour", "timezone": "+05:30"}})",
       R"({"$numberLong": "1"})"},
      {R"({"$dateDiff": {"startDate": null, "endDate": {"$date": 0}, "unit": 5}})", "null"},
      {R"({"$dateDiff": {"startDate": {"$date": 0}, "endDate": {"$date": 0}, "unit": "day", "timezone": "Mars/Olympus"}})",
       "ERR 40485"},
      {R"({"$dateDiff": {"startDate": {"$date": -9223372036854775808}, "endDate": {"$date": 9223372036854775807}, "unit": "millisecond"}})",
       "BARE"},
      {R"({"$dateDiff": {"startDate": {"$date": -9223372036854775808}, "endDate": {"$date": 9223372036854775807}, "unit": "year"}})",
       R"({"$numberLong": "584554049"})"},
  });
  EXPECT_EQ(error_of(R"({"$dateDiff": {"startDate": {"$date": 0}, "endDate": {"$date": 0},
                                        "unit": "day", "timezone": "Mars/Olympus"}})")
                .message,
            "$dateDiff; parameter 'timezone' value parsing failed :: caused by :: "
            "unrecognized time zone identifier: \"Mars/Olympus\"");
}

// $dateTrunc cuts time into bins counted from the start of 2000 in the given zone and returns the
// start of the bin holding the date. Five-month bins: March 2021 is 254 months after January 2000,
// 254 / 5 rounds down to 50, and 250 months on is November 2020. Week bins count from the first
// chosen weekday of 2000, by default Sunday, January 2.
TEST(DateArithmetic, Trunc) {
  const std::string doc = R"({"d": {"$date": "2021-03-17T14:35:12Z"}})";
  // The argument is the rest of the object after "date", so it must be one or more complete JSON
  // members.
  auto trunc = [](std::string_view extra) {
    return R"({"$dateTrunc": {"date": "$d", )" + std::string(extra) + "}}";
  };
  struct T {
    std::string expr;
    std::string_view expect;
  };
  // The zone decides where bins begin: 14:35Z at +05:30 is 20:05, the two-hour bin starts at 20:00
  // local, which is 14:30Z. The offset used for the result is the one in force at the bin start,
  // so the day in March gives 04:00Z but the month start, before the clock change, gives 05:00Z. A
  // year or week bin longer than the time since 2000 returns its first start, 2000-01-01 or
  // 2000-01-02.
  const T cases[] = {
      {trunc(R"("unit": "hour")"), R"({"$date": "2021-03-17T14:00:00Z"})"},
      {trunc(R"("unit": "hour", "binSize": 2)"), R"({"$date": "2021-03-17T14:00:00Z"})"},
      {trunc(R"("unit": "hour", "binSize": 2, "timezone": "+05:30")"),
       R"({"$date": "2021-03-17T14:30:00Z"})"},
      {trunc(R"("unit": "week")"), R"({"$date": "2021-03-14T00:00:00Z"})"},
      {trunc(R"("unit": "week", "startOfWeek": "monday")"), R"({"$date": "2021-03-15T00:00:00Z"})"},
      {trunc(R"("unit": "month", "binSize": 5)"), R"({"$date": "2020-11-01T00:00:00Z"})"},
      {trunc(R"("unit": "quarter")"), R"({"$date": "2021-01-01T00:00:00Z"})"},
      {trunc(R"("unit": "year", "binSize": 10)"), R"({"$date": "2020-01-01T00:00:00Z"})"},
      {trunc(R"("unit": "day", "timezone": "America/New_York")"),
       R"({"$date": "2021-03-17T04:00:00Z"})"},
      {trunc(R"("unit": "month", "timezone": "America/New_York")"),
       R"({"$date": "2021-03-01T05:00:00Z"})"},
      {trunc(R"("unit": "day", "binSize": 0)"), "BARE"},
      {trunc(R"("unit": "day", "binSize": -1)"), "BARE"},
      {trunc(R"("unit": "day", "binSize": 1.5)"), "BARE"},
      {trunc(R"("unit": "days")"), "BARE"},
      {trunc(R"("unit": "day", "timezone": "Mars/Olympus")"), "ERR 40485"},
      // Huge bin sizes: the sub-day length overflows, the calendar bins land
      // outside the supported range; both decline.
      {trunc(R"("unit": "hour", "binSize": {"$numberLong": "9223372036854775807"})"), "BARE"},
      {trunc(R"("unit": "millisecond", "binSize": 1e300)"), "BARE"},
      {trunc(R"("unit": "year", "binSize": {"$numberLong": "9223372036854775807"})"),
       R"({"$date": "2000-01-01T00:00:00Z"})"},
      {trunc(R"("unit": "week", "binSize": 1e300)"), R"({"$date": "2000-01-02T00:00:00Z"})"},
  };
  for (const T& c : cases) EXPECT_EQ(run(c.expr, doc), expected(c.expect)) << c.expr;
  // Dates before 2000 must round down, not toward the reference: 23:00 on 1999-12-31 belongs to
  // the day that starts at that date's midnight. At the lowest int64 value the distance to 2000 no
  // longer fits for milliseconds, and the seven-year bin start falls out of range.
  run_cases({
      {R"({"$dateTrunc": {"date": {"$date": "1999-12-31T23:00:00Z"}, "unit": "day"}})",
       R"({"$date": "1999-12-31T00:00:00Z"})"},
      {R"({"$dateTrunc": {"date": {"$date": -9223372036854775808}, "unit": "millisecond"}})",
       "BARE"},
      {R"({"$dateTrunc": {"date": {"$date": -9223372036854775808}, "unit": "year", "binSize": 7}})",
       "BARE"},
      {R"({"$dateTrunc": {"date": {"$date": 9223372036854775807}, "unit": "week",
                          "binSize": {"$numberLong": "9223372036854775807"}}})",
       R"({"$date": "2000-01-02T00:00:00Z"})"},
      {R"({"$dateTrunc": {"date": {"$date": 9223372036854775807}, "unit": "day", "timezone": "Europe/Paris"}})",
       "ERR 40485"},
      {R"({"$dateTrunc": {"date": null, "unit": 5}})", "null"},
  });
}

// Two renderings of the same double are compared. The roundtrip form carries enough digits to
// restore the value, the g form keeps six significant digits, so 0.1 + 0.2 shows as
// 0.30000000000000004 and 0.3.
TEST(ValueTexts, DoubleTextsAndCoercion) {
  struct D {
    double x;
    std::string_view roundtrip, g;
  };
  // The two forms switch to an exponent at different sizes: 1e15 is still plain in the roundtrip
  // form and 1e16 is not, while the g form switches at 1e6. Both use an exponent from 1e-05
  // downward and keep the sign of negative zero. They spell the special values differently: NaN
  // and -Infinity against nan and -inf.
  const D cases[] = {
      {1.2345678901234568e20, "1.2345678901234568e+20", "1.23457e+20"},
      {0.1 + 0.2, "0.30000000000000004", "0.3"},
      {1e-4, "0.0001", "0.0001"},
      {1e-5, "1e-05", "1e-05"},
      {1.5e-7, "1.5e-07", "1.5e-07"},
      {100.0, "100", "100"},
      {1e15, "1000000000000000", "1e+15"},
      {1e16, "1e+16", "1e+16"},
      {-0.0, "-0", "-0"},
      {1e6, "1000000", "1e+06"},
      {999999.0, "999999", "999999"},
      {123456.0, "123456", "123456"},
      {1234.5678, "1234.5678", "1234.57"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.79769e+308"},
      {5e-324, "5e-324", "4.94066e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "nan"},
      {-std::numeric_limits<double>::infinity(), "-Infinity", "-inf"},
  };
  for (const D& c : cases) {
    EXPECT_EQ(format_double_roundtrip(c.x), c.roundtrip) << c.roundtrip;
    EXPECT_EQ(format_double_g(c.x), c.g) << c.roundtrip;
  }
  // py_num_str keeps ".0" on a whole double, which tells it apart from the int32 2 below, and
  // spells infinity as "inf" where the roundtrip form has "Infinity".
  EXPECT_EQ(py_num_str(BsonValue(2.0)), "2.0");
  EXPECT_EQ(py_num_str(BsonValue(1e16)), "1e+16");
  EXPECT_EQ(py_num_str(BsonValue(int32_t{2})), "2");
  EXPECT_EQ(py_num_str(BsonValue(std::numeric_limits<double>::infinity())), "inf");
  EXPECT_EQ(py_num_str(testjson::J(R"({"$numberDecimal": "1E+3"})")), "1E+3");
  // Null becomes an empty string, whereas a boolean declines.
  EXPECT_EQ(coerce_to_string(BsonValue(BsonNull{})), "");
  EXPECT_TRUE(coerce_to_string(BsonValue(true)).error().is_bare());
  EXPECT_EQ(coerce_to_string(BsonValue(1.5)), "1.5");
  // Coercion uses the six-digit g form, so a third loses its further digits.
  EXPECT_EQ(coerce_to_string(BsonValue(1.0 / 3)), "0.333333");
  EXPECT_EQ(coerce_to_string(BsonValue(BsonDateTime{iso_ms("2014-01-01T08:15:39.736Z")})),
            "2014-01-01T08:15:39.736Z");
  // Dates before year 1000 decline here just as they do in $dateToString.
  EXPECT_TRUE(
      coerce_to_string(BsonValue(BsonDateTime{iso_ms("0999-01-01T00:00:00Z")})).error().is_bare());
  // Decimals keep their written scale and exponent: the trailing zeros of 0.00 and the form 1E-7
  // survive.
  EXPECT_EQ(coerce_to_string(testjson::J(R"({"$numberDecimal": "0.00"})")), "0.00");
  EXPECT_EQ(coerce_to_string(testjson::J(R"({"$numberDecimal": "1E-7"})")), "1E-7");
  // The timestamp text below depends on the process's local zone, so it is pinned to UTC first,
  // and tzset makes the C library pick up the change. The setting is process-wide and stays in
  // force after this test.
  setenv("TZ", "UTC", 1);
  tzset();
  // Five seconds after the epoch, with the day padded to two columns and no year, followed by ":"
  // and the increment 1.
  EXPECT_EQ(coerce_to_string(BsonValue(BsonTimestamp{5, 1})), "Jan  1 00:00:05:1");
}

}  // namespace
}  // namespace morvalen_core::expressions
