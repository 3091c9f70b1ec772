/*
 * Pins the argument checks that commands run on their bodies, down to the exact code, code name
 * and message of each error. Most tests build a table of Case entries, each a deferred check with
 * the error it must give, and pass it to run, which calls and compares them one by one. The
 * maxTimeMS table has a loop of its own because its cases vary by value and command name. The last
 * two tests cover the two renderers, which format numbers differently from each other.
 */
#include "morvalen_commands/argtypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace morvalen_commands::argtypes {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDocument;
using morvalen_core::BsonNull;
using morvalen_core::BsonValue;
using morvalen_core::Decimal128;

// The parse result is dereferenced unchecked, so the text must be a valid decimal.
BsonValue dec(const char* text) { return *Decimal128::from_string(text); }

// One check applied to one document: the error it must give, or none.
struct Case {
  const char* what;
  // Called only inside run, so a lambda may capture the test's locals by reference: they outlive
  // that call.
  std::function<Check()> check;
  // Empty means that the check must pass.
  std::optional<CommandError> expected;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Check got = c.check();
    if (!c.expected) {
      EXPECT_TRUE(got.has_value()) << c.what << ": " << got.error().errmsg;
    } else {
      // Must be an ASSERT, since a check that passed holds no error to read on the next line. It
      // leaves run at once, so the remaining cases of that table are not tried.
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error(), *c.expected) << c.what << "\n got: " << got.error().errmsg;
    }
  }
}

CommandError tm(std::string msg) { return CommandError(14, "TypeMismatch", std::move(msg)); }

TEST(ArgtypesTest, FieldChecks) {
  // One field for each type the checks tell apart; "zz" is left out on purpose and stands for an
  // absent field.
  BsonDocument d{{"s", "x"},   {"i", int32_t{5}},           {"n", BsonNull{}},
                 {"b", true},  {"o", BsonDocument{}},       {"a", BsonArray{}},
                 {"dbl", 5.5}, {"bin", BsonBinary{0, "ab"}}};
  // The main thing to watch is null. The plain array and bool checks let it pass like an absent
  // field; the checks for bool or binData, singleBatch, hint and limit reject it; and a required
  // string that is null is reported as missing, not as the wrong type.
  run({
      {"array ok", [&] { return require_array(d, "a", "x.a"); }, std::nullopt},
      {"array null", [&] { return require_array(d, "n", "x.n"); }, std::nullopt},
      {"array absent", [&] { return require_array(d, "zz", "x.zz"); }, std::nullopt},
      {"array of string", [&] { return require_array(d, "s", "insert.documents"); },
       tm("BSON field 'insert.documents' is the wrong type 'string', expected type 'array'")},
      {"object of int", [&] { return require_object(d, "i", "find.filter"); },
       tm("BSON field 'find.filter' is the wrong type 'int', expected type 'object'")},
      {"string of bool", [&] { return require_string(d, "b", "x.s"); },
       tm("BSON field 'x.s' is the wrong type 'bool', expected type 'string'")},
      {"ordered null", [&] { return require_bool_field(d, "n", "insert.ordered"); }, std::nullopt},
      {"ordered string", [&] { return require_bool_field(d, "s", "insert.ordered"); },
       tm("BSON field 'insert.ordered' is the wrong type 'string', expected type 'bool'")},
      {"number of string", [&] { return require_number(d, "s", "find.skip"); },
       tm("BSON field 'find.skip' is the wrong type 'string', expected types '[decimal, int, "
          "double, long]'")},
      {"bool or number", [&] { return require_bool_or_number(d, "o", "x.o"); },
       tm("BSON field 'x.o' is the wrong type 'object', expected types '[int, decimal, long, "
          "bool, double]'")},
      {"bool or bindata null", [&] { return require_bool_or_bindata(d, "n", "x.n"); },
       tm("BSON field 'x.n' is the wrong type 'null', expected types '[bool, binData]'")},
      {"bool or bindata bin", [&] { return require_bool_or_bindata(d, "bin", "x"); }, std::nullopt},
      {"singleBatch null", [&] { return require_bool_value(d, "n"); },
       tm("Field 'n' should be a boolean value, but found: null")},
      {"projection string",
       [&] {
         // Uses its own document because d has no projection field. The helper takes a single
         // name, which is both the key looked up and the name shown in the message.
         return require_object_expected(BsonDocument{{"projection", "p"}}, "projection");
       },
       tm("Expected field projectionto be of type object")},
      {"hint null", [&] { return require_hint(d, "n"); },
       CommandError(9, "FailedToParse", "Hint must be a string or an object")},
      {"hint absent", [&] { return require_hint(d, "zz"); }, std::nullopt},
      {"limit null",
       [&] {
         // Null fails here with the same error as a string does. The check looks at the type
         // alone: 5.5 passes further down although it is not a whole number.
         return require_count_limit(BsonDocument{{"limit", BsonNull{}}}, "limit");
       },
       CommandError(2, "BadValue", "limit value is not a valid number")},
      {"limit string",
       [&] {
         return require_count_limit(BsonDocument{{"limit", "x"}}, "limit");
       },
       CommandError(2, "BadValue", "limit value is not a valid number")},
      {"limit 5.5", [&] { return require_count_limit(d, "dbl"); }, std::nullopt},
      {"killCursors without cursors",
       [&] {
         // The field is absent, which require_array would accept; the required variant turns it
         // into error 40414.
         return require_required_array(BsonDocument{{"killCursors", "c"}}, "cursors",
                                       "killCursors.cursors");
       },
       CommandError(40414, "Location40414",
                    "BSON field 'killCursors.cursors' is missing but a required field")},
      {"required string null", [&] { return require_required_string(d, "n", "x.n"); },
       CommandError(40414, "Location40414", "BSON field 'x.n' is missing but a required field")},
      {"required string int", [&] { return require_required_string(d, "i", "x.i"); },
       tm("BSON field 'x.i' is the wrong type 'int', expected type 'string'")},
      {"aggregate null cursor",
       [&] {
         // Same document as in the next case: this check rejects a null cursor, while the nullable
         // one treats it as if it were not given.
         return require_cursor_object(BsonDocument{{"cursor", BsonNull{}}});
       },
       tm("cursor field must be missing or an object")},
      {"listIndexes null cursor",
       [&] {
         return require_cursor_object_nullable(BsonDocument{{"cursor", BsonNull{}}});
       },
       std::nullopt},
  });
}

