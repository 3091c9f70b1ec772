// The JSON and hstore operators called on values: the result kinds, the
// operand shapes they accept and their errors.
#include "morvalen_pgplan/json_ops.h"

#include <gtest/gtest.h>

#include "morvalen_pgplan/hstore_ops.h"

namespace morvalen_pgplan {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonValue;

// Checks json_operator, hstore_operator and key_text by calling them directly on BsonValues,
// without a query or any session registry set up here. The first two tests walk a table of
// operands and compare the complete Result with the wanted one, so a row that expects an error
// fails when a value comes back, and the reverse. A default-constructed BsonValue plays SQL NULL
// as operand and as result. The tables are the place to pin a new operator, operand shape or error
// message.
BsonValue arr(std::initializer_list<BsonValue> v) { return BsonValue(BsonArray(v)); }
// Wraps an error as a Result, so that the want column of both tables can hold a plain value or a
// failure.
Result<BsonValue> err(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}

// The type is that of the left operand and affects the result: taking "a" from the same object
// gives {"b": 1, "z": 1.50} for jsonb, with its keys reordered, but {"z": 1.50, "b": 1} for json,
// which keeps the source text.
struct JsonCase {
  std::string op, type;
  BsonValue left, right;
  Result<BsonValue> want;
};

TEST(JsonOperator, Table) {
  // SQL NULL, which differs from a JSON null: -> on key "n" returns the text null, while ->> on it
  // returns this value.
  const BsonValue null;
  // In the raw string the backslash stays part of the JSON, so "s" holds x"y. The -> row expects
  // it still quoted and escaped, the ->> row expects the bare three characters.
  const std::string nested = R"({"a": {"b": 1}, "n": null, "s": "x\"y"})";
  // Containment goes into nested arrays: [1, [2, 3]] contains [[3]] because the inner [3] is
  // contained in [2, 3]. The ? operator looks for strings, so "1" is not found in ["a", 1]. With
  // an empty key list ?| is false and ?& is true.
  const std::vector<JsonCase> cases = {
      {"#>", "json", nested, arr({"a", "b"}), "1"},
      {"#>>", "json", nested, arr({"a", "b"}), "1"},
      {"#>", "json", nested, "{a,b}", "1"},  // text read as text[]
      {"#>", "json", nested, arr({}), nested},
      {"#>", "json", nested, arr({"a", null}), null},
      {"#>", "json", nested, int32_t{5}, err(ErrorKind::Unsupported, "a #> path of this shape")},
      {"#>>", "json", nested, "{a", err(ErrorKind::InvalidText, "malformed array literal: \"{a\"")},
      {"->", "json", nested, "a", R"({"b": 1})"},
      {"->>", "json", nested, "a", R"({"b": 1})"},
      {"->>", "json", nested, "n", null},
      {"->", "json", nested, "n", "null"},
      {"->>", "json", nested, "s", "x\"y"},
      {"->", "json", nested, "s", R"("x\"y")"},
      {"->>", "json", nested, "zz", null},
      {"->", "json", "[10, 20]", int32_t{1}, "20"},
      {"->", "jsonb", R"({"a": {"z": 1.50, "b": 1}})", "a", R"({"b": 1, "z": 1.50})"},
      {"->", "json", R"({"a": {"z": 1.50, "b": 1}})", "a", R"({"z": 1.50, "b": 1})"},
      {"?", "jsonb", nested, "a", true},
      {"?", "jsonb", R"(["a", 1])", "1", false},
      {"?|", "jsonb", nested, arr({}), false},
      {"?&", "jsonb", nested, arr({}), true},
      {"?|", "jsonb", nested, arr({"q", "a"}), true},
      {"?&", "jsonb", nested, arr({"a", "q"}), false},
      {"?&", "jsonb", nested, arr({"a", null}), true},  // NULL keys are skipped
      {"?|", "jsonb", R"({"": 1})", arr({null}), false},
      {"?|", "jsonb", nested, int32_t{1},
       err(ErrorKind::Unsupported, "a ?| key list of this shape")},
      {"@>", "jsonb", "[1, [2, 3]]", "[[3]]", true},
      {"@>", "jsonb", "[[1]]", "1", false},  // a bare scalar only at the top level
      {"<@", "jsonb", "1", "[1, 2]", true},
      {"@>", "jsonb", nested, "{bad",
       err(ErrorKind::InvalidText, "invalid input syntax for type json")},
      {"->", "json", "{bad", "a",
       err(ErrorKind::InvalidText, "invalid input syntax for type json")},
      {"->>", "json", R"({"a": "\u0000"})", "a",
       err(ErrorKind::UntranslatableCharacter, "unsupported Unicode escape sequence")},
      {"->", "json", null, "a", null},
      {"->", "json", nested, null, null},
  };
  for (const JsonCase& c : cases) {
    const Result<BsonValue> got = json_operator(c.op, c.type, c.left, c.right);
    // GoogleTest evaluates the streamed text only when the check fails, and error() is read only
    // when there is no value.
    EXPECT_TRUE(got == c.want) << c.op << " " << c.left.as_string() << ": "
                               << (got ? "value" : got.error().debug());
  }
}

