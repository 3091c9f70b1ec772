// Applying projections to decoded documents and to stored bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "morvalen_core/expressions.h"
#include "morvalen_core/projection.h"

namespace morvalen_core::projection {
namespace {

using D = BsonDocument;
using A = BsonArray;

// The parse result is dereferenced unconditionally, so text has to be a valid decimal literal.
BsonValue dec(const char* text) { return *Decimal128::from_string(text); }

// Field order matters in projections, so documents compare by their text.
std::string show(const D& d) { return debug_string(d); }

// ASSERT_TRUE leaves just this helper, not the calling test, so a table loop goes on to its next
// row after a failure. It also guards the dereference of got below.
void expect_doc(const Result<D>& got, const D& want, const std::string& label) {
  ASSERT_TRUE(got.has_value()) << label << ": code " << got.error().code() << " "
                               << got.error().message();
  EXPECT_EQ(show(*got), show(want)) << label;
}

// A bare error is one for which is_bare() holds. It is the signal the tests expect for declined
// projections, as opposed to the coded errors that expect_error compares.
void expect_bare(const Result<D>& got, const std::string& label) {
  ASSERT_FALSE(got.has_value()) << label << " gave " << show(*got);
  EXPECT_TRUE(got.error().is_bare()) << label << ": " << got.error().message();
}

// Both the code and the full message text must match, so a change of wording in the library breaks
// these tests.
void expect_error(const Result<D>& got, int32_t code, const std::string& message,
                  const std::string& label) {
  ASSERT_FALSE(got.has_value()) << label << " gave " << show(*got);
  EXPECT_EQ(got.error().code(), code) << label;
  EXPECT_EQ(got.error().message(), message) << label;
}

// b is stored before a, so stored order differs from name order. A result of {_id, b, a} therefore
// shows that the output follows the document.
const D kDoc{{"_id", 1}, {"b", 2}, {"a", 3}, {"c", 4}};

// Flat specs on one document: which entries set the mode, and which values count as true or false.
// The specs have no positional key, so the filter argument can stay null.
TEST(ProjectionApplyTest, InclusionAndExclusion) {
  struct Case {
    D spec;
    std::optional<D> want;  // none: the bare signal
  };
  // _id does not set the mode when another field does: {a: 0, _id: 1} still excludes and drops
  // just a. Alone it does: {_id: 1} includes and {_id: 0} excludes. The $meta entry sets no mode
  // and writes no field, so alone it returns the whole document. A Decimal128 zero for _id is
  // refused, although a Decimal128 one for a is a normal inclusion.
  const std::vector<Case> cases = {
      {D{}, kDoc},
      {D{{"s", D{{"$meta", "textScore"}}}}, kDoc},
      {D{{"a", 1}, {"b", 1}}, D{{"_id", 1}, {"b", 2}, {"a", 3}}},
      {D{{"a", 1}, {"s", D{{"$meta", "textScore"}}}}, D{{"_id", 1}, {"a", 3}}},
      {D{{"a", 1}, {"b", 0}}, std::nullopt},
      {D{{"a", 1}, {"_id", 0}}, D{{"a", 3}}},
      {D{{"a", true}, {"_id", false}}, D{{"a", 3}}},
      {D{{"a", 0}, {"_id", 1}}, D{{"_id", 1}, {"b", 2}, {"c", 4}}},
      {D{{"a", 0}, {"c", 0.0}, {"_id", 0}}, D{{"b", 2}}},
      {D{{"_id", 0}}, D{{"b", 2}, {"a", 3}, {"c", 4}}},
      {D{{"_id", 1}}, D{{"_id", 1}}},
      {D{{"_id", dec("0")}, {"a", 1}}, std::nullopt},
      {D{{"_id", "x"}, {"a", 1}}, D{{"_id", "x"}, {"a", 3}}},  // a computed _id
      {D{{"a", dec("1")}}, D{{"_id", 1}, {"a", 3}}},
      {D{{"a", D{{"b", 1}}}}, std::nullopt},
      {D{{"a", D{{"b", 1}}}, {"c", 0}}, std::nullopt},
      {D{{"z", 1}}, D{{"_id", 1}}},
  };
  for (const auto& c : cases) {
    auto got = apply_projection(kDoc, c.spec, nullptr);
    // An absent want stands for refusal. It cannot be written as an empty document, because that
    // would be a successful result.
    if (c.want) {
      expect_doc(got, *c.want, show(c.spec));
    } else {
      expect_bare(got, show(c.spec));
    }
  }
}

// The message names the last path segment alone, whether the empty document is nested or reached
// through a dotted key.
TEST(ProjectionApplyTest, EmptySubProjection) {
  expect_error(apply_projection(kDoc, D{{"a", D{}}}, nullptr), 51270,
               "Invalid empty sub-projection: a", "{a: {}}");
  expect_error(apply_projection(kDoc, D{{"a", D{{"b", D{}}}}}, nullptr), 51270,
               "Invalid empty sub-projection: b", "{a: {b: {}}}");
  // kDoc has no field x, so this error depends on the spec and not on the document being
  // projected.
  expect_error(apply_projection(kDoc, D{{"x.y", D{}}}, nullptr), 51270,
               "Invalid empty sub-projection: y", "{x.y: {}}");
}

// The computed field c turns the projection into an inclusion, which is why a: 0 is reported here
// with code 31254. The plain mix {a: 1, b: 0} in the first test gives a bare error instead.
TEST(ProjectionApplyTest, ComputedFieldsCheckExclusionsFirst) {
  // The exclusion check runs before any expression is evaluated.
  expect_error(apply_projection(kDoc, D{{"a", 0}, {"c", "$x"}}, nullptr), 31254,
               "Cannot do exclusion on field a in inclusion projection", "{a: 0, c: $x}");
  // The nested exclusion is named by its full dotted path a.b, unlike the empty sub-projection
  // message, which gives the last segment.
  expect_error(apply_projection(kDoc, D{{"a", D{{"b", 0}}}, {"c", "$x"}}, nullptr), 31254,
               "Cannot do exclusion on field a.b in inclusion projection", "{a: {b: 0}, c: $x}");
  // false is treated like 0 and gives the same code and message.
  expect_error(apply_projection(kDoc, D{{"a", D{{"b", false}}}, {"c", "$x"}}, nullptr), 31254,
               "Cannot do exclusion on field a.b in inclusion projection", "{a: {b: false}}");
}

// Dotted paths through sub-documents and arrays. Every row must succeed, so want is a plain
// document here.
TEST(ProjectionApplyTest, NestedInclusionAndExclusion) {
  struct Case {
    D doc;
    D spec;
    D want;
  };
  // Inclusion and exclusion differ on values that have no b. In the first row a.b: 1 projects the
  // documents, enters the nested array and drops the scalar 5, while a.b: 0 keeps the 5. A scalar
  // a disappears under a.b: 1, but a sub-document without b stays as {}. Asking for a.d before a.b
  // still gives b, then d, as stored. {_id.x: 1} trims _id and leaves k out.
  const std::vector<Case> cases = {
      {D{{"a", A{D{{"b", 1}, {"c", 2}}, 5, A{D{{"b", 3}}}}}}, D{{"a.b", 1}},
       D{{"a", A{D{{"b", 1}}, A{D{{"b", 3}}}}}}},
      {D{{"a", 5}}, D{{"a.b", 1}}, D{}},
      {D{{"a", D{{"c", 1}}}}, D{{"a.b", 1}}, D{{"a", D{}}}},
      {D{{"a", A{D{{"b", 1}, {"c", 2}}, 5}}}, D{{"a.b", 0}}, D{{"a", A{D{{"c", 2}}, 5}}}},
      {D{{"a", D{{"b", 1}, {"c", 2}, {"d", 3}}}}, D{{"a.d", 1}, {"a.b", 1}},
       D{{"a", D{{"b", 1}, {"d", 3}}}}},
      {D{{"a", D{{"b", D{{"x", 1}, {"y", 2}}}, {"c", 2}}}}, D{{"a.b.x", 0}, {"a.c", 0}},
       D{{"a", D{{"b", D{{"y", 2}}}}}}},
      {D{{"_id", D{{"x", 1}, {"y", 2}}}, {"k", 1}}, D{{"_id.x", 1}}, D{{"_id", D{{"x", 1}}}}},
  };
  for (const auto& c : cases)
    expect_doc(apply_projection(c.doc, c.spec, nullptr), c.want,
               show(c.spec) + " on " + show(c.doc));
}

// Calls apply_slice directly, so the argument rules are checked apart from how a projection places
// the result.
TEST(ProjectionApplyTest, SliceForms) {
  const A five{1, 2, 3, 4, 5};
  struct Case {
    BsonValue arg;
    std::optional<A> want;  // none: the bare signal
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A single number takes from the front, or from the back when negative; a pair is skip and
  // count. Doubles are cut toward zero: {2.7, 1.9} skips 2 and takes 1, giving {3}, and -2.9 takes
  // the last two. A skip of -9 on five elements is clamped to the start, and so is the smallest
  // int64, which has no positive counterpart. A count must be positive after the cut, so 0.5 is
  // refused like 0. NaN, infinity and Decimal128 are refused too.
  const std::vector<Case> cases = {
      {2, A{1, 2}},
      {-2, A{4, 5}},
      {0, A{}},
      {-9, five},
      {int64_t{9}, five},
      {A{1, 2}, A{2, 3}},
      {A{-2, 5}, A{4, 5}},
      {A{9, 1}, A{}},
      {A{-9, 2}, A{1, 2}},
      {A{2.7, 1.9}, A{3}},
      {2.9, A{1, 2}},
      {-2.9, A{4, 5}},
      {1e300, five},
      {-1e300, five},
      {A{-1e300, 1e300}, five},
      {A{int64_t{std::numeric_limits<int64_t>::min()}, 1}, A{1}},
      {A{1, 0}, std::nullopt},
      {A{1, -1}, std::nullopt},
      {A{1, 0.5}, std::nullopt},
      {A{1.5, nan}, std::nullopt},
      {A{1}, std::nullopt},
      {A{1, 2, 3}, std::nullopt},
      {A{"1", 2}, std::nullopt},
      {"x", std::nullopt},
      {nan, std::nullopt},
      {inf, std::nullopt},
      {dec("2"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = apply_slice(five, c.arg);
    // Refusal needs its own marker because an empty array is a valid result, as for 0 or for {9,
    // 1}, which skips past the end.
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << debug_string(c.arg);
      EXPECT_TRUE(got.error().is_bare());
      // Skips the checks below, which would dereference an absent want.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << debug_string(c.arg);
    EXPECT_EQ(debug_string(*got), debug_string(BsonValue(*c.want))) << debug_string(c.arg);
  }
  // A value that is not an array comes back unchanged instead of causing an error.
  auto scalar = apply_slice(BsonValue("text"), 1);
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(*scalar, BsonValue("text"));
}

// How $slice combines with the other entries. The outcome depends on whether something else in the
// spec makes it an inclusion.
TEST(ProjectionApplyTest, SliceInProjections) {
  const D doc{{"_id", 1}, {"a", A{1, 2, 3}}, {"b", 2}, {"n", D{{"t", A{1, 2, 3}}}}};
  struct Case {
    D spec;
    std::optional<D> want;
  };
  // A $slice does not start an inclusion: alone it trims a and keeps b and n. Adding _id: 1 does
  // start one, so b and n go, while _id: 0 or b: 0 just removes that field. In {b: 1, a: {$slice:
  // 1}} the result has a before b, which is the stored order and not that of the spec.
  const std::vector<Case> cases = {
      {D{{"a", D{{"$slice", 2}}}},
       D{{"_id", 1}, {"a", A{1, 2}}, {"b", 2}, {"n", D{{"t", A{1, 2, 3}}}}}},
      {D{{"_id", 1}, {"a", D{{"$slice", 2}}}}, D{{"_id", 1}, {"a", A{1, 2}}}},
      {D{{"a", D{{"$slice", -1}}}, {"_id", 1}, {"n.t", D{{"$slice", 1}}}},
       D{{"_id", 1}, {"a", A{3}}, {"n", D{{"t", A{1}}}}}},
      {D{{"_id", 0}, {"a", D{{"$slice", 1}}}},
       D{{"a", A{1}}, {"b", 2}, {"n", D{{"t", A{1, 2, 3}}}}}},
      {D{{"b", 1}, {"a", D{{"$slice", 1}}}}, D{{"_id", 1}, {"a", A{1}}, {"b", 2}}},
      {D{{"b", 0}, {"a", D{{"$slice", 1}}}},
       D{{"_id", 1}, {"a", A{1}}, {"n", D{{"t", A{1, 2, 3}}}}}},
      // The slice lands inside an existing sub-document, not reordered there.
      {D{{"n.u", 1}, {"n.t", D{{"$slice", 1}}}}, D{{"_id", 1}, {"n", D{{"t", A{1}}}}}},
      // A bad argument only matters where there is a value to slice.
      {D{{"a", D{{"$slice", "x"}}}}, std::nullopt},
      {D{{"zz", D{{"$slice", "x"}}}}, doc},
      {D{{"b", 1}, {"a", D{{"$slice", A{1, 0}}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = apply_projection(doc, c.spec, nullptr);
    if (c.want) {
      expect_doc(got, *c.want, show(c.spec));
    } else {
      expect_bare(got, show(c.spec));
    }
  }
}

// Checks the reordering step by itself, on a projected document whose fields are deliberately
// shuffled.
TEST(ProjectionApplyTest, InDocumentOrder) {
  const D source{{"x", 1}, {"_id", 2}, {"y", 3}, {"z", 4}};
  const D projected{{"z", 4}, {"new", 0}, {"_id", 2}, {"x", 1}, {"other", 9}};
  // _id comes first even though source stores it second. Then x and z follow the order of source,
  // and y is not added since projected lacks it. new and other are unknown to source, so they go
  // last in the order they had.
  EXPECT_EQ(show(in_document_order(projected, source)),
            show(D{{"_id", 2}, {"x", 1}, {"z", 4}, {"new", 0}, {"other", 9}}));
}

// Nested specs become dotted paths with their leaf values, appended to out.
TEST(ProjectionApplyTest, FlattenEntry) {
  std::vector<FlatEntry> out;
  // Plain sub-documents are walked down to their leaves, but a document with an operator key is a
  // leaf itself: e keeps {$add: [1]} whole and does not become a.c.e.$add.
  ASSERT_TRUE(flatten_entry("a", D{{"b", 1}, {"c", D{{"d", 0}, {"e", D{{"$add", A{1}}}}}}}, out));
  // A fatal check, because the lines below index out[0] to out[2].
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].first, "a.b");
  EXPECT_EQ(out[1].first, "a.c.d");
  EXPECT_EQ(out[2].first, "a.c.e");
  EXPECT_EQ(out[2].second, BsonValue(D{{"$add", A{1}}}));
}

// The raw path works on encoded bytes and returns _id first, then the requested fields sorted by
// name. For the same spec its field order can therefore differ from that of the decoded path.
TEST(ProjectionApplyTest, RawFollowsNameOrder) {
  const std::string raw = encode_document(kDoc);
  auto raw_got = apply_projection_raw(raw, D{{"a", 1}, {"b", 1}});
  ASSERT_TRUE(raw_got.has_value());
  EXPECT_EQ(show(*raw_got), show(D{{"_id", 1}, {"a", 3}, {"b", 2}}));
  // The decoded path keeps the stored order.
  expect_doc(apply_projection(kDoc, D{{"a", 1}, {"b", 1}}, nullptr),
             D{{"_id", 1}, {"b", 2}, {"a", 3}}, "decoded");

  // a is listed twice, as 1 and as 1.0, yet appears once in the result. With true inclusions
  // beside it, _id: 0 is accepted and drops _id.
  raw_got = apply_projection_raw(raw, D{{"_id", 0}, {"a", 1}, {"b", true}, {"a", 1.0}});
  ASSERT_TRUE(raw_got.has_value());
  EXPECT_EQ(show(*raw_got), show(D{{"a", 3}, {"b", 2}}));

  // The _id alone, as the decoded path keeps it.
  for (const D& spec : {D{{"_id", 1}}, D{{"_id", true}}}) {
    raw_got = apply_projection_raw(raw, spec);
    ASSERT_TRUE(raw_got.has_value()) << show(spec);
    EXPECT_EQ(show(*raw_got), show(D{{"_id", 1}}));
    expect_doc(apply_projection(kDoc, spec, nullptr), D{{"_id", 1}}, "decoded _id");
  }

  // A requested name that is not stored is left out without an error, and an int64 one counts as a
  // true inclusion value.
  raw_got = apply_projection_raw(raw, D{{"zz", 1}, {"c", int64_t{1}}});
  ASSERT_TRUE(raw_got.has_value());
  EXPECT_EQ(show(*raw_got), show(D{{"_id", 1}, {"c", 4}}));

  // The first of duplicate stored names wins, as a decoded lookup's does.
  std::string dup;
  {
    std::string body;
    append_element(body, "a", 1);
    append_element(body, "a", 2);
    // A BSON length counts the whole document: its own four bytes, the elements and the closing
    // zero byte, hence the 5. Two seven-byte int32 elements named a make 14 + 5 = 19.
    const auto len = static_cast<int32_t>(body.size() + 5);
    dup.append(reinterpret_cast<const char*>(&len), 4);
    dup += body;
    dup.push_back('\0');
  }
  // The hand-built document has no _id, so the default inclusion of _id adds nothing.
  raw_got = apply_projection_raw(dup, D{{"a", 1}});
  ASSERT_TRUE(raw_got.has_value());
  EXPECT_EQ(show(*raw_got), show(D{{"a", 1}}));
}

// Specs the raw path hands back. Several are valid for apply_projection, such as {a: 0}, {_id: 0}
// alone or a Decimal128 one, so a refusal here does not mean that the projection is wrong.
TEST(ProjectionApplyTest, RawDeclines) {
  const std::string raw = encode_document(kDoc);
  const std::vector<D> declined = {
      D{},
      D{{"a.b", 1}},
      D{{"a", 0}},
      D{{"_id", 0}},
      D{{"a", dec("1")}},
      D{{"a", true}, {"b", "x"}},
      D{{"a", D{{"$slice", 1}}}},
      D{{"a", 1}, {"b", 0}},
  };
  for (const auto& spec : declined)
    EXPECT_FALSE(apply_projection_raw(raw, spec).has_value()) << show(spec);
}

TEST(ProjectionApplyTest, RawMalformedBytes) {
  // A value whose bytes do not decode makes the projection decline; a
  // malformed tail leaves names after it out.
  D doc{{"_id", 1}, {"a", "xy"}};
  std::string raw = encode_document(doc);
  // xy occurs in the value of a and in neither field name, so the first hit is inside the string.
  const size_t at = raw.find("xy");
  ASSERT_NE(at, std::string::npos);
  raw[at] = '\xff';  // invalid UTF-8 in the string
  EXPECT_FALSE(apply_projection_raw(raw, D{{"a", 1}}).has_value());
  // This spec does not ask for a, so its broken string is skipped over and never decoded.
  auto only_id = apply_projection_raw(raw, D{{"zz", 1}});
  ASSERT_TRUE(only_id.has_value());
  EXPECT_EQ(show(*only_id), show(D{{"_id", 1}}));

  std::string truncated = encode_document(D{{"_id", 1}, {"b", 2}});
  // The bytes ahead of the name (length 21, type bytes, _id and its value) contain no letter b, so
  // this finds the field name. In BSON the type byte stands right before it.
  const size_t b_at = truncated.find('b');
  ASSERT_NE(b_at, std::string::npos);
  truncated[b_at - 1] = 0x7e;  // the type byte of b becomes unknown
  auto got = apply_projection_raw(truncated, D{{"b", 1}});
  // The scan has passed _id before it meets the unknown type, so _id is kept. b is left out
  // although it was asked for, and the call still succeeds.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(show(*got), show(D{{"_id", 1}}));
}

// Whether the expression language evaluates field paths yet.
bool evaluator_available() {
  // Probes with the simplest field path there is, on a document that does hold x.
  const D doc{{"x", 1}};
  const D vars;
  // Success is the sole criterion; the value is not compared, so a wrong answer would show up in
  // the ComputedFields cases.
  return expressions::eval_field_value("$x", expressions::EvalContext{doc, vars}).has_value();
}

// Without a working evaluator the test still checks for a bare refusal, and skips just the value
// table.
TEST(ProjectionApplyTest, ComputedFields) {
  if (!evaluator_available()) {
    // Never a partial result while the evaluator cannot answer.
    expect_bare(apply_projection(kDoc, D{{"c", "$a"}}, nullptr), "computed");
    GTEST_SKIP() << "the expression evaluator does not evaluate field paths yet";
  }
  const D doc{{"_id", 1}, {"a", A{1, 2, 3}}, {"b", D{{"x", 1}, {"y", 2}}}, {"x", 5}};
  struct Case {
    D spec;
    D want;
  };
  // A computed field alone acts as an inclusion: _id stays and the other fields go. $$REMOVE and a
  // missing field write nothing, not even null. Beside a lone $slice the document is kept whole
  // and c is appended at the end. In the last row x becomes 2 from b.y, while y gets 5, the stored
  // x, and not the new 2.
  const std::vector<Case> cases = {
      {D{{"c", "$$REMOVE"}}, D{{"_id", 1}}},
      {D{{"_id", 0}, {"c", "$x"}}, D{{"c", 5}}},
      {D{{"c", "$missing"}}, D{{"_id", 1}}},
      {D{{"b", D{{"x", 1}}}, {"c", "$x"}}, D{{"_id", 1}, {"b", D{{"x", 1}}}, {"c", 5}}},
      {D{{"a", D{{"$slice", 2}}}, {"c", "$x"}},
       D{{"_id", 1}, {"a", A{1, 2}}, {"b", D{{"x", 1}, {"y", 2}}}, {"x", 5}, {"c", 5}}},
      // A computed path under an included field extends it in place.
      {D{{"b.x", 1}, {"b.z", "$x"}, {"a", 1}},
       D{{"_id", 1}, {"a", A{1, 2, 3}}, {"b", D{{"x", 1}, {"z", 5}}}}},
      // Expressions read the input, not the partial result.
      {D{{"x", "$b.y"}, {"y", "$x"}}, D{{"_id", 1}, {"x", 2}, {"y", 5}}},
  };
  for (const auto& c : cases) {
    expect_doc(apply_projection(doc, c.spec, nullptr), c.want, show(c.spec));
  }
}

TEST(ProjectionApplyTest, ElemMatchArgumentAndEdges) {
  const D doc{{"_id", 1}, {"arr", A{D{{"x", 1}}, D{{"x", 2}}}}};
  // arr is a real array here, so the refusal comes from the argument, which is not a document.
  expect_bare(apply_projection(doc, D{{"arr", D{{"$elemMatch", 5}}}}, nullptr), "$elemMatch: 5");
  // An empty condition matches the first element.
  expect_doc(apply_projection(doc, D{{"arr", D{{"$elemMatch", D{}}}}}, nullptr),
             D{{"_id", 1}, {"arr", A{D{{"x", 1}}}}}, "$elemMatch: {}");
  // No array: nothing written.
  expect_doc(apply_projection(doc, D{{"zz", D{{"$elemMatch", D{{"x", 1}}}}}}, nullptr),
             D{{"_id", 1}}, "$elemMatch on a missing field");
}

// Conditions on document elements and on scalars, with the match placed in the result as an array
// of one element.
TEST(ProjectionApplyTest, ElemMatchProjection) {
  const D docs{{"_id", 1}, {"arr", A{D{{"x", 1}}, D{{"x", 2}}, D{{"x", 3}}}}, {"k", 0}};
  const D nums{{"_id", 2}, {"arr", A{1, 2, 3}}};
  // 7 is a scalar and the second element lacks y, so the third is the only one that meets both x:
  // 3 and y: 1.
  const D mixed{{"_id", 3}, {"arr", A{7, D{{"x", 3}}, D{{"x", 3}, {"y", 1}}}}};
  const BsonValue gt1 = D{{"$gt", 1}};
  struct Case {
    // Points at the locals above, which must outlive the table.
    const D* doc;
    D spec;
    D want;
  };
  // The first match wins: x greater than 1 holds for 2 and 3, and the result has {x: 2} alone.
  // Without a match arr is left out and not returned as an empty array.
  const std::vector<Case> cases = {
      {&docs, D{{"arr", D{{"$elemMatch", D{{"x", gt1}}}}}}, D{{"_id", 1}, {"arr", A{D{{"x", 2}}}}}},
      {&docs, D{{"arr", D{{"$elemMatch", D{{"x", 9}}}}}}, D{{"_id", 1}}},
      {&nums, D{{"arr", D{{"$elemMatch", gt1}}}}, D{{"_id", 2}, {"arr", A{2}}}},
      {&mixed, D{{"arr", D{{"$elemMatch", D{{"x", 3}, {"y", 1}}}}}},
       D{{"_id", 3}, {"arr", A{D{{"x", 3}, {"y", 1}}}}}},
      // Placed in the document's order with the other included fields.
      {&docs, D{{"k", 1}, {"arr", D{{"$elemMatch", D{{"x", 3}}}}}},
       D{{"_id", 1}, {"arr", A{D{{"x", 3}}}}, {"k", 0}}},
  };
  for (const auto& c : cases)
    expect_doc(apply_projection(*c.doc, c.spec, nullptr), c.want, show(c.spec));

  // A clause error is passed on unchanged.
  auto got =
      apply_projection(docs, D{{"arr", D{{"$elemMatch", D{{"x", D{{"$in", 5}}}}}}}}, nullptr);
  // The error has a code and message, so it can be told from the bare refusal that a non-document
  // argument gets.
  expect_error(got, 2, "$in needs an array", "$elemMatch with a bad $in");
}

}  // namespace
}  // namespace morvalen_core::projection
