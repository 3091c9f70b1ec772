#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "morvalen_auth/base64.h"
#include "morvalen_auth/error.h"
#include "morvalen_core/bson.h"

namespace morvalen_auth {

// Iterations of PBKDF2 when the caller names no count.
inline constexpr uint32_t kDefaultIterationCount = 15000;
// Length of a salt the server generates.
inline constexpr size_t kGeneratedSaltLength = 28;

// The mechanism name, and the field names of its entry in a user record's
// `credentials` document.
inline constexpr std::string_view kScramSha256 = "SCRAM-SHA-256";
inline constexpr std::string_view kIterationCountField = "iterationCount";
inline constexpr std::string_view kSaltField = "salt";
inline constexpr std::string_view kStoredKeyField = "storedKey";
inline constexpr std::string_view kServerKeyField = "serverKey";

// One user's SCRAM-SHA-256 secrets. They verify a client's proof without
// revealing the password.
struct StoredCredentials {
  Bytes salt;
  Bytes stored_key;  // SHA-256 of the client key, 32 bytes
  Bytes server_key;  // 32 bytes
  uint32_t iteration_count = 0;

  // Decodes the stored base64 texts, salt first, then storedKey, then
  // serverKey; the first that does not decode names the error. Lengths are
  // not checked here: a storedKey that is not 32 bytes fails every proof.
  static std::expected<StoredCredentials, AuthError> from_b64(uint32_t iteration_count,
                                                              std::string_view salt,
                                                              std::string_view stored_key,
                                                              std::string_view server_key);

  // The stored form: {iterationCount: int32, salt, storedKey, serverKey},
  // the three byte strings as base64 texts, in that order.
  morvalen_core::BsonDocument to_document() const;

  friend bool operator==(const StoredCredentials&, const StoredCredentials&) = default;
};

// Derives the credentials of a password: SASLprep, then PBKDF2 with
// HMAC-SHA-256 over the prepared password and the salt. Without a count the
// default applies; without a salt 28 fresh random bytes are drawn.
std::expected<StoredCredentials, AuthError> derive_credentials(
    std::string_view password, std::optional<uint32_t> iteration_count = std::nullopt,
    std::optional<ByteView> salt = std::nullopt);

// HMAC-SHA-256 of `data` under `key` (any key length, the empty one too).
Bytes hmac(ByteView key, ByteView data);

// SHA-256 of `data`.
Bytes sha256(ByteView data);

}  // namespace morvalen_auth
