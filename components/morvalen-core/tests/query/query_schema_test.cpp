// $jsonSchema validation, the keyword checker and the uniqueness key.
#include "morvalen_core/query_schema.h"

#include <gtest/gtest.h>

#include "query_test_literal.h"
#include "query_test_support.h"

namespace morvalen_core::query {
namespace {

using testlit::doc;
using testlit::val;

// Three outcomes rather than two: a validation that succeeds yields true or false, and one that
// cannot be carried out yields an error for which is_bare() holds.
enum class Want { kMatch, kNoMatch, kBare };

// The schema comes first here, the reverse of the argument order of validate_json_schema. Both
// texts are in the notation that val parses, so a row can hold something other than a document,
// such as the schema 5.
struct Case {
  const char* schema;
  const char* value;
  Want want;
};

void run(const Case& c) {
  auto r = validate_json_schema(val(c.value), val(c.schema));
  // An error that is not bare falls into kNoMatch here, so on its own it would pass any row that
  // expects no match. The separate check below turns it into a failure.
  const Want got = !r ? (r.error().is_bare() ? Want::kBare : Want::kNoMatch)
                      : (*r ? Want::kMatch : Want::kNoMatch);
  if (!r && !r.error().is_bare()) ADD_FAILURE() << "server error " << r.error().message();
  EXPECT_EQ(got, c.want) << c.schema << " on " << c.value;
}

TEST(JsonSchema, KindsTypesAndEnum) {
  const Case cases[] = {
      {"{bsonType: 'object', required: ['a']}", "{a: null}", Want::kMatch},
      {"{bsonType: 'object', required: ['a']}", "{b: 1}", Want::kNoMatch},
      {"{bsonType: ['string', 'int']}", "3", Want::kMatch},
      {"{bsonType: 'number'}", "3.5", Want::kMatch},
      {"{bsonType: 'nonsense'}", "3", Want::kNoMatch},
      {"{bsonType: 2}", "'x'", Want::kMatch},
      {"{type: 'integer'}", "2.0", Want::kNoMatch},
      {"{type: 'integer'}", "2L", Want::kMatch},
      {"{type: 'number'}", "NumberDecimal('1')", Want::kMatch},
      {"{type: ['string', 5]}", "1", Want::kBare},
      {"{type: ['string', 5]}", "'s'", Want::kMatch},
      {"{type: 'object'}", "{}", Want::kMatch},
      {"{type: 'nope'}", "null", Want::kNoMatch},
      {"{enum: [1, 'x']}", "1.0", Want::kMatch},
      {"{enum: [1, 'x']}", "'x'", Want::kMatch},
      {"{enum: [1, 'x']}", "'y'", Want::kNoMatch},
      {"{enum: []}", "1", Want::kNoMatch},
      {"{enum: 1}", "1", Want::kBare},
      {"{enum: [{a: 1}]}", "{a: 1.0}", Want::kMatch},
      {"5", "1", Want::kNoMatch},
      {"{title: 'x', description: 'y', foo: 1}", "1", Want::kMatch},
  };
  for (const Case& c : cases) run(c);
}

// An exclusive bound counts only as a real boolean: with exclusiveMinimum 1 the value 5 still
// meets minimum 5. A decimal value skips the numeric keywords, so 3 passes minimum 5 with maximum
// 1, but a decimal bound against an int is a bare error. Lengths count characters rather than
// bytes: the two accented letters take four bytes and fit maxLength 2. A length limit may be 2L
// but not 2.0. A pattern may match anywhere in the string unless it is anchored.
TEST(JsonSchema, NumbersAndStrings) {
  const Case cases[] = {
      {"{minimum: 5, exclusiveMinimum: true}", "5", Want::kNoMatch},
      {"{minimum: 5, exclusiveMinimum: true}", "5.5", Want::kMatch},
      {"{minimum: 5, exclusiveMinimum: 1}", "5", Want::kMatch},
      {"{minimum: 5}", "4L", Want::kNoMatch},
      {"{minimum: 5}", "'a'", Want::kMatch},
      {"{maximum: 5, exclusiveMaximum: true}", "5.0", Want::kNoMatch},
      {"{maximum: 5}", "6", Want::kNoMatch},
      {"{maximum: 5}", "NaN", Want::kBare},
      {"{minimum: NumberDecimal('5')}", "6", Want::kBare},
      {"{minimum: 'x'}", "6", Want::kBare},
      {"{minimum: 5, maximum: 1, multipleOf: 0}", "NumberDecimal('3')", Want::kMatch},
      {"{multipleOf: 0.5}", "1.5", Want::kMatch},
      {"{multipleOf: 0.5}", "1.2", Want::kNoMatch},
      {"{multipleOf: 0}", "0", Want::kNoMatch},
      {"{multipleOf: 3}", "9L", Want::kMatch},
      {"{multipleOf: 'x'}", "9", Want::kBare},
      {"{maxLength: 2}", "'\xc3\xa9\xc3\xa9'", Want::kMatch},
      {"{maxLength: 2}", "'abc'", Want::kNoMatch},
      {"{minLength: 2L}", "'a'", Want::kNoMatch},
      {"{minLength: 2.0}", "'a'", Want::kBare},
      {"{pattern: 'b+'}", "'abbc'", Want::kMatch},
      {"{pattern: '^b'}", "'abbc'", Want::kNoMatch},
      {"{pattern: '('}", "'abbc'", Want::kBare},
  };
  for (const Case& c : cases) run(c);
}

// additionalItems governs only the elements past the end of an items list, so with one listed
// schema [1, 2] has just the 2 left to judge. An unusable items schema rejects an element, not the
// array, which is why 5 accepts [] and refuses [1]. Uniqueness follows numeric value across types
// but respects field order, and an undefined element is a bare error even when it is the sole one.
TEST(JsonSchema, Arrays) {
  const Case cases[] = {
      {"{items: [{bsonType: 'int'}], additionalItems: false}", "[1]", Want::kMatch},
      {"{items: [{bsonType: 'int'}], additionalItems: false}", "[1, 2]", Want::kNoMatch},
      {"{items: [{bsonType: 'int'}], additionalItems: {bsonType: 'string'}}", "[1, 'a']",
       Want::kMatch},
      {"{items: [{bsonType: 'int'}], additionalItems: {bsonType: 'string'}}", "[1, 2]",
       Want::kNoMatch},
      {"{items: [{bsonType: 'int'}], additionalItems: 5}", "[1, 2]", Want::kMatch},
      {"{items: {bsonType: 'int'}}", "[1, 2, 'x']", Want::kNoMatch},
      {"{items: 5}", "[]", Want::kMatch},
      {"{items: 5}", "[1]", Want::kNoMatch},
      {"{minItems: 2, maxItems: 3}", "[1]", Want::kNoMatch},
      {"{minItems: 2, maxItems: 3}", "[1, 2, 3]", Want::kMatch},
      {"{maxItems: '3'}", "[1]", Want::kBare},
      {"{uniqueItems: true}", "[1, 1.0]", Want::kNoMatch},
      {"{uniqueItems: true}", "[1, NumberDecimal('1.0')]", Want::kNoMatch},
      {"{uniqueItems: true}", "[{a: 1}, {a: 1}]", Want::kNoMatch},
      {"{uniqueItems: true}", "[{a: 1}, {a: 1.0}]", Want::kNoMatch},
      {"{uniqueItems: true}", "[{a: 1, b: 1}, {b: 1, a: 1}]", Want::kMatch},
      {"{uniqueItems: true}", "[[1, 2], [2, 1], 'a', 1]", Want::kMatch},
      // Out-of-range magnitudes keep distinct sort keys, so they are
      // distinct items.
      {"{uniqueItems: true}", "[1e300, 1e-200]", Want::kMatch},
      {"{uniqueItems: 1}", "[1, 1]", Want::kMatch},
      {"{uniqueItems: true}", "[undefined]", Want::kBare},
  };
  for (const Case& c : cases) run(c);
}

// additionalProperties sees what neither properties nor patternProperties claims: in {a: 1, xy: 2}
// the first takes a, '^x' takes xy, and nothing remains. Names in required are literal, so 'a.b'
// does not reach into {a: {b: 1}}. A dependency is looked at only when its trigger field is
// present, hence 5 is harmless on {b: 1} and a bare error on {a: 1}.
TEST(JsonSchema, Documents) {
  const Case cases[] = {
      {"{properties: {a: {}}, patternProperties: {'^x': {}}, additionalProperties: false}",
       "{a: 1, xy: 2}", Want::kMatch},
      {"{properties: {a: {}}, patternProperties: {'^x': {}}, additionalProperties: false}",
       "{b: 1}", Want::kNoMatch},
      {"{properties: {a: {bsonType: 'string'}}}", "{a: 1}", Want::kNoMatch},
      {"{properties: {a: {bsonType: 'string'}}}", "{b: 1}", Want::kMatch},
      {"{properties: 5}", "{a: 1}", Want::kBare},
      {"{patternProperties: {'^n': {bsonType: 'int'}}}", "{n1: 1, n2: 'x'}", Want::kNoMatch},
      {"{patternProperties: {'(': {}}}", "{a: 1}", Want::kBare},
      {"{additionalProperties: {bsonType: 'int'}}", "{a: 1, b: 2}", Want::kMatch},
      {"{additionalProperties: {bsonType: 'int'}}", "{a: 1, b: 'x'}", Want::kNoMatch},
      {"{additionalProperties: 1}", "{a: 1}", Want::kBare},
      {"{additionalProperties: true}", "{a: 1}", Want::kMatch},
      {"{required: ['a', 5]}", "{a: 1}", Want::kBare},
      {"{required: ['a.b']}", "{a: {b: 1}}", Want::kNoMatch},
      {"{minProperties: 2}", "{a: 1}", Want::kNoMatch},
      {"{maxProperties: 1}", "{a: 1}", Want::kMatch},
      {"{dependencies: {a: ['b']}}", "{a: 1}", Want::kNoMatch},
      {"{dependencies: {a: ['b']}}", "{b: 1}", Want::kMatch},
      {"{dependencies: {a: {required: ['c']}}}", "{a: 1, c: 1}", Want::kMatch},
      {"{dependencies: {a: {required: ['c']}}}", "{a: 1}", Want::kNoMatch},
      {"{dependencies: {a: 5}}", "{a: 1}", Want::kBare},
      {"{dependencies: {a: 5}}", "{b: 1}", Want::kMatch},
      {"{dependencies: {a: [5]}}", "{a: 1}", Want::kBare},
  };
  for (const Case& c : cases) run(c);
}

// For oneOf the value 3 satisfies both minimums and fails, while 1.5 satisfies just the first.
// Empty lists differ: allOf holds, anyOf and oneOf do not. The schema 5 matches nothing, so
// negating it matches.
TEST(JsonSchema, Combinators) {
  const Case cases[] = {
      {"{oneOf: [{minimum: 1}, {minimum: 2}]}", "3", Want::kNoMatch},
      {"{oneOf: [{minimum: 1}, {minimum: 2}]}", "1.5", Want::kMatch},
      {"{oneOf: []}", "1", Want::kNoMatch},
      {"{anyOf: []}", "1", Want::kNoMatch},
      {"{allOf: []}", "1", Want::kMatch},
      {"{anyOf: [{type: 'string'}, {minimum: 0}]}", "1", Want::kMatch},
      {"{allOf: [{type: 'number'}, {minimum: 2}]}", "1", Want::kNoMatch},
      {"{allOf: 5}", "1", Want::kBare},
      {"{not: 5}", "1", Want::kMatch},
      {"{not: {type: 'number'}}", "1", Want::kNoMatch},
      // A failure before a later unusable keyword ends validation first.
      {"{bsonType: 'string', enum: 5}", "1", Want::kNoMatch},
  };
  for (const Case& c : cases) run(c);
}

TEST(JsonSchema, WholeDocumentsValidateWithoutCopying) {
  const BsonDocument d = doc("{a: 1, b: 'x'}");
  // The enum entry lists b before a, the opposite of the document, so enum equality must ignore
  // field order, unlike uniqueItems. As a is present, its dependency schema is applied to the
  // whole document and checks b.
  const BsonValue schema =
      val("{bsonType: 'object', enum: [{b: 'x', a: 1}], required: ['a'], "
          "dependencies: {a: {properties: {b: {type: 'string'}}}}}");
  auto r = validate_json_schema(d, schema);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  r = validate_json_schema(d, val("{type: 'array'}"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// The checker looks at the schema alone and draws its lines elsewhere than validation does. It
// accepts {properties: 5} and {minimum: 'x'}, which validation can answer with a bare error, and
// refuses unknown keywords and a non-boolean exclusiveMinimum, which validation ignores.
TEST(JsonSchemaKeywords, Checker) {
  struct KCase {
    const char* schema;
    const char* code_name;  // null when the schema is accepted
    const char* message;
  };
  const KCase cases[] = {
      {"5", "TypeMismatch", "$jsonSchema must be an object"},
      {"{foo: 1}", "FailedToParse", "Unknown $jsonSchema keyword: foo"},
      {"{format: 'date'}", "FailedToParse",
       "$jsonSchema keyword 'format' is not currently supported"},
      {"{$ref: 'x'}", "FailedToParse", "$jsonSchema keyword '$ref' is not currently supported"},
      {"{Type: 'x'}", "FailedToParse", "Unknown $jsonSchema keyword: Type"},
      {"{title: 5}", "TypeMismatch", "$jsonSchema keyword 'title' must be of type string"},
      {"{exclusiveMinimum: 1, minimum: 1}", "TypeMismatch",
       "$jsonSchema keyword 'exclusiveMinimum' must be a boolean"},
      {"{exclusiveMaximum: true}", "FailedToParse",
       "$jsonSchema keyword 'maximum' must be a present if exclusiveMaximum is present"},
      {"{exclusiveMaximum: true, maximum: 3}", nullptr, nullptr},
      {"{multipleOf: 'x'}", "TypeMismatch", "$jsonSchema keyword 'multipleOf' must be a number"},
      {"{multipleOf: 0}", "FailedToParse",
       "$jsonSchema keyword 'multipleOf' must have a positive value"},
      {"{multipleOf: NaN}", nullptr, nullptr},
      {"{not: 5}", "TypeMismatch", "$jsonSchema must be an object"},
      {"{properties: {a: {bar: 1}}}", "FailedToParse", "Unknown $jsonSchema keyword: bar"},
      {"{properties: 5}", nullptr, nullptr},
      {"{items: [{}, {default: 1}]}", "FailedToParse",
       "$jsonSchema keyword 'default' is not currently supported"},
      {"{items: 5}", "TypeMismatch", "$jsonSchema must be an object"},
      {"{additionalItems: 5, additionalProperties: {id: 1}}", "FailedToParse",
       "$jsonSchema keyword 'id' is not currently supported"},
      {"{anyOf: [{}, 5]}", "TypeMismatch", "$jsonSchema must be an object"},
      {"{dependencies: {a: ['b'], c: {x: 1}}}", "FailedToParse", "Unknown $jsonSchema keyword: x"},
      // The first problem in document order wins, depth first.
      {"{allOf: [{foo: 1}], bar: 1}", "FailedToParse", "Unknown $jsonSchema keyword: foo"},
      {"{minimum: 'x'}", nullptr, nullptr},
  };
  for (const KCase& c : cases) {
    auto e = json_schema_keyword_error(val(c.schema));
    // An accepted schema yields no error object, and its row has null strings, so the loop must
    // move on before the comparisons below read either.
    if (!c.code_name) {
      EXPECT_FALSE(e) << c.schema;
      continue;
    }
    ASSERT_TRUE(e) << c.schema;
    EXPECT_EQ(e->code_name, c.code_name) << c.schema;
    // Any name other than FailedToParse is held to 14, so a row with a third error name needs this
    // mapping extended.
    EXPECT_EQ(e->code, std::string_view(c.code_name) == "FailedToParse" ? 9 : 14) << c.schema;
    EXPECT_EQ(e->message, c.message) << c.schema;
  }
}

// The checker refuses format, yet validation passes over it and still applies the type beside it.
TEST(JsonSchemaKeywords, FormatIsIgnoredByValidation) {
  auto r = validate_json_schema(val("'x'"), val("{format: 'date', type: 'string'}"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

// Equal keys are what make two array items duplicates, so 1 and 1L must give the same bytes. The
// first byte tags the kind: n, s, a or d.
TEST(UniqueItemsKey, Layout) {
  auto one = unique_items_key(val("1"));
  auto one_l = unique_items_key(val("1L"));
  ASSERT_TRUE(one && one_l);
  EXPECT_EQ(*one, *one_l);
  EXPECT_EQ((*one)[0], 'n');
  auto s = unique_items_key(val("'a'"));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[0], 's');
  auto arr = unique_items_key(val("[1]"));
  ASSERT_TRUE(arr);
  // Each element key is preceded by its size in four bytes, high byte first. The expected text
  // spells out three zero bytes and casts the size into the fourth, which works while the key is
  // shorter than 256 bytes. The explicit count of 4 is needed because the literal would otherwise
  // end at its first NUL.
  EXPECT_EQ(*arr, std::string("a\0\0\0", 4) + static_cast<char>(one->size()) + *one);
  auto doc = unique_items_key(val("{b: 1}"));
  ASSERT_TRUE(doc);
  // The four bytes after the tag hold 1, the length of the name b. The name follows, then the
  // value's size and key as in the array.
  EXPECT_EQ(*doc, std::string("d\0\0\0\1b\0\0\0", 9) + static_cast<char>(one->size()) + *one);
  EXPECT_NE(*unique_items_key(val("{a: 1, b: 2}")), *unique_items_key(val("{b: 2, a: 1}")));
  // The undefined sits two levels down, so the failure has to travel up through the array and the
  // document.
  auto bad = unique_items_key(val("{a: [undefined]}"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_bare());
}

TEST(JsonSchemaFilter, ClauseThroughBothEntryPoints) {
  using testing::BARE;
  using testing::F;
  using testing::T;
  // These rows use the shared Case, whose first text is a whole filter and not a schema. In the
  // $or row the schema fails for want of z and the second branch carries the match. A bare error
  // inside the schema comes out as the result of the filter, while a $jsonSchema of 5 simply does
  // not match.
  const testing::Case cases[] = {
      {"{$jsonSchema: {bsonType: 'object', required: ['a']}}", "{a: null}", T},
      {"{$jsonSchema: {bsonType: 'object', required: ['a']}}", "{b: 1}", F},
      {"{$jsonSchema: {properties: {a: {minimum: 5}}}, b: 1}", "{a: 7, b: 1}", T},
      {"{$jsonSchema: {properties: {a: {minimum: 5}}}}", "{a: 3}", F},
      {"{$or: [{$jsonSchema: {required: ['z']}}, {a: 3}]}", "{a: 3}", T},
      {"{$jsonSchema: {enum: 1}}", "{a: 3}", BARE},
      {"{$jsonSchema: 5}", "{a: 3}", F},
  };
  testing::check_all(cases);
}

}  // namespace
}  // namespace morvalen_core::query
