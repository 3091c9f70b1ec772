// Casts of record literals and records into session composite types, and of
// records to text: exact values, error kinds and messages.
#include <gtest/gtest.h>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/numeric.h"
#include "morvalen_pgplan/registry.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Checks cast_value on records in both directions and on session base types. Each table pairs a
// value and a target type with the exact result, and a loop casts every row and compares the two.
// The casts look their types up in registries shared by the whole process, so a test registers its
// types first and clears them afterwards. Record literals are parsed into the stored form, a
// document whose __record field is an array, and the text tests turn that form back into a
// literal.
BsonValue arr(std::initializer_list<BsonValue> v) { return BsonValue(BsonArray(v)); }
// Field order in the array is column order; a null element stands for an SQL NULL column.
BsonValue rec(std::initializer_list<BsonValue> v) {
  return BsonValue(BsonDocument{{"__record", arr(v)}});
}
Result<BsonValue> err(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}
// The literal is quoted in the message exactly as given, blanks and escapes included. An empty
// detail leaves the Detail line out, as for "(1,a\)", where the backslash escapes the closing
// parenthesis.
std::string literal_error(std::string_view input, std::string_view detail) {
  std::string m = "malformed record literal: \"" + std::string(input) + "\"";
  if (!detail.empty()) m += "\nDetail: " + std::string(detail);
  return m;
}

class CompositeCast : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two shapes are enough for the column count cases: "(1)" is too short for trio, while "( )"
    // gives solo one NULL column and "()" gives it none.
    set_user_composites({{"trio", 16450, {{"a", "int4"}, {"b", "text"}, {"c", "int4"}}},
                         {"solo", 16451, {{"v", "text"}}}});
  }
  void TearDown() override { clear_registries(); }
};

// want holds either a value or an error, so an expected NULL result stays distinct from a failure.
struct Case {
  BsonValue value;
  std::string type;
  Result<BsonValue> want;
};

TEST_F(CompositeCast, Table) {
  const BsonValue null;
  // Unquoted fields lose their outer blanks and a backslash keeps the next character, so "a\,b "
  // reads as a,b. An empty field is NULL, but a quoted empty one is an empty string.
  const std::vector<Case> cases = {
      {"(1,\"a,b\",)", "trio", rec({int32_t{1}, "a,b", null})},
      {" (1,a\\,b , 2 ) ", "trio", rec({int32_t{1}, "a,b", int32_t{2}})},
      {"(1,\"x\"\"y\\z\",3)", "trio", rec({int32_t{1}, "x\"yz", int32_t{3}})},
      {"( )", "solo", rec({null})},
      {"(a\"b)", "solo", rec({"a\"b"})},
      {"(1,\"\",", "trio",
       err(ErrorKind::InvalidText, literal_error("(1,\"\",", "Missing left parenthesis."))},
      {"(1,\"a\"x,2)", "trio",
       err(ErrorKind::InvalidText,
           literal_error("(1,\"a\"x,2)", "Unexpected character \"x\" after the field."))},
      {"(1,\"a,2)", "trio",
       err(ErrorKind::InvalidText, literal_error("(1,\"a,2)", "Unexpected end of input."))},
      {"(1,a\\)", "trio", err(ErrorKind::InvalidText, literal_error("(1,a\\)", ""))},
      {"(1)", "trio", err(ErrorKind::InvalidText, literal_error("(1)", "Too few columns."))},
      {"()", "solo", err(ErrorKind::InvalidText, literal_error("()", "Too few columns."))},
      {"(1,2,3,4)", "trio",
       err(ErrorKind::InvalidText, literal_error("(1,2,3,4)", "Too many columns."))},
      {"(x,a,1)", "trio",
       err(ErrorKind::InvalidText, "invalid input syntax for type integer: \"x\"")},
      // A stored record is re-cast field by field; its type list is dropped.
      {BsonValue(BsonDocument{{"__record", arr({"1", "b", int32_t{3}})},
                              {"__record_types", arr({"text", "text", "int4"})}}),
       "trio", rec({int32_t{1}, "b", int32_t{3}})},
      {rec({int32_t{1}, "b"}), "trio",
       err(ErrorKind::CannotCoerce,
           "cannot cast type record to trio\nDetail: Input has too few columns.")},
      {rec({"1", "2"}), "solo",
       err(ErrorKind::CannotCoerce,
           "cannot cast type record to solo\nDetail: Input has too many columns.")},
      {int32_t{1}, "trio", err(ErrorKind::Unsupported, "a cast of int32 to trio")},
      {BsonValue(BsonDocument{{"__record", arr({"1"})}, {"x", int32_t{1}}}), "solo",
       err(ErrorKind::Unsupported, "a cast of document to solo")},
      {null, "trio", null},
      // Arrays of composites read each element as a literal.
      {"{\"(1,a,2)\",NULL}", "trio[]", arr({rec({int32_t{1}, "a", int32_t{2}}), null})},
  };
  for (const Case& c : cases) {
    const Result<BsonValue> got = cast_value(c.value, c.type);
    // Comparing whole results checks the error's kind and message as well as the value.
    EXPECT_TRUE(got == c.want) << c.type << ": " << (got ? "value" : got.error().debug())
                               << " want " << (c.want ? "value" : c.want.error().debug());
  }
}

