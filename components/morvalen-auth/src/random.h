#pragma once

#include <cstddef>
#include <expected>

#include "morvalen_auth/base64.h"
#include "morvalen_auth/error.h"

namespace morvalen_auth {

// `n` bytes from OpenSSL's cryptographically secure generator (a
// per-thread DRBG seeded from the operating system).
std::expected<Bytes, AuthError> secure_random_bytes(size_t n);

}  // namespace morvalen_auth
