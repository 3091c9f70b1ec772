/*
 * Pins the path from a document to index key bytes. index_key_variants picks the values under a
 * pattern and joins them into unescaped keys, pack_entry escapes a key and appends the record id,
 * and packed_entry_keys covers the whole path for one index description, with its partial filter
 * and sparse option. sort_key is a separate path that picks one value per sort field. Most
 * expected keys are built with the sortkey encoders, so these tests check selection, order and
 * joining rather than the encoding itself.
 */
#include "morvalen_storage/index_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "index_fixture.h"
#include "morvalen_core/sortkey.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using testing::desc;
using testing::doc;
using testing::val;
namespace sortkey = morvalen_core::sortkey;

// Gives the unescaped key of one literal. The result is dereferenced unchecked, so the value must
// be encodable.
std::string key_of(std::string_view value, int32_t direction = 1) {
  return *sortkey::encode_value_directed(val(value), direction);
}

TEST(IndexKeys, DirectionOf) {
  struct Case {
    BsonValue value;
    std::optional<int32_t> want;
  };
  // Doubles lose their fraction toward zero (-1.9 gives -1, -0.5 gives 0) and clamp at the int32
  // limits. An int64 instead keeps its low 32 bits: 4294967295 is 0xFFFFFFFF, which reads as -1,
  // and 1 << 32 leaves 0. Values that aren't numbers have no direction.
  const Case cases[] = {
      {int32_t{-1}, -1},
      {int32_t{7}, 7},
      {int64_t{4294967295}, -1},
      {int64_t{1} << 32, 0},
      {-0.5, 0},
      {-1.9, -1},
      {1e300, std::numeric_limits<int32_t>::max()},
      {-1e300, std::numeric_limits<int32_t>::min()},
      {std::nan(""), 0},
      {"2dsphere", std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(direction_of(c.value), c.want) << morvalen_core::debug_string(c.value);
  }
}

TEST(IndexKeys, Variants) {
  struct Case {
    const char* doc;
    const char* pattern;
    bool sparse;
    std::vector<std::string> want;
  };
  const std::string sep(kKeySeparator);
  // An array gives each distinct element and then itself, so [3, 3, 4] makes three keys. A dotted
  // path through an array of subdocuments gives only the values found, 1 and 2 for a.b, with no
  // key for an array. Sparse skips a document only when all the pattern's fields are missing; an
  // explicit null is still a key. An empty pattern gives one empty key, not zero keys.
  const Case cases[] = {
      {"{a: 5}", "{a: 1}", false, {key_of("5")}},
      {"{a: 5}", "{a: -1}", false, {key_of("5", -1)}},
      // Only -1 is descending.
      {"{a: 5}", "{a: -2}", false, {key_of("5")}},
      {"{a: 5}", "{a: -0.5}", false, {key_of("5")}},
      {"{a: [3, 3, 4]}", "{a: 1}", false, {key_of("3"), key_of("4"), key_of("[3, 3, 4]")}},
      {"{a: []}", "{a: 1}", false, {key_of("[]")}},
      {"{}", "{a: 1}", false, {key_of("null")}},
      {"{}", "{a: 1}", true, {}},
      {"{a: null}", "{a: 1}", true, {key_of("null")}},
      // 1, 1.0 and 1L key alike: one key.
      {"{a: [1, 1.0, 1L]}", "{a: 1}", false, {key_of("1"), key_of("[1, 1.0, 1L]")}},
      {"{a: {b: 2}}", "{'a.b': 1}", false, {key_of("2")}},
      {"{a: [{b: 1}, {b: 2}]}", "{'a.b': 1}", false, {key_of("1"), key_of("2")}},
      {"{a: 1, b: 'x'}", "{a: 1, b: -1}", false, {key_of("1") + sep + key_of("'x'", -1)}},
      // Sparse compound: one present field is enough; the other keys null.
      {"{b: 2}", "{a: 1, b: 1}", true, {key_of("null") + sep + key_of("2")}},
      {"{c: 2}", "{a: 1, b: 1}", true, {}},
      {"{}", "{}", false, {""}},
      // The 2d field of a geo pattern counts as ascending here.
      {"{p: 4}", "{p: '2d'}", false, {key_of("4")}},
  };
  for (const auto& c : cases) {
    auto got = index_key_variants(doc(c.doc), doc(c.pattern), c.sparse);
    ASSERT_TRUE(got) << c.doc << " " << got.error().debug();
    // The vectors must match in order too: elements first, the whole array last.
    EXPECT_EQ(*got, c.want) << c.doc << " under " << c.pattern;
  }
}

TEST(IndexKeys, CompoundProductFirstFieldSlowest) {
  auto got = index_key_variants(doc("{a: [1, 2], b: [3, 4]}"), doc("{a: 1, b: 1}"), false);
  ASSERT_TRUE(got);
  // Each field has two elements plus the array, so 3 x 3 = 9 keys. With a at position i and b at
  // j, a key sits at 3 * i + j: index 3 is a = 2 with b = 3, and index 8 pairs the two whole
  // arrays.
  ASSERT_EQ(got->size(), 9u);
  const std::string sep(kKeySeparator);
  EXPECT_EQ((*got)[0], key_of("1") + sep + key_of("3"));
  EXPECT_EQ((*got)[1], key_of("1") + sep + key_of("4"));
  EXPECT_EQ((*got)[2], key_of("1") + sep + key_of("[3, 4]"));
  EXPECT_EQ((*got)[3], key_of("2") + sep + key_of("3"));
  EXPECT_EQ((*got)[8], key_of("[1, 2]") + sep + key_of("[3, 4]"));
}

BsonArray ints(int n) {
  BsonArray a;
  for (int i = 0; i < n; ++i) a.emplace_back(int32_t{i});
  return a;
}

// A document over the limit is refused, never indexed in part: its missing
// entries would hide it from index reads and from unique checks.
TEST(IndexKeys, CompoundLimitRefusesInsteadOfTruncating) {
  // 99 elements + the array itself = 100 values per field.
  BsonDocument at_limit{{"a", ints(99)}, {"b", ints(99)}};
  auto ok = index_key_variants(at_limit, doc("{a: 1, b: 1}"), false);
  ASSERT_TRUE(ok) << ok.error().debug();
  // 100 x 100 is exactly 10000, so the limit itself is still accepted.
  EXPECT_EQ(ok->size(), kMaxCompoundKeys);

  // One more element in b makes 100 x 101 = 10100 keys.
  BsonDocument over{{"a", ints(99)}, {"b", ints(100)}};
  auto refused = index_key_variants(over, doc("{a: 1, b: 1}"), false);
  ASSERT_FALSE(refused);
  const auto* err = refused.error().get_if<StorageError::QueryError>();
  ASSERT_NE(err, nullptr) << refused.error().debug();
  EXPECT_EQ(err->code, kTooManyIndexKeysCode);
  EXPECT_NE(err->errmsg.find("10000"), std::string::npos);

  // Three fields whose product passes the limit only at the last one.
  BsonDocument three{{"a", ints(21)}, {"b", ints(21)}, {"c", ints(25)}};
  // With the arrays themselves counted, a and b give 22 x 22 = 484, well within the limit, and the
  // 26 values of c raise that to 12584.
  EXPECT_FALSE(index_key_variants(three, doc("{a: 1, b: 1, c: 1}"), false));
  // Single-field keys are not capped.
  BsonDocument single{{"a", ints(20000)}};
  auto many = index_key_variants(single, doc("{a: 1}"), false);
  ASSERT_TRUE(many);
  // The 20000 distinct elements and the array itself.
  EXPECT_EQ(many->size(), 20001u);
}

TEST(IndexKeys, UnencodableValueIsUnsupported) {
  // One bad value fails the whole call wherever it sits: directly in a field, inside an array, or
  // in the second field when the first is encodable.
  for (const char* d : {"{a: Symbol('s')}", "{a: [1, undefined]}", "{a: 1, b: Symbol('s')}"}) {
    auto got = index_key_variants(doc(d), doc("{a: 1, b: 1}"), false);
    ASSERT_FALSE(got) << d;
    EXPECT_TRUE(got.error().is<StorageError::UnsupportedValue>()) << d;
  }
}

TEST(IndexKeys, Multikey) {
  // Multikey depends on an array lying on an indexed path, not on the number of keys: [] makes
  // only one key yet counts, while an array in a field outside the pattern does not.
  EXPECT_TRUE(doc_makes_multikey(doc("{a: [1, 2]}"), doc("{a: 1}")));
  EXPECT_TRUE(doc_makes_multikey(doc("{a: []}"), doc("{a: 1}")));
  EXPECT_TRUE(doc_makes_multikey(doc("{a: [{b: 1}]}"), doc("{'a.b': 1}")));
  EXPECT_TRUE(doc_makes_multikey(doc("{x: 1, b: [1]}"), doc("{x: 1, b: 1}")));
  EXPECT_FALSE(doc_makes_multikey(doc("{a: 1}"), doc("{a: 1}")));
  EXPECT_FALSE(doc_makes_multikey(doc("{b: [1, 2]}"), doc("{a: 1}")));
  EXPECT_FALSE(doc_makes_multikey(doc("{a: {b: 1}}"), doc("{'a.b': 1}")));
}

TEST(IndexKeys, EscapeJoinAndPack) {
  using namespace std::string_literals;
  // Each zero byte gets 0xFF after it, so an escaped key has no two zero bytes in a row and \0\0
  // can mark its end. The literal is split because b is a hex digit and would otherwise join the
  // \xFF escape.
  EXPECT_EQ(escape_kb("a\0b\0"s),
            "a\0\xFF"
            "b\0\xFF"s);
  EXPECT_EQ(compound_join({"x", "y", "z"}), "x\0\0y\0\0z"s);
  EXPECT_EQ(compound_join({}), "");

  const std::string entry = pack_entry("k\0"s, 1);
  // The layout is the escaped key, the separator \0\0, then the record id as 8 bytes, highest
  // first. The nine zeros here are the two of the separator and seven of the id.
  EXPECT_EQ(entry, "k\0\xFF\0\0\0\0\0\0\0\0\0\x01"s);
  EntryParts parts = split_entry(entry);
  EXPECT_EQ(parts.escaped_key, "k\0\xFF"s);
  EXPECT_EQ(parts.record_id, 1);
  // An empty key still splits, and eight different bytes would reveal one lost or moved on the way
  // back.
  EXPECT_EQ(split_entry(pack_entry("", 0x0102030405060708)).record_id, 0x0102030405060708);
  // Anything but exactly 8 bytes after the separator carries no record id.
  EXPECT_EQ(split_entry("k\0\0\x01"s).record_id, std::nullopt);
  // Without a separator the whole string is the key.
  EXPECT_EQ(split_entry("k"s).escaped_key, "k");

  // A key sorts before a longer key it prefixes, whatever the record ids.
  EXPECT_LT(pack_entry("a", 99), pack_entry("a\0"s, 1));
  EXPECT_LT(pack_entry("a", 99), pack_entry("ab", 1));
}

TEST(IndexKeys, PackedEntriesHonourPartialFilterAndSparse) {
  const IndexDesc partial = desc("a_1", "{a: 1}", "{partialFilterExpression: {b: {$gt: 5}}}");
  auto in = packed_entry_keys(doc("{a: 1, b: 6}"), partial, 7);
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, std::vector<std::string>{pack_entry(key_of("1"), 7)});
  // b: 5 is just outside $gt: 5. Being outside the filter is a success with no entries, not an
  // error.
  auto out = packed_entry_keys(doc("{a: 1, b: 5}"), partial, 7);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());

  const IndexDesc sparse = desc("a_1", "{a: 1}", "{sparse: true}");
  auto none = packed_entry_keys(doc("{b: 1}"), sparse, 7);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A partial filter the matcher refuses fails the computation.
  const IndexDesc bad = desc("a_1", "{a: 1}", "{partialFilterExpression: {$where: 'x'}}");
  EXPECT_FALSE(packed_entry_keys(doc("{a: 1}"), bad, 7));
}

