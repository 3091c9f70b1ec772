// The compact value text that error messages quote.
#include <gtest/gtest.h>

#include <limits>

#include "../expressions/expressions_test_json.h"
#include "morvalen_core/aggregate.h"

namespace morvalen_core::aggregate {
namespace {

using testjson::J;

// Checks the short text form of each kind of value, one table row per case. Strings and symbols
// are put in quotes, while numbers, dates and object ids appear bare.
TEST(RenderValueCompact, EveryKindOfValue) {
  // Quotes inside a string are not escaped, so the text cannot be parsed back reliably. Doubles
  // keep six significant digits, turning 1234567.0 into 1.23457e+06. Binary subtypes print in
  // decimal, so 0x80 becomes 128, and the bytes as uppercase hex. A date of -1 millisecond must
  // borrow from the previous second and give 23:59:59.999 of the day before the epoch.
  const struct {
    BsonValue value;
    const char* text;
  } cases[] = {
      {J(R"({"a": 1, "b": "x", "c": [true, null]})"), R"({a: 1, b: "x", c: [true, null]})"},
      {J("[]"), "[]"},
      {J("{}"), "{}"},
      {J(R"({"a": {"b": [[], {}]}})"), "{a: {b: [[], {}]}}"},
      {BsonValue(std::string("say \"hi\"")), R"("say "hi"")"},
      {BsonValue(BsonSymbol{"sym"}), R"("sym")"},
      {BsonValue(int64_t{-5}), "-5"},
      {BsonValue(int32_t{std::numeric_limits<int32_t>::min()}), "-2147483648"},
      {BsonValue(0.1), "0.1"},
      {BsonValue(1e20), "1e+20"},
      {BsonValue(2.5), "2.5"},
      {BsonValue(1234567.0), "1.23457e+06"},
      {BsonValue(std::numeric_limits<double>::quiet_NaN()), "nan"},
      {BsonValue(-std::numeric_limits<double>::infinity()), "-inf"},
      {BsonValue(BsonBinary{4, std::string("\x01\xAB", 2)}), R"(BinData(4, "01AB"))"},
      {BsonValue(BsonBinary{0x80, ""}), R"(BinData(128, ""))"},
      {J(R"({"$date": -1})"), "1969-12-31T23:59:59.999Z"},
      {J(R"({"$date": 0})"), "1970-01-01T00:00:00.000Z"},
      {J(R"({"$date": 1700000000123})"), "2023-11-14T22:13:20.123Z"},
      {J(R"({"$oid": "65a1b2c3d4e5f60718293a4b"})"), "65a1b2c3d4e5f60718293a4b"},
      {J(R"({"$numberDecimal": "1.5"})"), "1.5"},
      {J(R"({"$numberDecimal": "1E+3"})"), "1E+3"},
      {J(R"({"$numberDecimal": "NaN"})"), "NaN"},
      {J(R"({"$timestamp": {"t": 4294967295, "i": 7}})"), "Timestamp(4294967295, 7)"},
      {BsonValue(BsonRegex{"^a.b", "im"}), "/^a.b/im"},
      {J(R"({"$code": "return 1"})"), R"(Code("return 1"))"},
      {J(R"({"$minKey": 1})"), "MinKey"},
      {J(R"({"$maxKey": 1})"), "MaxKey"},
      {J(R"({"$undefined": true})"), "Undefined"},
      {BsonValue(false), "false"},
  };
  for (const auto& c : cases) {
    // The failure message uses debug_string, an independent rendering, to identify the row.
    EXPECT_EQ(render_value_compact(c.value), c.text) << debug_string(c.value);
  }
}

}  // namespace
}  // namespace morvalen_core::aggregate
