// The in-memory document model, equality, and the raw view.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "morvalen_core/bson.h"

namespace morvalen_core {
namespace {

// Order is part of the model: set keeps the position of a name that exists and appends a new one.
// After "a" is removed the order is b, c, d, and "z" inserted at 0 moves "d" from position 2 to 3.
TEST(BsonDocument, KeepsInsertionOrderThroughReplaceAndRemove) {
  BsonDocument d{{"a", 1}, {"b", "x"}, {"c", true}};
  d.set("b", 2.5);         // replaced in place
  d.set("d", BsonNull{});  // appended
  ASSERT_TRUE(d.remove("a"));
  EXPECT_FALSE(d.remove("a"));
  std::vector<std::string> names;
  for (const auto& [name, value] : d) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(*d.get("b"), BsonValue(2.5));
  d.insert_at(0, "z", 7);
  EXPECT_EQ(d.at(0).first, "z");
  EXPECT_EQ(d.index_of("d"), 3u);
}

// Field i is named "f" plus i and holds i, so a lookup that lands on the wrong position shows up
// as a wrong number.
TEST(BsonDocument, LargeDocumentsFindEveryFieldThroughTheirIndex) {
  BsonDocument d;
  for (int i = 0; i < 1000; ++i) d.append("f" + std::to_string(i), i);
  for (int i = 0; i < 1000; i += 37) {
    ASSERT_NE(d.get("f" + std::to_string(i)), nullptr);
    EXPECT_EQ(d.get("f" + std::to_string(i))->as_int32(), i);
  }
  EXPECT_EQ(d.get("missing"), nullptr);
  // Removal shifts positions; the index must follow.
  ASSERT_TRUE(d.remove("f10"));
  EXPECT_EQ(d.get("f11")->as_int32(), 11);
  // "f11" starts at position 11, drops to 10 once "f10" is gone, and returns to 11 when "first"
  // goes in at the front.
  EXPECT_EQ(d.index_of("f11"), 10u);
  d.insert_at(0, "first", 0);
  EXPECT_EQ(d.index_of("f11"), 11u);
  // A copy carries a working index.
  BsonDocument copy = d;
  EXPECT_EQ(copy.get("f999")->as_int32(), 999);
}

// append does not look for an existing name, unlike set, so duplicates can exist. Both a document
// of 41 fields and one of two are tried, since lookup must give the first match whether or not it
// goes through an index.
TEST(BsonDocument, FirstOfDuplicateNamesWins) {
  BsonDocument d;
  for (int i = 0; i < 40; ++i) d.append("k" + std::to_string(i), i);
  d.append("k3", 99);
  EXPECT_EQ(d.get("k3")->as_int32(), 3);
  BsonDocument small;
  small.append("x", 1);
  small.append("x", 2);
  EXPECT_EQ(small.get("x")->as_int32(), 1);
}

// Kind is compared before content, so the number 1 as int32, int64 and double makes three unequal
// values. Field order does not count between documents, while element order does between arrays.
// Doubles follow IEEE rules: the two zeros are equal and NaN differs from itself.
TEST(BsonValueEquality, FollowsKindAndContent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    BsonValue a, b;
    bool equal;
  };
  std::vector<Case> cases = {
      {0.0, -0.0, true},
      {nan, nan, false},
      {int32_t{1}, int64_t{1}, false},
      {int32_t{1}, 1.0, false},
      {BsonNull{}, BsonNull{}, true},
      {BsonNull{}, BsonUndefined{}, false},
      {BsonMinKey{}, BsonMinKey{}, true},
      {BsonDocument{{"a", 1}, {"b", 2}}, BsonDocument{{"b", 2}, {"a", 1}}, true},
      {BsonDocument{{"a", 1}}, BsonDocument{{"a", 1}, {"b", 2}}, false},
      {BsonArray{1, 2}, BsonArray{2, 1}, false},
      {BsonArray{1, BsonDocument{{"x", "y"}}}, BsonArray{1, BsonDocument{{"x", "y"}}}, true},
      {BsonRegex{"a", "i"}, BsonRegex{"a", "m"}, false},
      {BsonBinary{0, "ab"}, BsonBinary{4, "ab"}, false},
      {BsonTimestamp{1, 2}, BsonTimestamp{1, 2}, true},
      {"abc", BsonSymbol{"abc"}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << "case " << i;
    // The operands are swapped to pin symmetry. A comparison that only looked for the left side's
    // fields in the right would call {a: 1} equal to {a: 1, b: 2} in one direction.
    EXPECT_EQ(cases[i].b == cases[i].a, cases[i].equal) << "case " << i;
  }
}

// Parsing accepts either case, but text output is lower case, so the round trip normalises mixed
// input. Exactly 24 hex digits are required: the first refused text has 23, and the second has 24
// but ends in "g".
TEST(ObjectIdText, IsLowerCaseHexBothWays) {
  auto oid = ObjectId::from_hex("507F1F77bcf86cd799439011");
  ASSERT_TRUE(oid.has_value());
  EXPECT_EQ(oid->to_hex(), "507f1f77bcf86cd799439011");
  EXPECT_FALSE(ObjectId::from_hex("507f1f77bcf86cd79943901").has_value());
  EXPECT_FALSE(ObjectId::from_hex("507f1f77bcf86cd79943901g").has_value());
}

TEST(BsonCodec, ArraysEncodeAsDocumentsWithIndexKeys) {
  BsonDocument arr_doc{{"a", BsonArray{"x", "y"}}};
  BsonDocument obj_doc{{"a", BsonDocument{{"0", "x"}, {"1", "y"}}}};
  std::string a = encode_document(arr_doc);
  std::string o = encode_document(obj_doc);
  ASSERT_EQ(a.size(), o.size());
  // Identical but for the element type byte of "a".
  EXPECT_EQ(a[4], static_cast<char>(BsonType::kArray));
  // Bytes 0 to 3 hold the total length, so byte 4 is the type of the first element. Once it is
  // patched, the rest must match exactly, index keys "0" and "1" included.
  a[4] = static_cast<char>(BsonType::kDocument);
  EXPECT_EQ(a, o);
}

// The values sit at edges where a codec could lose data. The string has an explicit length of 8
// because it holds a zero byte, the date is negative, and the timestamp's seconds exceed the int32
// maximum of 2147483647.
TEST(BsonCodec, EveryKindRoundTrips) {
  BsonDocument d{
      {"double", 1.5},
      {"string", std::string("h\xc3\xa9llo\0x", 8)},
      {"doc", BsonDocument{{"n", BsonNull{}}}},
      {"arr", BsonArray{int64_t{5}, BsonMinKey{}, BsonMaxKey{}}},
      {"bin", BsonBinary{0x80, std::string("\x00\xff", 2)}},
      {"undef", BsonUndefined{}},
      {"oid", *ObjectId::from_hex("0123456789abcdef01234567")},
      {"bool", false},
      {"date", BsonDateTime{-1}},
      {"regex", BsonRegex{"^a", "i"}},
      {"dbp", BsonDbPointer{"db.c", ObjectId{}}},
      {"js", BsonJavaScript{"x=1"}},
      {"sym", BsonSymbol{"s"}},
      {"cws", BsonCodeWithScope{"y", BsonDocument{{"y", 2}}}},
      {"i32", int32_t{-7}},
      {"ts", BsonTimestamp{4000000000u, 3}},
      {"i64", std::numeric_limits<int64_t>::min()},
      {"dec", Decimal128{1, 0x3040000000000000ull}},
  };
  std::string bytes = encode_document(d);
  auto back = decode_document(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, d);
  // Document equality ignores field order, so this byte comparison is what catches a decoder that
  // reorders fields.
  EXPECT_EQ(encode_document(*back), bytes);
  EXPECT_EQ(back->get("ts")->as_timestamp().seconds, 4000000000u);
}

// find returns two layers: the outer one is empty when the bytes could not be read, the inner one
// when the name is absent. Both must be checked before the element is used. The missing name "zz"
// therefore gives a filled outer layer and an empty inner one.
TEST(RawDocument, ReadsElementsInPlace) {
  BsonDocument d{{"a", 1}, {"b", BsonDocument{{"c", "text"}}}, {"a", 2}};
  std::string bytes = encode_document(d);
  auto raw = RawDocument::from(bytes);
  ASSERT_TRUE(raw.has_value());
  auto a = raw->find("a");
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ((*a)->as_int32(), 1);  // first of the name
  auto b = raw->find("b");
  ASSERT_TRUE(b.has_value() && b->has_value());
  auto c = (*b)->as_document().find("c");
  ASSERT_TRUE(c.has_value() && c->has_value());
  EXPECT_EQ((*c)->as_string(), "text");
  auto missing = raw->find("zz");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// Bytes of `depth` documents nested under "x", built without the
// in-memory model (which would itself recurse that deep).
std::string nested(int depth) {
  // Each round wraps the bytes in 8 more: 4 for the length, 1 for the type, 2 for the name "x"
  // with its zero, and 1 for the terminator. The leaf document takes 15 bytes, so nested(1) has
  // 23.
  std::string bytes = encode_document(BsonDocument{{"leaf", 1}});
  for (int i = 0; i < depth; ++i) {
    std::string outer(4, '\0');
    outer += "\x03x";
    outer.push_back('\0');
    outer += bytes;
    outer.push_back('\0');
    auto len = static_cast<int32_t>(outer.size());
    // The length is written last because it counts the whole document, its own four bytes and the
    // terminator included.
    std::memcpy(outer.data(), &len, 4);
    bytes = std::move(outer);
  }
  return bytes;
}

// nested(n) holds n + 1 documents, counting the leaf, so the accepted case is kMaxBsonDepth
// documents deep. validate_document has to apply a cap as well, or 5000 levels would pass.
TEST(BsonCodec, CapsNestingDepth) {
  EXPECT_TRUE(decode_document(nested(kMaxBsonDepth - 1)).has_value());
  auto deep = decode_document(nested(kMaxBsonDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "document nesting is too deep");
  EXPECT_FALSE(validate_document(nested(5000)).has_value());
}

// The length header must match the input exactly: the sample is 12 bytes long, and both 13 and 11
// bytes are refused. The last two cases are the smallest possible document, a header of 5 and a
// terminator, first with a wrong terminator and then with the right one.
TEST(BsonCodec, RefusesTrailingBytesAndBadHeaders) {
  std::string ok = encode_document(BsonDocument{{"a", 1}});
  EXPECT_FALSE(decode_document(ok + "x").has_value());
  EXPECT_FALSE(decode_document(ok.substr(0, ok.size() - 1)).has_value());
  EXPECT_FALSE(decode_document("").has_value());
  EXPECT_FALSE(decode_document(std::string("\x05\x00\x00\x00\x01", 5)).has_value());
  EXPECT_TRUE(decode_document(std::string("\x05\x00\x00\x00\x00", 5)).has_value());
}

// Random and truncated bytes never crash the reader (run under the
// sanitizers, any out-of-bounds read fails the test).
TEST(BsonCodecRobustness, RandomAndTruncatedBytes) {
  // The fixed seed makes each run produce the same bytes, so a failure can be repeated.
  std::mt19937 rng(12345);
  BsonDocument sample{{"a", BsonArray{1, "two", BsonDocument{{"x", 3.0}}}},
                      {"s", "string"},
                      {"cws", BsonCodeWithScope{"c", BsonDocument{{"q", 1}}}},
                      {"bin", BsonBinary{2, std::string("\x02\x00\x00\x00xy", 6)}}};
  std::string base = encode_document(sample);
  // Results are discarded on purpose: damaged bytes may still form a valid document, so neither
  // success nor refusal can be expected.
  auto exercise = [](const std::string& bytes) {
    (void)decode_document(bytes);
    (void)validate_document(bytes);
    if (auto raw = RawDocument::from(bytes)) {
      auto it = raw->iter();
      RawElement e;
      while (it.next(e)) (void)e.to_value();
    }
  };
  // Runs from the empty string up to the whole, undamaged sample.
  for (size_t n = 0; n <= base.size(); ++n) exercise(base.substr(0, n));
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = base;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      // One to four writes per round; they may hit the same byte twice or leave its value
      // unchanged.
      bytes[rng() % bytes.size()] = static_cast<char>(rng());
    }
    exercise(bytes);
  }
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(4 + rng() % 60, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    auto len = static_cast<int32_t>(bytes.size());
    // Sizes run from 4 to 63 bytes. Writing the true size over the first four random bytes gets
    // the input past the length check, so the random part reaches the element reader instead of
    // being refused at the header.
    std::memcpy(bytes.data(), &len, 4);
    exercise(bytes);
  }
}

}  // namespace
}  // namespace morvalen_core

