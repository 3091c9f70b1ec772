// The bitwise query operators and the bit reading of values.
#include <gtest/gtest.h>

#include <cmath>

#include "query_test_support.h"

namespace morvalen_core::query {
namespace {

using namespace testing;  // NOLINT

// The operand is a list of positions, a number used as a mask, or BinData. Position 1 and position
// 5 make 2 + 32 = 34, and the mask 3 means positions 0 and 1. A bad mask is an error even when the
// document lacks the field, whereas a bad entry in a position list is a bare fall-back.
TEST(BitsOperators, Cases) {
  // Negative integers extend their sign without end, so -1L has bit 64 set, but binary data reads
  // as clear past its last byte. Bytes count from the first: '0102' has bit 0 and bit 8 + 1 = 9.
  // An empty list still needs a value with readable bits, so 1.5 and 'x' fail $bitsAllSet: [].
  // Array elements are tried one level deep only.
  const Case cases[] = {
      {"{a: {$bitsAllSet: [1, 5]}}", "{a: 34}", T},
      {"{a: {$bitsAllSet: [1, 5]}}", "{a: -2}", T},
      {"{a: {$bitsAllSet: [1, 5]}}", "{a: 2}", F},
      {"{a: {$bitsAllSet: [5, 1, 5.0]}}", "{a: 34}", T},
      {"{a: {$bitsAllSet: [64]}}", "{a: -1L}", T},
      {"{a: {$bitsAllSet: [64]}}", "{a: 9223372036854775807L}", F},
      {"{a: {$bitsAllSet: [9223372036854775807L]}}", "{a: -3}", T},
      {"{a: {$bitsAllSet: [1e30]}}", "{a: -3}", T},  // saturates to the highest position
      {"{a: {$bitsAnyClear: [200]}}", "{a: 7}", T},
      {"{a: {$bitsAnySet: 3}}", "{a: 2}", T},
      {"{a: {$bitsAnySet: 3}}", "{a: 5}", T},
      {"{a: {$bitsAnySet: 3}}", "{a: 4}", F},
      {"{a: {$bitsAnySet: 2.0}}", "{a: 2}", T},
      {"{a: {$bitsAnySet: NumberDecimal('2')}}", "{a: 2}", T},
      {"{a: {$bitsAnySet: 2.5}}", "{a: 2}", err(9, "Expected an integer: $bitsAnySet: 2.5")},
      {"{a: {$bitsAnySet: -1}}", "{}",
       err(9, "Expected a non-negative number in: $bitsAnySet: -1")},
      {"{a: {$bitsAllSet: 'x'}}", "{}",
       err(2, "a takes an Array, a number, or a BinData but received: $bitsAllSet: \"x\"")},
      {"{a: {$bitsAllSet: [-1]}}", "{a: 1}", BARE},
      {"{a: {$bitsAllSet: [1.5]}}", "{a: 1}", BARE},
      {"{a: {$bitsAllSet: [NumberDecimal('1')]}}", "{a: 1}", BARE},
      {"{a: {$bitsAllSet: BinData(0, '05')}}", "{a: 5}", T},
      {"{a: {$bitsAllSet: BinData(0, '05')}}", "{a: 4}", F},
      {"{a: {$bitsAllSet: [8]}}", "{a: BinData(0, 'FF')}", F},
      {"{a: {$bitsAllClear: [8]}}", "{a: BinData(0, 'FF')}", T},
      {"{a: {$bitsAnyClear: [8]}}", "{a: BinData(0, 'FF')}", T},
      {"{a: {$bitsAllSet: [0, 9]}}", "{a: BinData(5, '0102')}", T},
      {"{a: {$bitsAllSet: []}}", "{a: 0}", T},
      {"{a: {$bitsAllSet: []}}", "{a: 1.5}", F},
      {"{a: {$bitsAllSet: []}}", "{a: 'x'}", F},
      {"{a: {$bitsAnySet: []}}", "{a: 1}", F},
      {"{a: {$bitsAllClear: []}}", "{a: BinData(0, '')}", T},
      {"{a: {$bitsAnySet: [2]}}", "{a: [1, 4]}", T},
      {"{a: {$bitsAnySet: [2]}}", "{a: [1, [4]]}", F},
      {"{'a.1': {$bitsAnySet: [2]}}", "{a: [1, [4]]}", F},
      {"{a: {$bitsAllSet: [63]}}", "{a: 9223372036854775808.0}", T},
      {"{a: {$bitsAllSet: [64]}}", "{a: 9223372036854775808.0}", F},
      {"{a: {$bitsAllSet: [0]}}", "{a: 18446744073709551616.0}", F},  // no reading beyond 2^63
      {"{a: {$bitsAllSet: [0]}}", "{a: NumberDecimal('5')}", T},
      {"{a: {$bitsAllSet: [0]}}", "{a: NumberDecimal('5.0')}", F},
      {"{a: {$bitsAllSet: [0]}}", "{a: NumberDecimal('5E+1')}", F},
      {"{a: {$bitsAllClear: [0]}}", "{a: NumberDecimal('-0')}", F},
      {"{a: {$bitsAllClear: [0]}}", "{a: NumberDecimal('0')}", T},
  };
  check_all(cases);
}

// Checks the bit reader directly, including what it refuses: arrays and NaN give no source at all.
TEST(BitSource, SetPositions) {
  const auto five = bit_source(BsonValue(5));
  ASSERT_TRUE(five);
  EXPECT_EQ(five->set_positions(), (std::vector<uint64_t>{0, 2}));
  const auto minus_one = bit_source(BsonValue(int64_t{-1}));
  ASSERT_TRUE(minus_one);
  // The listing has to stop somewhere because the sign bit repeats forever. It ends after 127
  // positions, while bit() still answers for position 1000.
  EXPECT_EQ(minus_one->set_positions().size(), 127u);
  EXPECT_TRUE(minus_one->bit(1000));
  // The explicit length states how many bytes are meant. 0x05 gives positions 0 and 2, and the top
  // bit of the second byte gives 8 + 7 = 15, so 16 is the first position past the end.
  const BsonValue bin = BsonBinary{0, std::string("\x05\x80", 2)};
  const auto bytes = bit_source(bin);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->set_positions(), (std::vector<uint64_t>{0, 2, 15}));
  EXPECT_FALSE(bytes->bit(16));
  EXPECT_FALSE(bit_source(BsonValue(BsonArray{1})));
  EXPECT_FALSE(bit_source(BsonValue(std::nan(""))));
}

}  // namespace
}  // namespace morvalen_core::query
