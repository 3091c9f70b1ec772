/*
 * Pins how storage errors are worded, copied and derived from faults of other layers. The table
 * tests compare the user-facing text and the debug form, which differ: text gives the bare
 * message, debug names the variant and its payload. The conversion tests feed in engine errors,
 * rollback reasons and query fallbacks and check which variant comes out. Rollbacks have two
 * routes, from_wt and classify_rollback, and the second one looks at the reason.
 */
#include "morvalen_storage/error.h"

#include <gtest/gtest.h>

#include "morvalen_core/bson.h"

namespace morvalen_storage {
namespace {

using E = StorageError;

// Shared sample for the duplicate key tests: a pattern with the number 1 and a key holding a
// string. The string is easy to search for in the debug form.
UniqueConflict email_conflict() {
  using morvalen_core::BsonDocument;
  using morvalen_core::BsonValue;
  return UniqueConflict{"email_1", BsonDocument{{"email", BsonValue(int32_t{1})}},
                        BsonDocument{{"email", BsonValue(std::string("a@b.c"))}}};
}

// Every variant in declaration order, with its text form.
TEST(StorageErrorTest, TextFormsOfEveryVariant) {
  // The position of a row matters, because row i must hold the variant whose index() is i. A new
  // variant needs its row at the same place as in the declaration, not at the end of the table.
  struct Case {
    StorageError error;
    std::string text;
  };
  const Case cases[] = {
      {E::from_wt(morvalen_wt::WtError::from_code(-31802)),
       "WiredTiger error -31802: WT_ERROR: non-specific WiredTiger error"},
      {E::Bson{""}, "BSON error: "},
      {E::UnsupportedId{}, "unsupported _id type for sort-key encoding"},
      {E::UnsupportedValue{}, "unsupported value type for index sort-key encoding"},
      {E::DuplicateId{}, "duplicate _id"},
      {E::DuplicateKey{email_conflict()}, "E11000 duplicate key error on index email_1"},
      {E::CreateIndexUnsupported{"no text indexes"}, "no text indexes"},
      {E::IndexOptionsConflict{"options differ"}, "options differ"},
      {E::IndexKeySpecsConflict{"keys differ"}, "keys differ"},
      {E::UpdateTypeMismatch{"Cannot apply $inc", true}, "Cannot apply $inc"},
      {E::UpdatePathConflict{"conflict at a"}, "conflict at a"},
      {E::UpdatePathNotViable{"cannot create a.b"}, "cannot create a.b"},
      {E::QueryUnsupported{}, "query construct not supported by the Core query engine"},
      {E::QueryError{2, "bad $op", true}, "bad $op"},
      {E::TransactionTooLargeForCache{},
       "Transaction is too large and will not fit in the storage engine cache"},
      {E::BadHint{"hint provided does not correspond to an existing index"},
       "hint provided does not correspond to an existing index"},
      {E::ChangeStreamFatal{"resume point lost"}, "resume point lost"},
      {E::Internal{"format too old"}, "format too old"},
      {E::WriteConflict{}, "WriteConflict error: this operation conflicted with another operation"},
      {E::DocumentTooLarge{16777217},
       "object to insert too large. size in bytes: 16777217, max size: 16777216"},
      {E::DocumentValidationFailure{}, "Document failed validation"},
      {E::ImmutableField{},
       "Performing an update on the path '_id' would modify the immutable field '_id'"},
      {E::PreparedTransactionExists{"abc"}, "transaction identifier \"abc\" is already in use"},
      {E::PreparedTransactionNotFound{"abc"},
       "prepared transaction with identifier \"abc\" does not exist"},
  };
  // Fails when a variant is added without a row. It stops the test at once, since the index
  // comparisons below mean little when the lengths differ.
  ASSERT_EQ(std::size(cases), std::variant_size_v<StorageError::Variant>);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].error.index(), i);
    EXPECT_EQ(cases[i].error.text(), cases[i].text) << "variant " << i;
  }
}

