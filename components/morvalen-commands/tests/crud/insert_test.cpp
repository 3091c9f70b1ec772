/*
 * Sends insert batches to the command handler and checks how it counts, refuses and reports
 * documents. A batch passes the handler's own checks first and then goes to the store, and errors
 * from both stages end up in writeErrors under the position in the request. The documents come
 * either from the documents array or from ctx.raw_sequences, and both routes must answer alike.
 * The validation tests first attach a validator to the collection, and the last test calls
 * validation_error_info() directly.
 */
#include <gtest/gtest.h>

#include "morvalen_commands/crud.h"
#include "write_fixture.h"

namespace morvalen_commands::testing {
namespace {

using InsertTest = WriteCommandTest;

BsonDocument insert_body(BsonArray docs, BsonDocument extra = {}) {
  BsonDocument body{{"insert", "c"}, {"documents", std::move(docs)}};
  for (const auto& [k, v] : extra) body.append(k, v);
  return body;
}

// Shared answer for a batch that yields no documents, whatever the reason.
const BsonDocument kInvalidLength{
    {"ok", 0.0},
    {"errmsg", "Write batch sizes must be between 1 and 100000. Got 0 operations."},
    {"code", int32_t{16}},
    {"codeName", "InvalidLength"}};

TEST_F(InsertTest, EmptyAbsentOrMistypedBatchIsInvalidLength) {
  EXPECT_EQ(shape(run(insert_body({}))), shape(kInvalidLength));
  EXPECT_EQ(shape(run(BsonDocument{{"insert", "c"}})), shape(kInvalidLength));
  EXPECT_EQ(shape(run(BsonDocument{{"insert", "c"}, {"documents", "x"}})), shape(kInvalidLength));
  // The optional is set but holds no sequences, which must count as zero documents just like an
  // absent field.
  ctx.raw_sequences = std::vector<std::string>{};
  EXPECT_EQ(shape(run(BsonDocument{{"insert", "c"}})), shape(kInvalidLength));
}

TEST_F(InsertTest, WritesAndCounts) {
  BsonDocument reply = run(insert_body({BsonDocument{{"_id", 1}}, BsonDocument{{"a", 2}}}));
  EXPECT_EQ(shape(reply), shape(BsonDocument{{"n", 2}, {"ok", 1.0}}));
  ASSERT_EQ(docs().size(), 2u);
  EXPECT_TRUE(docs()[1].get("_id") != nullptr);
}

// $b is the field that breaks the rule, yet the message names a, the first field inside _id.
TEST_F(InsertTest, DollarFieldInIdNamesTheFirstField) {
  BsonDocument reply = run(insert_body({BsonDocument{{"_id", BsonDocument{{"a", 1}, {"$b", 2}}}}},
                                       {{"ordered", false}}));
  BsonDocument expected{
      {"n", 0},
      {"ok", 1.0},
      {"writeErrors",
       BsonArray{BsonDocument{
           {"index", 0},
           {"code", 2},
           {"errmsg",
            "_id fields may not contain '$'-prefixed fields: a is not valid for storage."}}}}};
  EXPECT_EQ(shape(reply), shape(expected));
}

// Position 1 is not a document. Position 0 is valid but is not written either, so the checks on
// the batch must finish before the store is called.
TEST_F(InsertTest, OrderedPreCheckFailureWritesNothing) {
  BsonDocument reply = run(insert_body({BsonDocument{{"_id", 1}}, 5, BsonDocument{{"_id", 3}}}));
  BsonDocument expected{
      {"n", 0},
      {"ok", 1.0},
      {"writeErrors",
       BsonArray{BsonDocument{
           {"index", 1}, {"code", 2}, {"errmsg", "insert document must be an object"}}}}};
  EXPECT_EQ(shape(reply), shape(expected));
  EXPECT_TRUE(docs().empty());
}

TEST_F(InsertTest, UnorderedReportsPreChecksFirstThenStorePositions) {
  seed({BsonDocument{{"_id", 9}}});
  // Position 5 is the third accepted document and collides with the seed.
  BsonDocument reply = run(
      insert_body({BsonDocument{{"_id", 1}}, "x", BsonDocument{{"_id", 2}}, 7,
                   BsonDocument{{"_id", 3}}, BsonDocument{{"_id", 9}}, BsonDocument{{"_id", 4}}},
                  {{"ordered", false}}));
  // The store receives positions 0, 2, 4, 5 and 6, so its failure at index 3 has to be mapped back
  // to 5. The other four are written, and with the seed that makes five documents.
  EXPECT_EQ(reply.get("n")->as_int32(), 4);
  const BsonArray& errors = reply.get("writeErrors")->as_array();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].as_document().get("index")->as_int32(), 1);
  EXPECT_EQ(errors[1].as_document().get("index")->as_int32(), 3);
  EXPECT_EQ(errors[2].as_document().get("index")->as_int32(), 5);
  EXPECT_EQ(errors[2].as_document().get("code")->as_int32(), 11000);
  EXPECT_TRUE(errors[2].as_document().contains("keyValue"));
  EXPECT_EQ(docs().size(), 5u);
}