// A nested record is written as text first and then quoted as one field, which doubles its quotes:
// (1,"x y") becomes "(1,""x y"")". Booleans shorten to t and f inside a record.
TEST(RecordText, QuotesWhatTheReaderWouldMisread) {
  const BsonValue null;
  const struct {
    BsonValue record;
    std::string text;
  } cases[] = {
      {rec({int32_t{1}, null, "a b", "", "x\"y", true}), "(1,,\"a b\",\"\",\"x\"\"y\",t)"},
      {rec({"a\\b", "(", "tab\there", "\xC2\xA0"}),
       "(\"a\\\\b\",\"(\",\"tab\there\",\"\xC2\xA0\")"},
      {rec({null, null}), "(,)"},
      {rec({}), "()"},
      {rec({rec({int32_t{1}, "x y"}), false}), "(\"(1,\"\"x y\"\")\",f)"},
      {rec({numeric::numeric_bson("1.50")}), "(1.50)"},
  };
  for (const auto& c : cases) {
    for (const char* target : {"text", "varchar"}) {
      EXPECT_EQ(cast_value(c.record, target), BsonValue(c.text));
    }
  }
  // A record with a single int4 column is still not unwrapped to that integer.
  EXPECT_EQ(cast_value(rec({int32_t{1}}), "int4"),
            err(ErrorKind::Unsupported, "a record cast to int4"));
}

}  // namespace
}  // namespace morvalen_pgplan

namespace morvalen_pgplan {
namespace {

// The session's base types: the extension types read their text, a shell
// refuses every value, any other base type keeps the text as it is.
TEST(BaseTypeCast, ExtensionShellAndPlainTypes) {
  // The last member is false for a shell type. Shelly refuses text and integers alike, also as an
  // array element, yet NULL passes.
  set_user_base_types({{"hstore", 16430, true},
                       {"geometry", 16431, true},
                       {"shelly", 16432, false},
                       {"opaque", 16433, true}});
  // Opaque is left out of this list, which is why its text comes back unread, while hstore sorts
  // its keys and keeps the first of two equal ones.
  set_extension_types({"hstore", "geometry"});
  const BsonValue null;
  const struct {
    BsonValue value;
    std::string type;
    Result<BsonValue> want;
  } cases[] = {
      {"b=>1, a=>NULL, b=>2", "hstore", BsonValue(R"("a"=>NULL, "b"=>"1")")},
      {"a=>", "hstore", err(ErrorKind::Parse, "syntax error in hstore: unexpected end of string")},
      {"POINT(1 2)", "geometry", BsonValue("0101000000000000000000F03F0000000000000040")},
      {"{\"a=>1\",NULL}", "hstore[]", arr({R"("a"=>"1")", null})},
      {"anything at all", "opaque", BsonValue("anything at all")},
      {int32_t{1}, "opaque", err(ErrorKind::CannotCoerce, "cannot cast type integer to opaque")},
      {"x", "shelly", err(ErrorKind::UndefinedObject, "type \"shelly\" is only a shell")},
      {int32_t{1}, "shelly", err(ErrorKind::UndefinedObject, "type \"shelly\" is only a shell")},
      {"{x}", "shelly[]", err(ErrorKind::UndefinedObject, "type \"shelly\" is only a shell")},
      {null, "shelly", null},
  };
  for (const auto& c : cases) {
    const Result<BsonValue> got = cast_value(c.value, c.type);
    EXPECT_TRUE(got == c.want) << c.type << ": "
                               << (got ? cast_source_text(*got) : got.error().debug());
  }
  // There is no fixture here to clean up. The loop uses EXPECT, so a failed row does not skip this
  // call.
  clear_registries();
}

}  // namespace
}  // namespace morvalen_pgplan
