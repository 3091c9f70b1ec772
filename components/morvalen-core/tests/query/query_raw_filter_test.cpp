// RawFilter decides common top-level clauses on the stored bytes; whatever
// it settles must be what matches_raw answers, errors and fall-backs
// included. Every filter below runs on every document below through both.
#include <gtest/gtest.h>

#include <cstring>

#include "query_test_support.h"

namespace morvalen_core::query {
namespace {

using namespace testing;  // NOLINT

// The raw bytes of a document whose body is `elements` (already encoded).
std::string framed(const std::string& elements) {
  std::string out;
  const auto total = static_cast<int32_t>(elements.size() + 5);
  out.append(reinterpret_cast<const char*>(&total), 4);
  out += elements;
  out.push_back('\0');
  return out;
}

std::string element(std::string_view name, const BsonValue& v) {
  std::string body;
  append_element(body, name, v);
  return body;
}

void expect_agreement(const BsonDocument& filter, const std::string& bytes,
                      const std::string& what, const collation::Collation* coll = nullptr) {
  const BsonDocument vars;
  const RawFilter prepared(filter, vars, coll);
  auto raw = RawDocument::from(bytes);
  ASSERT_TRUE(raw) << what;
  EXPECT_EQ(describe(prepared.matches(*raw)), describe(matches_raw(bytes, filter, vars, coll)))
      << "filter " << debug_string(filter) << " on " << what;
}

const char* const kFilters[] = {
    "{a: 7}",
    "{a: 7L}",
    "{a: 7.0}",
    "{a: 7.5}",
    "{a: 0}",
    "{a: -0.0}",
    "{a: NaN}",
    "{a: Infinity}",
    "{a: 9007199254740993L}",
    "{a: 9007199254740992.0}",
    "{a: 9223372036854775807L}",
    "{a: NumberDecimal('7')}",
    "{a: 'x'}",
    "{a: ''}",
    "{a: 'r0'}",
    "{a: true}",
    "{a: null}",
    "{a: {b: 7}}",
    "{a: [7]}",
    "{a: /x/}",
    "{a: /^ab/}",
    "{a: /r0/}",
    "{a: /^/}",
    "{a: //}",
    "{a: /x/i}",
    "{a: /^a.c/}",
    "{a: /a b/}",
    "{a: /x$/}",
    "{a: /^x/m}",
    "{a: {$regex: 'r0'}}",
    "{a: {$regex: '^ab'}}",
    "{a: {$regex: 'ab', $options: 'i'}}",
    "{a: {$regex: '('}}",
    "{a: {$eq: 7}}",
    "{a: {$gt: 6}}",
    "{'a.b': 7}",
    "{'': 7}",
    "{abcdefg: 7}",
    "{abcdefgh: 7}",
    "{abcdefghijklmnop: 'x'}",
    "{a: 7, b: 'x'}",
    "{b: 'x', a: 7}",
    "{a: 7, b: {$in: 1}}",
    "{a: 8, b: {$in: 1}}",
    "{b: {$in: 1}, a: 8}",
    "{$or: [{a: 7}, {b: 'x'}]}",
    "{a: 7, $comment: 'c'}",
};

const char* const kDocs[] = {
    "{}",
    "{a: 7}",
    "{a: 7L}",
    "{a: 7.0}",
    "{a: 7.5}",
    "{a: 0}",
    "{a: -0.0}",
    "{a: NaN}",
    "{a: Infinity}",
    "{a: NumberDecimal('7')}",
    "{a: NumberDecimal('7.00')}",
    "{a: NumberDecimal('NaN')}",
    "{a: 9007199254740993L}",
    "{a: 9007199254740992L}",
    "{a: 9007199254740992.0}",
    "{a: 9223372036854775807L}",
    "{a: [1, 7]}",
    "{a: [[7]]}",
    "{a: []}",
    "{a: ['x', 'y']}",
    "{a: null}",
    "{a: undefined}",
    "{a: 'x'}",
    "{a: ''}",
    "{a: 'xyz'}",
    "{a: 'r0'}",
    "{a: 'user r0001'}",
    "{a: 'abc'}",
    "{a: 'ABC'}",
    "{a: 'a b'}",
    "{a: 'b\nx'}",
    "{a: Symbol('x')}",
    "{a: Code('x')}",
    "{a: true}",
    "{a: false}",
    "{a: {b: 7}}",
    "{a: {b: 'x'}}",
    "{a: ObjectId('0123456789abcdef01234567')}",
    "{a: Date(7)}",
    "{a: Timestamp(7, 1)}",
    "{a: MinKey}",
    "{a: MaxKey}",
    "{a: /x/}",
    "{a: BinData(0, '07')}",
    "{b: 'x'}",
    "{b: 'x', a: 7}",
    "{aa: 7, a: 8}",
    "{ab: 7, a: 7}",
    "{'': 7}",
    "{abcdefg: 7}",
    "{abcdefgh: 7}",
    "{abcdefghi: 7, abcdefgh: 'x'}",
    "{abcdefghijklmnop: 'x'}",
    "{a: 7, b: 1}",
};

TEST(RawFilter, AgreesWithTheGeneralMatcher) {
  for (const char* f : kFilters) {
    const BsonDocument filter = testlit::doc(f);
    for (const char* d : kDocs) {
      expect_agreement(filter, encode_document(testlit::doc(d)), d);
    }
  }
}

// The fast path's own answers, beside the agreement above, for the cases
// its arithmetic decides.
TEST(RawFilter, NumericEquality) {
  const Case cases[] = {
      {"{a: 7}", "{a: 7.0}", T},
      {"{a: 7}", "{a: 7L}", T},
      {"{a: 7.0}", "{a: 7}", T},
      {"{a: 7}", "{a: NumberDecimal('7.00')}", T},
      {"{a: 0}", "{a: -0.0}", T},
      {"{a: NaN}", "{a: NaN}", T},
      {"{a: NaN}", "{a: NumberDecimal('NaN')}", T},
      {"{a: NaN}", "{a: 7}", F},
      {"{a: 9007199254740993L}", "{a: 9007199254740992.0}", F},
      {"{a: 9007199254740992L}", "{a: 9007199254740992.0}", T},
      {"{a: 7}", "{a: [1, 7]}", T},
      {"{a: 7}", "{a: [[7]]}", F},
      {"{a: 7}", "{a: '7'}", F},
      {"{a: 7}", "{}", F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " on " + c.doc);
    const BsonDocument filter = testlit::doc(c.filter);
    const std::string bytes = encode_document(testlit::doc(c.doc));
    const RawFilter prepared(filter, {});
    EXPECT_EQ(describe(prepared.matches(*RawDocument::from(bytes))), describe(c.want));
  }
}

// Bytes no encoder writes: strings that are not UTF-8, a name given twice,
// the wanted field after one of a kind the tight pass does not size, and a
// name running into the final byte.
TEST(RawFilter, UnusualBytesAgree) {
  const std::string bad_utf8 = "\xff\xfe";
  std::vector<std::pair<std::string, std::string>> docs = {
      {"a not UTF-8", framed(element("a", BsonValue(bad_utf8)))},
      {"a is x", framed(element("a", BsonValue(std::string("x"))))},
      {"a twice", framed(element("a", BsonValue(8)) + element("a", BsonValue(7)))},
      {"a twice, string first",
       framed(element("a", BsonValue("x")) + element("a", BsonValue(7)))},
      {"regex before a",
       framed(element("r", BsonValue(BsonRegex{"p", ""})) + element("a", BsonValue(7)))},
      {"symbol before a",
       framed(element("s", BsonValue(BsonSymbol{"x"})) + element("a", BsonValue("x")))},
      {"b not UTF-8 before a",
       framed(element("b", BsonValue(bad_utf8)) + element("a", BsonValue(7)))},
      {"empty", framed("")},
  };
  // A trailing element whose name has no terminator before the end.
  std::string cut = framed(element("a", BsonValue(7)));
  cut.insert(cut.size() - 1, std::string("\x10" "abcdefghij", 11));
  const auto total = static_cast<int32_t>(cut.size());
  std::memcpy(cut.data(), &total, 4);
  docs.emplace_back("unterminated name", cut);
  // A boolean byte that is neither 0 nor 1.
  std::string odd_bool = framed(element("a", BsonValue(true)));
  odd_bool[odd_bool.size() - 2] = '\x02';
  docs.emplace_back("boolean byte 2", odd_bool);

  const char* const filters[] = {"{a: 7}",   "{a: 'x'}",        "{a: /x/}", "{a: /^x/}",
                                 "{a: /x+/}", "{a: 7, b: 'y'}", "{a: 7.5}", "{a: true}"};
  for (const char* f : filters) {
    for (const auto& [what, bytes] : docs) expect_agreement(testlit::doc(f), bytes, what);
  }
}

// A string equality under a collation is left to the general matcher.
TEST(RawFilter, CollationTakesTheGeneralPath) {
  const collation::Collation ci{.strength = 2};
  for (const char* d : {"{a: 'ABC'}", "{a: 'abc'}", "{a: 'abd'}", "{a: 7}"}) {
    expect_agreement(testlit::doc("{a: 'abc'}"), encode_document(testlit::doc(d)), d, &ci);
    expect_agreement(testlit::doc("{a: /^ab/}"), encode_document(testlit::doc(d)), d, &ci);
  }
}

// The name scan reads names a word at a time: every name length around
// the word's size, names that are prefixes of others, and elements right
// at the end of the document find what the iterator finds.
TEST(RawDocumentFind, EveryNameLengthAroundAWord) {
  std::vector<std::string> names;
  for (size_t n = 0; n <= 17; ++n) {
    std::string name;
    for (size_t i = 0; i < n; ++i) name.push_back(static_cast<char>('a' + i));
    names.push_back(name);
  }
  names.push_back("b");
  names.push_back("abcdefgx");
  for (size_t skip = 0; skip < names.size(); ++skip) {
    std::string body;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i == skip) continue;
      append_element(body, names[i], BsonValue(static_cast<int32_t>(i)));
    }
    const std::string bytes = framed(body);
    const RawDocument raw = *RawDocument::from(bytes);
    for (const std::string& want : names) {
      std::optional<int32_t> expected;
      auto it = raw.iter();
      RawElement e;
      while (it.next(e)) {
        if (e.name == want) {
          expected = e.as_int32();
          break;
        }
      }
      auto found = raw.find(want);
      ASSERT_TRUE(found);
      ASSERT_EQ(found->has_value(), expected.has_value()) << want << " without " << names[skip];
      if (expected) {
        EXPECT_EQ((*found)->as_int32(), *expected) << want;
        EXPECT_EQ((*found)->name, want);
      }
    }
    // A name holding a NUL matches nothing.
    EXPECT_FALSE(raw.find(std::string_view("a\0b", 3))->has_value());
  }
  // The last element's name and value end at the document's final byte.
  for (size_t n = 0; n <= 9; ++n) {
    const std::string name(n, 'z');
    const std::string bytes = framed(element(name, BsonValue(BsonNull{})));
    auto found = RawDocument::from(bytes)->find(name);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->has_value()) << n;
  }
}

}  // namespace
}  // namespace morvalen_core::query
