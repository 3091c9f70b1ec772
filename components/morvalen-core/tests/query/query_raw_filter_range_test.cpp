// RawFilter's numeric range and $in clauses against the general matcher: whatever
// it answers must be what matches_raw answers, errors included, over
// documents at the edges of the number brackets (NaN, infinities, -0.0,
// int64 values a double cannot hold), of other kinds, missing or repeated,
// and over filters that mix range clauses with others.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "query_test_support.h"

namespace morvalen_core::query {
namespace {

using namespace testing;  // NOLINT
using Kind = RawFilter::Kind;

struct Sample {
  std::string what;
  std::string bytes;
};

std::vector<Sample> sample_docs() {
  std::vector<Sample> out;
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
           // Around 2^60, where a double's shortest digits (1152921504606847
           // and three zeros) and its exact value part.
           "{_id: 31, k: 1152921504606846976L}",
           "{_id: 32, k: 1152921504606846977L}",
           "{_id: 33, k: 1152921504606846990L}",
           "{_id: 34, k: 1152921504606847000L}",
           "{_id: 35, k: 1152921504606847001L}",
           "{_id: 36, k: 1152921504606846976.0}",
           "{_id: 37, k: -1152921504606846977L}",
           "{_id: 38, k: 9007199254740992L}",
           "{_id: 39, k: -9007199254740993L}",
           "{_id: 40, k: 9223372036854775808.0}",
           "{_id: 41, k: 1e300}",
           "{_id: 42, k: 5e-324}",
           "{_id: 43, k: NumberDecimal('NaN')}",
           "{_id: 44, k: NumberDecimal('1152921504606846977')}",
           "{_id: 45, k: ObjectId('0123456789abcdef01234567')}",
           "{_id: 46, k: Timestamp(7, 1)}",
           "{_id: 47, k: MaxKey}",
           "{_id: 48, k: undefined}",
           "{_id: 49, k: BinData(0, '07')}",
           "{_id: 50, k: Symbol('x')}",
           "{_id: 51, k: /x/}",
           "{_id: 52, k: false}",
           "{_id: 53, k: []}",
           "{_id: 54, k: 3, v: null}",
           "{_id: 55, k: 150, v: 7, j: 2L}",
       }) {
    out.push_back({text, encode_document(testlit::doc(text))});
  }
  // A repeated name: the first occurrence is the one the matcher reads.
  BsonDocument twice;
  twice.append("_id", int32_t{29});
  twice.append("k", int32_t{5});
  twice.append("k", int32_t{500});
  out.push_back({"k 5 then 500", encode_document(twice)});
  BsonDocument twice_late;
  twice_late.append("_id", int32_t{30});
  twice_late.append("k", int32_t{500});
  twice_late.append("k", int32_t{5});
  out.push_back({"k 500 then 5", encode_document(twice_late)});
  // Bytes no encoder writes: a string that is not UTF-8 and a boolean
  // byte that is neither 0 nor 1.
  BsonDocument bad_string;
  bad_string.append("k", BsonValue(std::string("\xff\xfe")));
  out.push_back({"k not UTF-8", encode_document(bad_string)});
  BsonDocument odd_bool;
  odd_bool.append("k", true);
  std::string odd_bool_bytes = encode_document(odd_bool);
  odd_bool_bytes[odd_bool_bytes.size() - 2] = '\x02';
  out.push_back({"k boolean byte 2", odd_bool_bytes});
  return out;
}

// Filters made only of numeric range clauses on top-level fields: every
// clause is prepared as a range.
const char* const kRangeFilters[] = {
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
    "{k: {$gt: 1.5}, j: {$lte: 2L}}",
    "{k: {$lt: 1152921504606846976.0}}",
    "{k: {$lte: 1152921504606846976.0}}",
    "{k: {$gt: 1152921504606846976.0}}",
    "{k: {$gte: 1152921504606846976.0}}",
    "{k: {$gt: 1152921504606846977L}}",
    "{k: {$lte: 1152921504606847000L}}",
    "{k: {$gte: 1152921504606847000L}}",
    "{k: {$gt: -1152921504606846976.0}}",
    "{k: {$lt: 9223372036854775807L}}",
    "{k: {$gte: -9223372036854775808L}}",
    "{k: {$lt: 9223372036854775808.0}}",
    "{k: {$gte: 9223372036854775808.0}}",
    "{k: {$gt: -9223372036854775808.0}}",
    "{k: {$gte: 9007199254740992L, $lte: 9007199254740992.0}}",
    "{k: {$gt: 0, $gt: 200}}",
    "{k: {$gte: 5e-324}}",
    "{k: {$lt: 1e300}}",
};

