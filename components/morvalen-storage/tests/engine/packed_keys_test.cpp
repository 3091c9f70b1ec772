#include "morvalen_storage/packed_keys.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <vector>

#include "../store_fixture.h"

namespace morvalen_storage {
namespace {

using Limits = std::numeric_limits<int64_t>;

// Every band edge of the integer coding, both signs: each power of two
// and its neighbours, the ranges around the one- and two-byte bands and
// the extremes, ascending and once each.
std::vector<int64_t> edge_ints() {
  std::set<int64_t> out = {Limits::min(), Limits::min() + 1, Limits::max() - 1, Limits::max()};
  for (int64_t v = -8400; v <= 8400; ++v) out.insert(v);
  for (int bit = 1; bit < 63; ++bit) {
    const int64_t p = int64_t{1} << bit;
    for (int64_t v : {p - 1, p, p + 1}) {
      out.insert(v);
      out.insert(-v);
    }
  }
  return {out.begin(), out.end()};
}

const std::vector<int64_t> kInts = edge_ints();

class PackedKeysTest : public testing::StoreTest {
 protected:
  void SetUp() override { open(false); }

  // A table of `key_format`; rows go in through a raw cursor.
  morvalen_wt::Cursor raw_table(std::string_view uri, std::string_view key_format) {
    auto r = s().create(uri, "key_format=" + std::string(key_format) + ",value_format=u");
    EXPECT_TRUE(r);
    auto c = s().open_cursor(uri, kRawCursorConfig);
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  void put(morvalen_wt::Cursor& raw, std::string_view key, std::string_view value) {
    raw.set_key_raw(key);
    raw.set_value_u(value);
    ASSERT_TRUE(raw.insert());
  }
};

// Rows written with packed keys are found by the typed keys, read back as
// the same values and sort as the integers do: the bytes are the engine's.
TEST_F(PackedKeysTest, IntegerKeysMatchTheEnginesPacking) {
  auto raw = raw_table("table:ssq", "SSq");
  auto packer = CollKeyPacker::make("db", "coll");
  ASSERT_TRUE(packer);
  for (int64_t v : kInts) put(raw, packer->ssq(v), packed_int(v));

  auto typed = s().open_cursor("table:ssq");
  ASSERT_TRUE(typed);
  for (int64_t v : kInts) {
    typed->set_key_ssq("db", "coll", v);
    ASSERT_TRUE(typed->search()) << v;
  }
  ASSERT_TRUE(typed->reset());
  std::vector<int64_t> seen;
  while (typed->next().value_or(false)) {
    auto key = typed->get_key_ssq();
    ASSERT_TRUE(key);
    EXPECT_EQ(std::get<0>(*key), "db");
    EXPECT_EQ(std::get<1>(*key), "coll");
    seen.push_back(std::get<2>(*key));
  }
  EXPECT_EQ(seen, kInts);

  // The value column of a q table takes the same bytes.
  ASSERT_TRUE(s().create("table:qv", "key_format=q,value_format=q"));
  auto values = s().open_cursor("table:qv", kRawCursorConfig);
  ASSERT_TRUE(values);
  for (size_t i = 0; i < kInts.size(); ++i) {
    values->set_key_raw(packed_int(static_cast<int64_t>(i)));
    values->set_value_u(packed_int(kInts[i]));
    ASSERT_TRUE(values->insert());
  }
  auto q = s().open_cursor("table:qv");
  ASSERT_TRUE(q);
  for (size_t i = 0; i < kInts.size(); ++i) {
    q->set_key_q(static_cast<int64_t>(i));
    ASSERT_TRUE(q->search());
    EXPECT_EQ(q->get_value_q().value_or(0), kInts[i]);
  }
}

TEST_F(PackedKeysTest, ByteKeysMatchTheEnginesPacking) {
  const std::vector<std::string> bytes = {"", std::string("\0", 1), "a", std::string("a\0b", 3),
                                          std::string(300, '\xff')};
  auto ssu = raw_table("table:ssu", "SSu");
  auto sssu = raw_table("table:sssu", "SSSu");
  auto packer = CollKeyPacker::make("d", "c.x");
  ASSERT_TRUE(packer);
  for (const std::string& b : bytes) {
    put(ssu, packer->ssu(b), b);
    put(sssu, packer->sssu("k_1", b), b);
  }
  auto typed_ssu = s().open_cursor("table:ssu");
  auto typed_sssu = s().open_cursor("table:sssu");
  ASSERT_TRUE(typed_ssu && typed_sssu);
  for (const std::string& b : bytes) {
    typed_ssu->set_key_ssu("d", "c.x", b);
    ASSERT_TRUE(typed_ssu->search());
    EXPECT_EQ(typed_ssu->get_value_u().value_or("?"), b);
    typed_sssu->set_key_sssu("d", "c.x", "k_1", b);
    ASSERT_TRUE(typed_sssu->search());
    EXPECT_EQ(typed_sssu->get_value_u().value_or("?"), b);
  }
}

// What a walk over packed keys relies on: the key read back is the one
// set, and a cursor that removed the row under it steps on to the next.
TEST_F(PackedKeysTest, RemovedRowLeavesTheCursorToStepOn) {
  auto raw = raw_table("table:walk", "SSq");
  auto packer = CollKeyPacker::make("db", "c");
  ASSERT_TRUE(packer);
  for (int64_t v = 1; v <= 5; ++v) put(raw, packer->ssq(v), "x");
  ASSERT_TRUE(raw.reset());
  raw.set_key_raw(packer->ssq(2));
  ASSERT_TRUE(raw.search());
  ASSERT_TRUE(raw.remove());
  ASSERT_TRUE(raw.next().value_or(false));
  EXPECT_EQ(raw.view_key_raw().value_or(""), packer->ssq(3));
}

TEST(CollKeyPackerTest, NamesWithNulGetNoPacker) {
  EXPECT_FALSE(CollKeyPacker::make(std::string_view("d\0b", 3), "c"));
  EXPECT_FALSE(CollKeyPacker::make("d", std::string_view("c\0", 2)));
  EXPECT_TRUE(CollKeyPacker::make("", ""));
}

// A walk over one collection stops where keys no longer begin with the
// packer's prefix: it stays the packed names whatever keys were made in
// between, long ones that move the packer's buffer included.
TEST(CollKeyPackerTest, PrefixBeginsEveryKey) {
  auto packer = CollKeyPacker::make("db", "coll");
  ASSERT_TRUE(packer);
  const std::string prefix("db\0coll\0", 8);
  EXPECT_EQ(packer->prefix(), prefix);
  const std::string long_bytes(300, 'k');
  const std::vector<std::string> keys = {
      std::string(packer->ssq(7)), std::string(packer->ssu(long_bytes)),
      std::string(packer->sssu("idx", long_bytes)), std::string(packer->ssq(-1)),
      std::string(packer->ssu(""))};
  for (const std::string& key : keys) EXPECT_TRUE(key.starts_with(prefix)) << key.size();
  EXPECT_EQ(keys[1].size(), prefix.size() + long_bytes.size());
  EXPECT_EQ(keys[4], prefix);
  EXPECT_EQ(packer->prefix(), prefix);
}

}  // namespace
}  // namespace morvalen_storage