// Strings are quoted, with quotes and line breaks escaped. Payloads given by position stand in
// parentheses, named ones in braces. The flags of UpdateTypeMismatch and QueryError show up here,
// while text() leaves them out.
TEST(StorageErrorTest, DebugForms) {
  struct Case {
    StorageError error;
    std::string debug;
  };
  const Case cases[] = {
      {E::WriteConflict{}, "WriteConflict"},
      {E::DocumentTooLarge{20}, "DocumentTooLarge(20)"},
      {E::Internal{"say \"hi\"\n"}, "Internal(\"say \\\"hi\\\"\\n\")"},
      {E::UpdateTypeMismatch{"m", false}, "UpdateTypeMismatch(\"m\", false)"},
      {E::QueryError{2, "x", false}, "QueryError { code: 2, errmsg: \"x\", exec: false }"},
      {E::from_wt(morvalen_wt::WtError::from_code(-31803)),
       "Wt(WtError { code: -31803, message: \"WT_NOTFOUND: item not found\" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);

  // Checked by its start and by the key value it must contain, which leaves the exact rendering of
  // the two documents open.
  std::string dup = StorageError(E::DuplicateKey{email_conflict()}).debug();
  EXPECT_TRUE(dup.starts_with("DuplicateKey(UniqueConflict { index: \"email_1\", key_pattern: "))
      << dup;
  EXPECT_NE(dup.find("a@b.c"), std::string::npos) << dup;
}

// The conflict sits behind a pointer, so a copy has to allocate its own. The pointers must differ
// while the values they point to are equal.
TEST(StorageErrorTest, CopiesOfADuplicateKeyAreDeep) {
  StorageError a = E::DuplicateKey{email_conflict()};
  StorageError b = a;
  ASSERT_TRUE(b.is<E::DuplicateKey>());
  EXPECT_NE(a.get_if<E::DuplicateKey>()->conflict.get(),
            b.get_if<E::DuplicateKey>()->conflict.get());
  EXPECT_EQ(*b.get_if<E::DuplicateKey>()->conflict, email_conflict());
}

TEST(StorageErrorTest, EngineErrorsConvert) {
  // An error that is not a rollback stays an engine error, with its code and message unchanged.
  StorageError notfound = E::from_wt(morvalen_wt::WtError::from_code(-31803));
  ASSERT_TRUE(notfound.is<E::Wt>());
  EXPECT_EQ(notfound.get_if<E::Wt>()->error, morvalen_wt::WtError::from_code(-31803));
  // Outside a user transaction a rollback is a write conflict, whatever the
  // engine's message says.
  morvalen_wt::WtError rollback{-31800, "evicted because the cache is full"};
  EXPECT_TRUE(E::from_wt(rollback).is<E::WriteConflict>());
}

// The reason is searched for known phrases without regard to case, so "Cache Full" counts as too
// large. No reason, an empty one or an unknown one falls back to WriteConflict, which is the
// answer for an ordinary conflict.
TEST(StorageErrorTest, ClassifyRollback) {
  struct Case {
    std::optional<std::string> reason;
    bool too_large;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"transaction rolled back because of cache overflow", true},
      {"oldest pinned transaction ID rolled back for eviction", true},
      {"OLDEST PINNED TRANSACTION ID ROLLED BACK FOR EVICTION", true},
      {"Cache Full", true},
      {"conflict between concurrent operations", false},
  };
  for (const auto& c : cases) {
    StorageError e = classify_rollback(c.reason);
    // The two checks are opposites, so each reason must give one of these variants and not the
    // other.
    EXPECT_EQ(e.is<E::TransactionTooLargeForCache>(), c.too_large) << c.reason.value_or("<none>");
    EXPECT_EQ(e.is<E::WriteConflict>(), !c.too_large) << c.reason.value_or("<none>");
  }
}

}  // namespace
}  // namespace morvalen_storage

namespace morvalen_storage {
namespace {

// A fallback without a server error means the engine can't run the query; one with a server error
// becomes a QueryError that carries its code and message.
TEST(StorageErrorTest, QueryFaultKeepsCodeMessageAndExecutorMark) {
  using morvalen_core::fallback::Fallback;
  EXPECT_TRUE(query_fault(Fallback()).is<StorageError::QueryUnsupported>());

  auto plain = query_fault(Fallback::mongo(2, "x"));
  ASSERT_TRUE(plain.is<StorageError::QueryError>());
  EXPECT_EQ(plain.get_if<StorageError::QueryError>()->code, 2);
  EXPECT_EQ(plain.get_if<StorageError::QueryError>()->errmsg, "x");
  // The executor mark is off unless it was set on the fallback.
  EXPECT_FALSE(plain.get_if<StorageError::QueryError>()->exec);

  Fallback in_write = Fallback::mongo(28, "cannot use the part");
  in_write.server_error()->executor_context = true;
  // The error is a temporary that lives to the end of the full expression, so the pointer from
  // get_if may be read here but must not be kept.
  EXPECT_TRUE(query_fault(std::move(in_write)).get_if<StorageError::QueryError>()->exec);
}

}  // namespace
}  // namespace morvalen_storage