TEST(IndexKeys, GeoIndexesKeyTheirCells) {
  for (const IndexDesc& index :
       {desc("loc_2dsphere", "{loc: '2dsphere'}", "{partialFilterExpression: {x: 1}}"),
        desc("p_2d", "{p: '2d'}")}) {
    // A document without the geo field has no entry.
    auto none = packed_entry_keys(doc("{x: 2}"), index, 1);
    ASSERT_TRUE(none) << index.name;
    EXPECT_TRUE(none->empty());
    // Outside the partial filter (x: 2) a geo index still keys the point.
    auto keyed = packed_entry_keys(doc("{loc: [1, 2], p: [1, 2], x: 2}"), index, 1);
    ASSERT_TRUE(keyed) << index.name;
    // The document carries the point in both loc and p, so it serves either index: 2d makes a
    // single entry for it, 2dsphere 31.
    EXPECT_EQ(keyed->size(), index.geo_2d ? 1u : 31u) << index.name;
  }
}

TEST(IndexKeys, SortKey) {
  struct Case {
    const char* doc;
    int32_t direction;
    std::string want;
  };
  // An ascending sort takes the smallest element and a descending one the largest, so [5, 2, 9]
  // gives 2 or 9. A missing field sorts as null, but an empty array has a key of its own. In the
  // last row a.0 selects [3, 1], which stays whole instead of being reduced to 1.
  const Case cases[] = {
      {"{a: [5, 2, 9]}", 1, *sortkey::encode_sort_value(val("2"))},
      {"{a: [5, 2, 9]}", -1, *sortkey::encode_sort_value(val("9"))},
      {"{}", 1, *sortkey::encode_sort_value(val("null"))},
      {"{a: []}", 1, std::string("\x01\xFF", 2)},
      {"{a: 'x'}", -1, *sortkey::encode_sort_value(val("'x'"))},
      // A value picked by a numeric position is used as it is.
      {"{a: [[3, 1], 2]}", 1, *sortkey::encode_sort_value(val("[3, 1]"))},
  };
  for (const auto& c : cases) {
    // The row that sorts by a.0 is recognised by its text, so a change to that literal must be
    // repeated here or the row sorts by a.
    const bool by_position = std::string_view(c.doc) == "{a: [[3, 1], 2]}";
    SortSpec spec{{by_position ? "a.0" : "a", c.direction}};
    auto got = sort_key(doc(c.doc), spec);
    ASSERT_TRUE(got) << c.doc;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front(), c.want) << c.doc << " " << c.direction;
  }
  auto empty = sort_key(doc("{a: 1}"), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(IndexKeys, AmbiguousSortPathFails) {
  // a.0 can be read two ways here: as the element at position 0, or as the field '0' inside the
  // elements. Both find something, so the sort is refused instead of picking one.
  auto got = sort_key(doc("{a: [{'0': 1}, 2]}"), SortSpec{{"a.0", 1}});
  ASSERT_FALSE(got);
  const auto* err = got.error().get_if<StorageError::QueryError>();
  ASSERT_NE(err, nullptr) << got.error().debug();
  EXPECT_EQ(err->code, 16746);
  EXPECT_TRUE(err->exec);
}

}  // namespace
}  // namespace morvalen_storage
