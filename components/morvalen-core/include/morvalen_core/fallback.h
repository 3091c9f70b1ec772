// The one error value of the query core.
//
// A Fallback is either the bare fall-back signal (the core does not handle
// this request and the caller takes its own path) or a server error with a
// message, a server error code and three marks that later layers read when
// they phrase the error for the client.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morvalen_core::fallback {

// Whether the expression that raised an error is a constant expression.
enum class ConstantExpression : uint8_t { kUnknown, kNo, kYes };

// A server error: the text sent to the client and its numeric code.
struct ServerError {
  std::string message;
  int32_t code = 0;
  // Raised while a write was applied to a stored document; the command
  // reporting it prefixes the operation context.
  bool executor_context = false;
  // Raised while an expression's arguments were checked, before any
  // document was evaluated; the aggregate command reports it unchanged.
  bool before_execution = false;
  ConstantExpression constant_expression = ConstantExpression::kUnknown;

  friend bool operator==(const ServerError&, const ServerError&) = default;
};

class Fallback {
 public:
  // The bare fall-back signal.
  Fallback() = default;
  explicit Fallback(ServerError error) : error_(std::move(error)) {}

  static Fallback bare() { return Fallback(); }
  // A server error with both booleans false and an unknown constant mark.
  static Fallback mongo(int32_t code, std::string_view message);

  bool is_bare() const { return !error_.has_value(); }
  bool is_server_error() const { return error_.has_value(); }

  // The server error, or null for the bare signal.
  const ServerError* server_error() const { return error_ ? &*error_ : nullptr; }
  ServerError* server_error() { return error_ ? &*error_ : nullptr; }

  // Code and message of a server error; the bare signal gives 0 and "".
  int32_t code() const { return error_ ? error_->code : 0; }
  std::string_view message() const { return error_ ? std::string_view(error_->message) : ""; }

  // Marks on a server error; on the bare signal they change nothing.
  Fallback& with_executor_context() {
    if (error_) error_->executor_context = true;
    return *this;
  }
  Fallback& with_before_execution() {
    if (error_) error_->before_execution = true;
    return *this;
  }
  Fallback& with_constant_expression(ConstantExpression mark) {
    if (error_) error_->constant_expression = mark;
    return *this;
  }
  // Records whether the failing expression is constant, but only while the
  // mark is still unknown: the innermost expression that knew decides.
  Fallback& mark_constant_if_unknown(bool is_constant);

  friend bool operator==(const Fallback&, const Fallback&) = default;

 private:
  std::optional<ServerError> error_;
};

// The result of a query-core operation.
template <typename T>
using Result = std::expected<T, Fallback>;

}  // namespace morvalen_core::fallback
