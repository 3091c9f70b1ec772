#pragma once

#include <ostream>
#include <string>

namespace morvalen_auth {

// The one error type of SCRAM and credential handling: a message text that
// is safe to send to the client. No text ever carries a password, a key or
// a server secret.
struct AuthError {
  std::string message;

  // The display form: the text alone.
  const std::string& to_string() const { return message; }
  // The debug form: AuthError("<text>"), with quotes and backslashes escaped.
  std::string debug_string() const;

  friend bool operator==(const AuthError&, const AuthError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const AuthError& e) {
    return os << e.debug_string();
  }
};

}  // namespace morvalen_auth
