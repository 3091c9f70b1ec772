#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "morvalen_auth/base64.h"
#include "morvalen_auth/credentials.h"
#include "morvalen_auth/error.h"

// Server side of SCRAM-SHA-256. The caller owns the conversation state
// between the two client messages; the functions here keep no state of
// their own apart from the process-wide secret for unknown users.
// Only the GS2 flag "n" (no channel binding) is accepted; escapes in the
// user name are not decoded; the nonce check only requires the server's
// part; the channel-binding attribute is not examined.
namespace morvalen_auth {

// Attribute name to value, both decoded as UTF-8 with invalid sequences
// replaced by U+FFFD.
using AttrMap = std::unordered_map<std::string, std::string>;

enum class ScramPhase : uint8_t { kAwaitingClientFinal, kDone };

// One conversation between the client-first and the client-final message.
struct ScramState {
  std::string database;
  std::string user;               // the `n` attribute, as sent
  StoredCredentials credentials;  // the user's own, or made-up ones
  std::string server_nonce;       // the server's part of the nonce only
  std::string client_first_bare;  // bytes as sent, after the GS2 header
  std::string server_first;
  uint32_t conversation_id = 0;
  bool user_known = false;  // the caller supplied stored credentials
  ScramPhase phase = ScramPhase::kAwaitingClientFinal;
};

// What the first step answers: the server-first message and the new state.
struct ScramStart {
  std::string server_first;
  ScramState state;
};

// First step. Without credentials (an unknown user) the exchange goes on
// with made-up credentials that are stable per database and user name and
// cost no key derivation, so that it fails only at the proof.
std::expected<ScramStart, AuthError> begin_scram(
    uint32_t conversation_id, std::string_view database, std::string_view client_first,
    const std::optional<StoredCredentials>& credentials);

// Second step: checks the nonce and the proof and answers with the
// server-final message; the phase then becomes done. A failure leaves the
// phase as it was.
std::expected<std::string, AuthError> continue_scram(ScramState& state,
                                                     std::string_view client_final);

// Splits a SCRAM message into its attributes: parts at every comma, empty
// parts and parts starting with "=" skipped, a part without "=" gives an
// empty value, a repeated name keeps its last value.
AttrMap parse_attrs(std::string_view message);

// UTF-8 text with each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view in);

// The `n` attribute of a client-first message; none when the GS2 header is
// not valid or there is no `n`.
std::optional<std::string> peek_username(std::string_view client_first);

// Sets the secret that keys the made-up credentials of unknown users. It is
// process-wide; until it is set, a random 32-byte secret drawn on first use
// serves. It is kept only in memory and never shown. An empty secret is
// refused.
std::expected<void, AuthError> set_unknown_user_secret(ByteView secret);

}  // namespace morvalen_auth