// Filters that mix range clauses with others, or are near the shape
// without being it: each must still answer as the general matcher does,
// including which clause fails or errs first.
const char* const kOtherFilters[] = {
    "{k: {$gte: 1}, v: 'x'}",
    "{v: 7, k: {$lt: 100}}",
    "{k: {$lt: 100}, v: {$in: 1}}",
    "{v: {$in: 1}, k: {$lt: 100}}",
    "{k: {$lt: 5}, j: 1}",
    "{k: {$lt: 5, $exists: true}}",
    "{k: {$not: {$lt: 5}}}",
    "{k: {$gte: NaN}}",
    "{k: {$lte: NaN}}",
    "{k: {$lt: NumberDecimal('5')}}",
    "{k: {$lt: NumberDecimal('NaN')}}",
    "{k: {$lt: '5'}}",
    "{k: {$lt: null}}",
    "{k: {$lt: Date(5)}}",
    "{k: {$lt: MaxKey}}",
    "{k: {$gt: MinKey}}",
    "{k: {}}",
    "{'k.x': {$lt: 5}}",
    "{$and: [{k: {$lt: 5}}]}",
    "{k: {$eq: 5}}",
    "{k: {$in: [1, 2]}}",
    "{k: {$ne: 5}}",
    "{k: {$lt: 100, $foo: 1}}",
    "{k: {$lt: 100}, $comment: 'c'}",
    "{k: {$gte: 0, $lt: 100}, v: /x/}",
};

void expect_agreement(const char* filter_text, const Sample& d) {
  const BsonDocument filter = testlit::doc(filter_text);
  const BsonDocument vars;
  const RawFilter prepared(filter, vars);
  auto raw = RawDocument::from(d.bytes);
  ASSERT_TRUE(raw) << d.what;
  const MatchResult want = matches_raw(d.bytes, filter, vars, nullptr);
  EXPECT_EQ(describe(prepared.matches(*raw)), describe(want))
      << "filter " << filter_text << " on " << d.what;
  // What the bytes settle on their own is the same answer.
  if (const auto in_place = prepared.matches_in_place(*raw)) {
    EXPECT_EQ(describe(*in_place), describe(want))
        << "in place: filter " << filter_text << " on " << d.what;
  }
}

TEST(RawFilterRange, AnswersAsTheGeneralMatcher) {
  const auto docs = sample_docs();
  for (const char* text : kRangeFilters) {
    size_t in_place = 0;
    for (const Sample& d : docs) {
      expect_agreement(text, d);
      const BsonDocument filter = testlit::doc(text);
      const RawFilter prepared(filter, {});
      if (prepared.matches_in_place(*RawDocument::from(d.bytes))) ++in_place;
    }
    // Numbers, null, missing fields and kinds outside the number bracket
    // are settled on the bytes; arrays, documents and decimals are not.
    EXPECT_GE(in_place, 40u) << text;
  }
  for (const char* text : kOtherFilters) {
    for (const Sample& d : docs) expect_agreement(text, d);
  }
}

