/*
 * Builds the quoted debug form: the message a"b prints as AuthError("a\"b"), other characters
 * unchanged.
 */
#include "morvalen_auth/error.h"

namespace morvalen_auth {

std::string AuthError::debug_string() const {
  std::string out = "AuthError(\"";
  for (char c : message) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

}  // namespace morvalen_auth
