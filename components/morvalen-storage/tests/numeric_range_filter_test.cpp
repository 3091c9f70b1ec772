// The numeric range filter against the general matcher: wherever it
// answers, it must answer as query::matches_raw does, over documents at
// the edges of the number brackets (NaN, infinities, -0.0, int64 values a
// double cannot hold), of other kinds, missing or repeated.
#include "morvalen_storage/numeric_range_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../morvalen-core/tests/query_test_literal.h"
#include "morvalen_core/query.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::testlit::doc;

// Builds the corpus as encoded BSON because both sides of the comparison take raw bytes. Each _id
// is there to name the document in a failure message; the filters below test k and v alone.
std::vector<std::string> sample_bytes() {
  std::vector<std::string> out;
  for (const char* text : {
           "{_id: 1, k: 0}",
           "{_id: 2, k: -1}",
           "{_id: 3, k: 99}",
           "{_id: 4, k: 100}",
           "{_id: 5, k: 100.0}",
           "{_id: 6, k: 99.99999}",
           "{_id: 7, k: -0.0}",
           "{_id: 8, k: NaN}",
           "{_id: 9, k: Infinity}",
           "{_id: 10, k: -Infinity}",
           "{_id: 11, k: 9007199254740993L}",
           "{_id: 12, k: 9007199254740992.0}",
           "{_id: 13, k: 9223372036854775807L}",
           "{_id: 14, k: -9223372036854775808L}",
           "{_id: 15, k: 50L}",
           "{_id: 16, k: NumberDecimal('50')}",
           "{_id: 17, k: null}",
           "{_id: 18}",
           "{_id: 19, k: '5'}",
           "{_id: 20, k: true}",
           "{_id: 21, k: [5]}",
           "{_id: 22, k: [-1, 200]}",
           "{_id: 23, k: {x: 1}}",
           "{_id: 24, k: Date(5)}",
           "{_id: 25, k: MinKey}",
           "{_id: 26, a: 1, k: 3, v: 7}",
           "{_id: 27, k: 3, v: 'x'}",
           "{_id: 28, k: 2147483647}",
       }) {
    out.push_back(morvalen_core::encode_document(doc(text)));
  }
  // A repeated name: the first occurrence is the one the matcher reads.
  BsonDocument twice;
  twice.append("_id", int32_t{29});
  twice.append("k", int32_t{5});
  twice.append("k", int32_t{500});
  out.push_back(morvalen_core::encode_document(twice));
  // The same two values in the other order. Under {$gte: 0, $lt: 100} the document above matches
  // on its 5 and this one fails on its 500, so code that read the last k would get both wrong.
  BsonDocument twice_late;
  twice_late.append("_id", int32_t{30});
  twice_late.append("k", int32_t{500});
  twice_late.append("k", int32_t{5});
  out.push_back(morvalen_core::encode_document(twice_late));
  return out;
}