TEST(ArgtypesTest, IndexSpecifications) {
  // The code is 40414 as for other missing fields, but the code name here is IDLFailedToParse
  // instead of Location40414. Callers that compare names will see the difference.
  const CommandError missing(40414, "IDLFailedToParse",
                             "BSON field 'createIndexes.indexes' is missing but a required field");
  // The error text quotes the entire specification, so the key is there to show how a nested
  // document is rendered.
  BsonDocument spec{{"key", BsonDocument{{"a", int32_t{1}}}}, {"unique", BsonArray{true}}};
  // Null does not mean "no expiry given" here: the option is present and not numeric, so the check
  // fails.
  BsonDocument ttl{{"key", BsonDocument{{"a", int32_t{1}}}}, {"expireAfterSeconds", BsonNull{}}};
  run({
      {"no indexes",
       [&] {
         return require_index_specs(BsonDocument{{"createIndexes", "c"}});
       },
       missing},
      {"null indexes",
       [&] {
         // An explicit null is reported as missing, exactly like no indexes field at all.
         return require_index_specs(BsonDocument{{"createIndexes", "c"}, {"indexes", BsonNull{}}});
       },
       missing},
      {"object indexes",
       [&] {
         // A value of another type is a mismatch, not a missing field.
         return require_index_specs(BsonDocument{{"indexes", BsonDocument{}}});
       },
       tm("BSON field 'createIndexes.indexes' is the wrong type 'object', expected type 'array'")},
      {"unique array", [&] { return require_index_spec_bool(spec, "unique"); },
       tm("Error in specification { key: { a: 1 }, unique: [ true ] } :: caused by :: The field "
          "'unique has value unique: [ true ], which is not convertible to bool")},
      {"unique string",
       [&] {
         // The offending value is rendered twice, once within the whole specification and once
         // alone, with its quotes both times.
         return require_index_spec_bool(BsonDocument{{"unique", "yes"}}, "unique");
       },
       tm("Error in specification { unique: \"yes\" } :: caused by :: The field 'unique has value "
          "unique: \"yes\", which is not convertible to bool")},
      {"unique 1",
       [&] {
         // Numbers count as convertible to bool, whether an int32 1 or, in the next case, a double
         // 0.0.
         return require_index_spec_bool(BsonDocument{{"unique", int32_t{1}}}, "unique");
       },
       std::nullopt},
      {"sparse 0.0",
       [&] {
         return require_index_spec_bool(BsonDocument{{"sparse", 0.0}}, "sparse");
       },
       std::nullopt},
      {"ttl null", [&] { return require_index_spec_ttl(ttl, "expireAfterSeconds"); },
       CommandError(
           67, "CannotCreateIndex",
           ". Index spec: { key: { a: 1 }, expireAfterSeconds: null } :: caused by :: TTL "
           "index 'expireAfterSeconds' option must be numeric, but received a type of 'null")},
      {"drop array",
       [&] {
         // The list of expected types depends on what was passed: an array is told only string,
         // while the null below is told string and object.
         return require_index_name_or_key(BsonDocument{{"index", BsonArray{"a"}}}, "index",
                                          "dropIndexes.index");
       },
       tm("BSON field 'dropIndexes.index' is the wrong type 'array', expected types '[string]'")},
      {"drop null",
       [&] {
         return require_index_name_or_key(BsonDocument{{"index", BsonNull{}}}, "index",
                                          "dropIndexes.index");
       },
       tm("BSON field 'dropIndexes.index' is the wrong type 'null', expected types '[string, "
          "object]'")},
  });
}

