// Decimal128 text codec: the public conformance vectors, the documented
// text forms, and a random round trip of canonical bit patterns.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"

namespace morvalen_core {
namespace {

using nlohmann::json;
using u128 = unsigned __int128;

std::string hex_of(const Decimal128& d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(d.high),
                static_cast<unsigned long long>(d.low));
  return buf;
}

uint8_t hex_byte(std::string_view hex, size_t pos) {
  return static_cast<uint8_t>(std::stoi(std::string(hex.substr(pos, 2)), nullptr, 16));
}

// A corpus document is { "d": <decimal128> }: a 4-byte length, the type byte
// 0x13, the name "d\0", then the 16 value bytes, low word first, each word
// little-endian.
Decimal128 decimal_from_document_hex(std::string_view hex) {
  constexpr size_t kValueOffset = 7;
  Decimal128 d;
  for (int i = 7; i >= 0; --i) {
    d.low = (d.low << 8) | hex_byte(hex, 2 * (kValueOffset + static_cast<size_t>(i)));
    d.high = (d.high << 8) | hex_byte(hex, 2 * (kValueOffset + 8 + static_cast<size_t>(i)));
  }
  return d;
}

Decimal128 make_finite(bool negative, int exponent, u128 coefficient) {
  Decimal128 d;
  d.high = (negative ? uint64_t{1} << 63 : 0) | (static_cast<uint64_t>(exponent + 6176) << 49) |
           static_cast<uint64_t>(coefficient >> 64);
  d.low = static_cast<uint64_t>(coefficient);
  return d;
}

struct CorpusFile {
  std::string name;
  json doc;
};

std::vector<CorpusFile> load_corpus() {
  namespace fs = std::filesystem;
  std::vector<CorpusFile> files;
  const fs::path dir = fs::path(MORVALEN_TESTDATA_DIR) / "bson-corpus";
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("decimal128-") || !name.ends_with(".json")) continue;
    std::ifstream in(entry.path());
    files.push_back({name, json::parse(in)});
  }
  return files;
}

std::string number_decimal_of(const std::string& extjson) {
  return json::parse(extjson).at("d").at("$numberDecimal").get<std::string>();
}

void expect_parses_to(const std::string& text, const Decimal128& want) {
  const auto got = Decimal128::from_string(text);
  ASSERT_TRUE(got.has_value()) << "refused: " << text;
  EXPECT_EQ(hex_of(*got), hex_of(want)) << "text: " << text;
}

// One valid vector: the bytes print as the canonical text, and the texts the
// vector offers read back to the same bytes (a lossy vector's bytes cannot
// come back from its canonical text).
void check_valid_case(const json& c) {
  const Decimal128 bytes = decimal_from_document_hex(c.at("canonical_bson").get<std::string>());
  const std::string canonical = number_decimal_of(c.at("canonical_extjson").get<std::string>());
  EXPECT_EQ(bytes.to_string(), canonical);
  if (!c.value("lossy", false)) expect_parses_to(canonical, bytes);
  if (c.contains("degenerate_extjson")) {
    expect_parses_to(number_decimal_of(c.at("degenerate_extjson").get<std::string>()), bytes);
  }
}

TEST(Decimal128Corpus, ValidVectorsConvertBothWays) {
  const auto files = load_corpus();
  ASSERT_GE(files.size(), 7u);
  size_t count = 0;
  for (const auto& f : files) {
    for (const auto& c : f.doc.value("valid", json::array())) {
      SCOPED_TRACE(f.name + ": " + c.at("description").get<std::string>());
      check_valid_case(c);
      ++count;
    }
  }
  EXPECT_GT(count, 500u);
}

TEST(Decimal128Corpus, ParseErrorsAreRefused) {
  size_t count = 0;
  for (const auto& f : load_corpus()) {
    for (const auto& c : f.doc.value("parseErrors", json::array())) {
      const std::string text = c.at("string").get<std::string>();
      EXPECT_FALSE(Decimal128::from_string(text).has_value())
          << f.name << ": " << c.at("description").get<std::string>() << " [" << text << "]";
      ++count;
    }
  }
  EXPECT_GT(count, 100u);
}

