// The store's one error type. Every store operation returns its result or a
// StorageError; engine errors convert into it (rollbacks classified into
// write conflicts and cache pressure).
//
// Thread safety: a plain value; copies are deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "morvalen_core/bson.h"
#include "morvalen_core/fallback.h"
#include "morvalen_wt/error.h"

namespace morvalen_wt {
class Session;
}

namespace morvalen_storage {

// The engine session of the statement running on this thread, whose
// rollback reason classifies engine rollbacks inside it; null outside
// statements. Set only through StmtSessionScope.
extern thread_local morvalen_wt::Session* STMT_SESSION;

class StmtSessionScope {
 public:
  explicit StmtSessionScope(morvalen_wt::Session* session) : saved_(STMT_SESSION) {
    STMT_SESSION = session;
  }
  ~StmtSessionScope() { STMT_SESSION = saved_; }
  StmtSessionScope(const StmtSessionScope&) = delete;
  StmtSessionScope& operator=(const StmtSessionScope&) = delete;

 private:
  morvalen_wt::Session* saved_;
};

// Largest document the store writes.
inline constexpr size_t kMaxDocumentBytes = 16777216;

namespace detail {
template <typename V, typename Variant>
struct is_alternative : std::false_type {};
template <typename V, typename... Ts>
struct is_alternative<V, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<V, Ts> || ...)> {
};
}  // namespace detail

// One unique-index violation.
struct UniqueConflict {
  std::string index;                        // name of the violated index
  morvalen_core::BsonDocument key_pattern;  // the index's key pattern
  morvalen_core::BsonDocument key_value;    // the values that produced the key

  friend bool operator==(const UniqueConflict&, const UniqueConflict&) = default;
};

class StorageError {
 public:
  // The variants, in declaration order (their index is the variant number).
  struct Wt {
    morvalen_wt::WtError error;
  };
  struct Bson {
    std::string message;
  };
  struct UnsupportedId {};
  struct UnsupportedValue {};
  struct DuplicateId {};
  struct DuplicateKey {
    // Boxed: the conflict is large and rare, the error type stays small.
    std::unique_ptr<UniqueConflict> conflict;
    DuplicateKey(UniqueConflict c) : conflict(std::make_unique<UniqueConflict>(std::move(c))) {}
    DuplicateKey(const DuplicateKey& o) : conflict(std::make_unique<UniqueConflict>(*o.conflict)) {}
    DuplicateKey(DuplicateKey&&) noexcept = default;
    DuplicateKey& operator=(const DuplicateKey& o) {
      conflict = std::make_unique<UniqueConflict>(*o.conflict);
      return *this;
    }
    DuplicateKey& operator=(DuplicateKey&&) noexcept = default;
  };
  struct CreateIndexUnsupported {
    std::string message;
  };
  struct IndexOptionsConflict {
    std::string message;
  };
  struct IndexKeySpecsConflict {
    std::string message;
  };
  struct UpdateTypeMismatch {
    std::string message;
    // False: the operand is not a number; true: the target field's value is
    // not a number.
    bool target_not_numeric = false;
  };
  struct UpdatePathConflict {
    std::string message;
  };
  struct UpdatePathNotViable {
    std::string message;
  };
  struct QueryUnsupported {};
  struct QueryError {
    int32_t code = 0;
    std::string errmsg;
    bool exec = false;
  };
  struct TransactionTooLargeForCache {};
  struct BadHint {
    std::string message;
  };
  struct ChangeStreamFatal {
    std::string message;
  };
  struct Internal {
    std::string message;
  };
  struct WriteConflict {};
  struct DocumentTooLarge {
    size_t size = 0;
  };
  struct DocumentValidationFailure {};
  struct ImmutableField {};
  struct PreparedTransactionExists {
    std::string id;
  };
  struct PreparedTransactionNotFound {
    std::string id;
  };

  using Variant =
      std::variant<Wt, Bson, UnsupportedId, UnsupportedValue, DuplicateId, DuplicateKey,
                   CreateIndexUnsupported, IndexOptionsConflict, IndexKeySpecsConflict,
                   UpdateTypeMismatch, UpdatePathConflict, UpdatePathNotViable, QueryUnsupported,
                   QueryError, TransactionTooLargeForCache, BadHint, ChangeStreamFatal, Internal,
                   WriteConflict, DocumentTooLarge, DocumentValidationFailure, ImmutableField,
                   PreparedTransactionExists, PreparedTransactionNotFound>;

  // Each variant converts implicitly, e.g.
  // `return std::unexpected(StorageError::DuplicateId{})`. Only the variant
  // types themselves do: an engine error must go through from_wt.
  template <typename V>
  requires detail::is_alternative<std::remove_cvref_t<V>, Variant>::value StorageError(V&& v)
      : value_(std::forward<V>(v)) {}

  // The conversion of an engine error: a rollback (WT_ROLLBACK) becomes
  // WriteConflict or TransactionTooLargeForCache, classified by the reason
  // of the thread's running statement's session, else of its
  // user-transaction session (none outside both);
  // every other code becomes Wt unchanged.
  static StorageError from_wt(morvalen_wt::WtError error);

  // Named constructors of the common cases.
  static StorageError internal(std::string message) { return Internal{std::move(message)}; }
  static StorageError bson(std::string message) { return Bson{std::move(message)}; }

  const Variant& value() const { return value_; }
  // Declaration-order number of the variant.
  size_t index() const { return value_.index(); }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  // The text shown to users (Python exceptions, SQL error responses).
  std::string text() const;
  // The form the store's own log lines end with, e.g. DocumentTooLarge(20).
  std::string debug() const;

 private:
  Variant value_;
};

// An engine error as a failed store result.
inline std::unexpected<StorageError> wt_failure(morvalen_wt::WtError e) {
  return std::unexpected(StorageError::from_wt(std::move(e)));
}

// TransactionTooLargeForCache when the engine's reason mentions eviction or
// the cache (in any letter case), otherwise (and with no reason)
// WriteConflict.
StorageError classify_rollback(const std::optional<std::string>& reason);

// The store's form of a query-core failure: the bare fall-back signal is
// QueryUnsupported; a server error keeps its code, message and executor mark.
StorageError query_fault(morvalen_core::fallback::Fallback fault);

}  // namespace morvalen_storage
