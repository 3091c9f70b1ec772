/*
 * Runs the findAndModify command against a fake store and checks the reply as well as the
 * documents left behind. Tests on the fixture seed the store or leave it empty, send a command
 * through fam() or run(), and look at docs() where the stored result matters. Store failures are
 * planted in fail_next_write just before the command that should meet them. The last test needs a
 * storage that interferes, so it puts its own subclass into a CommandContext and calls dispatch()
 * directly.
 */
#include <gtest/gtest.h>

#include "write_fixture.h"

namespace morvalen_commands::testing {
namespace {

class FindAndModifyTest : public WriteCommandTest {
 protected:
  BsonDocument fam(BsonDocument args) {
    BsonDocument body{{"findAndModify", "c"}};
    for (const auto& [k, v] : args) body.append(k, v);
    return run(body);
  }
};

BsonDocument set(BsonDocument fields) { return BsonDocument{{"$set", std::move(fields)}}; }

// Successful replies share this layout. last_error differs by operation: updates carry
// updatedExisting, removes carry just n, and an upsert that inserted adds upserted.
BsonDocument reply(BsonDocument last_error, BsonValue value) {
  return BsonDocument{
      {"lastErrorObject", std::move(last_error)}, {"value", std::move(value)}, {"ok", 1.0}};
}

TEST_F(FindAndModifyTest, UpdateReturnsThePreImageUnlessNewIsTrue) {
  seed({{{"_id", 1}, {"a", 1}}});
  // new: 1 counts only as a number, so the document before the update comes back.
  EXPECT_EQ(
      shape(fam({{"query", BsonDocument{{"_id", 1}}}, {"update", set({{"a", 2}})}, {"new", 1}})),
      shape(reply({{"n", 1}, {"updatedExisting", true}}, BsonDocument{{"_id", 1}, {"a", 1}})));
  // A real boolean true switches to the document after the update, and fields is applied to that
  // image: {_id: 1, a: 3} loses _id and leaves {a: 3}.
  EXPECT_EQ(shape(fam({{"query", BsonDocument{{"_id", 1}}},
                       {"update", set({{"a", 3}})},
                       {"new", true},
                       {"fields", BsonDocument{{"_id", 0}}}})),
            shape(reply({{"n", 1}, {"updatedExisting", true}}, BsonDocument{{"a", 3}})));
}

TEST_F(FindAndModifyTest, RemoveAcceptsNumbersAndTakesTheSortedFirst) {
  seed({{{"_id", 1}, {"a", 5}}, {{"_id", 2}, {"a", 9}}, {{"_id", 3}, {"a", 7}}});
  // Descending order on a puts 9 ahead of 7 and 5, so _id 2 is removed and returned. The number 1
  // is accepted for remove, unlike for new.
  EXPECT_EQ(shape(fam({{"remove", 1}, {"sort", BsonDocument{{"a", -1}}}})),
            shape(reply({{"n", 1}}, BsonDocument{{"_id", 2}, {"a", 9}})));
  EXPECT_EQ(docs().size(), 2u);
  // No match is still a success: n is 0, value is null and ok stays 1.0.
  EXPECT_EQ(shape(fam({{"remove", true}, {"query", BsonDocument{{"a", 100}}}})),
            shape(reply({{"n", 0}}, morvalen_core::BsonNull{})));
}

TEST_F(FindAndModifyTest, Upserts) {
  EXPECT_EQ(
      shape(fam({{"query", BsonDocument{{"_id", 4}}}, {"update", set({{"a", 1}})}, {"upsert", 1}})),
      shape(reply({{"n", 0}, {"updatedExisting", false}}, morvalen_core::BsonNull{})));
  EXPECT_TRUE(docs().empty());
  // The insert happens now, but value stays null because no document existed before it. The new
  // _id appears in lastErrorObject.
  EXPECT_EQ(
      shape(fam(
          {{"query", BsonDocument{{"_id", 4}}}, {"update", set({{"a", 1}})}, {"upsert", true}})),
      shape(reply({{"n", 1}, {"updatedExisting", false}, {"upserted", 4}},
                  morvalen_core::BsonNull{})));
  // _id 5 is used since 4 exists by now and would be matched instead of inserted.
  EXPECT_EQ(shape(fam({{"query", BsonDocument{{"_id", 5}}},
                       {"update", set({{"a", 1}})},
                       {"upsert", true},
                       {"new", true}})),
            shape(reply({{"n", 1}, {"updatedExisting", false}, {"upserted", 5}},
                        BsonDocument{{"_id", 5}, {"a", 1}})));
}

TEST_F(FindAndModifyTest, ShapeErrorsAreReplies) {
  struct Case {
    BsonDocument args;
    int32_t code;
    std::string errmsg;
  };
  // The second row breaks several rules at once and shows that the update conflict is reported
  // ahead of those for upsert and new. Nothing is seeded, so these checks cannot depend on a
  // matching document; even the array filter identifier q is looked up without one.
  const Case cases[] = {
      {{{"remove", true}, {"upsert", true}}, 9, "Cannot specify both upsert=true and remove=true "},
      {{{"remove", true}, {"upsert", true}, {"new", true}, {"update", set({})}},
       9,
       "Cannot specify both an update and remove=true"},
      {{{"remove", true}, {"new", true}},
       9,
       "Cannot specify both new=true and remove=true; 'remove' always returns the deleted "
       "document"},
      {{{"update", 5}}, 9, "Update argument must be either an object or an array"},
      {{}, 9, "Either an update or remove=true must be specified"},
      {{{"query", morvalen_core::BsonNull{}}, {"remove", true}},
       14,
       "BSON field 'findAndModify.query' is the wrong type 'null', expected type 'object'"},
      {{{"update", set({{"a.$[q]", 1}})}},
       2,
       "No array filter found for identifier 'q' in path 'a.$[q]'"},
  };
  for (const auto& c : cases) {
    BsonDocument r = fam(c.args);
    EXPECT_EQ(r.get("code")->as_int32(), c.code) << shape(c.args);
    EXPECT_EQ(r.get("errmsg")->as_string(), c.errmsg) << shape(c.args);
  }
}

TEST_F(FindAndModifyTest, ArgumentErrors) {
  BsonDocument r = run(BsonDocument{{"findAndModify", 1}, {"remove", true}});
  EXPECT_EQ(r.get("errmsg")->as_string(), "findAndModify requires a string collection name");
  r = fam({{"remove", true}, {"hint", "nope"}});
  EXPECT_EQ(r.get("errmsg")->as_string(), "hint \"nope\" does not correspond to an existing index");
  r = fam({{"remove", true}, {"query", BsonDocument{{"$expr", "$$zz"}}}});
  EXPECT_EQ(r.get("code")->as_int32(), 17276);
  // The all-lowercase spelling of the command works too. The collection is empty, so success here
  // means a remove that found nothing.
  r = run(BsonDocument{{"findandmodify", "c"}, {"remove", true}});
  EXPECT_EQ(r.get("ok")->as_double(), 1.0);
}

TEST_F(FindAndModifyTest, ValidatorCheckedBeforeTheWrite) {
  (void)store->set_collection_options(
      "db", "c", BsonDocument{{"validator", BsonDocument{{"a", BsonDocument{{"$lt", 10}}}}}});
  seed({{{"_id", 1}, {"a", 1}}});
  // The seeded a of 1 satisfies $lt 10 but the result 50 would not, so the whole command fails
  // with code 121 at the top level of the reply.
  BsonDocument r = fam({{"query", BsonDocument{{"_id", 1}}}, {"update", set({{"a", 50}})}});
  EXPECT_EQ(r.get("code")->as_int32(), 121);
  EXPECT_EQ(r.get("codeName")->as_string(), "DocumentValidationFailure");
  EXPECT_EQ(r.get("errInfo")
                ->as_document()
                .get("details")
                ->as_document()
                .get("operatorName")
                ->as_string(),
            "$lt");
  EXPECT_EQ(docs()[0].get("a")->as_int32(), 1);
  r = fam({{"query", BsonDocument{{"_id", 1}}},
           {"update", set({{"a", 50}})},
           {"bypassDocumentValidation", true}});
  EXPECT_EQ(r.get("ok")->as_double(), 1.0);
}

TEST_F(FindAndModifyTest, StoreErrorsOfTheWrite) {
  seed({{{"_id", 1}}});
  // The command below has no query, so it picks the seeded document and reaches the write that
  // fails. The key pattern and value of the store's error must survive into the reply.
  store->fail_next_write = storage::StorageError(storage::DuplicateKey{
      "E11000 duplicate key error index: a_1", BsonDocument{{"a", 1}}, BsonDocument{{"a", 2}}});
  BsonDocument r = fam({{"update", set({{"a", 2}})}});
  EXPECT_EQ(shape(r), shape(BsonDocument{{"ok", 0.0},
                                         {"errmsg", "E11000 duplicate key error index: a_1"},
                                         {"code", 11000},
                                         {"codeName", "DuplicateKey"},
                                         {"keyPattern", BsonDocument{{"a", 1}}},
                                         {"keyValue", BsonDocument{{"a", 2}}}}));
  store->fail_next_write = storage::StorageError::write_error(121, "Document failed validation");
  r = fam({{"update", set({{"a", 2}})}});
  EXPECT_EQ(r.get("codeName")->as_string(), "DocumentValidationFailure");
}

TEST_F(FindAndModifyTest, CollationCannotRedirectTheWrite) {
  seed({{{"_id", "A"}, {"k", "x"}, {"v", 1}}, {{"_id", "a"}, {"k", "X"}, {"v", 2}}});
  BsonDocument r = fam({{"query", BsonDocument{{"k", "x"}}},
                        {"sort", BsonDocument{{"v", -1}}},
                        {"update", set({{"hit", true}})},
                        {"collation", BsonDocument{{"locale", "en"}, {"strength", 2}}}});
  // Under strength 2 both k values match, and the two _id values compare equal as well. Sorting by
  // v descending picks "a" with v 2, so a write that looked up _id with this collation could land
  // on "A" instead.
  EXPECT_EQ(r.get("value")->as_document().get("_id")->as_string(), "a");
  EXPECT_FALSE(docs()[0].contains("hit"));
  EXPECT_TRUE(docs()[1].contains("hit"));
}

// A storage whose candidate is taken by another writer the first time the
// handler picks it.
class StealingStorage : public FakeWriteStorage {
 public:
  Result<uint64_t> delete_matching_with_let(std::string_view db, std::string_view coll,
                                            const BsonDocument& filter, uint64_t limit,
                                            const BsonDocument& let_vars,
                                            storage::CollationRef collation) override {
    // The flag is set before the theft and the base method is named explicitly, so the theft
    // happens once and does not call back into this override. The caller's own delete then runs
    // with its arguments unchanged.
    if (!stolen) {
      stolen = true;
      (void)FakeWriteStorage::delete_matching_with_let(db, coll, BsonDocument{{"_id", 1}}, 1,
                                                       BsonDocument(), nullptr);
    }
    return FakeWriteStorage::delete_matching_with_let(db, coll, filter, limit, let_vars, collation);
  }
  bool stolen = false;
};

TEST(FindAndModifySteal, PicksAgainAfterASteal) {
  auto store = std::make_shared<StealingStorage>();
  store->seed("db", "c", {BsonDocument{{"_id", 1}, {"k", 1}}, BsonDocument{{"_id", 2}, {"k", 1}}});
  CommandContext ctx;
  ctx.db = "db";
  ctx.storage = store;
  // The first pick is _id 1, whose delete removes nothing after the theft; the handler searches
  // again and gets _id 2. That makes two finds, and the store ends empty because one document went
  // to the thief and the other to the command.
  BsonDocument r = dispatch(
      BsonDocument{{"findAndModify", "c"}, {"query", BsonDocument{{"k", 1}}}, {"remove", true}},
      ctx);
  EXPECT_EQ(r.get("value")->as_document().get("_id")->as_int32(), 2);
  EXPECT_EQ(store->finds, 2);
  EXPECT_TRUE(store->docs("db", "c").empty());
}

}  // namespace
}  // namespace morvalen_commands::testing
