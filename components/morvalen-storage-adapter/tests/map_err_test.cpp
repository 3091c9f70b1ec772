/*
 * Pins how store errors become the command layer's errors, how key values are written into
 * duplicate key messages, and how a command's hint becomes a store hint. The tests are pure value
 * comparisons and open no store. The error table also checks itself for gaps: it marks each kind
 * it converts and fails if a kind of the store's error variant was left out. Duplicate keys and
 * the rendering of their values are tested apart from the table because their result carries more
 * than a code and a text.
 */
#include "morvalen_storage_adapter/map_err.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "morvalen_storage_adapter/hint.h"

namespace morvalen_storage_adapter {
namespace {

namespace cs = morvalen_commands::storage;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using SE = morvalen_storage::StorageError;

// One row of the conversion table. The name serves the failure trace alone; want is compared as a
// whole, so code, text and mark must all agree.
struct MapCase {
  const char* name;
  SE from;
  cs::StorageError want;
};

// Every store error kind, with the code, text and executor mark clients see.
TEST(MapErr, EveryKind) {
  // Some kinds carry their own text, which must come through, and others get a fixed one.
  // UpdateTypeMismatch has two rows because its flag becomes the mark: false stays false and true
  // stays true. Quotes inside quoted text must come out escaped, so g"2 is shown as "g\"2". The
  // too large document is one byte over the limit, 16777217 against 16777216.
  const MapCase cases[] = {
      {"Wt", SE::Wt{{-31802, "WT_ERROR: non-specific \"x\" error"}},
       cs::Internal{"WiredTiger error: WtError { code: -31802, message: \"WT_ERROR: non-specific "
                    "\\\"x\\\" error\" }"}},
      {"Bson", SE::bson("document too deep"), cs::Internal{"BSON error: document too deep"}},
      {"UnsupportedId", SE::UnsupportedId{},
       cs::WriteError{2, "_id is of a type the Core server does not support", false}},
      {"UnsupportedValue", SE::UnsupportedValue{},
       cs::WriteError{2, "an indexed value is of a type the Core server does not support", false}},
      {"DuplicateId", SE::DuplicateId{},
       cs::WriteError{11000, "E11000 duplicate key error", false}},
      {"CreateIndexUnsupported", SE::CreateIndexUnsupported{"no text"},
       cs::WriteError{67, "no text", false}},
      {"IndexOptionsConflict", SE::IndexOptionsConflict{"opts"}, cs::WriteError{85, "opts", false}},
      {"IndexKeySpecsConflict", SE::IndexKeySpecsConflict{"specs"},
       cs::WriteError{86, "specs", false}},
      {"UpdateTypeMismatch operand", SE::UpdateTypeMismatch{"not a number", false},
       cs::WriteError{14, "not a number", false}},
      {"UpdateTypeMismatch target", SE::UpdateTypeMismatch{"target", true},
       cs::WriteError{14, "target", true}},
      {"UpdatePathConflict", SE::UpdatePathConflict{"conflict"},
       cs::WriteError{40, "conflict", false}},
      {"UpdatePathNotViable", SE::UpdatePathNotViable{"viable"},
       cs::WriteError{28, "viable", true}},
      {"QueryUnsupported", SE::QueryUnsupported{},
       cs::WriteError{2, "query uses a construct the Core server does not support", false}},
      {"QueryError", SE::QueryError{51024, "bad $expr", true},
       cs::WriteError{51024, "bad $expr", true}},
      {"TransactionTooLargeForCache", SE::TransactionTooLargeForCache{},
       cs::WriteError{313, "Transaction is too large and will not fit in the storage engine cache",
                      false}},
      {"BadHint", SE::BadHint{"hint provided does not correspond to an existing index"},
       cs::WriteError{2, "hint provided does not correspond to an existing index", false}},
      {"ChangeStreamFatal", SE::ChangeStreamFatal{"image gone"}, cs::Internal{"image gone"}},
      {"Internal", SE::internal("oops"), cs::Internal{"oops"}},
      {"WriteConflict", SE::WriteConflict{}, cs::WriteConflict{}},
      {"DocumentTooLarge", SE::DocumentTooLarge{16777217},
       cs::WriteError{10334,
                      "object to insert too large. size in bytes: 16777217, max size: 16777216",
                      false}},
      {"DocumentValidationFailure", SE::DocumentValidationFailure{},
       cs::WriteError{121, "Document failed validation", false}},
      {"ImmutableField", SE::ImmutableField{},
       cs::WriteError{66,
                      "Performing an update on the path '_id' would modify the immutable field "
                      "'_id'",
                      true}},
      {"PreparedTransactionExists", SE::PreparedTransactionExists{"gid-1"},
       cs::Internal{"transaction identifier \"gid-1\" is already in use"}},
      {"PreparedTransactionNotFound", SE::PreparedTransactionNotFound{"g\"2"},
       cs::Internal{"prepared transaction with identifier \"g\\\"2\" does not exist"}},
  };
  // One slot for each alternative of the variant. The size comes from the type, so a kind added
  // later without a row leaves its slot false and fails the last loop.
  std::vector<bool> seen(std::variant_size_v<SE::Variant>, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Converted a second time for the failure message, which then shows the actual result.
    EXPECT_EQ(map_err(c.from), c.want) << map_err(c.from).debug_string();
    seen[c.from.index()] = true;
  }
  // DuplicateKey has its own test; every other kind is in the table.
  seen[SE(SE::DuplicateKey{morvalen_storage::UniqueConflict{}}).index()] = true;
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i << " untested";
}

// This kind maps to a type of its own, which keeps the key pattern and key value as documents
// beside the message text.
TEST(MapErr, DuplicateKeyCarriesIndexDetails) {
  const BsonDocument pattern{{"a", 1}};
  const BsonDocument value{{"a", int32_t{1}}};
  const auto got =
      map_err(SE::DuplicateKey{morvalen_storage::UniqueConflict{"a_1", pattern, value}});
  const auto* dup = got.get_if<cs::DuplicateKey>();
  ASSERT_NE(dup, nullptr) << got.debug_string();
  // The message names the index and shows the key value; the pattern is not part of the text.
  EXPECT_EQ(dup->errmsg,
            "E11000 duplicate key error index: a_1 dup key: Document({\"a\": Int32(1)})");
  EXPECT_EQ(dup->key_pattern, pattern);
  EXPECT_EQ(dup->key_value, value);
}

// The key value's rendering inside the E11000 message, one value kind per row.
TEST(MapErr, KeyValueRendering) {
  struct Case {
    BsonValue value;
    const char* want;
  };
  // Numbers carry their type, so an Int32 and an Int64 stay distinct. Doubles keep a trailing .0
  // when whole and keep the sign of negative zero. Plain digits are used at 1e15 and 0.0001, an
  // exponent at 1e16 and 1.5e-7, so the switch lies between those values at either end. Quotes
  // within a string are escaped, and arrays and documents render their members by the same rules.
  const Case cases[] = {
      {int32_t{-7}, "Int32(-7)"},
      {int64_t{1} << 40, "Int64(1099511627776)"},
      {1.0, "Double(1.0)"},
      {-0.0, "Double(-0.0)"},
      {2.5, "Double(2.5)"},
      {1e15, "Double(1000000000000000.0)"},
      {1e16, "Double(1e16)"},
      {1.5e-7, "Double(1.5e-7)"},
      {-2e20, "Double(-2e20)"},
      {1e-4, "Double(0.0001)"},
      {std::nan(""), "Double(NaN)"},
      {-std::numeric_limits<double>::infinity(), "Double(-inf)"},
      {"x \"y\"", "String(\"x \\\"y\\\"\")"},
      {true, "Boolean(true)"},
      {BsonValue(), "Null"},
      {morvalen_core::BsonDateTime{1500}, "DateTime(1500)"},
      {*morvalen_core::Decimal128::from_string("1.50"), "Decimal128(1.50)"},
      {BsonArray{int32_t{1}, "a"}, "Array([Int32(1), String(\"a\")])"},
      {BsonDocument{{"b", BsonValue()}}, "Document({\"b\": Null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The value is wrapped as field k, because the renderer takes a whole key document; want is
    // then just the part after the field name.
    EXPECT_EQ(render_key_value(BsonDocument{{"k", c.value}}),
              std::string("Document({\"k\": ") + c.want + "})");
  }
  // Several fields follow in document order, separated by a comma and a space, as for a compound
  // key.
  EXPECT_EQ(render_key_value(BsonDocument{{"a", int32_t{1}}, {"b", "x"}}),
            "Document({\"a\": Int32(1), \"b\": String(\"x\")})");
  EXPECT_EQ(render_key_value(BsonDocument{}), "Document({})");
}

TEST(TranslateHint, Kinds) {
  using morvalen_storage::Hint;
  // Returns nullopt both for no hint at all and for a key pattern, so a comparison with a string
  // passes only if the hint is in the name form.
  auto name_of = [](const std::optional<Hint>& h) -> std::optional<std::string> {
    if (!h) return std::nullopt;
    if (const auto* n = std::get_if<Hint::Name>(&h->form)) return n->name;
    return std::nullopt;
  };
  // A null pointer stands for a command without a hint and must stay that way. It differs from a
  // BSON null value, which is tested below and does produce a hint.
  EXPECT_EQ(translate_hint(nullptr).has_value(), false);
  // Two fields with opposite directions show that field order and sign both survive the
  // translation.
  const BsonValue by_pattern = BsonDocument{{"a", 1}, {"b", -1}};
  auto pattern = translate_hint(&by_pattern);
  // Asserted because the lines below read the optional and then its key pattern form.
  ASSERT_TRUE(pattern.has_value());
  ASSERT_TRUE(std::holds_alternative<Hint::KeyPattern>(pattern->form));
  EXPECT_EQ(std::get<Hint::KeyPattern>(pattern->form).pattern,
            (BsonDocument{{"a", 1}, {"b", -1}}));
  const BsonValue by_name = "a_1";
  EXPECT_EQ(name_of(translate_hint(&by_name)), "a_1");
  // Neither a document nor a string: an index name that matches nothing.
  for (const BsonValue& other :
       {BsonValue(5), BsonValue(true), BsonValue(), BsonValue(BsonArray{})}) {
    // Dropping the hint would make name_of return nullopt and fail here, so a hint of the wrong
    // type is not treated as absent.
    EXPECT_EQ(name_of(translate_hint(&other)), "");
  }
}

}  // namespace
}  // namespace morvalen_storage_adapter
