/*
 * Fills a new buffer from RAND_bytes, refusing sizes above INT_MAX before the cast to int could
 * change them.
 */
#include "random.h"

#include <openssl/rand.h>

#include <climits>

namespace morvalen_auth {

std::expected<Bytes, AuthError> secure_random_bytes(size_t n) {
  Bytes out(n);
  if (n > static_cast<size_t>(INT_MAX) || RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return std::unexpected(AuthError{"secure random generator unavailable"});
  }
  return out;
}

}  // namespace morvalen_auth