// The flag tells what a text operand on the right means. With "-" the text a=>1 is a plain key
// when it is clear and a set of pairs when it is set.
struct HstoreCase {
  std::string op;
  BsonValue right;
  bool right_is_hstore;
  Result<BsonValue> want;
};

TEST(HstoreOperator, Table) {
  const BsonValue null;
  const BsonValue h = R"("a"=>"1", "b"=>NULL, "c"=>"3")";
  // Subtracting an hstore drops a pair only when key and value both match: from h, a=>1 and
  // b=>NULL go, but "c"=>"3" stays because the right side has c=>4. For || the right value wins,
  // so a becomes 9. Looking up an array of keys keeps its length and puts NULL for a NULL value,
  // an absent key and a NULL key alike.
  const std::vector<HstoreCase> cases = {
      {"->", "a", false, "1"},
      {"->", "b", false, null},
      {"->", arr({"a", "b", "zz", null, "c"}), false, arr({"1", null, null, null, "3"})},
      {"?", "b", false, true},
      {"?|", arr({}), false, false},
      {"?&", arr({}), false, true},
      {"?|", "{zz,c}", false, true},
      {"?&", arr({"a", "zz"}), false, false},
      {"?&", int32_t{1}, false, err(ErrorKind::Unsupported, "a ?& key list of this shape")},
      {"-", "a", false, R"("b"=>NULL, "c"=>"3")"},
      {"-", "a=>1", false, h},  // text: the key "a=>1", which no pair has
      {"-", "a=>1, c=>4, b=>NULL", true, R"("c"=>"3")"},
      {"-", arr({"a", "c", null}), false, R"("b"=>NULL)"},
      {"-", "x=>", true, err(ErrorKind::Parse, "syntax error in hstore: unexpected end of string")},
      {"||", "a=>9, d=>4", true, R"("a"=>"9", "b"=>NULL, "c"=>"3", "d"=>"4")"},
      {"@>", "", true, true},
      {"@>", "b=>NULL, a=>1", true, true},
      {"@>", "b=>x", true, false},
      {"<@", "a=>1, b=>NULL, c=>3, d=>4", true, true},
      {"#>", "a", false, err(ErrorKind::Unsupported, "operator #> on hstore")},
      {"->", null, false, null},
  };
  for (const HstoreCase& c : cases) {
    const Result<BsonValue> got = hstore_operator(c.op, h, c.right, c.right_is_hstore);
    EXPECT_TRUE(got == c.want) << c.op << ": " << (got ? "value" : got.error().debug());
  }
  // The loop has a valid left operand in h, so a left side that does not parse needs its own call.
  EXPECT_EQ(hstore_operator("->", "a=>", "a", false),
            err(ErrorKind::Parse, "syntax error in hstore: unexpected end of string"));
}

// NULL and the empty string both come out as "", so code that must tell them apart has to test for
// NULL before converting. The {"": 1} row above depends on that difference: a NULL key must not
// match the empty key.
TEST(KeyText, CastsToTextOrGivesEmpty) {
  EXPECT_EQ(key_text(BsonValue(int32_t{7})), "7");
  EXPECT_EQ(key_text(BsonValue()), "");
  EXPECT_EQ(key_text(BsonValue(arr({"a", BsonValue()}))), "{a,NULL}");
}

}  // namespace
}  // namespace morvalen_pgplan