// The second argument decides two things: whether u is needed, and the names in the message, such
// as update.updates.q or delete.deletes.q.
TEST(ArgtypesTest, WriteStatements) {
  run({
      {"empty q, empty u",
       [] {
         // An empty array is a valid pipeline, so there is no element left to reject.
         return require_write_statement(BsonDocument{{"q", BsonDocument{}}, {"u", BsonArray{}}},
                                        "update");
       },
       std::nullopt},
      {"u with a number",
       [] {
         // Each element is checked, not just the first: the leading document is fine and the 5
         // after it causes the error.
         return require_write_statement(
             BsonDocument{{"q", BsonDocument{}}, {"u", BsonArray{BsonDocument{}, int32_t{5}}}},
             "update");
       },
       tm("Each element of the 'pipeline' array must be an object")},
      {"null u",
       [] {
         // A null u is present but unusable, so it gives code 9; only a u that is really absent
         // gives 40414.
         return require_write_statement(BsonDocument{{"q", BsonDocument{}}, {"u", BsonNull{}}},
                                        "update");
       },
       CommandError(9, "FailedToParse", "Update argument must be either an object or an array")},
      {"null q",
       [] {
         return require_write_statement(BsonDocument{{"q", BsonNull{}}, {"u", BsonDocument{}}},
                                        "update");
       },
       tm("BSON field 'update.updates.q' is the wrong type 'null', expected type 'object'")},
      {"missing q", [] { return require_write_statement(BsonDocument{}, "delete"); },
       CommandError(40414, "IDLFailedToParse",
                    "BSON field 'delete.deletes.q' is missing but a required field")},
      {"missing u",
       [] {
         // The same statement passes as a delete in the next case, because only an update needs u.
         return require_write_statement(BsonDocument{{"q", BsonDocument{}}}, "update");
       },
       CommandError(40414, "IDLFailedToParse",
                    "BSON field 'update.updates.u' is missing but a required field")},
      {"delete with q only",
       [] {
         return require_write_statement(BsonDocument{{"q", BsonDocument{}}}, "delete");
       },
       std::nullopt},
  });
}