// $in of numbers, prepared as sorted lookups: every answer is the general
// matcher's over the same documents, at the same number edges, and the
// kinds it cannot settle (arrays, documents, decimals) fall back to it.
const char* const kInFilters[] = {
    "{k: {$in: [0, 3, 99, 100]}}",
    "{k: {$in: [100.0, -1]}}",
    "{k: {$in: [-0.0]}}",
    "{k: {$in: [0]}}",
    "{k: {$in: [99.99999, 5e-324, 1e300]}}",
    "{k: {$in: [Infinity, -Infinity]}}",
    "{k: {$in: [9007199254740992.0]}}",
    "{k: {$in: [9007199254740993L, 9007199254740992L]}}",
    "{k: {$in: [9007199254740993L, 2.5]}}",
    "{k: {$in: [1152921504606846976.0, 1]}}",
    "{k: {$in: [1152921504606847000L]}}",
    "{k: {$in: [9223372036854775807L, -9223372036854775808L]}}",
    "{k: {$in: [9223372036854775808.0]}}",
    "{k: {$in: [2147483647, 50L, 150]}}",
    "{k: {$in: []}}",
    "{k: {$in: [5, 500]}}",
    "{k: {$in: [3]}, v: {$in: [7, 8]}}",
    "{v: {$in: [7]}, k: {$lt: 100}}",
    "{k: {$in: [3]}, v: 'x'}",
    "{k: {$in: [3]}, v: {$in: 1}}",
    "{k: {$in: [1, NaN]}}",
    "{k: {$in: [NaN]}}",
    "{k: {$in: [5, null]}}",
    "{k: {$in: [5, '5']}}",
    "{k: {$in: [NumberDecimal('50'), 0]}}",
};

TEST(RawFilterIn, AnswersAsTheGeneralMatcher) {
  const auto docs = sample_docs();
  for (const char* text : kInFilters) {
    for (const Sample& d : docs) expect_agreement(text, d);
  }
  // Numbers, null, missing fields and the other plain kinds are settled on
  // the bytes; arrays, documents, decimals and integers past 2^53 beside
  // a double value are not.
  const BsonDocument filter = testlit::doc("{k: {$in: [0, 3, 99.5, 100]}}");
  const RawFilter prepared(filter, {});
  size_t in_place = 0;
  for (const Sample& d : docs) {
    if (prepared.matches_in_place(*RawDocument::from(d.bytes))) ++in_place;
  }
  EXPECT_GE(in_place, 30u);
}

// Each case's answer from the general matcher, the raw one and a filter
// prepared once.
void check_answers(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " on " + c.doc);
    check_both(c);
    const BsonDocument filter = testlit::doc(c.filter);
    const std::string bytes = encode_document(testlit::doc(c.doc));
    const RawFilter prepared(filter, {});
    EXPECT_EQ(describe(prepared.matches(*RawDocument::from(bytes))), describe(c.want));
  }
}

TEST(RawFilterIn, NumberEdges) {
  const Case cases[] = {
      {"{k: {$in: [1, 2]}}", "{k: 2.0}", T},
      {"{k: {$in: [1.0, 2.5]}}", "{k: 1L}", T},
      {"{k: {$in: [0]}}", "{k: -0.0}", T},
      {"{k: {$in: [-0.0]}}", "{k: 0}", T},
      {"{k: {$in: [1, 2]}}", "{k: 1.5}", F},
      {"{k: {$in: [1, 2]}}", "{k: NaN}", F},
      {"{k: {$in: [9007199254740993L]}}", "{k: 9007199254740993L}", T},
      {"{k: {$in: [9007199254740993L]}}", "{k: 9007199254740992.0}", F},
      {"{k: {$in: [1, 2]}}", "{k: [5, 2]}", T},
      {"{k: {$in: [1, 2]}}", "{k: NumberDecimal('2')}", T},
      {"{k: {$in: [1, 2]}}", "{k: null}", F},
      {"{k: {$in: [1, 2]}}", "{}", F},
      {"{k: {$in: [1, 2]}}", "{k: '1'}", F},
      {"{k: {$in: []}}", "{k: 1}", F},
  };
  check_answers(cases);
}