TEST_F(InsertTest, OrderedDuplicateStopsInTheStore) {
  BsonDocument reply = run(
      insert_body({BsonDocument{{"_id", 1}}, BsonDocument{{"_id", 1}}, BsonDocument{{"_id", 2}}}));
  // The second document collides with the first; ordered mode then stops, so _id 2 is not tried.
  EXPECT_EQ(reply.get("n")->as_int32(), 1);
  EXPECT_EQ(reply.get("writeErrors")->as_array().size(), 1u);
  EXPECT_EQ(docs().size(), 1u);
}

TEST_F(InsertTest, ArgumentTypes) {
  BsonDocument reply = run(insert_body({BsonDocument{}}, {{"ordered", 1}}));
  EXPECT_EQ(reply.get("code")->as_int32(), 14);
  reply = run(BsonDocument{{"insert", 5}, {"documents", BsonArray{BsonDocument{}}}});
  EXPECT_EQ(reply.get("errmsg")->as_string(), "insert command requires a string collection name");
}

// The collection name, ordered, writeConcern and bypassDocumentValidation
// are checked in that order, each with its own message (a write concern
// that is not a document is refused before the command runs).
TEST_F(InsertTest, ArgumentTypesInOrder) {
  struct Case {
    BsonDocument body;
    std::string errmsg;
  };
  // Rows three and four put the field that is checked later first in the body, so the result shows
  // the order of the checks and not the order of the fields.
  const Case cases[] = {
      {insert_body({BsonDocument{}}, {{"writeConcern", 1}}),
       "BSON field 'insert.writeConcern' is the wrong type 'int', expected type 'object'"},
      {insert_body({BsonDocument{}}, {{"bypassDocumentValidation", "no"}}),
       "BSON field 'insert.bypassDocumentValidation' is the wrong type 'string', expected types "
       "'[int, decimal, long, bool, double]'"},
      {insert_body({BsonDocument{}}, {{"bypassDocumentValidation", "no"}, {"writeConcern", 1}}),
       "BSON field 'insert.writeConcern' is the wrong type 'int', expected type 'object'"},
      {insert_body({BsonDocument{}}, {{"bypassDocumentValidation", "no"}, {"ordered", "x"}}),
       "BSON field 'insert.ordered' is the wrong type 'string', expected type 'bool'"},
      {BsonDocument{{"insert", 5}, {"ordered", "x"}, {"documents", BsonArray{BsonDocument{}}}},
       "insert command requires a string collection name"},
  };
  for (const Case& c : cases) {
    BsonDocument reply = run(c.body);
    ASSERT_NE(reply.get("errmsg"), nullptr) << morvalen_core::debug_string(c.body);
    EXPECT_EQ(reply.get("errmsg")->as_string(), c.errmsg) << morvalen_core::debug_string(c.body);
  }
  EXPECT_TRUE(docs().empty());
}