constexpr u128 pow10(int n) {
  u128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

TEST(Decimal128Text, ToStringForms) {
  struct Case {
    bool negative;
    int exponent;
    u128 coefficient;
    const char* want;
  };
  const Case cases[] = {
      {false, -2, 123, "1.23"},
      {false, -8, 123, "0.00000123"},
      {false, -7, 1, "1E-7"},
      {false, -6, 1, "0.000001"},
      {false, 3, 1, "1E+3"},
      {false, 2, 0, "0E+2"},
      {false, -2, 0, "0.00"},
      {true, -2, 0, "-0.00"},
      {true, 0, 0, "-0"},
      {false, 1, 12345, "1.2345E+5"},
      {false, 3, 120, "1.20E+5"},
      {false, 0, 100, "100"},
      {false, 2, 1, "1E+2"},
      {true, -6176, 1, "-1E-6176"},
      {false, 6111, 1, "1E+6111"},
      {false, 0, pow10(34) - 1, "9999999999999999999999999999999999"},
      // Around the 64-bit limit and where a run of inner zeros straddles
      // nineteen-digit stretches.
      {false, 0, pow10(19) - 1, "9999999999999999999"},
      {false, 0, pow10(19), "10000000000000000000"},
      {false, 0, ~uint64_t{0}, "18446744073709551615"},
      {false, 0, u128{1} << 64, "18446744073709551616"},
      {false, -1, pow10(20) + 7, "10000000000000000000.7"},
      {true, -16, pow10(33) + pow10(19) + 1, "-100000000000001000.0000000000000001"},
      // Coefficients above 10^34 - 1 are not canonical and read as zero.
      {false, 0, pow10(34), "0"},
      {true, 3, (u128{1} << 113) - 1, "-0E+3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_finite(c.negative, c.exponent, c.coefficient).to_string(), c.want);
  }
}

// Exactness at the edges of the range: zeros clamp, trailing zeros give
// way, anything that would need rounding is refused.
TEST(Decimal128Text, FromStringClampsOnlyWhenExact) {
  struct Case {
    const char* text;
    std::optional<std::string> want;  // to_string of the result; none: refused
  };
  const Case cases[] = {
      {"0E+99999999999999999999999", "0E+6111"},
      {"-0E-99999999999999999999999", "-0E-6176"},
      {"-0E-7000", "-0E-6176"},
      {"1E+6120", "1.000000000E+6120"},
      {"1E+6144", "1.000000000000000000000000000000000E+6144"},
      {"1E+6145", std::nullopt},
      {"1E+99999999999999999999999", std::nullopt},
      {"1000E-6179", "1E-6176"},
      {"1001E-6179", std::nullopt},
      {"12345678901234567890123456789012340", "1.234567890123456789012345678901234E+34"},
      {"12345678901234567890123456789012345", std::nullopt},
      {"1.5e2147483647", std::nullopt},
      {"007.10", "7.10"},
      {".5", "0.5"},
      {"5.", "5"},
      {"1 000", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1e+", std::nullopt},
      {"Infinityx", std::nullopt},
      {"INFINITY", "Infinity"},
      {"-Inf", "-Infinity"},
      {"+NaN", "NaN"},
  };
  for (const auto& c : cases) {
    const auto got = Decimal128::from_string(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text << " gave " << got->to_string();
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->to_string(), *c.want) << c.text;
    }
  }
}

TEST(Decimal128Text, Classification) {
  struct Case {
    const char* text;
    bool nan, infinite, negative;
  };
  const Case cases[] = {
      {"NaN", true, false, false},      {"-NaN", true, false, true},
      {"Infinity", false, true, false}, {"-Infinity", false, true, true},
      {"-0", false, false, true},       {"1.5", false, false, false},
  };
  for (const auto& c : cases) {
    const auto d = Decimal128::from_string(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->is_nan(), c.nan) << c.text;
    EXPECT_EQ(d->is_infinite(), c.infinite) << c.text;
    EXPECT_EQ(d->is_negative(), c.negative) << c.text;
  }
  // A signalling NaN is a NaN too.
  Decimal128 snan;
  snan.high = uint64_t{0x7E} << 56;
  EXPECT_TRUE(snan.is_nan());
  EXPECT_FALSE(snan.is_infinite());
}

// Every canonical finite value prints to a text that reads back to the same
// bits: coefficient (trailing zeros included), exponent and sign.
TEST(Decimal128Text, RandomCanonicalValuesRoundTrip) {
  std::mt19937_64 rng(20240613);
  std::uniform_int_distribution<int> digit_count(1, 34);
  std::uniform_int_distribution<int> digit(0, 9);
  std::uniform_int_distribution<int> exponent(-6176, 6111);
  std::uniform_int_distribution<int> coin(0, 1);
  for (int i = 0; i < 4000; ++i) {
    u128 coefficient = 0;
    const int n = digit_count(rng);
    for (int k = 0; k < n; ++k) coefficient = coefficient * 10 + static_cast<u128>(digit(rng));
    // Bias some exponents towards the ends of the range and the plain/exponent
    // boundary, where the text forms change.
    int e = exponent(rng);
    if (i % 4 == 1) e = -6176 + (e & 63);
    if (i % 4 == 2) e = 6111 - (e & 63);
    if (i % 4 == 3) e = -(e & 63);
    const Decimal128 d = make_finite(coin(rng) != 0, e, coefficient);
    const std::string text = d.to_string();
    const auto back = Decimal128::from_string(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(hex_of(*back), hex_of(d)) << text;
  }
}

}  // namespace
}  // namespace morvalen_core