// The answers themselves where the arithmetic is delicate: an int64 beyond
// 2^53 against a double compares with the double read as its shortest
// decimal digits, and NaN orders against nothing.
TEST(RawFilterRange, NumberEdges) {
  const Case cases[] = {
      {"{k: {$gt: 9007199254740992.0}}", "{k: 9007199254740993L}", T},
      {"{k: {$gte: 9007199254740993L}}", "{k: 9007199254740992.0}", F},
      {"{k: {$lt: 9007199254740993L}}", "{k: 9007199254740992.0}", T},
      {"{k: {$gte: 9007199254740992L, $lte: 9007199254740992.0}}", "{k: 9007199254740992L}", T},
      {"{k: {$lt: 1152921504606846976.0}}", "{k: 1152921504606846977L}", T},
      {"{k: {$lt: 1152921504606846976.0}}", "{k: 1152921504606846990L}", T},
      {"{k: {$lte: 1152921504606846976.0}}", "{k: 1152921504606847000L}", T},
      {"{k: {$lt: 1152921504606846976.0}}", "{k: 1152921504606847000L}", F},
      {"{k: {$gt: 1152921504606846976.0}}", "{k: 1152921504606847001L}", T},
      {"{k: {$gt: 1152921504606846977L}}", "{k: 1152921504606846976.0}", T},
      {"{k: {$gt: -1152921504606846976.0}}", "{k: -1152921504606846977L}", T},
      {"{k: {$lt: 9223372036854775808.0}}", "{k: 9223372036854775807L}", T},
      {"{k: {$gt: -9223372036854775808.0}}", "{k: -9223372036854775808L}", T},
      {"{k: {$gte: 0}}", "{k: -0.0}", T},
      {"{k: {$lte: -0.0}}", "{k: 0}", T},
      {"{k: {$gt: -Infinity}}", "{k: -9223372036854775808L}", T},
      {"{k: {$lt: Infinity}}", "{k: Infinity}", F},
      {"{k: {$lte: Infinity}}", "{k: Infinity}", T},
      {"{k: {$gte: -Infinity}}", "{k: NaN}", F},
      {"{k: {$lt: 0}}", "{k: NaN}", F},
      {"{k: {$gt: 0}}", "{k: 5e-324}", T},
      {"{k: {$gte: 0, $lt: 100}}", "{k: 99.99999}", T},
      {"{k: {$gte: 0, $lt: 100}}", "{k: 100.0}", F},
      {"{k: {$gte: 0, $lt: 100}}", "{k: null}", F},
      {"{k: {$gte: 0, $lt: 100}}", "{}", F},
      {"{k: {$gte: 0, $lt: 100}}", "{k: '5'}", F},
      {"{k: {$gte: 0, $lt: 100}}", "{k: true}", F},
      {"{k: {$gte: 0, $lt: 100}}", "{k: NumberDecimal('50')}", T},
      {"{k: {$gte: 0, $lt: 100}}", "{k: [-1, 200]}", T},  // each bound by some element
      {"{k: {$gte: 0, $lt: 100}}", "{k: [5]}", T},
      {"{k: {$lt: 100}, v: {$in: 1}}", "{k: 200}", F},
      {"{k: {$lt: 100}, v: {$in: 1}}", "{k: 5}", err(2, "$in needs an array")},
  };
  check_answers(cases);
}

// Kinds whose comparison could not be settled without decoding are left
// to the general matcher; those outside the number bracket fail in place.
TEST(RawFilterRange, WhatTheBytesSettle) {
  struct InPlace {
    const char* doc;
    std::optional<bool> want;
  };
  const InPlace cases[] = {
      {"{_id: 1, k: NumberDecimal('50')}", std::nullopt},
      {"{_id: 2, k: [5]}", std::nullopt},
      {"{_id: 3, k: '5'}", false},
      {"{_id: 4, k: {x: 1}}", std::nullopt},
      {"{_id: 5, k: true}", false},
      {"{_id: 6, k: undefined}", std::nullopt},
      {"{_id: 7, k: Symbol('5')}", std::nullopt},
      {"{_id: 8, k: 50}", true},
      {"{_id: 9, k: 50.5}", true},
      {"{_id: 10, k: 500L}", false},
      {"{_id: 11, k: null}", false},
      {"{_id: 12}", false},
  };
  const BsonDocument filter = testlit::doc("{k: {$gte: 0, $lt: 100}}");
  const RawFilter prepared(filter, {});
  for (const InPlace& c : cases) {
    const std::string bytes = encode_document(testlit::doc(c.doc));
    EXPECT_EQ(prepared.matches_in_place(*RawDocument::from(bytes)), c.want) << c.doc;
  }
  // Bytes that do not read as a document reach no filter: the general
  // matcher refuses them with the bare signal.
  const std::string_view cut("\x05\x00\x00", 3);
  EXPECT_FALSE(RawDocument::from(cut));
  EXPECT_EQ(describe(matches_raw(cut, filter, {}, nullptr)), "bare fall-back");
}

