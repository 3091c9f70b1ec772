/*
 * Pins down how setting names and values typed by a client are turned into the one spelling that
 * is stored, and which error refuses the rest. Most tests walk a table of inputs, with accepted
 * values compared to their canonical text and refused ones to code 22023 and the exact message.
 * Time values are covered in two steps: parsing to a count of milliseconds, then range checking
 * and choice of unit.
 */
#include "morvalen_pgserver/setting_values.h"

#include <gtest/gtest.h>

#include "../test_support.h"

namespace morvalen_pgserver {
namespace {

using testing::info_of;

TEST(SettingValuesTest, DefaultsAreTheTwentyThreeSettings) {
  auto s = default_settings();
  // The exact count makes adding or dropping a default fail here, so this number has to change
  // along with the defaults.
  EXPECT_EQ(s.size(), 23u);
  EXPECT_EQ(s.at("synchronous_commit"), "on");
  EXPECT_EQ(s.at("morvalen.statement_memory_limit"), "256MB");
  EXPECT_EQ(s.at("search_path"), "\"$user\", public");
  EXPECT_EQ(s.at("server_version"), "15.0");
  EXPECT_EQ(s.at("application_name"), "");
  EXPECT_EQ(s.at("DateStyle"), "ISO, MDY");
  // Every key is already in its canonical spelling.
  for (const auto& [name, value] : s) EXPECT_EQ(canonical_setting(name), name);
  // Each call builds its own map.
  s["TimeZone"] = "Europe/Paris";
  // The change to the local copy above must not show up in a new map.
  EXPECT_EQ(default_settings().at("TimeZone"), "UTC");
}

// The statement memory limit takes PostgreSQL's memory units (a bare
// number is kB) and shows the largest unit that holds it whole; below
// 64kB, beyond what kB count in 32 bits, or without a known unit it is
// refused as PostgreSQL refuses work_mem.
TEST(SettingValuesTest, StatementMemoryLimitValues) {
  // A larger unit is used only if nothing is left over: 65536 kB / 1024 is 64MB, while 1536 kB
  // would be 1.5MB and stays in kB. Bytes are converted first, so 1048576 B is 1024 kB and then
  // 1MB.
  const std::pair<std::string_view, std::string_view> ok[] = {
      {"256MB", "256MB"}, {" 1GB ", "1GB"},  {"1024MB", "1GB"},  {"64kB", "64kB"},
      {"65536", "64MB"},  {"1536kB", "1536kB"}, {"1TB", "1TB"}, {"1048576 B", "1MB"},
      {"100000", "100000kB"},
  };
  for (auto [in, out] : ok) {
    auto r = setting_value_to_store("morvalen.statement_memory_limit", in);
    ASSERT_TRUE(r) << in << ": " << info_of(r).message;
    EXPECT_EQ(*r, out) << in;
  }
  // Unit case matters and fractions are refused. Range errors give the amount in kB whatever unit
  // was typed: 4TB is 4 * 1024 * 1024 * 1024 = 4294967296 kB, above the 2147483647 limit.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"lots", "invalid value for parameter \"morvalen.statement_memory_limit\": \"lots\""},
      {"10 mb", "invalid value for parameter \"morvalen.statement_memory_limit\": \"10 mb\""},
      {"-1", "invalid value for parameter \"morvalen.statement_memory_limit\": \"-1\""},
      {"1.5GB", "invalid value for parameter \"morvalen.statement_memory_limit\": \"1.5GB\""},
      {"63kB", "63 kB is outside the valid range for parameter "
               "\"morvalen.statement_memory_limit\" (64 .. 2147483647)"},
      {"4TB", "4294967296 kB is outside the valid range for parameter "
              "\"morvalen.statement_memory_limit\" (64 .. 2147483647)"},
  };
  for (auto [in, message] : bad) {
    // If the value were accepted, info_of records a failure and returns an empty ErrorInfo, so the
    // loop goes on to the next case.
    auto info = info_of(setting_value_to_store("morvalen.statement_memory_limit", in));
    EXPECT_EQ(info.code, "22023") << in;
    EXPECT_EQ(info.message, message) << in;
  }
}

// Names with a mixed-case spelling of their own get it back from any case; other names are
// lowercased, so "Time_Zone" does not become "TimeZone".
TEST(SettingValuesTest, CanonicalSettingNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"TIMEZONE", "TimeZone"},
      {"timezone", "TimeZone"},
      {"DATESTYLE", "DateStyle"},
      {"intervalStyle", "IntervalStyle"},
      {"Application_Name", "application_name"},
      {"Time_Zone", "time_zone"},
      {"ÉCOLE", "École"},  // only ASCII letters change case
  };
  for (auto [in, out] : cases) EXPECT_EQ(canonical_setting(in), out) << in;
}

