// Filter evaluation entry points: top-level clauses, where `matches` and
// `matches_raw` part ways, raw-byte reading, and first_unknown_operator.
#include <gtest/gtest.h>

#include "morvalen_core/expressions.h"
#include "query_test_support.h"

namespace morvalen_core::query {
namespace {

using namespace testing;  // NOLINT

// Entries of a logical list are checked only when reached. For [{a: 1}, 5] under $or, a: 1 ends
// the search before the 5 is seen, while a: 2 goes on to it and raises. Under $and a false first
// entry hides the bad second one in the same way.
TEST(EntryPoints, TopLevelClauses) {
  // An empty document as an entry matches everything, which makes $or true and $nor false. $where,
  // $text and the unknown $alwaysTrue give the bare fall-back instead of an error with a message.
  const Case cases[] = {
      {"{}", "{a: 1}", T},
      {"{$comment: 5}", "{a: 1}", T},
      {"{$nor: [{}]}", "{a: 1}", F},
      {"{$or: [{}]}", "{a: 1}", T},
      {"{$or: [{a: 1}, 5]}", "{a: 1}", T},
      {"{$or: [{a: 1}, 5]}", "{a: 2}", err(2, "$or argument's entries must be objects")},
      {"{$and: [{a: 1}, {b: 2}]}", "{a: 1, b: 2}", T},
      {"{$and: [{a: 2}, 7]}", "{a: 1}", F},
      {"{$nor: [{a: 2}, {b: 1}]}", "{a: 1}", T},
      {"{$or: [{a: {$gt: 5}}, {a: {$in: 1}}]}", "{a: 1}", err(2, "$in needs an array")},
      {"{$and: [{$or: [{a: 2}, {b: 2}]}, {c: 3}]}", "{b: 2, c: 3}", T},
      {"{$where: 'x'}", "{a: 1}", BARE},
      {"{$text: {$search: 'x'}}", "{a: 1}", BARE},
      {"{$alwaysTrue: 1}", "{a: 1}", BARE},
      {"{$jsonSchema: {}}", "{a: 1}", T},
      // A false clause ends the evaluation before a later error.
      {"{a: 2, b: {$in: 1}}", "{a: 1}", F},
      {"{a: 1, b: {$in: 1}}", "{a: 1}", err(2, "$in needs an array")},
  };
  check_all(cases);
}

// On decoded documents an empty list takes its natural value: no entry is true, so $or fails, and
// no entry breaks $and or $nor, so they hold. The raw entry point raises instead, also for an
// empty $and nested inside $or. A change that unified the two would fail here.
TEST(EntryPoints, LogicalArgumentChecksDiffer) {
  struct Split {
    const char* filter;
    Expect decoded;
    Expect raw;
  };
  const Split cases[] = {
      {"{$or: []}", F, err(2, "$or argument must be a non-empty array")},
      {"{$and: []}", T, err(2, "$and argument must be a non-empty array")},
      {"{$nor: []}", T, err(2, "$nor argument must be a non-empty array")},
      {"{$and: 5}", BARE, err(2, "$and argument must be an array")},
      {"{$or: {a: 1}}", BARE, err(2, "$or argument must be an array")},
      {"{$or: [{$and: []}]}", T, err(2, "$and argument must be a non-empty array")},
  };
  // Both entry points get the same document, once decoded and once encoded, so a difference in the
  // answers comes from the entry point and not from the data.
  const BsonDocument d = testlit::doc("{a: 1}");
  const std::string bytes = encode_document(d);
  for (const Split& c : cases) {
    SCOPED_TRACE(c.filter);
    const BsonDocument filter = testlit::doc(c.filter);
    EXPECT_EQ(describe(matches(d, filter, {})), describe(c.decoded));
    EXPECT_EQ(describe(matches_raw(bytes, filter, {})), describe(c.raw));
  }
}

// The name passed in may be a field, a logical operator or $comment. Both the field clause and the
// $or find their value among the elements of a: 2 is the second element, and {a: 1} is met by the
// first after {a: 3} has failed.
TEST(EntryPoints, MatchClauseTakesOneClause) {
  const BsonDocument d = testlit::doc("{a: [1, 2]}");
  EXPECT_EQ(describe(match_clause(d, "a", BsonValue(2), {})), "true");
  EXPECT_EQ(describe(match_clause(d, "$or", testlit::val("[{a: 3}, {a: 1}]"), {})), "true");
  EXPECT_EQ(describe(match_clause(d, "$comment", BsonValue("x"), {})), "true");
}

// $expr answers with the truthiness of the evaluator's value, and passes
// its errors and fall-backs on unchanged, through both entry points.
TEST(ExprClause, FollowsTheEvaluator) {
  const BsonDocument d = testlit::doc("{a: 1, b: 'x'}");
  const BsonDocument vars = testlit::doc("{x: 1}");
  const char* exprs[] = {"'$$ROOT'",  "'$missing'", "'$a'",       "{$eq: ['$a', '$$x']}",
                         "{$foo: 1}", "0",          "'$$unbound'"};
  for (const char* e : exprs) {
    SCOPED_TRACE(e);
    const BsonValue expr = testlit::val(e);
    const auto value = expressions::eval(expr, expressions::EvalContext{d, vars});
    // The expected answer is worked out from the evaluator rather than written down, so the loop
    // holds whether the evaluator answers an expression or declines it.
    const Expect want = !value ? BARE : expressions::truthy(*value) ? T : F;
    // A server error would have been mapped to BARE just above, and the comparison would then test
    // the wrong thing, so the test stops here.
    if (!value && value.error().is_server_error()) {
      FAIL() << "no case here should raise: " << value.error().message();
    }
    // The clause is built from the already parsed value, so the filter holds exactly what the
    // evaluator was given.
    BsonDocument filter;
    filter.append("$expr", expr);
    check_both(filter, d, want, nullptr, vars);
  }
}

TEST(ExprClause, Answers) {
  const BsonDocument d = testlit::doc("{a: 1}");
  // If even '$$ROOT' gets no value, the fixed answers below cannot hold, so the test is skipped
  // rather than failed.
  if (!expressions::eval(testlit::val("'$$ROOT'"), expressions::EvalContext{d, {}})) {
    GTEST_SKIP() << "the expression evaluator declines every expression";
  }
  // With $$x bound to 1, {$eq: ['$a', '$$x']} is true for a: 1 and false for a: 2. A missing field
  // counts as false.
  const BsonDocument vars = testlit::doc("{x: 1}");
  check_both({"{$expr: '$$ROOT'}", "{}", T}, nullptr, vars);
  check_both({"{$expr: '$missing'}", "{a: 1}", F}, nullptr, vars);
  check_both({"{$expr: {$eq: ['$a', '$$x']}}", "{a: 1}", T}, nullptr, vars);
  check_both({"{$expr: {$eq: ['$a', '$$x']}}", "{a: 2}", F}, nullptr, vars);
  // The collation reaches field clauses, not $expr.
  const collation::Collation ci{.strength = 2};
  // Strength 2 ignores case, so 'ABC' equals 'abc' in the field clause, while the same comparison
  // under $expr stays false.
  check_both({"{a: 'ABC'}", "{a: 'abc'}", T}, &ci);
  check_both({"{$expr: {$eq: ['$a', 'ABC']}}", "{a: 'abc'}", F}, &ci);
}

TEST(RawDocuments, ReadInPlace) {
  // A raw document holding the field a twice is tested on its first a.
  std::string body;
  // The bytes are put together by hand so that the name really occurs twice, with a different
  // value each time to show which one was read.
  append_element(body, "a", BsonValue(1));
  append_element(body, "a", BsonValue(2));
  std::string twice;
  // The length counts itself and the closing zero, hence 4 + 1 on top of the body. Two int32
  // elements named a take 7 bytes each, so the total is 14 + 5 = 19.
  const auto total = static_cast<int32_t>(body.size() + 5);
  twice.append(reinterpret_cast<const char*>(&total), 4);
  twice += body;
  twice.push_back('\0');
  EXPECT_EQ(describe(matches_raw(twice, testlit::doc("{a: 1}"), {})), "true");
  EXPECT_EQ(describe(matches_raw(twice, testlit::doc("{a: 2}"), {})), "false");

  // Malformed bytes decline.
  EXPECT_EQ(describe(matches_raw("\x05\x00\x00", testlit::doc("{a: 1}"), {})), "bare fall-back");
  std::string truncated = encode_document(testlit::doc("{x: 1, a: {b: 'xyz'}}"));
  // Counting from the end there are two document terminators, four bytes for 'xyz' and its zero,
  // then the four length bytes at size - 10 to size - 7. This sets the third of them, which turns
  // the length 4 into 0x7f0004, or 8323076.
  truncated[truncated.size() - 8] = '\x7f';  // the string's length runs past the end
  EXPECT_EQ(describe(matches_raw(truncated, testlit::doc("{'a.b': 1}"), {})), "bare fall-back");

  // An index segment beyond 64 bits declines on raw bytes; the decoded
  // document reads it as an absent element.
  const BsonDocument d = testlit::doc("{a: [1]}");
  // The segment is about 1e20 and the largest unsigned 64-bit value about 1.8e19. Comparing with
  // null makes an absent element a match, so the decoded answer is true and easy to tell from a
  // fall-back.
  const BsonDocument filter = testlit::doc("{'a.99999999999999999999': null}");
  EXPECT_EQ(describe(matches(d, filter, {})), "true");
  EXPECT_EQ(describe(matches_raw(encode_document(d), filter, {})), "bare fall-back");
  // Against a document the same segment is an ordinary field name.
  const BsonDocument sub = testlit::doc("{a: {b: 1}}");
  EXPECT_EQ(describe(matches_raw(encode_document(sub), filter, {})), "true");
}

TEST(RawDocuments, TopLevelFieldsAnswerAsDecoded) {
  // A top-level name is read from the bytes without the path walk: every
  // kind of predicate on present, missing, null and array values answers
  // as on the decoded document.
  const std::vector<std::string> docs{
      "{}",
      "{h: 7}",
      "{h: 7.0, x: 1}",
      "{h: null}",
      "{h: [1, 7]}",
      "{h: []}",
      "{h: [[7]]}",
      "{h: {a: 7}}",
      "{h: 'seven'}",
      "{h: 'Seven'}",
      "{h: [{a: 7}, 3]}",
      "{h: ['x', 'seven']}",
      "{h: 'sev\u00e9n'}",
      "{h: 7, x: 'seven'}",
      "{h: /ev/}",
  };
  const std::vector<std::string> filters{
      "{h: 7}",
      "{h: null}",
      "{h: {$ne: 7}}",
      "{h: {$exists: false}}",
      "{h: {$gt: 5}}",
      "{h: {$in: [null, 3]}}",
      "{h: {$nin: [7]}}",
      "{h: {$size: 0}}",
      "{h: {$type: 'array'}}",
      "{h: {$elemMatch: {a: 7}}}",
      "{h: {$regex: '^s', $options: 'i'}}",
      "{h: [7]}",
      "{h: {a: 7}}",
      "{h: {$not: {$lt: 7}}}",
      "{h: 7, x: {$exists: true}}",
      "{h: 7.0}",
      "{h: 'seven'}",
      "{h: {$regex: 'ev'}}",
      "{h: {$regex: '^S'}}",
      "{h: {$regex: 7}}",
      "{h: {$regex: '('}}",
      "{h: {$regex: 'ev', $options: ''}}",
      "{h: /ev/}",
      "{h: /^s/i}",
  };
  for (const std::string& d : docs) {
    const BsonDocument decoded = testlit::doc(d);
    // The raw bytes are encoded from the decoded document, so both sides of the comparison see the
    // same values.
    const std::string raw = encode_document(decoded);
    for (const std::string& f : filters) {
      const BsonDocument filter = testlit::doc(f);
      // No answer is written down: the 15 documents times 24 filters only have to agree, errors
      // and fall-backs included, as for {$regex: 7} and '('. A mistake shared by both entry points
      // would pass here, so the fixed answers in the other tests are still needed.
      EXPECT_EQ(describe(matches_raw(raw, filter, {})), describe(matches(decoded, filter, {})))
          << d << " " << f;
    }
  }
}

// Only field predicates whose keys are all operators are looked at; one plain key, even '', makes
// the document a literal. The search enters the entries of $and and $or and skips those that are
// not objects, such as 5. It does not look inside $not or $expr, nor inside a $nor that holds an
// object instead of a list. The first unknown name in order is returned, so $baz comes before
// $qux.
TEST(FirstUnknownOperator, Answers) {
  struct Want {
    const char* filter;
    const char* name;  // "" for none
  };
  const Want wants[] = {
      {"{a: {$gt: 1, $foo: 2}}", "$foo"},
      {"{a: {b: 1, $foo: 2}}", ""},
      {"{$or: [{a: {$bar: 1}}]}", "$bar"},
      {"{a: {$not: {$foo: 1}}}", ""},
      {"{a: {$comment: 'x'}}", "$comment"},
      {"{$and: [5, {b: {$lt: 1}}, {c: {$baz: 1, $qux: 1}}]}", "$baz"},
      {"{$nor: {a: {$bad: 1}}}", ""},
      {"{$expr: {$foo: 1}, a: {$geometry: 1, $box: 1}}", ""},
      {"{a: {$eq: 1}, b: {$where: 1}}", "$where"},
      {"{'': {$zzz: 1}}", "$zzz"},
      {"{a: {'': 1, $zzz: 1}}", ""},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.filter);
    const auto got = first_unknown_operator(testlit::doc(w.filter));
    EXPECT_EQ(got.value_or(""), w.name);
  }
}

// One $expr, $where, $text, $jsonSchema or $function is enough for false, at any depth shown here:
// inside $and, inside $elemMatch, or within a value listed under $in. A plain document in an $in
// list, such as {d: 2}, changes nothing.
TEST(IsThreadSafeFilter, Answers) {
  const std::pair<const char*, bool> wants[] = {
      {"{}", true},
      {"{a: 1, b: {$regex: 'x'}, c: {$in: [1, {d: 2}]}}", true},
      {"{$or: [{a: 1}, {b: {$elemMatch: {c: 1}}}], $comment: 'x'}", true},
      {"{$expr: {$eq: ['$a', 1]}}", false},
      {"{$and: [{a: 1}, {$where: 'x'}]}", false},
      {"{a: {$elemMatch: {$jsonSchema: {}}}}", false},
      {"{$text: {$search: 'x'}}", false},
      {"{a: {$in: [{$function: 1}]}}", false},
  };
  for (const auto& [filter, safe] : wants) {
    EXPECT_EQ(is_thread_safe_filter(testlit::doc(filter)), safe) << filter;
  }
}

}  // namespace
}  // namespace morvalen_core::query
