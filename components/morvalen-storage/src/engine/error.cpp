/*
 * Turns engine failures and query faults into StorageError values and renders those values as
 * strings. Engine errors come in through from_wt, which on a rollback asks a session for the
 * reason and lets classify_rollback choose between a write conflict and a transaction too large
 * for the cache; query faults come in through query_fault. On the way out, text gives the plain
 * message and debug gives the variant name with its fields. The two visit the same variant, so a
 * new alternative needs a branch in both.
 */
#include "morvalen_storage/error.h"

#include <fmt/format.h>

#include "morvalen_storage/sessions.h"
#include "morvalen_wt/text.h"

namespace morvalen_storage {

namespace {

using morvalen_wt::debug_quoted;

// Fixed texts of the variants that carry no message.
constexpr std::string_view kUnsupportedIdText = "unsupported _id type for sort-key encoding";
constexpr std::string_view kUnsupportedValueText =
    "unsupported value type for index sort-key encoding";
constexpr std::string_view kDuplicateIdText = "duplicate _id";
// The trailing space matters, because text() appends the index name directly.
constexpr std::string_view kDuplicateKeyPrefix = "E11000 duplicate key error on index ";
constexpr std::string_view kQueryUnsupportedText =
    "query construct not supported by the Core query engine";
constexpr std::string_view kTooLargeForCacheText =
    "Transaction is too large and will not fit in the storage engine cache";
constexpr std::string_view kWriteConflictText =
    "WriteConflict error: this operation conflicted with another operation";
constexpr std::string_view kDocumentValidationText = "Document failed validation";
constexpr std::string_view kImmutableFieldText =
    "Performing an update on the path '_id' would modify the immutable field '_id'";

// Merges the call operators of several lambdas into one overload set, so that std::visit picks the
// branch by the type of the alternative held. None of the branches below is generic, so an
// alternative left without one stops the build instead of falling through at run time.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Changes only the bytes A to Z and does not depend on the locale; bytes of multi-byte characters
// pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Each thread has its own pointer, null until set. from_wt calls through it whenever it is not
// null, so it must not outlive the session it points to.
thread_local morvalen_wt::Session* STMT_SESSION = nullptr;

// The rollback code alone does not say why the engine gave up, so the reason is fetched from a
// session of the current thread at the moment of conversion. Every other code keeps the engine's
// error whole, as Wt.
StorageError StorageError::from_wt(morvalen_wt::WtError error) {
  if (error.code == morvalen_wt::kRollback) {
    std::optional<std::string> reason;
    // The statement's session takes precedence; the active transaction's session is asked only
    // when there is none. With neither, reason stays empty and the result is WriteConflict.
    if (STMT_SESSION != nullptr) {
      reason = STMT_SESSION->rollback_reason();
    } else if (ACTIVE_TXN_SESSION != nullptr) {
      reason = ACTIVE_TXN_SESSION->rollback_reason();
    }
    return classify_rollback(reason);
  }
  return Wt{std::move(error)};
}

// Goes by words in the reason, in any letter case: "Cache overflow" contains "cache" and gives
// TransactionTooLargeForCache. A missing reason, or one with neither word, gives WriteConflict.
// The choice hangs on the engine's wording, so a change in its messages can change the variant
// reported here.
StorageError classify_rollback(const std::optional<std::string>& reason) {
  if (!reason) return StorageError::WriteConflict{};
  std::string lower = ascii_lower(*reason);
  if (lower.find("eviction") != std::string::npos || lower.find("cache") != std::string::npos) {
    return StorageError::TransactionTooLargeForCache{};
  }
  return StorageError::WriteConflict{};
}

// Variants that carry a message return it, some with a prefix; the others return a fixed text or
// one formatted from their fields.
std::string StorageError::text() const {
  return std::visit(
      Overloaded{
          [](const Wt& v) { return v.error.text(); },
          [](const Bson& v) { return "BSON error: " + v.message; },
          [](const UnsupportedId&) { return std::string(kUnsupportedIdText); },
          [](const UnsupportedValue&) { return std::string(kUnsupportedValueText); },
          [](const DuplicateId&) { return std::string(kDuplicateIdText); },
          [](const DuplicateKey& v) {
            // conflict is dereferenced without a test, here and in debug(), so a DuplicateKey must
            // be built with it set.
            return std::string(kDuplicateKeyPrefix) + v.conflict->index;
          },
          [](const CreateIndexUnsupported& v) { return v.message; },
          [](const IndexOptionsConflict& v) { return v.message; },
          [](const IndexKeySpecsConflict& v) { return v.message; },
          [](const UpdateTypeMismatch& v) { return v.message; },
          [](const UpdatePathConflict& v) { return v.message; },
          [](const UpdatePathNotViable& v) { return v.message; },
          [](const QueryUnsupported&) { return std::string(kQueryUnsupportedText); },
          [](const QueryError& v) { return v.errmsg; },
          [](const TransactionTooLargeForCache&) { return std::string(kTooLargeForCacheText); },
          [](const BadHint& v) { return v.message; },
          [](const ChangeStreamFatal& v) { return v.message; },
          [](const Internal& v) { return v.message; },
          [](const WriteConflict&) { return std::string(kWriteConflictText); },
          [](const DocumentTooLarge& v) {
            return fmt::format("object to insert too large. size in bytes: {}, max size: {}",
                               v.size, kMaxDocumentBytes);
          },
          [](const DocumentValidationFailure&) { return std::string(kDocumentValidationText); },
          [](const ImmutableField&) { return std::string(kImmutableFieldText); },
          [](const PreparedTransactionExists& v) {
            return fmt::format("transaction identifier \"{}\" is already in use", v.id);
          },
          [](const PreparedTransactionNotFound& v) {
            return fmt::format("prepared transaction with identifier \"{}\" does not exist", v.id);
          },
      },
      value_);
}

// Variants without fields print as a bare name, and most others as the name with its fields in
// parentheses: a DocumentTooLarge of size 20 prints as DocumentTooLarge(20). QueryError is the
// exception, with named fields in braces.
std::string StorageError::debug() const {
  // Expects fields already rendered, so each caller quotes its own strings first.
  auto wrap = [](std::string_view name, const std::string& fields) {
    return fmt::format("{}({})", name, fields);
  };
  return std::visit(
      Overloaded{
          [&](const Wt& v) { return wrap("Wt", v.error.debug()); },
          [&](const Bson& v) { return wrap("Bson", debug_quoted(v.message)); },
          [](const UnsupportedId&) { return std::string("UnsupportedId"); },
          [](const UnsupportedValue&) { return std::string("UnsupportedValue"); },
          [](const DuplicateId&) { return std::string("DuplicateId"); },
          [&](const DuplicateKey& v) {
            // The doubled braces are how fmt writes a literal brace, so the output reads
            // DuplicateKey(UniqueConflict { index: ... }).
            return wrap(
                "DuplicateKey",
                fmt::format("UniqueConflict {{ index: {}, key_pattern: {}, key_value: {} }}",
                            debug_quoted(v.conflict->index),
                            morvalen_core::debug_string(v.conflict->key_pattern),
                            morvalen_core::debug_string(v.conflict->key_value)));
          },
          [&](const CreateIndexUnsupported& v) {
            return wrap("CreateIndexUnsupported", debug_quoted(v.message));
          },
          [&](const IndexOptionsConflict& v) {
            return wrap("IndexOptionsConflict", debug_quoted(v.message));
          },
          [&](const IndexKeySpecsConflict& v) {
            return wrap("IndexKeySpecsConflict", debug_quoted(v.message));
          },
          [&](const UpdateTypeMismatch& v) {
            // target_not_numeric shows up only here; text() returns the message alone.
            return wrap("UpdateTypeMismatch",
                        fmt::format("{}, {}", debug_quoted(v.message), v.target_not_numeric));
          },
          [&](const UpdatePathConflict& v) {
            return wrap("UpdatePathConflict", debug_quoted(v.message));
          },
          [&](const UpdatePathNotViable& v) {
            return wrap("UpdatePathNotViable", debug_quoted(v.message));
          },
          [](const QueryUnsupported&) { return std::string("QueryUnsupported"); },
          [](const QueryError& v) {
            // The code and the exec flag appear only in this form, since text() returns just
            // errmsg.
            return fmt::format("QueryError {{ code: {}, errmsg: {}, exec: {} }}", v.code,
                               debug_quoted(v.errmsg), v.exec);
          },
          [](const TransactionTooLargeForCache&) {
            return std::string("TransactionTooLargeForCache");
          },
          [&](const BadHint& v) { return wrap("BadHint", debug_quoted(v.message)); },
          [&](const ChangeStreamFatal& v) {
            return wrap("ChangeStreamFatal", debug_quoted(v.message));
          },
          [&](const Internal& v) { return wrap("Internal", debug_quoted(v.message)); },
          [](const WriteConflict&) { return std::string("WriteConflict"); },
          [&](const DocumentTooLarge& v) {
            return wrap("DocumentTooLarge", std::to_string(v.size));
          },
          [](const DocumentValidationFailure&) { return std::string("DocumentValidationFailure"); },
          [](const ImmutableField&) { return std::string("ImmutableField"); },
          [&](const PreparedTransactionExists& v) {
            return wrap("PreparedTransactionExists", debug_quoted(v.id));
          },
          [&](const PreparedTransactionNotFound& v) {
            return wrap("PreparedTransactionNotFound", debug_quoted(v.id));
          },
      },
      value_);
}

// Takes the fault by value so that the server error's message can be moved out instead of copied.
StorageError query_fault(morvalen_core::fallback::Fallback fault) {
  auto* error = fault.server_error();
  // A fault without a server error becomes the fixed QueryUnsupported, and whatever else the fault
  // held is dropped.
  if (error == nullptr) return StorageError::QueryUnsupported{};
  return StorageError::QueryError{error->code, std::move(error->message), error->executor_context};
}

}  // namespace morvalen_storage