// Which clauses are prepared as numeric ranges: a top-level field whose
// predicate holds only $gt, $gte, $lt and $lte with int32, int64 or
// non-NaN double operands; each clause on its own.
TEST(RawFilterRange, OnlyNumericRangeClausesOnTopLevelFields) {
  struct Shape {
    const char* filter;
    std::vector<Kind> kinds;
  };
  const Shape cases[] = {
      {"{k: {$gte: 0, $lt: 100}}", {Kind::kRange}},
      {"{k: {$gt: 1.5}, j: {$lte: 2L}}", {Kind::kRange, Kind::kRange}},
      {"{}", {}},
      {"{k: 5}", {Kind::kEqInt}},
      {"{k: {$eq: 5}}", {Kind::kGeneral}},
      {"{k: {$in: [1, 2]}}", {Kind::kIn}},
      {"{k: {$in: []}}", {Kind::kIn}},
      {"{k: {$in: [1, 2L, 2.5]}, j: {$lt: 5}}", {Kind::kIn, Kind::kRange}},
      {"{k: {$in: [1, NaN]}}", {Kind::kGeneral}},
      {"{k: {$in: [1, null]}}", {Kind::kGeneral}},
      {"{k: {$in: [1, '1']}}", {Kind::kGeneral}},
      {"{k: {$in: [1, /x/]}}", {Kind::kGeneral}},
      {"{k: {$in: [1, [1]]}}", {Kind::kGeneral}},
      {"{k: {$in: [NumberDecimal('1')]}}", {Kind::kGeneral}},
      {"{k: {$in: 1}}", {Kind::kGeneral}},
      {"{k: {$in: [1], $gt: 0}}", {Kind::kGeneral}},
      {"{'k.x': {$in: [1]}}", {Kind::kGeneral}},
      {"{k: {$nin: [1]}}", {Kind::kGeneral}},
      {"{k: {$ne: 5}}", {Kind::kGeneral}},
      {"{k: {$gte: NaN}}", {Kind::kGeneral}},
      {"{k: {$gte: 0, $lt: NaN}}", {Kind::kGeneral}},
      {"{k: {$lt: NumberDecimal('5')}}", {Kind::kGeneral}},
      {"{k: {$lt: '5'}}", {Kind::kGeneral}},
      {"{k: {$lt: null}}", {Kind::kGeneral}},
      {"{k: {$lt: Date(5)}}", {Kind::kGeneral}},
      {"{k: {$lt: MaxKey}}", {Kind::kGeneral}},
      {"{k: {$lt: true}}", {Kind::kGeneral}},
      {"{k: {}}", {Kind::kGeneral}},
      {"{'k.x': {$lt: 5}}", {Kind::kGeneral}},
      {"{'': {$lt: 5}}", {Kind::kGeneral}},
      {"{$and: [{k: {$lt: 5}}]}", {Kind::kGeneral}},
      {"{k: {$lt: 5}, j: 1}", {Kind::kRange, Kind::kEqInt}},
      {"{j: 'x', k: {$lt: 5}, $comment: 'c'}", {Kind::kEqString, Kind::kRange, Kind::kGeneral}},
      {"{k: {$lt: 5, $exists: true}}", {Kind::kGeneral}},
      {"{k: {$not: {$lt: 5}}}", {Kind::kGeneral}},
  };
  for (const Shape& c : cases) {
    const BsonDocument filter = testlit::doc(c.filter);
    const RawFilter prepared(filter, {});
    std::vector<Kind> kinds;
    for (const RawFilter::Clause& clause : prepared.clauses()) kinds.push_back(clause.kind);
    EXPECT_EQ(kinds, c.kinds) << c.filter;
  }
}

}  // namespace
}  // namespace morvalen_core::query
