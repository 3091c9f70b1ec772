// mapReduce through dispatch over the real store.
#include <gtest/gtest.h>

#include <string>

#include "realstore_fixture.h"

namespace morvalen_storage_adapter::testing {
namespace {

// Runs mapReduce against three seeded documents and checks the one form it accepts, a count per
// field value returned inline, along with the refusals. map_reduce starts from a valid command and
// lays a test's changes over it, so a test states just what differs. sorted_results turns the
// results into one string that does not depend on their order.
class RealStoreMapReduceTest : public RealStoreTest {
 protected:
  void SetUp() override {
    // The base set-up must run first, since it opens the store and creates the adapter that seed
    // writes through.
    RealStoreTest::SetUp();
    // Category x appears twice and y once. The n values let a query cut x down to a single
    // document.
    seed("c", {doc("{_id: 1, cat: 'x', n: 1}"), doc("{_id: 2, cat: 'x', n: 2}"),
               doc("{_id: 3, cat: 'y', n: 3}")});
  }
  static constexpr std::string_view kMap = "function() { emit(this.cat, 1); }";
  static constexpr std::string_view kReduce = "function(k, values) { return values.length; }";
  // coll is a BsonValue so that a test can pass a number where a name belongs. The command name is
  // the first field of the body.
  BsonDocument map_reduce(std::string_view name, BsonValue coll, BsonDocument extra = {}) {
    BsonDocument body{{std::string(name), std::move(coll)},
                      {"map", std::string(kMap)},
                      {"reduce", std::string(kReduce)},
                      {"out", BsonDocument{{"inline", 1}}}};
    for (const auto& [k, v] : extra) {
      // A field already in the body is replaced by rebuilding the document, which keeps its
      // position and avoids a second field of the same name. Passing {out: 'coll'} thus swaps the
      // inline output for a string, while {limit: 1} is simply added at the end.
      if (body.contains(k)) {
        BsonDocument replaced;
        for (const auto& [bk, bv] : body) replaced.append(bk, bk == k ? v : bv);
        body = std::move(replaced);
      } else {
        body.append(k, v);
      }
    }
    return run(body);
  }
  static std::string sorted_results(const BsonDocument& reply) {
    EXPECT_TRUE(reply.get("results")) << shape(reply);
    // An error reply has no results. It is recorded as a failure above and gives an empty string,
    // so the array is not read through a null pointer.
    if (!reply.get("results")) return {};
    std::vector<std::string> out;
    for (const auto& r : reply.get("results")->as_array()) out.push_back(shape(r));
    // Result order is not part of what these tests check, so the printed entries are sorted before
    // they are joined.
    std::sort(out.begin(), out.end());
    std::string joined;
    for (const auto& s : out) joined += s + ";";
    return joined;
  }
};

TEST_F(RealStoreMapReduceTest, CountsPerFieldValue) {
  // Counts come back as doubles, and each entry ends in a semicolon to match sorted_results.
  const std::string both =
      shape(val("{_id: 'x', value: 2.0}")) + ";" + shape(val("{_id: 'y', value: 1.0}")) + ";";
  // Both spellings of the command name work, and inline: 0 is accepted just as inline: 1 is.
  EXPECT_EQ(sorted_results(map_reduce("mapReduce", "c")), both);
  EXPECT_EQ(sorted_results(map_reduce("mapreduce", "c")), both);
  EXPECT_EQ(sorted_results(map_reduce("mapReduce", "c", doc("{out: {inline: 0}}"))), both);
  // Code values carry the functions as well as strings.
  EXPECT_EQ(sorted_results(map_reduce(
                "mapReduce", "c",
                BsonDocument{{"map", morvalen_core::BsonJavaScript{std::string(kMap)}}})),
            both);
  // query narrows what is counted.
  EXPECT_EQ(
      sorted_results(map_reduce("mapReduce", "c", doc("{query: {n: {$gt: 1}}}"))),
      shape(val("{_id: 'x', value: 1.0}")) + ";" + shape(val("{_id: 'y', value: 1.0}")) + ";");
}

TEST_F(RealStoreMapReduceTest, Refusals) {
  // The cases change one thing at a time from a body that would otherwise succeed. An emitted
  // value of 2 or a reduce that sums is refused, because no function is run beyond the fixed count
  // form. An empty scope is refused too, so the presence of the field is enough.
  struct Case {
    std::string_view name;
    BsonValue coll;
    BsonDocument extra;
    int32_t code;
    std::string_view errmsg;
  } const cases[] = {
      {"mapReduce", BsonValue(1), {}, 9, "mapReduce requires a collection name"},
      {"mapReduce", "c", doc("{out: 'coll'}"), 9,
       "mapReduce on this server only supports {out: {inline: 1}}"},
      {"mapReduce", "c", doc("{out: {replace: 'coll'}}"), 9,
       "mapReduce on this server only supports {out: {inline: 1}}"},
      {"mapReduce", "c", doc("{map: 'function() { emit(this.cat, 2); }'}"), 2,
       "mapReduce on this server only runs a count per field: map must call "
       "emit(this.<field>, 1) and reduce must return values.length"},
      {"mapReduce", "c", doc("{reduce: 'function(k, v) { return Array.sum(v); }'}"), 2,
       "mapReduce on this server only runs a count per field: map must call "
       "emit(this.<field>, 1) and reduce must return values.length"},
      {"mapReduce", "c", doc("{sort: {n: 1}}"), 2,
       "mapReduce on this server does not support `sort`"},
      {"mapReduce", "c", doc("{limit: 1}"), 2, "mapReduce on this server does not support `limit`"},
      {"mapReduce", "c", doc("{finalize: 'function(k, v) { return v; }'}"), 2,
       "mapReduce on this server does not support `finalize`"},
      {"mapReduce", "c", doc("{scope: {}}"), 2,
       "mapReduce on this server does not support `scope`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errmsg);
    BsonDocument reply = map_reduce(c.name, c.coll, c.extra);
    // This stops the test when the command was accepted, as the lines below read code and errmsg
    // without a null check.
    ASSERT_TRUE(reply.contains("code")) << shape(reply);
    EXPECT_EQ(reply.get("code")->as_int32(), c.code);
    EXPECT_EQ(reply.get("errmsg")->as_string(), c.errmsg);
  }
  // mapReduce decides even when mapreduce holds a string.
  BsonDocument body = doc("{mapReduce: 1, mapreduce: 'c', out: {inline: 1}}");
  // The body has no map or reduce either, so this also shows that the collection name is checked
  // before the functions.
  EXPECT_EQ(shape(run(body)),
            shape(error_reply(9, "FailedToParse", "mapReduce requires a collection name")));
}

}  // namespace
}  // namespace morvalen_storage_adapter::testing
