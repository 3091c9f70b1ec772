// String, substring-search, regular-expression and conversion operators
// through eval, with exact result types, codes and messages; broken UTF-8
// must never be read past its end (the sanitizers watch these cases).
#include "morvalen_core/expressions_strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "expressions_test_json.h"

namespace morvalen_core::expressions {
namespace {

// The ordered JSON type keeps keys as written, which matters because BSON documents are ordered
// and the results are compared as text.
BsonValue JD(std::string_view text) {
  return testjson::to_bson(nlohmann::ordered_json::parse(text));
}

// The outcome as text: "<type> <debug form>", "BARE", or "ERR <code>".
std::string outcome(const Result<BsonValue>& r) {
  // The type label in front makes each row fix the result type as well as the value, so an int 5
  // cannot stand in for a long or a double.
  if (r) return std::string(bson_type_label(r->type())) + " " + debug_string(*r);
  if (r.error().is_bare()) return "BARE";
  return "ERR " + std::to_string(r.error().code());
}

// Taking a built BsonValue lets a test pass what its JSON text cannot carry, such as ill-formed
// UTF-8 in a document field or a regular expression assembled by hand. The variables are empty in
// each run.
std::string run_value(const BsonValue& expr, const BsonDocument& doc = {}) {
  const BsonDocument vars;
  return outcome(eval(expr, EvalContext{doc, vars}));
}

// The document text has to be a JSON object, since the parsed value is taken as a document.
std::string run(std::string_view expr, std::string_view doc = "{}") {
  return run_value(JD(expr), JD(doc).as_document());
}

// The expected text is compared as it stands, without being parsed first. It must follow the debug
// form exactly, including the space after commas and colons and the type label in front.
struct Case {
  std::string_view expr;
  std::string_view expect;
  std::string_view doc = "{}";
};

void run_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(run(c.expr, c.doc), c.expect) << c.expr << " on " << c.doc;
}

// These rows are for server errors only: a value or a bare error fails the check before code and
// message are compared.
struct MessageCase {
  std::string_view expr;
  int32_t code;
  std::string_view message;
  std::string_view doc = "{}";
};

void run_message_cases(std::initializer_list<MessageCase> cases) {
  for (const MessageCase& c : cases) {
    const BsonDocument d = JD(c.doc).as_document();
    const BsonDocument vars;
    auto r = eval(JD(c.expr), EvalContext{d, vars});
    // An ASSERT in a helper returns from the helper alone. The remaining rows of this call are
    // then skipped, but the calling test goes on with its next statement. The two checks also
    // guard the reads of error, code and message below.
    ASSERT_FALSE(r.has_value()) << c.expr;
    ASSERT_TRUE(r.error().is_server_error()) << c.expr;
    EXPECT_EQ(r.error().code(), c.code) << c.expr;
    EXPECT_EQ(r.error().message(), c.message) << c.expr;
  }
}

// $concat goes from left to right: null before a number gives null, while a number before null
// gives 16702. Null does not stop evaluation, though, since [null, {"$concat": [1]}] still reports
// the inner error. Case changes touch ASCII letters only, so "äbé" becomes "äBé". Trimming takes
// whole characters from the given set, and an empty set removes nothing.
TEST(StringOperators, ConcatCaseTrimSplitReplace) {
  // Replacement scans from the left without overlap, so "aaa" with "aa" becoming "b" gives "ba".
  // An empty search text matches before each character and at the end, which turns "éa" into
  // "-é-a-" without cutting the two bytes of é. $split keeps empty pieces: "abc" split by itself
  // gives two empty strings. $strcasecmp treats null as the empty string.
  run_cases({
      {R"({"$concat": ["a", "b", null]})", "null null"},
      {R"({"$concat": ["a", 1]})", "ERR 16702"},
      {R"({"$concat": [null, 1]})", "null null"},
      {R"({"$concat": [1, null]})", "ERR 16702"},
      {R"({"$concat": [null, {"$concat": [1]}]})", "ERR 16702"},
      {R"({"$concat": "$s"})", R"(string "b")", R"({"s": "b"})"},
      {R"({"$concat": []})", R"(string "")"},
      {R"({"$concat": ["a", "$s", "c"]})", R"(string "abc")", R"({"s": "b"})"},
      {R"({"$toUpper": 1.5})", R"(string "1.5")"},
      {R"({"$toUpper": 1e6})", R"(string "1E+06")"},
      {R"({"$toUpper": null})", R"(string "")"},
      {R"({"$toUpper": "äbé"})", R"(string "äBé")"},
      {R"({"$toLower": "ÄBÉ"})", R"(string "ÄbÉ")"},
      {R"({"$toUpper": [{"$numberLong": "7"}]})", R"(string "7")"},
      {R"({"$toUpper": true})", "ERR 16007"},
      {R"({"$trim": {"input": " \t a b \t "}})", R"(string "a b")"},
      {R"({"$trim": {"input": "xyaxy", "chars": "xy"}})", R"(string "a")"},
      {R"({"$ltrim": {"input": "xyaxy", "chars": "xy"}})", R"(string "axy")"},
      {R"({"$rtrim": {"input": "xyaxy", "chars": "xy"}})", R"(string "xya")"},
      {R"({"$trim": {"input": "éaé", "chars": "é"}})", R"(string "a")"},
      {R"({"$trim": {"input": "  a", "chars": ""}})", R"(string "  a")"},
      {R"({"$trim": {"input": "\u2003a\u00a0"}})", R"(string "a")"},
      {R"({"$ltrim": {"input": null}})", "null null"},
      {R"({"$trim": {"input": "a", "chars": null}})", "null null"},
      {R"({"$trim": {"input": 5}})", "BARE"},
      {R"({"$trim": {"input": "a", "chars": 5}})", "BARE"},
      {R"({"$split": ["a,b,,c", ","]})", R"(array ["a", "b", "", "c"])"},
      {R"({"$split": ["abc", "abc"]})", R"(array ["", ""])"},
      {R"({"$split": ["", "x"]})", R"(array [""])"},
      {R"({"$split": [null, 5]})", "null null"},
      {R"({"$split": ["a", ""]})", "ERR 40087"},
      {R"({"$split": [1, ","]})", "ERR 40085"},
      {R"({"$split": ["a", 1]})", "ERR 10503900"},
      {R"({"$split": ["a"]})", "BARE"},
      {R"({"$replaceAll": {"input": "aaa", "find": "aa", "replacement": "b"}})", R"(string "ba")"},
      {R"({"$replaceAll": {"input": "ab", "find": "", "replacement": "-"}})", R"(string "-a-b-")"},
      {R"({"$replaceAll": {"input": "éa", "find": "", "replacement": "-"}})", R"(string "-é-a-")"},
      {R"({"$replaceOne": {"input": "ab", "find": "", "replacement": "-"}})", R"(string "-ab")"},
      {R"({"$replaceOne": {"input": "abab", "find": "b", "replacement": "X"}})",
       R"(string "aXab")"},
      {R"({"$replaceOne": {"input": "ab", "find": "b", "replacement": null}})", "null null"},
      {R"({"$replaceAll": {"input": "ab", "find": 1, "replacement": "x"}})", "BARE"},
      {R"({"$strcasecmp": ["abc", "ABC"]})", "int 0"},
      {R"({"$strcasecmp": ["a", "B"]})", "int -1"},
      {R"({"$strcasecmp": ["ab", "a"]})", "int 1"},
      {R"({"$strcasecmp": [null, ""]})", "int 0"},
      {R"({"$strcasecmp": ["a"]})", "BARE"},
      {R"({"$strcasecmp": ["a", [1]]})", "ERR 16007"},
  });
}

// The byte forms are lenient about positions: 1.9 and 2.9 are cut to 1 and 2, a negative length
// runs to the end, and a start beyond the text gives "". They decline when a cut falls inside a
// character, as at byte 1 of "é".
TEST(StringOperators, LengthsAndSubstrings) {
  // The code point form is stricter and gives each fault its own code. For the start, a wrong type
  // is 34450, a fraction 34451 and a negative number 34455; for the length they are 34452, 34453
  // and 34454. A length beyond the end is simply cut, so "héllo" from 3 for 100 gives "lo".
  run_cases({
      {R"({"$strLenBytes": "é"})", "int 2"},
      {R"({"$strLenCP": "é"})", "int 1"},
      {R"({"$strLenCP": ["héllo"]})", "int 5"},
      {R"({"$strLenCP": "$nope"})", "ERR 34471"},
      {R"({"$strLenBytes": null})", "ERR 34473"},
      {R"({"$substrBytes": ["abcdef", 2, 3]})", R"(string "cde")"},
      {R"({"$substrBytes": ["abcdef", 2, -1]})", R"(string "cdef")"},
      {R"({"$substrBytes": ["abcdef", 10, 2]})", R"(string "")"},
      {R"({"$substrBytes": ["abcdef", 1.9, 2.9]})", R"(string "bc")"},
      {R"({"$substr": ["abcdef", 0, 2]})", R"(string "ab")"},
      {R"({"$substrBytes": ["é", 1, 1]})", "BARE"},
      {R"({"$substrBytes": ["éa", 0, 1]})", "BARE"},
      {R"({"$substrBytes": [null, "x", "y"]})", R"(string "")"},
      {R"({"$substrBytes": ["ab", -1, 1]})", "BARE"},
      {R"({"$substrBytes": ["ab", true, 1]})", "BARE"},
      {R"({"$substrBytes": [12345, 1, 2]})", R"(string "23")"},
      {R"({"$substrBytes": [{"a": 1}, 1, 2]})", "ERR 16007"},
      {R"({"$substrCP": ["héllo", 1, 2]})", R"(string "él")"},
      {R"({"$substrCP": ["héllo", 3, 100]})", R"(string "lo")"},
      {R"({"$substrCP": ["héllo", 9, 1]})", R"(string "")"},
      {R"({"$substrCP": ["héllo", 2.0, {"$numberLong": "9223372036854775807"}]})",
       R"(string "llo")"},
      {R"({"$substrCP": ["abc", -1, 1]})", "ERR 34455"},
      {R"({"$substrCP": ["abc", 1, -1]})", "ERR 34454"},
      {R"({"$substrCP": ["abc", 1.5, 1]})", "ERR 34451"},
      {R"({"$substrCP": ["abc", 1, 1.5]})", "ERR 34453"},
      {R"({"$substrCP": ["abc", true, 1]})", "ERR 34450"},
      {R"({"$substrCP": ["abc", 0, false]})", "ERR 34452"},
      {R"({"$substrCP": ["abc", null, 1]})", "BARE"},
      {R"({"$substrCP": ["abc", 1]})", "BARE"},
  });
  // The messages reach clients as they are, so the whole text is compared, operator name included.
  // An absent field is reported as "missing" rather than "null", and the split operator names
  // which of its two arguments was wrong.
  run_message_cases({
      {R"({"$concat": ["a", 1]})", 16702, "$concat only supports strings, not int"},
      {R"({"$toUpper": true})", 16007, "can't convert from BSON type bool to String"},
      {R"({"$strLenCP": "$nope"})", 34471, "$strLenCP requires a string argument, found: missing"},
      {R"({"$strLenBytes": 5})", 34473, "$strLenBytes requires a string argument, found: int"},
      {R"({"$split": [[], ","]})", 40085,
       "$split requires an expression that evaluates to a string as a first argument, found: "
       "array"},
      {R"({"$split": ["a", "$x"]})", 10503900,
       "$split requires an expression that evaluates to a string as a second argument, found: "
       "double",
       R"({"x": 1.5})"},
      {R"({"$split": ["a", ""]})", 40087, "$split requires a non-empty separator"},
      {R"({"$substrCP": ["abc", 1.5, 1]})", 34451,
       "$substrCP: starting index cannot be represented as a 32-bit integral value: 1.5"},
      {R"({"$substrCP": ["abc", 1, 2.25]})", 34453,
       "$substrCP: length cannot be represented as a 32-bit integral value: 2.25"},
      {R"({"$substrCP": ["abc", -1, 1]})", 34455,
       "$substrCP: the starting index must be nonnegative integer."},
      {R"({"$substrCP": ["abc", 1, -1]})", 34454,
       "$substrCP: length must be a nonnegative integer."},
      {R"({"$substrCP": ["abc", true, 1]})", 34450,
       "$substrCP: starting index must be a numeric type (is BSON type bool)"},
      {R"({"$substrCP": ["abc", 1, true]})", 34452,
       "$substrCP: length must be a numeric type (is BSON type bool)"},
  });
}

// A replacement that would grow past what a document can hold declines
// rather than allocate without bound.
TEST(StringOperators, ReplaceResultIsBounded) {
  // Each of the 100000 letters would become 200 bytes, so the first call would build 20,000,000
  // bytes, above the 16 MiB that a BSON document may hold.
  const BsonDocument doc{{"s", BsonValue(std::string(100000, 'a'))},
                         {"r", BsonValue(std::string(200, 'b'))}};
  EXPECT_EQ(
      run_value(JD(R"({"$replaceAll": {"input": "$s", "find": "a", "replacement": "$r"}})"), doc),
      "BARE");
  // The empty search text matches at 100001 places, so the result would be 100001 * 200 inserted
  // bytes plus the 100000 original ones, 20,100,200 in all. This case needs its own bound check
  // because nothing is removed.
  EXPECT_EQ(
      run_value(JD(R"({"$replaceAll": {"input": "$s", "find": "", "replacement": "$r"}})"), doc),
      "BARE");
  // Replacing one letter stays within the bound: 100000 - 1 + 200 = 100199. The same inputs
  // therefore pass here, which shows that the size of the result decides and not the size of the
  // arguments. Measuring the length keeps the long string out of the comparison.
  EXPECT_EQ(
      run_value(
          JD(R"({"$strLenBytes": {"$replaceOne": {"input": "$s", "find": "a", "replacement": "$r"}}})"),
          doc),
      "int 100199");
}

// In "cafés" the é takes two bytes, so "s" is at byte 5 but at code point 4. The end position is
// exclusive and the whole match must fit before it: "bc" at byte 4 ends at 6, so a search from 2
// to 5 finds nothing.
TEST(SubstringSearch, BytesAndCodePoints) {
  // An empty search text is found at the start position as long as that is not beyond the end, so
  // 3 works in "abc" and 4 gives -1. A null or missing first argument gives null, but the same in
  // second place is an error. The operators take two to four arguments and decline any other
  // number listed here.
  run_cases({
      {R"({"$indexOfBytes": ["abcabc", "bc"]})", "int 1"},
      {R"({"$indexOfBytes": ["abcabc", "bc", 2]})", "int 4"},
      {R"({"$indexOfBytes": ["abcabc", "bc", 2, 5]})", "int -1"},
      {R"({"$indexOfBytes": ["abcabc", "bc", 10]})", "int -1"},
      {R"({"$indexOfBytes": ["abcabc", "bc", 0, 100]})", "int 1"},
      {R"({"$indexOfBytes": ["abcabc", "bc", 2.0]})", "int 4"},
      {R"({"$indexOfCP": ["cafés", "s"]})", "int 4"},
      {R"({"$indexOfBytes": ["cafés", "s"]})", "int 5"},
      {R"({"$indexOfCP": ["ééé", "é", 1, 3]})", "int 1"},
      {R"({"$indexOfBytes": ["abc", "", 3]})", "int 3"},
      {R"({"$indexOfBytes": ["abc", "", 4]})", "int -1"},
      {R"({"$indexOfCP": [null, "a"]})", "null null"},
      {R"({"$indexOfCP": ["$nope", "a"]})", "null null"},
      {R"({"$indexOfBytes": ["abc", null]})", "ERR 40092"},
      {R"({"$indexOfCP": ["abc", null]})", "ERR 40094"},
      {R"({"$indexOfBytes": [1, "a"]})", "ERR 40091"},
      {R"({"$indexOfCP": [1, "a"]})", "ERR 40093"},
      {R"({"$indexOfCP": ["abc", "a", 1.5]})", "ERR 40096"},
      {R"({"$indexOfBytes": ["abc", "a", -1]})", "ERR 40097"},
      {R"({"$indexOfBytes": ["abc"]})", "BARE"},
      {R"({"$indexOfBytes": ["abc", "a", 0, 1, 2]})", "BARE"},
  });
  // Start and end share code 40096 and differ only in the word "starting" or "ending". The
  // offending value is printed in debug form, so a string appears with its quotes and NaN as nan.
  // A whole but negative number passes the integral check and fails the next one with 40097.
  run_message_cases({
      {R"({"$indexOfBytes": ["abc", "a", 1.5]})", 40096,
       "$indexOfBytes requires an integral starting index, found a value of type: double, with "
       "value: 1.5"},
      {R"({"$indexOfCP": ["abc", "a", 0, "x"]})", 40096,
       "$indexOfCP requires an integral ending index, found a value of type: string, with value: "
       "\"x\""},
      {R"({"$indexOfCP": ["abc", "a", {"$numberDouble": "NaN"}]})", 40096,
       "$indexOfCP requires an integral starting index, found a value of type: double, with "
       "value: nan"},
      {R"({"$indexOfCP": ["abc", "a", -1]})", 40097,
       "$indexOfCP requires a nonnegative starting index, found: -1"},
      {R"({"$indexOfBytes": ["abc", "$nope"]})", 40092,
       "$indexOfBytes requires a string as the second argument, found: missing"},
      {R"({"$indexOfCP": [5, "a"]})", 40093,
       "$indexOfCP requires a string as the first argument, found: int"},
  });
  // The array operator shares the position check with its own codes.
  EXPECT_EQ(index_of_pos("$indexOfArray", "starting", BsonValue(1.5)).error().code(), 9711600);
  // A negative position gets the code after the one for a fraction, just as 40097 follows 40096
  // for the string operators.
  EXPECT_EQ(index_of_pos("$indexOfArray", "ending", BsonValue(-2)).error().code(), 9711601);
}

// The index counts code points: the ö in "héllo wörld" is at 7, though its byte offset is 8. A
// group that took no part in the match is captured as null, while one that matched nothing is
// captured as "". Without a match the three operators give false, null and an empty array.
TEST(RegexOperators, MatchesAndCaptures) {
  // Rows with the J delimiter have a pattern containing a closing parenthesis followed by a quote,
  // which would end a plain raw string early. Null input is settled before the pattern is
  // compiled, so the unclosed "(" goes unnoticed there but declines once the input is a string.
  run_cases({
      {R"({"$regexMatch": {"input": "aXb", "regex": "x", "options": "i"}})", "bool true"},
      {R"({"$regexFind": {"input": "aXb", "regex": "x", "options": "i"}})",
       R"(object {"match": "X", "idx": 1, "captures": []})"},
      {R"({"$regexFind": {"input": "héllo wörld", "regex": "ö"}})",
       R"(object {"match": "ö", "idx": 7, "captures": []})"},
      {R"J({"$regexFind": {"input": "b", "regex": "(a)|(b)"}})J",
       R"(object {"match": "b", "idx": 0, "captures": [null, "b"]})"},
      {R"J({"$regexFind": {"input": "ab", "regex": "(a)(x?)b"}})J",
       R"(object {"match": "ab", "idx": 0, "captures": ["a", ""]})"},
      {R"J({"$regexFind": {"input": "ab", "regex": "(?<=a)b"}})J",
       R"(object {"match": "b", "idx": 1, "captures": []})"},
      {R"J({"$regexFind": {"input": "xaa", "regex": "(a)\\1"}})J",
       R"(object {"match": "aa", "idx": 1, "captures": ["a"]})"},
      {R"({"$regexMatch": {"input": "A\nb", "regex": "^B", "options": "mi"}})", "bool true"},
      {R"({"$regexMatch": {"input": "a", "regex": "a", "options": "gu"}})", "bool true"},
      {R"({"$regexFindAll": {"input": "foo", "regex": "o"}})",
       R"(array [{"match": "o", "idx": 1, "captures": []}, {"match": "o", "idx": 2, "captures": []}])"},
      {R"({"$regexFindAll": {"input": "foo", "regex": "z"}})", "array []"},
      {R"J({"$regexMatch": {"input": null, "regex": "("}})J", "bool false"},
      {R"J({"$regexFind": {"input": "$nope", "regex": "("}})J", "null null"},
      {R"J({"$regexFindAll": {"input": null, "regex": "("}})J", "array []"},
      {R"({"$regexFind": {"input": "abc", "regex": "z"}})", "null null"},
      {R"({"$regexMatch": {"input": 5, "regex": "a"}})", "BARE"},
      {R"({"$regexMatch": {"input": "a", "regex": null}})", "BARE"},
      {R"({"$regexMatch": {"input": "a", "regex": 5}})", "BARE"},
      {R"({"$regexMatch": {"input": "a", "regex": "a", "options": 1}})", "BARE"},
      {R"J({"$regexMatch": {"input": "a", "regex": "("}})J", "BARE"},
      {R"({"$regexMatch": "a"})", "BARE"},
  });
  // A BSON regular expression brings its own flags; options add to them.
  BsonDocument arg;
  // Both flags are needed for this match. The "A" stands after a newline, so ^ reaches it only
  // with m from the options, and it equals "a" only with i from the regular expression. Losing
  // either source gives false.
  arg.append("input", BsonValue("x\nA"));
  arg.append("regex", BsonValue(BsonRegex{"^a", "i"}));
  arg.append("options", BsonValue("m"));
  BsonDocument call;
  call.append("$regexMatch", BsonValue(arg));
  EXPECT_EQ(run_value(BsonValue(call)), "bool true");

  // Compiled patterns are reused per thread; options, flags and the kind of
  // the pattern still decide each result.
  run_cases({
      {R"({"$regexMatch": {"input": "A", "regex": "a", "options": "i"}})", "bool true"},
      {R"({"$regexMatch": {"input": "A", "regex": "a"}})", "bool false"},
      {R"({"$regexMatch": {"input": "A", "regex": "a", "options": ""}})", "bool false"},
      {R"({"$regexMatch": {"input": "A", "regex": "a", "options": "i"}})", "bool true"},
  });
  // This has the same pattern text as the plain "a" just run without options, which gave false. A
  // lookup that ignored the flag carried by the BSON value would hand back that compiled pattern
  // and fail here.
  BsonDocument with_flag;
  with_flag.append("input", BsonValue("A"));
  with_flag.append("regex", BsonValue(BsonRegex{"a", "i"}));
  EXPECT_EQ(run_value(BsonValue(BsonDocument{{"$regexMatch", BsonValue(with_flag)}})), "bool true");

  // The pattern limit is 1000 bytes.
  const auto find_with = [](const std::string& pattern) {
    BsonDocument a;
    a.append("input", BsonValue("a"));
    a.append("regex", BsonValue(pattern));
    BsonDocument c;
    c.append("$regexMatch", BsonValue(a));
    return run_value(BsonValue(c));
  };
  // The two lengths sit on either side of the limit. The input "a" contains no b, so "bool false"
  // for 1000 bytes means that the pattern was compiled and run, whereas BARE for 1001 means that
  // it was declined.
  EXPECT_EQ(find_with(std::string(1001, 'b')), "BARE");
  EXPECT_EQ(find_with(std::string(1000, 'b')), "bool false");
}

// A pattern that makes the backtracking engine give up is an error that
// reaches the client, in all three operators, never "no match".
TEST(RegexOperators, EngineLimitIsAnError) {
  // The 40 letters can be divided into runs for (a+)+ in 2^39 ways when all are used, and the
  // final "b" keeps $ from matching after any of them. The engine therefore has to backtrack
  // through a huge number of attempts before it could report no match.
  const std::string subject = std::string(40, 'a') + "b";
  for (std::string_view op : {"$regexMatch", "$regexFind", "$regexFindAll"}) {
    BsonDocument a;
    a.append("input", BsonValue(subject));
    a.append("regex", BsonValue("(a+)+\\1$"));
    BsonDocument c;
    // The operator name is the only part that changes between rounds, so the three operators are
    // held to the same outcome for the same pattern and input.
    c.append(std::string(op), BsonValue(a));
    const BsonDocument empty;
    auto r = eval(BsonValue(c), EvalContext{empty, empty});
    ASSERT_FALSE(r.has_value()) << op;
    ASSERT_TRUE(r.error().is_server_error()) << op;
    EXPECT_EQ(r.error().code(), 2) << op;
    // Only a piece of the pattern is looked for, because the client must see which pattern failed
    // while the rest of the wording is left open here.
    EXPECT_NE(r.error().message().find("(a+)+"), std::string_view::npos) << r.error().message();
  }
}

TEST(StringOperators, BrokenUtf8NeverReadPastTheEnd) {
  // Each text ends inside a character or holds a stray byte.
  const std::string broken[] = {
      std::string("ab\xC3"),       std::string("\xE2\x82"),
      std::string("a\x80z"),       std::string("\xF0\x9F\x98"),
      std::string("\xFF"),         std::string("\xC0\xAF"),
      std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80"),
  };
  for (const std::string& s : broken) {
    // The bytes go in through a document field because the JSON parser refuses ill-formed UTF-8,
    // so they could not be written in the expression text.
    const BsonDocument doc{{"s", BsonValue(s)}};
    for (std::string_view expr : {
             R"({"$strLenCP": "$s"})",
             R"({"$substrCP": ["$s", 0, 3]})",
             R"({"$indexOfCP": ["$s", "z"]})",
             R"({"$indexOfCP": ["abc", "$s"]})",
             R"({"$split": ["$s", "b"]})",
             R"({"$trim": {"input": "$s"}})",
             R"({"$trim": {"input": "a", "chars": "$s"}})",
             R"({"$replaceAll": {"input": "$s", "find": "", "replacement": "-"}})",
             R"({"$regexFind": {"input": "$s", "regex": "."}})",
         }) {
      // The broken text is tried as input, as search text and as trim set, since each argument is
      // walked character by character and needs its own check.
      EXPECT_EQ(run_value(JD(expr), doc), "BARE") << expr << " on " << debug_string(BsonValue(s));
    }
    // Byte operators work on any bytes.
    EXPECT_EQ(run_value(JD(R"({"$strLenBytes": "$s"})"), doc), "int " + std::to_string(s.size()));
    // Only the text with a stray 80 contains a "z", at byte 2, so that one expects "int 2" and the
    // others "int -1".
    EXPECT_EQ(run_value(JD(R"({"$indexOfBytes": ["$s", "z"]})"), doc),
              "int " + std::to_string(
                           s.find('z') == std::string::npos ? -1 : static_cast<int>(s.find('z'))));
  }
  // Well-formed text with two-byte and four-byte characters must pass, otherwise a check that
  // refused everything beyond ASCII would satisfy the cases above.
  EXPECT_TRUE(valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
}

// Numbers are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. The shorthands unwrap a
// one-element list, but $convert sees [1] as an array and fails with 241. $toBool is true for
// strings and arrays, even empty ones. A date can come from a long or a double but not from an
// int, and the first four bytes of an ObjectId count as seconds.
TEST(Conversion, ShorthandsAndConvert) {
  // In $convert a null input is settled before the target is checked, so even "nonsense" gives
  // null. A missing field counts as null, but undefined fails here although $toInt turns it into
  // null. The target may be an int or long number, not the double 16.0, and names are
  // case-sensitive. onError is evaluated only after a failure. A double becomes a decimal with 15
  // significant digits, zeros excepted.
  run_cases({
      {R"({"$toInt": 2.9})", "int 2"},
      {R"({"$toInt": -2.9})", "int -2"},
      {R"({"$toInt": [5]})", "int 5"},
      {R"({"$toInt": "$nope"})", "null null"},
      {R"({"$toInt": {"$undefined": true}})", "null null"},
      {R"({"$toInt": "  1"})", "ERR 241"},
      {R"({"$toInt": "-0012"})", "int -12"},
      {R"({"$toInt": "+7"})", "int 7"},
      {R"({"$toInt": true})", "int 1"},
      {R"({"$toLong": 5})", R"(long {"$numberLong": "5"})"},
      {R"({"$toLong": {"$date": 12}})", R"(long {"$numberLong": "12"})"},
      {R"({"$toInt": {"$date": 12}})", "ERR 241"},
      {R"({"$toLong": "99999999999999999999999999999999999999999"})", "ERR 241"},
      {R"({"$toLong": {"$numberDecimal": "-12.9"}})", R"(long {"$numberLong": "-12"})"},
      {R"({"$toInt": {"$numberDecimal": "3000000000"}})", "ERR 241"},
      {R"({"$toBool": ""})", "bool true"},
      {R"({"$toBool": []})", "bool true"},
      {R"({"$toBool": "false"})", "bool true"},
      {R"({"$toBool": {"$numberDouble": "NaN"}})", "bool true"},
      {R"({"$toBool": {"$numberDecimal": "-0E+5"}})", "bool false"},
      {R"({"$toBool": [1, 2]})", "bool true"},
      {R"({"$toBool": 0})", "bool false"},
      {R"({"$toDate": 1})", "ERR 241"},
      {R"({"$toDate": {"$numberLong": "1"}})", R"(date {"$date": 1})"},
      {R"({"$toDate": 1.9})", R"(date {"$date": 1})"},
      {R"({"$toDate": "2021-03-04"})", R"(date {"$date": 1614816000000})"},
      {R"({"$toDate": {"$timestamp": {"t": 5, "i": 1}}})", R"(date {"$date": 5000})"},
      {R"({"$toDate": {"$oid": "000000010000000000000000"}})", R"(date {"$date": 1000})"},
      {R"({"$toDate": "not a date"})", "ERR 241"},
      {R"({"$toString": 1e16})", R"(string "1e+16")"},
      {R"({"$toString": 0.1})", R"(string "0.1")"},
      {R"({"$toString": {"$numberDouble": "-0.0"}})", R"(string "-0")"},
      {R"({"$toString": true})", R"(string "true")"},
      {R"({"$toString": {"$numberLong": "-5"}})", R"(string "-5")"},
      {R"({"$toString": {"$oid": "0123456789abcdef01234567"}})",
       R"(string "0123456789abcdef01234567")"},
      {R"({"$toString": {"$date": 0}})", R"(string "1970-01-01T00:00:00.000Z")"},
      {R"({"$toString": {"$numberDecimal": "1.50"}})", R"(string "1.50")"},
      {R"({"$toString": {"$date": -62198755200001}})", "ERR 241"},
      {R"({"$toString": [1, 2]})", "ERR 241"},
      {R"({"$toDecimal": 0.1})", R"(decimal {"$numberDecimal": "0.100000000000000"})"},
      {R"({"$toDecimal": true})", R"(decimal {"$numberDecimal": "1"})"},
      {R"({"$toDecimal": {"$numberDouble": "-0.0"}})", R"(decimal {"$numberDecimal": "-0"})"},
      {R"({"$toDecimal": 0.0})", R"(decimal {"$numberDecimal": "0"})"},
      {R"({"$toDecimal": 1e300})", R"(decimal {"$numberDecimal": "1.00000000000000E+300"})"},
      {R"({"$toDecimal": {"$date": -5}})", R"(decimal {"$numberDecimal": "-5"})"},
      {R"({"$toDecimal": "1.50"})", R"(decimal {"$numberDecimal": "1.50"})"},
      {R"({"$toDecimal": {"$numberDouble": "-Infinity"}})",
       R"(decimal {"$numberDecimal": "-Infinity"})"},
      {R"({"$toDecimal": "1.2.3"})", "ERR 241"},
      {R"({"$toDouble": "-1.5e3"})", "double -1500.0"},
      {R"({"$toDouble": {"$numberDecimal": "1E-400"}})", "ERR 241"},
      {R"({"$toDouble": {"$numberDecimal": "-0.00"}})", "double -0.0"},
      {R"({"$toDouble": {"$numberDecimal": "2.5"}})", "double 2.5"},
      {R"({"$toDouble": {"$numberDecimal": "1E+400"}})", "ERR 241"},
      {R"({"$toDouble": {"$date": 7}})", "double 7.0"},
      {R"({"$toObjectId": "0123456789ABCDEF01234567"})",
       R"(objectId {"$oid": "0123456789abcdef01234567"})"},
      {R"({"$isNumber": "5"})", "bool false"},
      {R"({"$isNumber": [5]})", "bool true"},
      {R"({"$isNumber": {"$numberDecimal": "1"}})", "bool true"},
      {R"({"$isNumber": null})", "bool false"},
      {R"({"$convert": {"input": null, "to": "nonsense"}})", "null null"},
      {R"({"$convert": {"input": 1, "to": "nonsense"}})", "BARE"},
      {R"({"$convert": {"input": "$nope", "to": "int", "onNull": 5}})", "int 5"},
      {R"({"$convert": {"input": 1, "to": 16}})", "int 1"},
      {R"({"$convert": {"input": 1, "to": {"$numberLong": "16"}}})", "int 1"},
      {R"({"$convert": {"input": 1, "to": 16.0}})", "BARE"},
      {R"({"$convert": {"input": 1, "to": "Int"}})", "BARE"},
      {R"({"$convert": {"input": [1], "to": "int"}})", "ERR 241"},
      {R"({"$convert": {"input": {"$undefined": true}, "to": "int"}})", "ERR 241"},
      {R"({"$convert": {"input": "abc", "to": "int", "onError": "bad"}})", R"(string "bad")"},
      {R"({"$convert": {"input": [1], "to": "int", "onError": null}})", "null null"},
      {R"({"$convert": {"input": "7", "to": "long", "onError": {"$concat": [1]}}})",
       R"(long {"$numberLong": "7"})"},
      {R"({"$convert": {"input": "x", "to": "long", "onError": {"$concat": [1]}}})", "ERR 16702"},
      {R"({"$convert": {"input": 1}})", "BARE"},
      {R"({"$convert": 1})", "BARE"},
  });
  // Text is parsed in a signed 128-bit range before the target's range applies. Both 2^127 - 1 and
  // -2^127 report Overflow, while 2^127 itself is reported as an unsupported conversion. An
  // overflowing double or decimal is printed after the colon; for a long the message ends there.
  // Lowercase 0x has a message of its own, and a leading space or a fraction counts as text not
  // fully consumed.
  run_message_cases({
      {R"({"$toInt": 3e9})", 241,
       "Conversion would overflow target type in $convert with no onError value: 3e+09"},
      {R"({"$toInt": {"$numberLong": "3000000000"}})", 241,
       "Conversion would overflow target type in $convert with no onError value: "},
      {R"({"$toInt": {"$numberDecimal": "3000000000.5"}})", 241,
       "Conversion would overflow target type in $convert with no onError value: 3000000000.5"},
      {R"({"$toDouble": {"$numberDecimal": "1E-400"}})", 241,
       "Conversion would overflow target type in $convert with no onError value: 1E-400"},
      {R"({"$toLong": "0x1A"})", 241,
       "Illegal hexadecimal input in $convert with no onError value: 0x1A"},
      {R"({"$toLong": " 1"})", 241,
       "Failed to parse number ' 1' in $convert with no onError value: Did not consume whole "
       "string."},
      {R"({"$toLong": "1.0"})", 241,
       "Failed to parse number '1.0' in $convert with no onError value: Did not consume whole "
       "string."},
      {R"({"$toInt": ""})", 241,
       "Failed to parse number '' in $convert with no onError value: No digits"},
      {R"({"$toInt": "2147483648"})", 241,
       "Failed to parse number '2147483648' in $convert with no onError value: Overflow"},
      {R"({"$toInt": {"$numberDouble": "NaN"}})", 241,
       "Attempt to convert NaN value to integer type in $convert with no onError value"},
      {R"({"$toInt": {"$numberDecimal": "-Infinity"}})", 241,
       "Attempt to convert infinity value to integer type in $convert with no onError value"},
      {R"({"$toDate": {"$numberDouble": "-Infinity"}})", 241,
       "Attempt to convert infinity value to integer type in $convert with no onError value"},
      {R"({"$toObjectId": "abc"})", 241,
       "Failed to parse objectId 'abc' in $convert with no onError value: Invalid string length "
       "for parsing to OID, expected 24 but found 3"},
      {R"({"$toObjectId": "0123456789abcdef0123456é"})", 241,
       "Failed to parse objectId '0123456789abcdef0123456é' in $convert with no onError value: "
       "Invalid character found in hex string: é"},
      {R"({"$toDate": 1})", 241,
       "Unsupported conversion from int to date in $convert with no onError value"},
      {R"({"$convert": {"input": [1], "to": "int"}})", 241,
       "Unsupported conversion from array to int in $convert with no onError value"},
      {R"({"$convert": {"input": {"$undefined": true}, "to": 16}})", 241,
       "Unsupported conversion from undefined to int in $convert with no onError value"},
      {R"({"$toLong": "170141183460469231731687303715884105727"})", 241,
       "Failed to parse number '170141183460469231731687303715884105727' in $convert with no "
       "onError value: Overflow"},
      {R"({"$toLong": "-170141183460469231731687303715884105728"})", 241,
       "Failed to parse number '-170141183460469231731687303715884105728' in $convert with no "
       "onError value: Overflow"},
      {R"({"$toLong": "170141183460469231731687303715884105728"})", 241,
       "Unsupported conversion from string to long in $convert with no onError value"},
      {R"({"$toDouble": "abc"})", 241,
       "Failed to parse number 'abc' in $convert with no onError value: Did not consume any "
       "digits"},
  });
}

// A decimal truncates toward zero before its range is checked, and the
// range is the whole signed 64-bit range, -2^63 included; a zero fits
// whatever its exponent.
TEST(Conversion, DecimalsTruncateIntoTheFullLongRange) {
  // The row ending in .9 fits only because the fraction goes first: -9223372036854775808.9 becomes
  // -2^63, whereas checking the range first would refuse it. The form with E+18 is the same number
  // written differently. Zero is settled before its exponent, so 0E+300 gives 0 while 1E+19
  // overflows. Dates are turned back into a long so that the exact millisecond count is compared.
  run_cases({
      {R"({"$toLong": {"$numberDecimal": "-9223372036854775808"}})",
       R"(long {"$numberLong": "-9223372036854775808"})"},
      {R"({"$toLong": {"$numberDecimal": "-9223372036854775808.9"}})",
       R"(long {"$numberLong": "-9223372036854775808"})"},
      {R"({"$toLong": {"$numberDecimal": "-9.2233720368547758089E+18"}})",
       R"(long {"$numberLong": "-9223372036854775808"})"},
      {R"({"$toLong": {"$numberDecimal": "9223372036854775807.9"}})",
       R"(long {"$numberLong": "9223372036854775807"})"},
      {R"({"$toLong": {"$numberDecimal": "-9223372036854775809"}})", "ERR 241"},
      {R"({"$toLong": {"$numberDecimal": "9223372036854775808"}})", "ERR 241"},
      {R"({"$toLong": {"$numberDecimal": "-1E+19"}})", "ERR 241"},
      {R"({"$toInt": {"$numberDecimal": "-9223372036854775808"}})", "ERR 241"},
      {R"({"$toInt": {"$numberDecimal": "-2147483648.9"}})", "int -2147483648"},
      {R"({"$toLong": {"$toDate": {"$numberDecimal": "-9223372036854775808.5"}}})",
       R"(long {"$numberLong": "-9223372036854775808"})"},
      {R"({"$toDate": {"$numberDecimal": "-9223372036854775809"}})", "ERR 241"},
      {R"({"$toLong": {"$numberDecimal": "0E+300"}})", R"(long {"$numberLong": "0"})"},
      {R"({"$toInt": {"$numberDecimal": "-0E+20"}})", "int 0"},
      {R"({"$toInt": {"$numberDecimal": "0E+6111"}})", "int 0"},
      {R"({"$toLong": {"$toDate": {"$numberDecimal": "0E+25"}}})", R"(long {"$numberLong": "0"})"},
      {R"({"$toLong": {"$numberDecimal": "1E+19"}})", "ERR 241"},
  });
  // The value in the message is the decimal as given, not a truncated or clamped number.
  run_message_cases({
      {R"({"$toLong": {"$numberDecimal": "-9223372036854775809"}})", 241,
       "Conversion would overflow target type in $convert with no onError value: "
       "-9223372036854775809"},
  });
}

TEST(Conversion, BinaryValues) {
  const auto bin = [](std::string bytes) { return BsonValue(BsonBinary{0, std::move(bytes)}); };
  // Calling convert_value directly shows all four outcomes of a Conv. The value is read only for
  // kValue and the error only for kFailed; the two remaining kinds are rendered as fixed words.
  const auto to = [](const BsonValue& v, int32_t target) {
    Conv c = convert_value(v, target);
    if (c.kind == Conv::Kind::kValue)
      return std::string(bson_type_label(c.value.type())) + " " + debug_string(c.value);
    if (c.kind == Conv::Kind::kFailed) return std::string(c.error.message());
    return std::string(c.kind == Conv::Kind::kUnsupported ? "UNSUPPORTED" : "FALLBACK");
  };
  // The bytes are copied in the layout of the host. The integer rows below read the first byte as
  // the lowest, so these two cases agree with them on a little-endian machine. Eight bytes are
  // read as a double and four as a float, and 0.25 widens to a double without rounding.
  double one_and_half = 1.5;
  std::string d8(8, '\0');
  std::memcpy(d8.data(), &one_and_half, 8);
  float quarter = 0.25f;
  std::string f4(4, '\0');
  std::memcpy(f4.data(), &quarter, 4);
  EXPECT_EQ(to(bin(d8), 1), "double 1.5");
  EXPECT_EQ(to(bin(f4), 1), "double 0.25");
  EXPECT_EQ(to(bin("\x01\x02\x03"), 16),
            "Failed to convert 'BinData(0, \"010203\")' to number in $convert because of invalid "
            "length: 3");
  // The lowest byte comes first: 1 + 2 * 256 = 513. Two bytes are an accepted width, three in the
  // row above are not.
  EXPECT_EQ(to(bin("\x01\x02"), 16), "int 513");
  // Four bytes are read as unsigned, giving 4294967295, which is too large for an int but fits the
  // long in the next row. Reading them as signed would give -1 in both.
  EXPECT_EQ(to(bin("\xFF\xFF\xFF\xFF"), 16),
            "Conversion would overflow target type in $convert with no onError value: ");
  EXPECT_EQ(to(bin("\xFF\xFF\xFF\xFF"), 18), R"(long {"$numberLong": "4294967295"})");
  // At the full eight bytes the value is signed, so all bits set means -1.
  EXPECT_EQ(to(bin(std::string(8, '\xFF')), 18), R"(long {"$numberLong": "-1"})");
  // The first 30 characters end just before the quoted bytes, so the row checks that the
  // conversion fails with the BinData message and leaves the rest open.
  EXPECT_EQ(to(bin(std::string(8, '\xFF')), 16).substr(0, 30), "Failed to convert 'BinData(0, ");
  // The bytes FB FF split into the six-bit values 62, 63 and 60, written "+", "/" and "8". This
  // pins the standard base64 alphabet, as the URL form would use "-" and "_", and the "=" padding.
  EXPECT_EQ(to(bin("\xFB\xFF"), 2), R"(string "+/8=")");
  EXPECT_EQ(to(bin("abcd"), 2), R"(string "YWJjZA==")");
  EXPECT_EQ(to(BsonValue(1), 3), "UNSUPPORTED");

  // This test of truth differs from $toBool, where an empty string and an empty array are true.
  // Here empty strings, arrays and documents are false, along with null and the zeros of double,
  // int and long.
  for (const BsonValue& falsy :
       {BsonValue(0.0), BsonValue(""), BsonValue(BsonArray{}), BsonValue(BsonDocument{}),
        BsonValue(false), BsonValue(), BsonValue(int32_t{0}), BsonValue(int64_t{0})}) {
    EXPECT_FALSE(py_bool_literal(falsy)) << debug_string(falsy);
  }
  // A decimal zero is true here although $toBool makes a decimal zero false, and so are NaN,
  // undefined and the date at 0. Replacing one test by the other would therefore change results.
  for (const BsonValue& truthy : {BsonValue(std::nan("")), BsonValue(BsonUndefined{}),
                                  BsonValue(Decimal128::from_string("0").value()),
                                  BsonValue(BsonDateTime{0}), BsonValue("x")}) {
    EXPECT_TRUE(py_bool_literal(truthy)) << debug_string(truthy);
  }
}

TEST(NumberParsing, FloatStrings) {
  struct FloatCase {
    std::string_view text;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A number too small for a double becomes 0, while one too large is refused in the next table.
  // Hexadecimal is accepted with an uppercase X or after a sign: 0X1P-2 is 1 / 4 = 0.25 and
  // -0x1.8p1 is -(1.5 * 2) = -3. The last digit matters, so the values are compared exactly.
  for (const FloatCase& c : std::initializer_list<FloatCase>{{"1.5", 1.5},
                                                             {"-1.5e3", -1500},
                                                             {".5", 0.5},
                                                             {"5.", 5},
                                                             {"+inf", inf},
                                                             {"-Infinity", -inf},
                                                             {"INFINITY", inf},
                                                             {"-inf", -inf},
                                                             {"1e-400", 0},
                                                             {"4.9e-324", 4.9e-324},
                                                             {"0X10", 16},
                                                             {"0X1P-2", 0.25},
                                                             {"-0x1.8p1", -3},
                                                             {"+0x10", 16},
                                                             {"0x.8", 0},
                                                             {"1E5", 1e5}}) {
    auto r = parse_float_string(c.text);
    // This row expects a failure, so the 0 next to it is a filler that is not compared.
    if (c.text == "0x.8") {
      ASSERT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text << " " << r.error().message();
    EXPECT_EQ(*r, c.value) << c.text;
  }
  // NaN does not equal itself, so it cannot be a row in the table and is tested with isnan.
  auto nan = parse_float_string("NAN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  struct Rejected {
    std::string_view text;
    std::string_view reason;
  };
  for (const Rejected& c : std::initializer_list<Rejected>{
           {"1e400", "Out of range"},
           {"-1e400", "Out of range"},
           {" 1", "Leading whitespace"},
           {"\u00a01", "Leading whitespace"},
           {"\u30001", "Leading whitespace"},
           {"5 ", "Did not consume whole string."},
           {"abc", "Did not consume any digits"},
           {"0X1G", "Did not consume whole string."},
           {"0X1p", "Did not consume whole string."},
           {"0X1p+", "Did not consume whole string."},
           {"0X1p99999999999", "Did not consume whole string."},
           {"0X1.2.3", "Did not consume whole string."},
           {"", "Empty string"},
           {"infx", "Did not consume whole string."},
       }) {
    auto r = parse_float_string(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(),
              "Failed to parse number '" + std::string(c.text) +
                  "' in $convert with no onError value: " + std::string(c.reason));
  }
  // A lowercase 0x without a sign is refused with a message that does not quote the number in the
  // usual way, although 0X10 and +0x10 both give 16.
  EXPECT_EQ(parse_float_string("0x10").error().message(),
            "Illegal hexadecimal input in $convert with no onError value: 0x10");
  // The length covers the longest leading part that forms a number, here "12.5e+3".
  EXPECT_EQ(strtod_prefix_len("12.5e+3xyz"), 7u);
  // An exponent without digits is not part of the number, so only "12" counts. Counting the "e+"
  // as well would let a half-written number pass as fully consumed.
  EXPECT_EQ(strtod_prefix_len("12e+"), 2u);
  EXPECT_EQ(strtod_prefix_len("-infinityx"), 9u);
  // A lone point has no digits on either side, so no number starts here and the length is 0.
  EXPECT_EQ(strtod_prefix_len("."), 0u);
}

TEST(NumberParsing, DecimalTexts) {
  for (std::string_view bad : {"1e", "1.2.3", " 1", "1 "}) {
    // These four share one general reason. Surrounding spaces are not singled out as they are for
    // doubles, and "1e" fails here whereas "1e+" is reported as an overflow in the table below.
    EXPECT_EQ(parse_decimal_string(bad).error().message(),
              "Failed to parse number '" + std::string(bad) +
                  "' in $convert with no onError value: Failed to parse string to decimal");
  }
  EXPECT_EQ(parse_decimal_string("").error().message(),
            "Failed to parse number '' in $convert with no onError value: Empty string");
  EXPECT_EQ(parse_decimal_string("0x1").error().message(),
            "Illegal hexadecimal input in $convert with no onError value: 0x1");

  // The one expected text serves both outcomes, and the kind of the result decides whether it is
  // read as a number or as a reason.
  struct DecCase {
    std::string_view text;
    std::string_view expect;  // canonical text, or the failure reason
  };
  // Decimal128 holds 34 digits, so the 35th is dropped and the exponent makes up for it. The
  // dropped digit is a 5 after an even 4, which leaves the 4 as it is.
  const std::string digits35 = "12345678901234567890123456789012345";
  const std::string digits35_cut = "1.234567890123456789012345678901234E+34";
  // Exponents beyond 6111 are reached by padding: 1e6120 gains nine zeros, but 1e6145 is out of
  // reach. At the lower end 1230e-6177 gives up its trailing zero and fits exactly, while
  // 123e-6177 would lose the 3 and underflows. A zero has its exponent clamped to 6111 instead of
  // failing.
  for (const DecCase& c : std::initializer_list<DecCase>{
           {"1.50", "1.50"},
           {"-0.000", "-0.000"},
           {"1e6120", "1.000000000E+6120"},
           {"1e6145", "Conversion from string to decimal would overflow"},
           {"1e-6176", "1E-6176"},
           {"123e-6177", "Conversion from string to decimal would underflow"},
           {"1230e-6177", "1.23E-6174"},
           {digits35, digits35_cut},
           {"1e+", "Conversion from string to decimal would overflow"},
           {"1e99999999999999999999", "Conversion from string to decimal would overflow"},
           {"1e-99999999999999999999", "Conversion from string to decimal would underflow"},
           {"0e99999", "0E+6111"},
           {"-Infinity", "-Infinity"},
           {"nan", "NaN"},
           {"007", "7"},
       }) {
    Conv r = decimal_conv(c.text);
    if (r.kind == Conv::Kind::kValue) {
      EXPECT_EQ(r.value.as_decimal().to_string(), c.expect) << c.text;
    } else {
      // A result that is not a value has to be a failure with a message. An unsupported or
      // declined conversion stops the test here, before an error that may not be set is read.
      ASSERT_EQ(r.kind, Conv::Kind::kFailed) << c.text;
      EXPECT_EQ(r.error.message(),
                "Failed to parse number '" + std::string(c.text) +
                    "' in $convert with no onError value: " + std::string(c.expect));
    }
  }
}

// Binary data becomes text in base64; a format other than base64 is not
// answered in base64 anyway.
TEST(Conversion, BinaryToStringFormats) {
  // The length is given because the first byte is zero: built from the literal alone, the string
  // would end there and be empty.
  const BsonDocument doc{{"b", BsonValue(BsonBinary{0, std::string("\x00\x01", 2)})}};
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"$convert": {"input": "$b", "to": "string"}})", R"(string "AAE=")"},
      {R"({"$convert": {"input": "$b", "to": "string", "format": "base64"}})", R"(string "AAE=")"},
      {R"({"$convert": {"input": "$b", "to": "string", "format": "hex"}})", "BARE"},
      {R"({"$convert": {"input": "$b", "to": "string", "format": {"$concat": ["base", "64"]}}})",
       R"(string "AAE=")"},
  };
  // The format is an expression that is evaluated before use, so joining "base" and "64" works
  // like the literal name. For "hex" the conversion declines.
  for (const auto& [expr, expect] : cases) EXPECT_EQ(run_value(JD(expr), doc), expect) << expr;
}

}  // namespace
}  // namespace morvalen_core::expressions