TEST_F(InsertTest, StoreFailureIsTheCommandError) {
  // The conflict becomes the top-level error of the command and not an entry in writeErrors.
  store->fail_next_write = storage::StorageError::write_conflict();
  BsonDocument reply = run(insert_body({BsonDocument{{"_id", 1}}}));
  EXPECT_EQ(reply.get("code")->as_int32(), 112);
  EXPECT_EQ(reply.get("codeName")->as_string(), "WriteConflict");
}

class InsertValidationTest : public InsertTest {
 protected:
  // options is a copy, so callers can pass settings such as validationAction next to the fixed
  // rule that a must be greater than 5.
  void validate(BsonDocument options) {
    options.append("validator", BsonDocument{{"a", BsonDocument{{"$gt", 5}}}});
    (void)store->set_collection_options("db", "c", options);
  }
};

TEST_F(InsertValidationTest, FailingDocumentGetsErrInfo) {
  validate({});
  // 3 is not greater than 5, so nothing is written, yet ok stays 1.0 because the failure belongs
  // to the document. errInfo repeats the rule, the value that was compared and its type.
  BsonDocument reply = run(insert_body({BsonDocument{{"_id", 1}, {"a", 3}}}));
  BsonDocument expected{
      {"n", 0},
      {"ok", 1.0},
      {"writeErrors",
       BsonArray{BsonDocument{
           {"index", 0},
           {"code", 121},
           {"errmsg", "Document failed validation"},
           {"errInfo",
            BsonDocument{{"failingDocumentId", 1},
                         {"details", BsonDocument{{"operatorName", "$gt"},
                                                  {"specifiedAs",
                                                   BsonDocument{{"a", BsonDocument{{"$gt", 5}}}}},
                                                  {"reason", "comparison failed"},
                                                  {"consideredValue", 3},
                                                  {"consideredType", "int"}}}}}}}}};
  EXPECT_EQ(shape(reply), shape(expected));
}

TEST_F(InsertValidationTest, BypassOnlyWithBooleanTrue) {
  validate({});
  BsonDocument bad{{"a", 1}};
  // The number 1 is an accepted type for this argument but does not switch the validator off, so a
  // of 1 still fails the rule.
  EXPECT_TRUE(run(insert_body({bad}, {{"bypassDocumentValidation", 1}})).contains("writeErrors"));
  EXPECT_FALSE(
      run(insert_body({bad}, {{"bypassDocumentValidation", true}})).contains("writeErrors"));
}

TEST_F(InsertValidationTest, SwitchedOffValidatorsLetDocumentsIn) {
  for (const auto& options :
       {BsonDocument{{"validationAction", "warn"}}, BsonDocument{{"validationAction", "off"}},
        BsonDocument{{"validationLevel", "off"}}}) {
    validate(options);
    // a of 1 breaks the rule each time. The document has no _id, so repeated inserts into the same
    // collection do not collide.
    BsonDocument reply = run(insert_body({BsonDocument{{"a", 1}}}));
    EXPECT_EQ(shape(reply), shape(BsonDocument{{"n", 1}, {"ok", 1.0}})) << shape(options);
  }
}

TEST_F(InsertValidationTest, ValidatorThatCannotBeEvaluatedRejects) {
  (void)store->set_collection_options(
      "db", "c",
      BsonDocument{
          {"validator", BsonDocument{{"$expr", BsonDocument{{"$divide", BsonArray{1, 0}}}}}}});
  // Dividing by zero leaves the validator without an answer, and that counts as a failed
  // validation, not as a pass or a command error.
  BsonDocument reply = run(insert_body({BsonDocument{{"_id", 1}}}));
  EXPECT_EQ(reply.get("n")->as_int32(), 0);
  EXPECT_EQ(reply.get("writeErrors")->as_array()[0].as_document().get("code")->as_int32(), 121);
  ctx.raw_sequences = std::vector<std::string>{morvalen_core::encode_document({{"_id", 2}})};
  reply = run(BsonDocument{{"insert", "c"}});
  EXPECT_EQ(reply.get("n")->as_int32(), 0);
  EXPECT_TRUE(docs().empty());
}