// Runs each filter over each document twice, once through the compiled range filter and once
// through matches_raw, and compares the answers. No expected results are written down, so a new
// filter or document needs no table of outcomes.
TEST(NumericRangeFilter, AnswersAsTheGeneralMatcher) {
  // The bounds sit next to sample values. 9007199254740993 is 2^53 + 1, which rounds to 2^53 as a
  // double, so a comparison made in doubles would say document 11 is not greater than
  // 9007199254740992.0.
  const char* filters[] = {
      "{k: {$gte: 0, $lt: 100}}",
      "{k: {$lt: 100}}",
      "{k: {$lte: 100}}",
      "{k: {$gt: -1}}",
      "{k: {$gte: -0.0}}",
      "{k: {$lte: 0}}",
      "{k: {$gt: 9007199254740992.0}}",
      "{k: {$gte: 9007199254740993L}}",
      "{k: {$lt: 9007199254740993L}}",
      "{k: {$lt: Infinity}}",
      "{k: {$gte: -Infinity}}",
      "{k: {$gt: Infinity}}",
      "{k: {$gte: 50, $lte: 50}}",
      "{k: {$gt: 2147483646, $lt: 2147483648L}}",
      "{k: {$gte: 1}, v: {$lt: 10}}",
      "{v: {$lt: 10}, k: {$gte: 1}}",
      "{k: {$lt: 100, $gte: 4}}",
  };
  const auto docs = sample_bytes();
  const BsonDocument variables;
  for (const char* text : filters) {
    const BsonDocument filter = doc(text);
    auto fast = NumericRangeFilter::make(filter);
    ASSERT_TRUE(fast) << text;
    // Counts real answers so that a filter which declines everything cannot pass. With a clause on
    // k alone, documents 1 to 15 and 26 to 28 hold numbers, 17 is null, 18 lacks the field, and
    // the two repeated names start with numbers: 22 in total, above the floor of 20.
    size_t answered = 0;
    for (const std::string& bytes : docs) {
      const auto got = fast->matches(bytes);
      // An empty result means the filter declines this document, which is allowed, so there is
      // nothing to compare.
      if (!got) continue;
      ++answered;
      const auto want = morvalen_core::query::matches_raw(bytes, filter, variables, nullptr);
      ASSERT_TRUE(want) << text;
      EXPECT_EQ(*got, *want) << text << " on "
                             << morvalen_core::debug_string(*morvalen_core::decode_document(bytes));
    }
    // Numbers, null and missing fields are answered here.
    EXPECT_GE(answered, 20u) << text;
  }
}

// The result is an optional, so EXPECT_FALSE checks that there is no answer. An answer of "does
// not match" would fail here.
TEST(NumericRangeFilter, OtherKindsAreLeftToTheGeneralMatcher) {
  auto fast = NumericRangeFilter::make(doc("{k: {$gte: 0, $lt: 100}}"));
  ASSERT_TRUE(fast);
  for (const char* text : {
           "{_id: 1, k: NumberDecimal('50')}",
           "{_id: 2, k: [5]}",
           "{_id: 3, k: '5'}",
           "{_id: 4, k: {x: 1}}",
           "{_id: 5, k: true}",
       }) {
    EXPECT_FALSE(fast->matches(morvalen_core::encode_document(doc(text)))) << text;
  }
  // Three bytes cannot hold BSON's four-byte length prefix. The explicit size is needed because
  // the literal contains zero bytes.
  EXPECT_FALSE(fast->matches(std::string_view("\x05\x00\x00", 3)));
}

// One clause the filter cannot handle makes it refuse the whole query: {k: {$lt: 5}, j: 1} is
// refused although its first half would be accepted alone. A NaN bound is refused too, while the
// infinities are accepted in the first test.
TEST(NumericRangeFilter, OnlyNumericRangeClausesOnTopLevelFields) {
  struct Case {
    const char* filter;
    bool made;
  };
  const Case cases[] = {
      {"{k: {$gte: 0, $lt: 100}}", true},
      {"{k: {$gt: 1.5}, j: {$lte: 2L}}", true},
      {"{}", false},
      {"{k: 5}", false},
      {"{k: {$eq: 5}}", false},
      {"{k: {$in: [1, 2]}}", false},
      {"{k: {$ne: 5}}", false},
      {"{k: {$gte: NaN}}", false},
      {"{k: {$lt: NumberDecimal('5')}}", false},
      {"{k: {$lt: '5'}}", false},
      {"{k: {$lt: null}}", false},
      {"{k: {$lt: Date(5)}}", false},
      {"{k: {$lt: MaxKey}}", false},
      {"{k: {}}", false},
      {"{'k.x': {$lt: 5}}", false},
      {"{$and: [{k: {$lt: 5}}]}", false},
      {"{k: {$lt: 5}, j: 1}", false},
      {"{k: {$lt: 5, $exists: true}}", false},
      {"{k: {$not: {$lt: 5}}}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumericRangeFilter::make(doc(c.filter)).has_value(), c.made) << c.filter;
  }
}

}  // namespace
}  // namespace morvalen_storage
