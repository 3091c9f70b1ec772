/*
 * Pins how failures turn into reply documents and write-error entries, down to field order, BSON
 * types and exact message text. The first tests build a CommandError and turn it into a reply;
 * later ones start from a StorageError or a query-core Fallback and check what the util functions
 * derive from it. Field order is compared through field_names, so a reordering fails even when the
 * values are right. The tests share no state and can run in any order.
 */
#include "morvalen_commands/command_error.h"

#include <gtest/gtest.h>

#include "morvalen_commands/util.h"

namespace morvalen_commands {
namespace {

using morvalen_core::BsonDocument;
using storage::StorageError;

// Keeps document order and repeats a name that occurs twice, so one comparison checks order,
// missing fields and surplus fields together.
std::vector<std::string> field_names(const BsonDocument& d) {
  std::vector<std::string> out;
  for (const auto& [name, value] : d) out.push_back(name);
  return out;
}

TEST(CommandErrorTest, ReplyHasFourFieldsWithDoubleOk) {
  BsonDocument reply = CommandError(59, "CommandNotFound", "no such command: 'x'").into_reply();
  EXPECT_EQ(field_names(reply), (std::vector<std::string>{"ok", "errmsg", "code", "codeName"}));
  // The type is asserted before the value is read: an int32 0 fails here, although it equals 0.0
  // as a number.
  ASSERT_TRUE(reply.get("ok")->is_double());
  EXPECT_EQ(reply.get("ok")->as_double(), 0.0);
  EXPECT_EQ(reply.get("code")->as_int32(), 59);
  EXPECT_EQ(reply.get("codeName")->as_string(), "CommandNotFound");
}

TEST(CommandErrorTest, ExtraFieldsAppendOrReplaceInPlace) {
  BsonDocument reply = CommandError(2, "BadValue", "old")
                           .with_extra(BsonDocument{{"errmsg", "new"}, {"writeConcernError", 1}})
                           .into_reply();
  // errmsg keeps its second position and only its value changes, while writeConcernError matches
  // no standard field and goes to the end.
  EXPECT_EQ(field_names(reply),
            (std::vector<std::string>{"ok", "errmsg", "code", "codeName", "writeConcernError"}));
  EXPECT_EQ(reply.get("errmsg")->as_string(), "new");
  // A second with_extra replaces the first rather than merging.
  BsonDocument again = CommandError(2, "BadValue", "m")
                           .with_extra(BsonDocument{{"a", 1}})
                           .with_extra(BsonDocument{{"b", 2}})
                           .into_reply();
  EXPECT_FALSE(again.contains("a"));
  EXPECT_TRUE(again.contains("b"));
}

// A code without a name of its own gives Location followed by the decimal code, sign included: -5
// becomes Location-5 and 0 becomes Location0.
TEST(CommandErrorTest, CodeNames) {
  struct Case {
    int32_t code;
    const char* name;
  } cases[] = {{2, "BadValue"},
               {9, "FailedToParse"},
               {66, "ImmutableField"},
               {67, "CannotCreateIndex"},
               {85, "IndexOptionsConflict"},
               {86, "IndexKeySpecsConflict"},
               {112, "WriteConflict"},
               {121, "DocumentValidationFailure"},
               {168, "InvalidPipelineOperator"},
               {313, "TransactionTooLargeForCache"},
               {10334, "BSONObjectTooLarge"},
               {11000, "DuplicateKey"},
               {50, "MaxTimeMSExpired"},
               {14, "TypeMismatch"},
               {11601, "Interrupted"},
               {267, "PreparedTransactionInProgress"},
               {46841, "ClientMarkedKilled"},
               {-5, "Location-5"},
               {0, "Location0"},
               {16020, "Location16020"},
               {40218, "Location40218"}};
  for (const auto& c : cases) EXPECT_EQ(util::error_code_name(c.code), c.name) << c.code;
}

TEST(CommandErrorTest, StorageErrorsBecomeCommandErrors) {
  // Carries both key fields on purpose. They must not reach the command error, which the extra
  // check in the loop confirms for this row.
  StorageError dup = storage::DuplicateKey{"E11000 duplicate key error", BsonDocument{{"a", 1}},
                                           BsonDocument{{"a", 5}}};
  // For 16020 the expected name is the bare Location, unlike the Location16020 that
  // error_code_name gives for the same code.
  struct Case {
    StorageError err;
    CommandError expected;
  } cases[] = {
      {dup, {11000, "DuplicateKey", "E11000 duplicate key error"}},
      {StorageError::write_error(16020, "boom"), {16020, "Location", "boom"}},
      {StorageError::write_error(14, "type"), {14, "TypeMismatch", "type"}},
      {StorageError::write_error(2, "bad", true),
       {2, "BadValue", "Plan executor error during update :: caused by :: bad"}},
      {StorageError::write_error(313, "too big"), {313, "TransactionTooLargeForCache", "too big"}},
      {StorageError::internal("engine"), {1, "InternalError", "engine"}},
      {StorageError::write_conflict(),
       {112, "WriteConflict",
        "WriteConflict error: this operation conflicted with another operation. Please retry "
        "your operation or multi-document transaction."}},
  };
  for (const auto& c : cases) {
    // The operation word shows up just in the row whose write error has true as third argument;
    // the other messages pass through without it.
    CommandError got = util::command_error_during(c.err, "update");
    EXPECT_EQ(got, c.expected) << c.err.debug_string();
    EXPECT_FALSE(got.extra.has_value());
  }
}

TEST(CommandErrorTest, WriteErrorEntries) {
  StorageError dup =
      storage::DuplicateKey{"E11000 dup", BsonDocument{{"a", 1}}, BsonDocument{{"a", 5}}};
  // An entry has no ok or codeName, and starts with the position of the failed write in its batch.
  BsonDocument entry = util::write_error(3, dup, "delete");
  EXPECT_EQ(field_names(entry),
            (std::vector<std::string>{"index", "code", "errmsg", "keyPattern", "keyValue"}));
  EXPECT_EQ(entry.get("index")->as_int32(), 3);
  EXPECT_EQ(entry.get("code")->as_int32(), 11000);
  // Pattern {a: 1} and value {a: 5} differ, so swapping the two fields would fail here.
  EXPECT_EQ(*entry.get("keyValue"), morvalen_core::BsonValue(BsonDocument{{"a", 5}}));

  // Absent key information leaves the fields out altogether instead of writing them as null.
  StorageError bare_dup = storage::DuplicateKey{"E11000 dup", std::nullopt, std::nullopt};
  EXPECT_EQ(field_names(util::write_error(0, bare_dup, "x")),
            (std::vector<std::string>{"index", "code", "errmsg"}));

  BsonDocument conflict = util::write_error(1, StorageError::write_conflict(), "x");
  EXPECT_EQ(conflict.get("code")->as_int32(), 112);
  // The entry holds this short text, whereas command_error_during gives the long sentence asking
  // for a retry.
  EXPECT_EQ(conflict.get("errmsg")->as_string(), "WriteConflict");

  BsonDocument exec = util::write_error(0, StorageError::write_error(9, "m", true), "delete");
  EXPECT_EQ(exec.get("errmsg")->as_string(), "Plan executor error during delete :: caused by :: m");
  EXPECT_FALSE(exec.contains("codeName"));
}

TEST(CommandErrorTest, StorageErrorDebugForm) {
  EXPECT_EQ(StorageError::write_error(17, "x").debug_string(),
            "WriteError { code: 17, errmsg: \"x\", exec: false }");
  EXPECT_EQ(StorageError::internal("y").debug_string(), "Internal(\"y\")");
  EXPECT_EQ(StorageError::write_conflict().debug_string(), "WriteConflict");
  // Compares just the start of the text, which leaves the rendering of the two absent key fields
  // open.
  EXPECT_TRUE(StorageError(storage::DuplicateKey{"E11000", std::nullopt, std::nullopt})
                  .debug_string()
                  .starts_with("DuplicateKey(DuplicateKey { errmsg: \"E11000\""));
}

TEST(CommandErrorTest, QueryCoreFailures) {
  using morvalen_core::fallback::Fallback;
  // A Fallback made with a code keeps its own message and the second argument goes unused. A bare
  // one has neither, so it becomes code 2 with the second argument as its message.
  EXPECT_EQ(util::command_error_from_fallback(Fallback::mongo(16020, "arity"), "unused"),
            CommandError(16020, "Location16020", "arity"));
  EXPECT_EQ(util::command_error_from_fallback(Fallback::mongo(2, "bad"), "unused"),
            CommandError(2, "BadValue", "bad"));
  EXPECT_EQ(util::command_error_from_fallback(Fallback::bare(), "invalid positional projection"),
            CommandError(2, "BadValue", "invalid positional projection"));
}

}  // namespace
}  // namespace morvalen_commands
