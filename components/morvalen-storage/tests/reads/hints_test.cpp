/*
 * Checks how a hint, given by name or by key pattern, resolves to the _id index, a natural scan
 * direction or a catalogued index, and which message a hint without a match produces. The first
 * test uses a collection that was never created, which shows that _id and $natural hints need no
 * catalog row. The second registers indexes first and then runs a table of hints that must resolve
 * and a table that must be refused with exact text.
 */
#include "morvalen_storage/hints.h"

#include <gtest/gtest.h>

#include "reads_fixture.h"

namespace morvalen_storage {
namespace {

using Kind = ResolvedHint::Kind;
using testing::doc;

class HintsTest : public testing::ReadsTest {
 protected:
  // Opens a new session for each hint, so no case depends on cursor or transaction state left by
  // the one before.
  std::expected<ResolvedHint, StorageError> resolve(std::string_view coll, const Hint& h) {
    auto s = fresh();
    return resolve_hint(s, db_, coll, h);
  }
};

TEST_F(HintsTest, ResolvesWithoutTheCatalog) {
  struct Case {
    Hint hint;
    ResolvedHint want;
  };
  // For _id the number type does not matter: int32, double and long 1 all give IdIndex. For
  // $natural, -1.5 is reverse but -0.5 is forward, as if the value were cut toward zero before its
  // sign is read; zero and a string also fall to forward.
  const Case cases[] = {
      {Hint::by_name("_id_"), {Kind::IdIndex, {}}},
      {Hint::by_pattern(doc("{_id: 1}")), {Kind::IdIndex, {}}},
      {Hint::by_pattern(doc("{_id: 1.0}")), {Kind::IdIndex, {}}},
      {Hint::by_pattern(doc("{_id: NumberLong(1)}")), {Kind::IdIndex, {}}},
      {Hint::by_pattern(doc("{$natural: -1}")), {Kind::NaturalReverse, {}}},
      {Hint::by_pattern(doc("{$natural: -1.5}")), {Kind::NaturalReverse, {}}},
      {Hint::by_pattern(doc("{$natural: 1}")), {Kind::NaturalForward, {}}},
      {Hint::by_pattern(doc("{$natural: 0}")), {Kind::NaturalForward, {}}},
      {Hint::by_pattern(doc("{$natural: -0.5}")), {Kind::NaturalForward, {}}},
      {Hint::by_pattern(doc("{$natural: 'x'}")), {Kind::NaturalForward, {}}},
  };
  // The collection does not even exist.
  for (const Case& c : cases) {
    auto got = resolve("nothing", c.hint);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(HintsTest, CatalogLookupsAndMessages) {
  add_index("c", "a_1_b_-1", "{a: 1, b: -1}");
  add_index("c", "hidden", "{h: 1}", "{hidden: true}");
  add_index("c", "twin_a", "{t: 1}");
  add_index("c", "twin_b", "{t: 1}");
  add_index("c", "empty", "{}");

  // A pattern matches whatever the order of its fields, so {b: -1, a: 1} still finds a_1_b_-1, and
  // hidden indexes can be hinted too. When two indexes share a pattern the answer is a single
  // name, here twin_a, which is both the first added and the first by name.
  const std::pair<Hint, std::string> found[] = {
      {Hint::by_name("a_1_b_-1"), "a_1_b_-1"},
      {Hint::by_pattern(doc("{a: 1, b: -1}")), "a_1_b_-1"},
      {Hint::by_pattern(doc("{b: -1, a: 1}")), "a_1_b_-1"},
      {Hint::by_name("hidden"), "hidden"},
      {Hint::by_pattern(doc("{h: 1}")), "hidden"},
      {Hint::by_pattern(doc("{t: 1}")), "twin_a"},
      {Hint::by_pattern(doc("{}")), "empty"},
  };
  for (const auto& [hint, name] : found) {
    auto got = resolve("c", hint);
    ASSERT_TRUE(got) << name << ": " << got.error().debug();
    EXPECT_EQ(*got, (ResolvedHint{Kind::Index, name}));
  }

  // Names match by exact case. Messages quote a name and escape its quotes, backslashes and
  // control characters, while a pattern is printed in shell form with bare field names. A prefix
  // of an index's key, {a: 1}, is no match, and $natural loses its special meaning once a second
  // field stands beside it.
  const std::pair<Hint, std::string> refused[] = {
      {Hint::by_name("foo"), "hint \"foo\" does not correspond to an existing index"},
      {Hint::by_name("A_1_B_-1"), "hint \"A_1_B_-1\" does not correspond to an existing index"},
      {Hint::by_name("q\"\\\t\n"),
       "hint \"q\\\"\\\\\\t\\n\" does not correspond to an existing index"},
      {Hint::by_name(std::string("x\x01", 2)),
       "hint \"x\\u{1}\" does not correspond to an existing index"},
      {Hint::by_pattern(doc("{a: 1}")), "hint {a: 1} does not correspond to an existing index"},
      {Hint::by_pattern(doc("{a: 1, b: -1, c: 'x'}")),
       "hint {a: 1, b: -1, c: \"x\"} does not correspond to an existing index"},
      {Hint::by_pattern(doc("{_id: -1}")),
       "hint {_id: -1} does not correspond to an existing index"},
      {Hint::by_pattern(doc("{$natural: 1, a: 1}")),
       "hint {$natural: 1, a: 1} does not correspond to an existing index"},
  };
  for (const auto& [hint, message] : refused) {
    auto got = resolve("c", hint);
    ASSERT_FALSE(got) << message;
    ASSERT_TRUE(got.error().is<StorageError::BadHint>());
    EXPECT_EQ(got.error().text(), message);
  }
  // A double 1.0 differs from the int32 1 the pattern holds.
  auto dbl = resolve("c", Hint::by_pattern(doc("{a: 1.0, b: -1}")));
  // The number type counts for catalogued patterns, unlike for {_id: 1.0}, which resolves without
  // the catalog.
  ASSERT_FALSE(dbl);
  EXPECT_TRUE(dbl.error().is<StorageError::BadHint>());
  // Without a catalogued empty pattern, {} renders as {}.
  auto none = resolve("other", Hint::by_pattern(doc("{}")));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "hint {} does not correspond to an existing index");
}

}  // namespace
}  // namespace morvalen_storage
