// The engine's error value: a failing engine call's return code and the
// engine's text for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvalen_wt {

// Engine codes the store tests for.
inline constexpr int32_t kRollback = -31800;      // WT_ROLLBACK
inline constexpr int32_t kDuplicateKey = -31801;  // WT_DUPLICATE_KEY
inline constexpr int32_t kEngineError = -31802;   // WT_ERROR
inline constexpr int32_t kNotFound = -31803;      // WT_NOTFOUND
inline constexpr int32_t kNoEntry = 2;            // ENOENT: no such table
inline constexpr int32_t kInvalidArgument = 22;   // EINVAL

// Message of the binding's own refusal of a text that the engine's C
// strings cannot carry.
inline constexpr std::string_view kInteriorNulMessage = "argument contains an interior NUL byte";

struct WtError {
  int32_t code = 0;
  std::string message;

  // The error of a failing engine call: the code with the engine's text for
  // it (invalid UTF-8 replaced by U+FFFD).
  static WtError from_code(int code);
  // Code 22 for a text argument containing a NUL byte; no engine call made.
  static WtError interior_nul();

  // "WiredTiger error <code>: <message>", shown to users.
  std::string text() const;
  // WtError { code: <code>, message: "<message>" }, for the store's logs.
  std::string debug() const;

  friend bool operator==(const WtError&, const WtError&) = default;
};

}  // namespace morvalen_wt