namespace morvalen_core {
namespace {

TEST(Utf8Check, BadBytesAnywhereInALongRun) {
  // ASCII is passed in whole words: a bad or cut sequence at any offset,
  // at a word's edge or past the last whole word, is still found.
  const std::vector<std::pair<std::string, bool>> tails{
      {"", true},          {"\xC3\xA9", true},      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},     {"\xE2\x82", false},     {"\x80", false},
      {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
      {"\xFF", false},
  };
  // The run lengths shift the tail across several word edges. With words of eight bytes, a run of
  // 7 puts C3 at the end of one word and A9 at the start of the next.
  for (size_t run = 0; run <= 24; ++run) {
    for (const auto& [tail, valid] : tails) {
      const std::string head(run, 'a');
      EXPECT_EQ(is_valid_utf8(head + tail), valid) << run << " then " << tail.size() << " bytes";
      // The z's put ASCII behind the tail. A cut sequence such as E2 82 must be refused both at
      // the end of the input and when a plain letter follows it.
      EXPECT_EQ(is_valid_utf8(head + tail + std::string(9, 'z')), valid) << run;
    }
  }
}

}  // namespace
}  // namespace morvalen_core

namespace morvalen_core {
namespace {

// The first element named `name` as the iterator reads it, or its error.
std::string find_by_iterating(const RawDocument& doc, std::string_view name) {
  // Describes a match as type, size and offset from the start of the document. The offset shows
  // that two readers found the same element, not merely one with equal content, which matters for
  // the duplicate "a".
  auto it = doc.iter();
  RawElement e;
  while (it.next(e)) {
    if (e.name == name) {
      return std::to_string(static_cast<int>(e.type)) + ":" + std::to_string(e.value.size()) + ":" +
             std::to_string(e.value.data() - doc.bytes().data());
    }
  }
  // Reached only if the name was not found first, so damage behind the first match is not
  // reported. find must stop at the match in the same way to agree.
  if (it.error()) return "error " + it.error()->message;
  return "absent";
}

// Must build the same text as find_by_iterating, piece by piece, since the test compares the two
// strings.
std::string find_described(const RawDocument& doc, std::string_view name) {
  auto got = doc.find(name);
  if (!got) return "error " + got.error().message;
  if (!*got) return "absent";
  const RawElement& e = **got;
  return std::to_string(static_cast<int>(e.type)) + ":" + std::to_string(e.value.size()) + ":" +
         std::to_string(e.value.data() - doc.bytes().data());
}

// Checks that find skips over elements just as the iterator reads them, with the same errors in
// the same places. The sample mixes fixed-size, length-prefixed and empty kinds, since each is
// skipped differently. The second "a" becomes the match when damage renames the first, and the
// empty name can appear when a name byte turns to zero.
TEST(RawDocumentFind, AgreesWithTheIteratorOnEveryByte) {
  const BsonDocument d{{"a", 1.5},
                       {"b", "text"},
                       {"c", BsonDocument{{"x", 1}}},
                       {"d", BsonArray{BsonValue(1), BsonValue("y")}},
                       {"e", ObjectId{}},
                       {"f", true},
                       {"g", BsonDateTime{7}},
                       {"h", BsonNull{}},
                       {"i", int32_t{3}},
                       {"j", BsonTimestamp{1, 2}},
                       {"k", int64_t{4}},
                       {"l", BsonRegex{"^a", "i"}},
                       {"m", BsonMinKey{}},
                       {"a", 2}};
  const std::string good = encode_document(d);
  const std::vector<std::string> names{"a", "b", "c", "d", "e", "f",  "g", "h",
                                       "i", "j", "k", "l", "m", "zz", ""};
  // Every single-byte corruption of the body, each read both ways.
  for (size_t at = 4; at + 1 < good.size(); ++at) {
    // The length header and the final terminator are left out by the bounds on the position, so
    // the damage falls on types, names and values.
    for (unsigned char with : {0x00, 0x02, 0x7F, 0xFF}) {
      std::string bytes = good;
      bytes[at] = static_cast<char>(with);
      auto raw = RawDocument::from(bytes);
      // Bytes refused as a whole leave no view to compare.
      if (!raw) continue;
      for (const std::string& n : names) {
        ASSERT_EQ(find_described(*raw, n), find_by_iterating(*raw, n))
            << "byte " << at << " set to " << int{with} << " name " << n;
      }
    }
  }
  auto raw = RawDocument::from(good);
  ASSERT_TRUE(raw);
  for (const std::string& n : names) EXPECT_EQ(find_described(*raw, n), find_by_iterating(*raw, n));
}

}  // namespace
}  // namespace morvalen_core
