/*
 * Checks the helpers that read command bodies and stored documents: conversion to int64, typed
 * fields with defaults, a one-pass lookup of many names, and decoding and encoding of raw
 * documents. Where a simpler operation gives the same answer it serves as the reference: the
 * one-pass lookup is compared with get, and encoding with the original bytes.
 */
#include "morvalen_commands/util.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace morvalen_commands::util {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::Decimal128;

// Dereferences the parse result unchecked, so the text must be a valid decimal.
BsonValue dec(const char* text) { return *Decimal128::from_string(text); }

// Fractions are cut toward zero (-2.9 gives -2), values out of range stop at the nearest limit,
// and NaN gives 0. Strings and booleans are not converted, so true does not become 1. The text
// 9223372036854775808 is one above the int64 maximum and is clamped, while its negative is exactly
// the minimum.
TEST(UtilTest, AsI64) {
  struct Case {
    BsonValue value;
    std::optional<int64_t> expected;
  } cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {std::nan(""), 0},
      {int32_t{7}, 7},
      {int64_t{-9}, -9},
      {dec("-42"), -42},
      {dec("1.5"), 1},
      {dec("NaN"), 0},
      {dec("1E+3"), 1000},
      {dec("9223372036854775808"), std::numeric_limits<int64_t>::max()},
      {dec("-9223372036854775808"), std::numeric_limits<int64_t>::min()},
      {"5", std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_i64(c.value), c.expected) << morvalen_core::debug_string(c.value);
  }
}

TEST(UtilTest, TypedFields) {
  BsonDocument doc{
      {"flag", int32_t{1}}, {"yes", true}, {"sub", BsonDocument{{"a", 1}}}, {"count", int32_t{5}}};
  // An int32 1 is not taken as true: a field of another type gives the default, just as a missing
  // one does.
  EXPECT_FALSE(bool_field(doc, "flag", false));
  EXPECT_TRUE(bool_field(doc, "yes", false));
  EXPECT_TRUE(bool_field(doc, "missing", true));
  EXPECT_EQ(doc_field(doc, "sub"), (BsonDocument{{"a", 1}}));
  EXPECT_TRUE(doc_field(doc, "flag").empty());
  auto coll = coll_arg(doc, "count");
  ASSERT_FALSE(coll.has_value());
  // The field name passed in doubles as the command name in the message.
  EXPECT_EQ(coll.error(),
            CommandError(2, "BadValue", "count command requires a string collection name"));
  EXPECT_EQ(coll_arg(BsonDocument{{"find", "c"}}, "find").value(), "c");
}

// One pass over a body must give what a lookup of each name gives: the
// first field of a name, null for an absent one, whatever the field order
// and however alike the names look (same length, same first letter).
TEST(UtilTest, FirstFieldsAgreeWithLookups) {
  static constexpr std::array<std::string_view, 5> kNames = {"update", "updates", "upsert",
                                                             "ordered", "u"};
  const BsonDocument bodies[] = {
      {},
      {{"update", "c"}, {"updates", BsonArray{}}, {"ordered", true}},
      {{"ordered", 1}, {"update", "c"}, {"update", "second"}, {"updated", 1}},
      {{"", 1}, {"u", 2}, {"upsert", false}, {"u", 3}, {"upsertx", 4}, {"Update", 5}},
  };
  for (const BsonDocument& body : bodies) {
    const auto at = first_fields(body, kNames);
    for (size_t i = 0; i < kNames.size(); ++i) {
      // Both sides are pointers, so with a repeated name such as "update" they must refer to the
      // same occurrence, not merely to equal values.
      EXPECT_EQ(at[i], body.get(kNames[i]))
          << morvalen_core::debug_string(body) << " " << kNames[i];
    }
  }
  // Names past the longest length that has a bucket of its own share one,
  // and still tell each other apart; the 64th name has the last bit.
  const std::string long_a(40, 'a');
  const std::string long_b = std::string(40, 'a') + "b";
  const std::string long_c = std::string(39, 'a') + "c";
  std::array<std::string_view, 64> many{};
  std::vector<std::string> spelled;
  spelled.reserve(61);
  for (int i = 0; i < 61; ++i) spelled.push_back("n" + std::to_string(i));
  // The views do not own their text, so they are taken only after all strings are in place;
  // growing the vector could move them.
  for (size_t i = 0; i < 61; ++i) many[i] = spelled[i];
  many[61] = long_a;
  many[62] = long_b;
  many[63] = long_c;
  const FieldNames<64> names(many);
  // Mixes names with near misses: 31 letters match no name, and long_a plus "a" has the length of
  // long_b but another ending. long_a itself is absent and must give null.
  const BsonDocument long_body{{long_c, 1}, {std::string(31, 'a'), 2}, {long_b, 3}, {"n60", 4},
                               {"n6", 5},   {long_a + "a", 6}};
  const auto at = first_fields(long_body, names);
  for (size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(at[i], long_body.get(many[i])) << many[i];
  }
  EXPECT_TRUE(bool_value(nullptr, true));
  // A field that is present wins over the default, even when it is false.
  const BsonValue no(false);
  EXPECT_FALSE(bool_value(&no, true));
}

TEST(UtilTest, RawDocumentConversions) {
  std::string a = morvalen_core::encode_document(BsonDocument{{"x", 1}, {"y", "s"}});
  std::string b = morvalen_core::encode_document(BsonDocument{{"y", 2}});
  auto docs = decode_docs({a, b});
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(docs->size(), 2u);
  EXPECT_EQ(encode_docs(*docs), (std::vector<std::string>{a, b}));

  auto minimal = decode_docs_minimal({a, b}, {"y"});
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ((*minimal)[0], (BsonDocument{{"y", "s"}}));
  EXPECT_EQ((*minimal)[1], (BsonDocument{{"y", 2}}));

  // Cutting two bytes leaves the length at the front of the document larger than the data, so
  // decoding must fail. One bad document fails the whole batch, although the first is intact.
  std::string truncated = b.substr(0, b.size() - 2);
  auto bad = decode_docs({a, truncated});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, 1);
  EXPECT_EQ(bad.error().code_name, "InternalError");
  EXPECT_TRUE(bad.error().errmsg.starts_with("failed to decode document: "));
  EXPECT_FALSE(docs_to_bson({truncated}).has_value());
}

}  // namespace
}  // namespace morvalen_commands::util