TEST(SettingValuesTest, BooleanValues) {
  // Unambiguous prefixes count in any case, and surrounding white space is trimmed, including the
  // non-ASCII space U+3000.
  const std::pair<std::string_view, std::string_view> ok[] = {
      {" Yes ", "on"}, {"t", "on"},  {"TRU", "on"}, {"1", "on"},  {"\u3000on\t", "on"},
      {"OF", "off"},   {"f", "off"}, {"n", "off"},  {"0", "off"}, {"False", "off"},
  };
  for (auto [in, out] : ok) {
    auto r = canonical_bool_guc("escape_string_warning", in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out) << in;
  }
  // "o" could begin either on or off, and "yess" runs past the end of its word, so neither is a
  // prefix of just one choice.
  for (std::string_view bad : {"o", "", "yess", "2", "on off"}) {
    auto info = info_of(canonical_bool_guc("escape_string_warning", bad));
    EXPECT_EQ(info.severity, "ERROR");
    EXPECT_EQ(info.code, "22023");
    EXPECT_EQ(info.message, "parameter \"escape_string_warning\" requires a Boolean value") << bad;
    EXPECT_FALSE(info.detail || info.hint || info.position);
  }
}

// Intervals are written in the postgres style only: the other styles are
// refused rather than shown by SHOW and ignored.
TEST(SettingValuesTest, IntervalStyleIsPostgresOnly) {
  // Case and outer spaces are ignored on input, but the stored value is the plain lowercase word.
  for (std::string_view ok : {"postgres", "POSTGRES", " Postgres "}) {
    auto r = setting_value_to_store("IntervalStyle", ok);
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(*r, "postgres") << ok;
  }
  for (std::string_view bad : {"iso_8601", "sql_standard", "postgres_verbose", "", "nonsense"}) {
    auto info = info_of(setting_value_to_store("IntervalStyle", bad));
    EXPECT_EQ(info.code, "22023") << bad;
    EXPECT_EQ(info.message,
              "invalid value for parameter \"IntervalStyle\": \"" + std::string(bad) + "\"");
  }
}

TEST(SettingValuesTest, ParseTimeValues) {
  // Parsing applies no range, so -5 passes here and is left to canonical_ms_guc. Whole numbers
  // keep full int64 precision, and scaling one past that range gives no value; numbers with an
  // exponent go through double and are clamped instead.
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"10 min", 600000},
      {"1e3s", 1000000},
      {"1500us", 2},  // 1.5 rounds to even
      {"2500us", 2},
      {"100us", 0},
      {"-5", -5},
      {" 7 ", 7},
      {"1.5h", 5400000},
      {"+3s", 3000},
      {"2d", 172800000},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775807ms", 9223372036854775807},
      {"9223372036854775807s", std::nullopt},  // integer overflow
      {"1e300", 9223372036854775807},          // doubles saturate
      {"10S", std::nullopt},
      {"5minutes", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"infs", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (auto [in, out] : cases) EXPECT_EQ(parse_ms_guc(in), out) << in;
}

TEST(SettingValuesTest, CanonicalTimeValues) {
  // The largest unit that divides the value exactly is chosen: 1.5h is 5400000 ms, not whole hours
  // but 90 minutes. Zero has no unit, and 100us rounds to it.
  const std::pair<std::string_view, std::string_view> ok[] = {
      {"3600000", "1h"},
      {"0", "0"},
      {"90s", "90s"},
      {"1.5h", "90min"},
      {"1500", "1500ms"},
      {"2d", "2d"},
      {"2147483647", "2147483647ms"},
      {"100us", "0"},
      {"120000", "2min"},
      {"86400s", "1d"},
  };
  for (auto [in, out] : ok) {
    auto r = canonical_ms_guc("idle_session_timeout", in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out) << in;
  }
  // The two ends fail differently: a value above 2147483647 is reported as invalid, a negative one
  // as out of range and in milliseconds, so -5s shows as -5000 ms.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"2147483648", "invalid value for parameter \"idle_session_timeout\": \"2147483648\""},
      {"soon", "invalid value for parameter \"idle_session_timeout\": \"soon\""},
      {"-1",
       "-1 ms is outside the valid range for parameter \"idle_session_timeout\" "
       "(0 .. 2147483647)"},
      {"-5s",
       "-5000 ms is outside the valid range for parameter \"idle_session_timeout\" "
       "(0 .. 2147483647)"},
  };
  for (auto [in, message] : bad) {
    auto info = info_of(canonical_ms_guc("idle_session_timeout", in));
    EXPECT_EQ(info.code, "22023") << in;
    EXPECT_EQ(info.message, message) << in;
  }
}

}  // namespace
}  // namespace morvalen_pgserver