TEST_F(InsertValidationTest, RawSequenceAnswersLikeTheArray) {
  validate({});
  // Positions 0 and 3 pass. Position 1 fails the validator with a of 1, and position 2 has a
  // $-prefixed field in _id, so one batch covers both kinds of error and n is 2.
  BsonArray batch{BsonDocument{{"_id", 1}, {"a", 9}}, BsonDocument{{"_id", 2}, {"a", 1}},
                  BsonDocument{{"_id", BsonDocument{{"x", 1}, {"$y", 1}}}},
                  BsonDocument{{"_id", 4}, {"a", 7}}};
  BsonDocument decoded = run(insert_body(batch, {{"ordered", false}}));
  std::vector<std::string> raw;
  for (const auto& d : batch) raw.push_back(morvalen_core::encode_document(d.as_document()));
  ctx.raw_sequences = raw;
  (void)store->drop_collection("db", "c");
  // The drop clears the documents so that the same _id values can be inserted again, and the
  // validator is set anew for the recreated collection.
  validate({});
  BsonDocument from_raw = run(BsonDocument{{"insert", "c"}, {"ordered", false}});
  EXPECT_EQ(shape(decoded), shape(from_raw));
  EXPECT_EQ(decoded.get("n")->as_int32(), 2);
  // The command takes the sequences out of the context, so a later command on the same context has
  // to be given its own.
  EXPECT_FALSE(ctx.raw_sequences.has_value());
}

TEST(ValidationErrorInfo, Shapes) {
  struct Case {
    BsonDocument validator;
    BsonDocument doc;
    BsonDocument expected;
  };
  using D = BsonDocument;
  const D range{{"a", D{{"$gt", 1}, {"$lt", 5}}}};
  // With a of 7 the range passes $gt 1 and fails $lt 5, so $lt is named; without a, $gt fails
  // first and there is no considered value to show. failingDocumentId appears when the document
  // has an _id. A plain value is reported as $eq. For $or the details shrink to the name
  // validator, and $jsonSchema is named even when the plain condition on a fails as well.
  const Case cases[] = {
      {range, D{{"a", 7}},
       D{{"details", D{{"operatorName", "$lt"},
                       {"specifiedAs", range},
                       {"reason", "comparison failed"},
                       {"consideredValue", 7},
                       {"consideredType", "int"}}}}},
      {range, D{{"_id", "k"}},
       D{{"failingDocumentId", "k"},
         {"details",
          D{{"operatorName", "$gt"}, {"specifiedAs", range}, {"reason", "comparison failed"}}}}},
      {D{{"status", "A"}}, D{{"status", "B"}},
       D{{"details", D{{"operatorName", "$eq"},
                       {"specifiedAs", D{{"status", "A"}}},
                       {"reason", "comparison failed"},
                       {"consideredValue", "B"},
                       {"consideredType", "string"}}}}},
      {D{{"b", D{{"$exists", true}}}}, D{{"a", 1}},
       D{{"details", D{{"operatorName", "$exists"},
                       {"specifiedAs", D{{"b", D{{"$exists", true}}}}},
                       {"reason", "field was missing"}}}}},
      {D{{"$or", BsonArray{D{{"a", 1}}, D{{"b", 1}}}}}, D{{"a", 2}},
       D{{"details", D{{"operatorName", "validator"}}}}},
      {D{{"a", 1}, {"$jsonSchema", D{}}}, D{{"a", 2}},
       D{{"details", D{{"operatorName", "$jsonSchema"}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape(crud::validation_error_info(c.validator, c.doc)), shape(c.expected))
        << shape(c.validator);
  }
}

}  // namespace
}  // namespace morvalen_commands::testing
