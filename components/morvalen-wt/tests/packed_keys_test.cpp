/*
 * Holds the key packing to WiredTiger's own: append_packed_int must yield the same bytes as the
 * engine's "q" format, and unpack_int must read them back. The integers cluster where the encoded
 * length changes. Separate tests cover refused input and NUL-ended texts.
 */
#include "morvalen_wt/packed_keys.h"

#include <gtest/gtest.h>
#include <wiredtiger.h>

#include <limits>
#include <string>
#include <vector>

namespace morvalen_wt {
namespace {

// The engine's own packing of one q column.
std::string engine_packed(int64_t v) {
  std::string out(WT_INTPACK64_MAXSIZE, '\0');
  size_t size = 0;
  EXPECT_EQ(wiredtiger_struct_size(nullptr, &size, "q", v), 0);
  EXPECT_EQ(wiredtiger_struct_pack(nullptr, out.data(), out.size(), "q", v), 0);
  out.resize(size);
  return out;
}

TEST(PackedKeysTest, IntegersPackAndUnpackAsTheEngineDoes) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::vector<int64_t> values{kMin, kMin + 1, kMax, kMax - 1, 0, 1, -1};
  // Both sides of every size boundary, and of every byte-length step.
  for (int64_t edge :
       {int64_t{64}, int64_t{8256}, int64_t{8257}, int64_t{-64}, int64_t{-8256}, int64_t{-8257}}) {
    for (int64_t d = -2; d <= 2; ++d) values.push_back(edge + d);
  }
  for (int bits = 8; bits < 63; bits += 8) {
    const int64_t p = int64_t{1} << bits;
    // With bits at 8, p is 256, so this adds 8512 to 8514 and 8000 to 8002.
    for (int64_t v : {p - 1, p, p + 1, -p - 1, -p, -p + 1}) values.push_back(v + 8257);
  }
  for (int64_t v = -20000; v <= 20000; v += 7) values.push_back(v);

  std::string prev;
  // Sorting lets each encoding be compared with the one before it; the list holds duplicates, so
  // the check below accepts equal neighbours.
  std::sort(values.begin(), values.end());
  for (int64_t v : values) {
    std::string mine;
    append_packed_int(mine, v);
    ASSERT_EQ(mine, engine_packed(v)) << v;
    // The tail shows that the reported size comes from the encoding, not from the input's length.
    auto back = unpack_int(mine + "tail");
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(back->value, v);
    EXPECT_EQ(back->size, mine.size()) << v;
    // Packed integers sort as the integers do.
    EXPECT_LE(prev, mine) << v;
    prev = mine;
  }
}

TEST(PackedKeysTest, TruncatedOrUnknownBytesAreRefused) {
  std::string two;
  append_packed_int(two, 1000);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_FALSE(unpack_int(two.substr(0, 1)));
  std::string many;
  append_packed_int(many, int64_t{1} << 40);
  EXPECT_FALSE(unpack_int(many.substr(0, many.size() - 1)));
  EXPECT_FALSE(unpack_int(""));
  EXPECT_FALSE(unpack_int("\xf0"));
  // Built with an explicit length, since a plain "\0" literal would convert to an empty string.
  EXPECT_FALSE(unpack_int(std::string(1, '\0')));
}

TEST(PackedKeysTest, TextsEndWithANul) {
  std::string out;
  append_packed_text(out, "db");
  append_packed_text(out, "");
  EXPECT_EQ(out, std::string("db\0\0", 4));
}

}  // namespace
}  // namespace morvalen_wt
