/*
 * Turns a password and the server-first text into the client-final message: PBKDF2 gives the
 * salted password, HMAC and SHA-256 give the keys, and the proof is added last.
 */
#pragma once

// The client side of SCRAM-SHA-256, written from the standard, to drive the
// server side in tests.

#include <openssl/evp.h>

#include <string>

#include "morvalen_auth/base64.h"
#include "morvalen_auth/credentials.h"
#include "morvalen_auth/scram.h"

namespace morvalen_auth::testing {

// The client-final message for a server-first message.
inline std::string client_final(std::string_view password, std::string_view client_first_bare,
                                std::string_view server_first, std::string_view channel = "biws",
                                std::string_view nonce_override = {}) {
  AttrMap attrs = parse_attrs(server_first);
  Bytes salt = *base64_decode(attrs.at("s"));
  int iterations = std::stoi(attrs.at("i"));
  Bytes salted(32);
  // The password is hashed as given, without SASLprep, so callers need passwords that preparation
  // leaves unchanged.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), 32, salted.data());
  Bytes client_key = hmac(salted, as_bytes("Client Key"));
  Bytes stored_key = sha256(client_key);
  // An empty override means the nonce from the server-first message.
  std::string without_proof = "c=" + std::string(channel) + ",r=" +
                              std::string(nonce_override.empty() ? attrs.at("r") : nonce_override);
  // The server must arrive at the same bytes, so the messages go in exactly as exchanged.
  std::string auth_message =
      std::string(client_first_bare) + "," + std::string(server_first) + "," + without_proof;
  Bytes signature = hmac(stored_key, as_bytes(auth_message));
  // XOR hides the client key; whoever can compute the signature can undo it.
  for (size_t i = 0; i < signature.size(); ++i) signature[i] ^= client_key[i];
  return without_proof + ",p=" + base64_encode(signature);
}

}  // namespace morvalen_auth::testing
