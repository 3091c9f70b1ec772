/*
 * Checks the JSON reader and the functions that work on its tree: two writers, number
 * normalisation, member lookup, key existence, containment and equality. The tree keeps what was
 * read, including duplicate keys and the spelling of numbers. write_json prints it in that form,
 * while write_jsonb sorts keys, drops duplicates and normalises numbers. The reader limits nesting
 * depth, and the writers and comparisons rely on the same limit.
 */
#include "morvalen_pgplan/json.h"

#include <gtest/gtest.h>

namespace morvalen_pgplan::json {
namespace {

// Uses EXPECT because ASSERT returns without a value and so cannot be used in a function that
// returns one. After a failed parse the caller gets a default Json, and the test carries on with
// the failure recorded.
Json parsed(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r) << text;
  return r ? std::move(*r) : Json();
}

std::string json_text(const Json& v) {
  std::string out;
  EXPECT_TRUE(write_json(v, out));
  return out;
}

// The jsonb writer can fail on a tree that parsed well, for instance on a number outside the
// numeric limits, so its error is printed.
std::string jsonb_text(const Json& v) {
  std::string out;
  auto r = write_jsonb(v, out);
  EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  return out;
}

TEST(Json, ParseFailureKinds) {
  struct Case {
    std::string_view text;
    ParseFailure kind;
  };
  const Case cases[] = {
      {"[1,]", ParseFailure::Syntax},
      {"{\"a\":1,}", ParseFailure::Syntax},
      {"01", ParseFailure::Syntax},
      {"1.", ParseFailure::Syntax},
      {".5", ParseFailure::Syntax},
      {"-", ParseFailure::Syntax},
      {"1e", ParseFailure::Syntax},
      {"tru", ParseFailure::Syntax},
      {"nul", ParseFailure::Syntax},
      {"{} x", ParseFailure::Syntax},
      {"", ParseFailure::Syntax},
      {"\"abc", ParseFailure::Syntax},
      {"\"a\tb\"", ParseFailure::Syntax},
      {"\"\\x\"", ParseFailure::Syntax},
      {"{1:2}", ParseFailure::Syntax},
      {"\"\\u12\"", ParseFailure::Syntax},
      {"\"\\ud83d\\uzzzz\"", ParseFailure::Syntax},
      {"\"\\ude00\"", ParseFailure::LoneSurrogate},
      {"\"\\ud83dx\"", ParseFailure::LoneSurrogate},
      {"\"\\ud83d\\u0041\"", ParseFailure::LoneSurrogate},
      {"\"\\u0000\"", ParseFailure::NullCodePoint},
      {"[\"\\u0000\", \"\\ude00\"]", ParseFailure::NullCodePoint},
      {"{\"a\\ud83d\":1}", ParseFailure::LoneSurrogate},
      // An escape the tree cannot hold does not excuse a syntax error
      // anywhere in the text: json keeps the text of those escapes, so only
      // well-formed JSON may report them.
      {"[\"\\u0000\"", ParseFailure::Syntax},
      {"\"\\ude00", ParseFailure::Syntax},
      {"\"\\ude00\" x", ParseFailure::Syntax},
      {"[\"\\ude00\",]", ParseFailure::Syntax},
      {"{\"a\\ud83d\":}", ParseFailure::Syntax},
      {"[\"\\ud83d\", 1", ParseFailure::Syntax},
      {"[\"\\u0000\", 01]", ParseFailure::Syntax},
      {"[\"\\ud83d\\u0041\", \"\\q\"]", ParseFailure::Syntax},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.kind) << c.text;
  }
  EXPECT_TRUE(parse(" [ ] "));
  EXPECT_TRUE(parse("-0"));
  // The pair is joined into one code point: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, stored as
  // four UTF-8 bytes.
  EXPECT_EQ(parsed("\"\\ud83d\\ude00\"").text(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(parsed("\"\\u00E9\\/\"").text(), "\xC3\xA9/");
}

TEST(Json, JsonAndJsonbTexts) {
  // In jsonb the last duplicate wins, so "a" is 4, and shorter keys sort before longer ones, which
  // puts "aa" after "b".
  const Json v = parsed(R"({"b": 1, "a": 2, "aa": 3, "a": 4})");
  EXPECT_EQ(json_text(v), R"({"b": 1, "a": 2, "aa": 3, "a": 4})");
  EXPECT_EQ(jsonb_text(v), R"({"a": 4, "b": 1, "aa": 3})");
  // The normal form keeps trailing zeros, so 1.50 stays as it is, but exponents are written out
  // and minus zero loses its sign. Sorting applies to nested objects too, while array order is
  // kept.
  const Json nested = parsed(R"( {"x":[1.50,{"z":1e2,"y":-0}] , "e":{}, "f":[]} )");
  EXPECT_EQ(json_text(nested), R"({"x": [1.50, {"z": 1e2, "y": -0}], "e": {}, "f": []})");
  EXPECT_EQ(jsonb_text(nested), R"({"e": {}, "f": [], "x": [1.50, {"y": 0, "z": 100}]})");
}

TEST(Json, NumberNormalText) {
  struct Case {
    std::string_view in, out;
  };
  // The digits after the point are the fraction digits written minus the exponent, and never below
  // zero. "-12.30e1" has 2 - 1 = 1, giving -123.0; "10e-1" has 0 + 1 = 1, giving 1.0; "1e2" would
  // have -2, so it has none. Zero follows the same rule, which is why "-0.00e1" is 0.0.
  const Case cases[] = {
      {"1.50", "1.50"},    {"1e2", "100"},       {"1E+2", "100"},        {"1E-2", "0.01"},
      {"12.5e-1", "1.25"}, {"0.0001e2", "0.01"}, {"-12.30e1", "-123.0"}, {"-1.5e-3", "-0.0015"},
      {"-0", "0"},         {"-0.0", "0.0"},      {"-0.00e1", "0.0"},     {"0e5", "0"},
      {"10e-1", "1.0"},    {"1e-16383", ""},     {"123", "123"},         {"-7", "-7"},
  };
  for (const auto& c : cases) {
    auto r = normalise_number(c.in);
    ASSERT_TRUE(r) << c.in;
    // An empty expected text marks the row whose result is too long to list, so only its length is
    // compared.
    if (c.out.empty()) {
      EXPECT_EQ(r->size(), 16385u) << c.in;  // "0." and 16383 digits
    } else {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
  // A one and 131071 zeros: 131072 digits before the point is the most that is allowed.
  EXPECT_EQ(normalise_number("1e131071")->size(), 131072u);
  // Beyond the numeric limits the number is refused instead of written out.
  for (std::string_view big : {"1e1000000000", "1e131072", "1e-16384", "0.0e-16383",
                               "1e99999999999999999999", "-1e-99999999999999999999"}) {
    // Some of these exponents do not even fit in 64 bits, so they have to be refused while being
    // read. "0.0e-16383" is zero, but it would need 1 + 16383 = 16384 fraction digits, one too
    // many.
    auto r = normalise_number(big);
    ASSERT_FALSE(r) << big;
    EXPECT_EQ(r.error().kind(), ErrorKind::NumericOutOfRange);
    EXPECT_EQ(r.error().message(), "value overflows numeric format");
  }
}

TEST(Json, StringEscapes) {
  std::string out;
  write_json_string(std::string("\x1B/\"\\\b\f\n\r\t\x01\xC3\xA9", 12), out);
  EXPECT_EQ(out, "\"\\u001b/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\xC3\xA9\"");
}

TEST(Json, MemberLookup) {
  const Json array = parsed("[10, 20, 30]");
  struct Case {
    std::string_view key;
    const char* text;  // nullptr: nothing
  };
  // On an array the key is read as an index. A negative one counts from the end: -1 is 3 - 1 = 2,
  // the value 30. The whole key must be a number, so "1x" and a lone "+" find nothing, and neither
  // does an index outside the array or beyond 64 bits.
  const Case cases[] = {{"-1", "30"},
                        {"+1", "20"},
                        {"0", "10"},
                        {"-3", "10"},
                        {"3", nullptr},
                        {"-4", nullptr},
                        {"1x", nullptr},
                        {"", nullptr},
                        {"+", nullptr},
                        {"99999999999999999999", nullptr},
                        {"-9223372036854775808", nullptr}};
  for (const auto& c : cases) {
    const Json* m = member(array, c.key);
    if (c.text == nullptr) {
      EXPECT_EQ(m, nullptr) << c.key;
    } else {
      ASSERT_NE(m, nullptr) << c.key;
      EXPECT_EQ(m->text(), c.text);
    }
  }
  // Lookup on a tree with duplicate keys returns the first one, unlike write_jsonb, which keeps
  // the last. The two agree only once duplicates have been removed.
  const Json object = parsed(R"({"a": 1, "a": 2})");
  ASSERT_NE(member(object, "a"), nullptr);
  EXPECT_EQ(member(object, "a")->text(), "1");
  EXPECT_EQ(member(parsed("\"s\""), "0"), nullptr);
}

TEST(Json, KeyExistence) {
  // A key matches a string scalar, a string element of an array or a member name. Numbers do not
  // match, even when their text is the same.
  EXPECT_TRUE(contains_key(parsed("\"foo\""), "foo"));
  EXPECT_TRUE(contains_key(parsed(R"(["foo", 1])"), "foo"));
  EXPECT_FALSE(contains_key(parsed(R"(["foo", 1])"), "1"));
  EXPECT_TRUE(contains_key(parsed(R"({"a": null})"), "a"));
  EXPECT_FALSE(contains_key(parsed("1"), "1"));
}

TEST(Json, ContainmentAndEquality) {
  struct Case {
    std::string_view left, right;
    bool contains;
  };
  // Arrays are compared without regard to order, and each element on the right needs a match on
  // the left: [2, 1] is within [1, 2, [3]]. Objects need every right-hand member, with containment
  // applied to its value. Numbers match by value, so 1.0 holds 1.
  const Case cases[] = {
      {"[1, 2, [3]]", "[[3]]", true},
      {"[1, 2, [3]]", "[2, 1]", true},
      {"[1, 2, [3]]", "2", true},
      {R"({"a": {"b": 1, "c": 2}})", R"({"a": {"b": 1}})", true},
      {R"({"y": 1})", R"({"x": 1})", false},
      {"{}", R"({"x": 1})", false},
      {R"({"a": 1})", "{}", true},
      {"[]", "[]", true},
      // Only the top level lets an array hold a bare scalar; an object on
      // the right is never contained in an array.
      {R"({"a": [1, 2]})", R"({"a": 1})", false},
      {R"([{"a": 1}])", R"({"a": 1})", false},
      {"[[1, 2]]", "[1]", false},
      {"[1.0]", "1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains(parsed(c.left), parsed(c.right)), c.contains) << c.left << " @> " << c.right;
  }
  // Numbers are equal by value and not by spelling, and the order of object members does not
  // count.
  EXPECT_EQ(equal(parsed("[1, 1.0, 1e0]"), parsed("[1e0, 1, 1.00]")), true);
  EXPECT_EQ(equal(parsed(R"({"a": 1, "b": 2})"), parsed(R"({"b": 2, "a": 1})")), true);
  EXPECT_EQ(equal(parsed(R"({"a": 1})"), parsed(R"({"a": 1, "b": 2})")), false);
  // These exponents are far too large to write the numbers out, so equality has to work without
  // expanding them.
  EXPECT_EQ(equal(parsed("1e99999999999999999999"), parsed("1e99999999999999999999")), true);
  EXPECT_EQ(equal(parsed("1e99999999999999999999"), parsed("2e99999999999999999999")), false);
  EXPECT_EQ(equal(parsed("-1"), parsed("1")), false);
  EXPECT_EQ(equal(parsed("0.5"), parsed("0.50")), true);
  EXPECT_EQ(equal(parsed("\"1\""), parsed("1")), false);
}

// Deep nesting fails as a syntax error instead of exhausting the stack; every
// tree the reader accepts can be written and compared.
TEST(Json, NestingDepthIsCapped) {
  // The brackets are balanced, so nothing but the depth can make this text fail.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ParseFailure::Syntax);
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s;
  }();
  EXPECT_FALSE(parse(deep_objects));

  // Exactly kMaxDepth levels are accepted and one more is refused. Brackets without elements are
  // written without spaces, so the output equals the input.
  const std::string at_cap = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto ok = parse(at_cap);
  ASSERT_TRUE(ok);
  EXPECT_EQ(jsonb_text(*ok), at_cap);
  EXPECT_EQ(contains(*ok, *ok), true);
  EXPECT_EQ(equal(*ok, *ok), true);
  EXPECT_FALSE(parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')));

  // A tree built deeper than the cap (not by the reader) is refused by the
  // writers and comparisons.
  Json built = Json::array();
  // Starts from one array and wraps it kMaxDepth + 1 times, which makes kMaxDepth + 2 levels.
  // Moving the inner array avoids copying the whole tree at each step.
  for (int i = 0; i < kMaxDepth + 1; ++i) built = Json::array({std::move(built)});
  std::string out;
  auto w = write_jsonb(built, out);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "invalid input syntax for type json");
  EXPECT_FALSE(equal(built, built));
  EXPECT_FALSE(contains(built, built));
}

}  // namespace
}  // namespace morvalen_pgplan::json
