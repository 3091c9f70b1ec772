/*
 * Converts the store's errors into the commands' error type, choosing a numeric code and a message
 * for each kind. map_err visits the error variant and answers with an internal error, a coded
 * write error, a write conflict or a duplicate-key error. The duplicate-key text embeds the
 * offending key, which a small recursive printer renders with the type of each value spelled out.
 * The printer functions append to one output string passed down by reference, so nested documents
 * and arrays come out in a single left-to-right pass. Nothing here keeps state between calls.
 */
#include "morvalen_storage_adapter/map_err.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>
#include <type_traits>

#include "morvalen_storage/error.h"
#include "morvalen_wt/text.h"

namespace morvalen_storage_adapter {
namespace {

namespace cs = morvalen_commands::storage;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonType;
using morvalen_core::BsonValue;
using SE = morvalen_storage::StorageError;

// Codes of the write errors the store's kinds stand for.
constexpr int32_t kBadValue = 2;
constexpr int32_t kTypeMismatch = 14;
constexpr int32_t kPathNotViable = 28;
constexpr int32_t kConflictingUpdateOperators = 40;
constexpr int32_t kImmutableField = 66;
constexpr int32_t kCannotCreateIndex = 67;
constexpr int32_t kIndexOptionsConflict = 85;
constexpr int32_t kIndexKeySpecsConflict = 86;
constexpr int32_t kDocumentValidationFailure = 121;
constexpr int32_t kTransactionTooLarge = 313;
constexpr int32_t kDocumentTooLarge = 10334;
constexpr int32_t kDuplicateKeyCode = 11000;

constexpr std::string_view kUnsupportedIdText = "_id is of a type the Core server does not support";
constexpr std::string_view kUnsupportedValueText =
    "an indexed value is of a type the Core server does not support";
// Serves as the whole message for DuplicateId and as the prefix of the longer DuplicateKey
// message, so a change here alters both.
constexpr std::string_view kDuplicateText = "E11000 duplicate key error";
constexpr std::string_view kQueryUnsupportedText =
    "query uses a construct the Core server does not support";
// StatementOverByteBudgetIsTooLarge in adapter_test.cpp compares this text in full, together with
// code 313.
constexpr std::string_view kTooLargeText =
    "Transaction is too large and will not fit in the storage engine cache";
constexpr std::string_view kValidationText = "Document failed validation";
// The path is fixed to _id because the ImmutableField branch passes no path of its own.
constexpr std::string_view kImmutableIdText =
    "Performing an update on the path '_id' would modify the immutable field '_id'";

// Declared ahead because the printers are mutually recursive: documents and arrays render their
// values through it, and it calls back into them for nested ones.
void render_value(std::string& out, const BsonValue& v);

// Fields come out in the document's own order, separated by ", ". An empty document gives
// "Document({})", and a single int32 field with value 1 gives its quoted name followed by ":
// Int32(1)" between the braces.
void render_document(std::string& out, const BsonDocument& doc) {
  out += "Document({";
  bool first = true;
  for (const auto& [name, value] : doc) {
    // The separator goes before every field but the first, so no trailing comma has to be removed
    // afterwards.
    if (!first) out += ", ";
    first = false;
    out += morvalen_wt::debug_quoted(name);
    out += ": ";
    render_value(out, value);
  }
  out += "})";
}

// Same scheme as render_document without names: the int32 values 1 and 2 give "Array([Int32(1),
// Int32(2)])".
void render_array(std::string& out, const BsonArray& arr) {
  out += "Array([";
  bool first = true;
  for (const auto& v : arr) {
    if (!first) out += ", ";
    first = false;
    render_value(out, v);
  }
  out += "])";
}

// A double as a float's debug form shows it: plain notation from 1e-4 up to
// 1e16 (with ".0" on whole numbers, so 1.0 does not read as an integer),
// otherwise the shortest exponent form such as 1e20 or 1.5e-7.
std::string render_double(double d) {
  // NaN and the infinities must leave first: NaN fails every range comparison below, and "inf"
  // would otherwise be treated as a number's digits.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  const double a = std::fabs(d);
  // Zero needs its own test because it lies below 1e-4 yet must print as "0.0" and not fall
  // through to the exponent path.
  if (a == 0 || (a >= 1e-4 && a < 1e16)) {
    std::string s = fmt::format("{}", d);
    // fmt prints 3.0 as "3", so the suffix is added only when no point is there: 3 becomes "3.0"
    // while 2.5 stays as it is.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // Shortest round-trip digits; fmt writes the exponent as e+16 or e-07.
  std::string s = fmt::format("{}", d);
  // From here the exponent is rewritten. For 1.5e-7 fmt gives "1.5e-07", which splits into
  // mantissa "1.5" and exponent "-07".
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  // This is a view into s, not a copy, so s must stay alive and unchanged until the final format
  // call.
  std::string_view exp = std::string_view(s).substr(e + 1);
  bool negative = false;
  // The sign is taken off before the zeros are stripped, since a leading '-' or '+' would stop
  // that loop at once. The loop keeps at least one digit.
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    negative = exp[0] == '-';
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  // A plus sign is dropped and a minus put back: "1e+20" becomes "1e20" and "1.5e-07" becomes
  // "1.5e-7".
  return fmt::format("{}e{}{}", mantissa, negative ? "-" : "", exp);
}

// Appends one value tagged with its type, so an int32 1, an int64 1 and a double 1.0 stay distinct
// in the text. There is no default case: a type the switch doesn't list would append nothing.
void render_value(std::string& out, const BsonValue& v) {
  switch (v.type()) {
    case BsonType::kDouble:
      out += fmt::format("Double({})", render_double(v.as_double()));
      return;
    case BsonType::kString:
      out += fmt::format("String({})", morvalen_wt::debug_quoted(v.as_string()));
      return;
    case BsonType::kDocument:
      render_document(out, v.as_document());
      return;
    case BsonType::kArray:
      render_array(out, v.as_array());
      return;
    case BsonType::kBinary:
      out += fmt::format("Binary({}, ", v.as_binary().subtype);
      // Two digits per byte keep the boundaries readable, so byte 10 prints as "0a". Reading
      // through unsigned char keeps values from 128 up from turning negative.
      for (unsigned char byte : v.as_binary().bytes) out += fmt::format("{:02x}", byte);
      out += ")";
      return;
    case BsonType::kUndefined:
      out += "Undefined";
      return;
    case BsonType::kObjectId:
      out += fmt::format("ObjectId(\"{}\")", v.as_object_id().to_hex());
      return;
    case BsonType::kBoolean:
      out += fmt::format("Boolean({})", v.as_bool());
      return;
    case BsonType::kDateTime:
      out += fmt::format("DateTime({})", v.as_date_time().millis);
      return;
    case BsonType::kNull:
      out += "Null";
      return;
    case BsonType::kRegex:
      out += fmt::format("RegularExpression(/{}/{})", v.as_regex().pattern, v.as_regex().options);
      return;
    case BsonType::kDbPointer:
      out += fmt::format("DbPointer({}, ObjectId(\"{}\"))",
                         morvalen_wt::debug_quoted(v.as_db_pointer().ns),
                         v.as_db_pointer().id.to_hex());
      return;
    case BsonType::kJavaScript:
      out += fmt::format("JavaScriptCode({})", morvalen_wt::debug_quoted(v.as_javascript().code));
      return;
    case BsonType::kSymbol:
      out += fmt::format("Symbol({})", morvalen_wt::debug_quoted(v.as_symbol().value));
      return;
    case BsonType::kJavaScriptWithScope:
      out += fmt::format("JavaScriptCodeWithScope({}, ",
                         morvalen_wt::debug_quoted(v.as_code_with_scope().code));
      // The scope is itself a document, so it goes through render_document and may nest to any
      // depth.
      render_document(out, v.as_code_with_scope().scope);
      out += ")";
      return;
    case BsonType::kInt32:
      out += fmt::format("Int32({})", v.as_int32());
      return;
    case BsonType::kTimestamp:
      out += fmt::format("Timestamp({}, {})", v.as_timestamp().seconds, v.as_timestamp().increment);
      return;
    case BsonType::kInt64:
      out += fmt::format("Int64({})", v.as_int64());
      return;
    case BsonType::kDecimal128:
      out += fmt::format("Decimal128({})", v.as_decimal().to_string());
      return;
    case BsonType::kMinKey:
      out += "MinKey";
      return;
    case BsonType::kMaxKey:
      out += "MaxKey";
      return;
  }
}

// Copies the message into an owned string, so constant texts and messages held by the store's
// error can both be passed. The exec flag stays false unless the caller sets it.
cs::StorageError write_error(int32_t code, std::string_view message, bool exec = false) {
  return cs::StorageError::write_error(code, std::string(message), exec);
}

}  // namespace

// The way into the printer from outside the anonymous namespace; map_err uses it for the key in
// duplicate-key messages.
std::string render_key_value(const BsonDocument& key_value) {
  std::string out;
  render_document(out, key_value);
  return out;
}

// The lambda is instantiated once for each alternative of the variant. Its explicit return type
// lets the DuplicateKey branch convert to the same StorageError the other branches return.
cs::StorageError map_err(const SE& error) {
  return std::visit(
      [](const auto& e) -> cs::StorageError {
        using T = std::decay_t<decltype(e)>;
        // It has to be if constexpr: a branch reads members that only its own alternative has, and
        // a plain if would have to compile them for every alternative.
        if constexpr (std::is_same_v<T, SE::Wt>) {
          return cs::StorageError::internal("WiredTiger error: " + e.error.debug());
        } else if constexpr (std::is_same_v<T, SE::Bson>) {
          return cs::StorageError::internal("BSON error: " + e.message);
        } else if constexpr (std::is_same_v<T, SE::UnsupportedId>) {
          return write_error(kBadValue, kUnsupportedIdText);
        } else if constexpr (std::is_same_v<T, SE::UnsupportedValue>) {
          return write_error(kBadValue, kUnsupportedValueText);
        } else if constexpr (std::is_same_v<T, SE::DuplicateId>) {
          return write_error(kDuplicateKeyCode, kDuplicateText);
        } else if constexpr (std::is_same_v<T, SE::DuplicateKey>) {
          // The conflict is held through a pointer and dereferenced without a test, so an error of
          // this kind must be built with one set.
          const morvalen_storage::UniqueConflict& c = *e.conflict;
          // Unlike DuplicateId, this form also carries the key pattern and key value as documents,
          // so a caller can use them without parsing the text.
          return cs::DuplicateKey{fmt::format("{} index: {} dup key: {}", kDuplicateText, c.index,
                                              render_key_value(c.key_value)),
                                  c.key_pattern, c.key_value};
        } else if constexpr (std::is_same_v<T, SE::CreateIndexUnsupported>) {
          return write_error(kCannotCreateIndex, e.message);
        } else if constexpr (std::is_same_v<T, SE::IndexOptionsConflict>) {
          return write_error(kIndexOptionsConflict, e.message);
        } else if constexpr (std::is_same_v<T, SE::IndexKeySpecsConflict>) {
          return write_error(kIndexKeySpecsConflict, e.message);
        } else if constexpr (std::is_same_v<T, SE::UpdateTypeMismatch>) {
          // The exec flag depends on the error here: it is set only when the store reports
          // target_not_numeric.
          return write_error(kTypeMismatch, e.message, e.target_not_numeric);
        } else if constexpr (std::is_same_v<T, SE::UpdatePathConflict>) {
          return write_error(kConflictingUpdateOperators, e.message);
        } else if constexpr (std::is_same_v<T, SE::UpdatePathNotViable>) {
          return write_error(kPathNotViable, e.message, true);
        } else if constexpr (std::is_same_v<T, SE::QueryUnsupported>) {
          return write_error(kBadValue, kQueryUnsupportedText);
        } else if constexpr (std::is_same_v<T, SE::QueryError>) {
          // The store has already chosen the code, text and flag for a query error, so all three
          // pass through untouched.
          return write_error(e.code, e.errmsg, e.exec);
        } else if constexpr (std::is_same_v<T, SE::TransactionTooLargeForCache>) {
          return write_error(kTransactionTooLarge, kTooLargeText);
        } else if constexpr (std::is_same_v<T, SE::BadHint>) {
          return write_error(kBadValue, e.message);
        } else if constexpr (std::is_same_v<T, SE::ChangeStreamFatal> ||
                             std::is_same_v<T, SE::Internal>) {
          // Both kinds carry just a message, which goes out with no prefix added.
          return cs::StorageError::internal(e.message);
        } else if constexpr (std::is_same_v<T, SE::WriteConflict>) {
          // Stays a kind of its own, without code or text, so callers can tell a conflict from the
          // coded write errors.
          return cs::StorageError::write_conflict();
        } else if constexpr (std::is_same_v<T, SE::DocumentTooLarge>) {
          return write_error(kDocumentTooLarge,
                             fmt::format("object to insert too large. size in bytes: {}, max "
                                         "size: {}",
                                         e.size, morvalen_storage::kMaxDocumentBytes));
        } else if constexpr (std::is_same_v<T, SE::DocumentValidationFailure>) {
          return write_error(kDocumentValidationFailure, kValidationText);
        } else if constexpr (std::is_same_v<T, SE::ImmutableField>) {
          return write_error(kImmutableField, kImmutableIdText, true);
        } else if constexpr (std::is_same_v<T, SE::PreparedTransactionExists>) {
          return cs::StorageError::internal(fmt::format(
              "transaction identifier {} is already in use", morvalen_wt::debug_quoted(e.id)));
        } else {
          // The assertion makes this last branch stand for one known kind. A new alternative in
          // the store's variant stops the build here until it gets its own branch.
          static_assert(std::is_same_v<T, SE::PreparedTransactionNotFound>);
          return cs::StorageError::internal(
              fmt::format("prepared transaction with identifier {} does not exist",
                          morvalen_wt::debug_quoted(e.id)));
        }
      },
      error.value());
}

}  // namespace morvalen_storage_adapter