TEST(ArgtypesTest, MaxTimeMS) {
  // The body says find even when the case is run as count, so the prefix in the type error can
  // only come from the command argument.
  auto body = [](BsonValue v) { return BsonDocument{{"find", "c"}, {"maxTimeMS", std::move(v)}}; };
  // Code 9 is for numbers that cannot be taken as a 64-bit integer; code 2, below, is for integers
  // outside the allowed range.
  auto fp = [](std::string m) { return CommandError(9, "FailedToParse", std::move(m)); };
  auto bv = [](std::string m) { return CommandError(2, "BadValue", std::move(m)); };
  // The value is first checked for type, then converted to an integer, then compared with 0 and
  // 2147483647. So -3.0 converts and fails the range as '-3', while 1e300 fails earlier, in the
  // conversion. 2147483647 passes and 2147483648 is one too many. A fractional double and a
  // fractional decimal both fail to convert, but with different messages.
  struct MCase {
    BsonValue value;
    const char* command;
    std::optional<CommandError> expected;
  } cases[] = {
      {"5", "find",
       tm("BSON field 'FindCommandRequest.maxTimeMS' is the wrong type 'string', expected types "
          "'[decimal, int, double, long]'")},
      {"5", "count",
       tm("BSON field 'count.maxTimeMS' is the wrong type 'string', expected types '[decimal, "
          "int, double, long]'")},
      {int64_t{2147483648}, "find",
       bv("BSON field 'maxTimeMS' value must be <= 2147483647, actual value '2147483648'")},
      {int32_t{2147483647}, "find", std::nullopt},
      {int32_t{-1}, "find", bv("BSON field 'maxTimeMS' value must be >= 0, actual value '-1'")},
      {BsonNull{}, "find", std::nullopt},
      {1.5, "find", fp("Expected an integer: maxTimeMS: 1.5")},
      {1.0, "find", std::nullopt},
      {std::nan(""), "find", fp("Expected an integer, but found NaN in: maxTimeMS: nan")},
      {1e300, "find", fp("Cannot represent as a 64-bit integer: maxTimeMS: 1e+300")},
      {-std::numeric_limits<double>::infinity(), "find",
       fp("Cannot represent as a 64-bit integer: maxTimeMS: -inf")},
      {dec("100"), "find", std::nullopt},
      {dec("1.5"), "find", fp("Cannot represent as a 64-bit integer: maxTimeMS: 1.5")},
      {-3.0, "find", bv("BSON field 'maxTimeMS' value must be >= 0, actual value '-3'")},
  };
  for (const auto& c : cases) {
    // body takes its argument by value, so c.value is still intact for the failure text.
    Check got = require_max_time_ms(body(c.value), c.command);
    if (!c.expected) {
      EXPECT_TRUE(got.has_value()) << morvalen_core::debug_string(c.value);
    } else {
      ASSERT_FALSE(got.has_value()) << morvalen_core::debug_string(c.value);
      EXPECT_EQ(got.error(), *c.expected) << got.error().errmsg;
    }
  }
}

TEST(ArgtypesTest, RenderDouble) {
  // A whole number has no decimal point and negative zero keeps its sign. Exponents appear at 1e16
  // and at 0.00001, while 0.0001 is still written out; they carry a plus sign when positive and no
  // padding, as in 1e-5.
  struct RCase {
    double x;
    const char* text;
  } cases[] = {{1.0, "1"},
               {0.5, "0.5"},
               {-0.0, "-0"},
               {1234.5, "1234.5"},
               {1e16, "1e+16"},
               {2.5e20, "2.5e+20"},
               {0.00001, "1e-5"},
               {0.0001, "0.0001"},
               {std::nan(""), "nan"},
               {std::numeric_limits<double>::infinity(), "inf"}};
  // Comparing the text rather than the number lets NaN be a case, since NaN does not equal itself.
  for (const auto& c : cases) EXPECT_EQ(render_double(c.x), c.text) << c.x;
}

TEST(ArgtypesTest, RenderStageValue) {
  // Doubles differ here from render_double: 1.0 keeps its ".0", which sets it apart from an
  // integer 1, and a small exponent is padded to two digits, as in 1.5e-07. A quote inside a
  // string is not escaped, binary bytes become uppercase hex, so 01 and ab give 01AB, and a
  // decimal keeps its trailing zero, as in 2.50.
  struct RCase {
    BsonValue value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e20, "1e+20"},
      {1.5e-7, "1.5e-07"},
      {"a\"b", "\"a\"b\""},
      {BsonDocument{}, "{}"},
      {BsonDocument{{"a", int32_t{1}}, {"b", BsonArray{true, BsonNull{}}}},
       "{ a: 1, b: [ true, null ] }"},
      {BsonArray{}, "[]"},
      {int64_t{-7}, "-7"},
      {morvalen_core::BsonTimestamp{5, 6}, "Timestamp(5, 6)"},
      {BsonBinary{4, "\x01\xab"}, "BinData(4, 01AB)"},
      {morvalen_core::BsonDateTime{1000}, "new Date(1000)"},
      {morvalen_core::BsonRegex{"a.b", "i"}, "/a.b/i"},
      {dec("2.50"), "2.50"},
      {morvalen_core::BsonMinKey{}, "MinKey"},
      {morvalen_core::BsonUndefined{}, "Undefined"},
      {*morvalen_core::ObjectId::from_hex("0123456789abcdef01234567"),
       "ObjectId('0123456789abcdef01234567')"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_stage_value(c.value), c.text);
}

}  // namespace
}  // namespace morvalen_commands::argtypes
