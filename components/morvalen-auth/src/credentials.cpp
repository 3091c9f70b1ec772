/*
 * Derives the secrets a SCRAM server keeps from a password, and converts them to and from their
 * stored base64 form. Derivation is a fixed chain: SASLprep, PBKDF2 to a salted password, then one
 * HMAC per label, with the client key hashed once more before it is kept. The same HMAC and hash
 * helpers serve the proof check in the SCRAM exchange, so both sides of that comparison must keep
 * using the same functions.
 */
#include "morvalen_auth/credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <climits>
#include <string>

#include "morvalen_auth/saslprep.h"
#include "random.h"

namespace morvalen_auth {
namespace {

constexpr size_t kHashLength = 32;
constexpr std::string_view kClientKeyLabel = "Client Key";
constexpr std::string_view kServerKeyLabel = "Server Key";

// Wipes a buffer that held a password or a key before it is freed.
template <typename Buffer>
void wipe(Buffer& buffer) {
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
}

}  // namespace

// The result is a plain buffer owned by the caller, who must wipe it when it is a secret, as
// derive_credentials does with the client key.
Bytes hmac(ByteView key, ByteView data) {
  // OpenSSL wants a non-null key pointer even for the empty key.
  static const uint8_t kEmpty = 0;
  Bytes out(kHashLength);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

Bytes sha256(ByteView data) {
  Bytes out(kHashLength);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::expected<StoredCredentials, AuthError> StoredCredentials::from_b64(
    uint32_t iteration_count, std::string_view salt, std::string_view stored_key,
    std::string_view server_key) {
  StoredCredentials out;
  out.iteration_count = iteration_count;
  auto decoded_salt = base64_decode(salt);
  if (!decoded_salt) return std::unexpected(AuthError{"invalid stored salt base64"});
  auto decoded_stored = base64_decode(stored_key);
  if (!decoded_stored) return std::unexpected(AuthError{"invalid storedKey base64"});
  auto decoded_server = base64_decode(server_key);
  if (!decoded_server) return std::unexpected(AuthError{"invalid serverKey base64"});
  // The fields are moved only after all three texts have decoded, so no half-filled credentials
  // are returned.
  out.salt = std::move(*decoded_salt);
  out.stored_key = std::move(*decoded_stored);
  out.server_key = std::move(*decoded_server);
  return out;
}

morvalen_core::BsonDocument StoredCredentials::to_document() const {
  morvalen_core::BsonDocument doc;
  // derive_credentials caps the count at INT_MAX, so its results keep their value in this cast.
  doc.append(std::string(kIterationCountField), static_cast<int32_t>(iteration_count));
  doc.append(std::string(kSaltField), base64_encode(salt));
  doc.append(std::string(kStoredKeyField), base64_encode(stored_key));
  doc.append(std::string(kServerKeyField), base64_encode(server_key));
  return doc;
}

std::expected<StoredCredentials, AuthError> derive_credentials(
    std::string_view password, std::optional<uint32_t> iteration_count,
    std::optional<ByteView> salt) {
  auto prepared = saslprep(password);
  if (!prepared) return std::unexpected(AuthError{"SASLprep: " + prepared.error()});

  StoredCredentials out;
  // Only an absent count takes the default; an explicit 0 is refused below.
  out.iteration_count = iteration_count.value_or(kDefaultIterationCount);
  // PBKDF2 needs at least one round, and OpenSSL counts them in an int.
  if (out.iteration_count < 1 || out.iteration_count > static_cast<uint32_t>(INT_MAX)) {
    wipe(*prepared);
    return std::unexpected(AuthError{"invalid iteration count"});
  }
  // A salt from the caller is copied as it is, even an empty one; only an absent salt draws random
  // bytes.
  if (salt) {
    out.salt.assign(salt->begin(), salt->end());
  } else {
    auto fresh = secure_random_bytes(kGeneratedSaltLength);
    if (!fresh) {
      wipe(*prepared);
      return std::unexpected(fresh.error());
    }
    out.salt = std::move(*fresh);
  }

  // The output is as long as one SHA-256 hash, so PBKDF2 computes a single block.
  Bytes salted(kHashLength);
  static const uint8_t kEmpty = 0;
  int ok = PKCS5_PBKDF2_HMAC(
      prepared->empty() ? reinterpret_cast<const char*>(&kEmpty) : prepared->data(),
      static_cast<int>(prepared->size()), out.salt.empty() ? &kEmpty : out.salt.data(),
      static_cast<int>(out.salt.size()), static_cast<int>(out.iteration_count), EVP_sha256(),
      static_cast<int>(salted.size()), salted.data());
  // Wiping before the result is examined covers both the success and the failure path.
  wipe(*prepared);
  if (ok != 1) {
    wipe(salted);
    return std::unexpected(AuthError{"key derivation failed"});
  }

  // The client key itself is not kept. The server stores only its hash, and continue_scram
  // recovers a candidate key from the proof and hashes it for comparison.
  Bytes client_key = hmac(salted, as_bytes(kClientKeyLabel));
  out.stored_key = sha256(client_key);
  out.server_key = hmac(salted, as_bytes(kServerKeyLabel));
  wipe(client_key);
  wipe(salted);
  return out;
}

}  // namespace morvalen_auth
