/*
 * Runs the server's half of SCRAM-SHA-256 in two calls. The first parses the client's opening
 * message, adds a fresh nonce and returns the reply with a state object; the caller hands that
 * state to the second call, which rebuilds the signed text from it and checks the proof. A user
 * without credentials gets keys derived from a process-wide secret behind a mutex and follows the
 * same route up to the final check. Attributes are looked up in a map of repaired UTF-8, while the
 * client's messages enter the signed text as raw bytes.
 */
#include "morvalen_auth/scram.h"

#include <openssl/crypto.h>

#include <mutex>

#include "random.h"
#include "scram_internal.h"

namespace morvalen_auth {
namespace {

constexpr std::string_view kExpectedGs2 = "invalid SCRAM client-first: expected GS2 header 'n,,'";
constexpr std::string_view kMalformedGs2 = "invalid SCRAM client-first: malformed GS2 header";
constexpr std::string_view kMissingUserOrNonce =
    "invalid SCRAM client-first: missing user or nonce";
constexpr std::string_view kOutOfOrder = "SCRAM conversation out of order";
constexpr std::string_view kMissingProof = "invalid SCRAM client-final: missing proof";
constexpr std::string_view kBadNonce = "invalid SCRAM nonce";
constexpr std::string_view kBadProofEncoding = "invalid SCRAM client proof encoding";
// One text serves a proof of the wrong length, a wrong proof and an unknown user, so the reply
// does not tell them apart.
constexpr std::string_view kAuthenticationFailed = "authentication failed";

// 24 bytes encode to 32 base64 characters without padding, and the alphabet has no comma that
// could split the nonce attribute.
constexpr size_t kServerNonceBytes = 24;
constexpr size_t kSecretBytes = 32;

std::unexpected<AuthError> fail(std::string_view text) {
  return std::unexpected(AuthError{std::string(text)});
}

// Splits off the GS2 header; the rest is client-first-message-bare. The
// authorization identity between the first two commas is ignored.
std::expected<std::string_view, std::string_view> split_gs2(std::string_view client_first) {
  if (!client_first.starts_with("n,")) return std::unexpected(kExpectedGs2);
  // The search starts after "n,": in "n,,n=bob,r=abc" it finds the comma at index 2 and the rest
  // is "n=bob,r=abc". The returned view points into client_first and lives no longer than it.
  size_t comma = client_first.find(',', 2);
  if (comma == std::string_view::npos) return std::unexpected(kMalformedGs2);
  return client_first.substr(comma + 1);
}

// The client-final message without its proof: every part starting with
// "p=" dropped, the others (empty ones included) joined again in order.
std::string without_proof(std::string_view client_final) {
  std::string out;
  // A flag is needed because the output can still be empty after an empty first part: ",r=x" must
  // come back with its leading comma. "c=biws,r=abc,p=xyz" gives "c=biws,r=abc".
  bool first = true;
  size_t start = 0;
  while (true) {
    size_t comma = client_final.find(',', start);
    std::string_view part = client_final.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!part.starts_with("p=")) {
      if (!first) out.push_back(',');
      out.append(part);
      first = false;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The pointer leads into the map, so the map must outlive it.
const std::string* find_attr(const AttrMap& attrs, std::string_view name) {
  auto it = attrs.find(std::string(name));
  return it == attrs.end() ? nullptr : &it->second;
}

// The process-wide key of the unknown-user credentials.
struct UnknownUserSecret {
  // Guards the secret, which is read, drawn and replaced only while this is held.
  std::mutex mu;
  Bytes secret;  // empty until set or first drawn
};

UnknownUserSecret& unknown_user_secret() {
  static UnknownUserSecret s;
  return s;
}

std::expected<Bytes, AuthError> current_unknown_user_secret() {
  auto& s = unknown_user_secret();
  // The lock spans the check and the draw, so two first callers cannot end up with different
  // secrets. A failed draw leaves the secret empty and the next call tries again. The caller gets
  // a copy and wipes it after use.
  std::lock_guard lock(s.mu);
  if (s.secret.empty()) {
    auto fresh = secure_random_bytes(kSecretBytes);
    if (!fresh) return std::unexpected(fresh.error());
    s.secret = std::move(*fresh);
  }
  return s.secret;
}

// HMAC input naming one derived value of one user: label, database and user
// each behind its length, so distinct triples never share an input.
Bytes unknown_user_input(std::string_view label, std::string_view database, std::string_view user) {
  Bytes out;
  for (std::string_view part : {label, database, user}) {
    // Without lengths, database "ab" with user "c" and database "a" with user "bc" would give the
    // same bytes. Each length is written as four bytes, highest first, so 4 becomes 0, 0, 0, 4.
    const auto n = static_cast<uint32_t>(part.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view in) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<uint8_t>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int follow = 0;
    // The narrower ranges below refuse what the lead byte alone cannot: overlong forms after E0
    // and F0, surrogates after ED, and values above U+10FFFF after F4.
    uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      follow = 1;
    } else if (b == 0xE0) {
      follow = 2, lo = 0xA0;
    } else if (b == 0xED) {
      follow = 2, hi = 0x9F;
    } else if (b >= 0xE1 && b <= 0xEF) {
      follow = 2;
    } else if (b == 0xF0) {
      follow = 3, lo = 0x90;
    } else if (b == 0xF4) {
      follow = 3, hi = 0x8F;
    } else if (b >= 0xF1 && b <= 0xF3) {
      follow = 3;
    } else {
      // Stray continuation bytes, C0, C1 and F5 upwards cannot start a sequence, so each is
      // replaced on its own.
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < follow; ++k, ++j) {
      const uint8_t min = k == 0 ? lo : 0x80;
      const uint8_t max = k == 0 ? hi : 0xBF;
      if (j >= in.size() || static_cast<uint8_t>(in[j]) < min ||
          static_cast<uint8_t>(in[j]) > max) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // After a broken sequence, scanning resumes at the byte that broke it, which may be valid
    // itself: E2 82 41 gives one U+FFFD and then "A". Since j starts at i + 1, the loop always
    // advances.
    i = j;
  }
  return out;
}

namespace detail {

// The values stay the same only while the secret does. With the randomly drawn one they change
// when the process restarts; a secret set by the caller keeps them stable.
std::expected<StoredCredentials, AuthError> unknown_user_credentials(std::string_view database,
                                                                     std::string_view user) {
  auto secret = current_unknown_user_secret();
  if (!secret) return std::unexpected(secret.error());
  // A stable salt per user, looking like a generated one, and keys that no
  // proof can match (the user-known flag refuses it anyway). No PBKDF2 runs,
  // so probing for user names costs the server nothing.
  StoredCredentials out;
  out.salt = hmac(*secret, unknown_user_input("salt", database, user));
  // The HMAC gives 32 bytes; cutting it to 28 matches the length of a generated salt, so its
  // base64 text has the usual 40 characters.
  out.salt.resize(kGeneratedSaltLength);
  out.stored_key = hmac(*secret, unknown_user_input("storedKey", database, user));
  out.server_key = hmac(*secret, unknown_user_input("serverKey", database, user));
  out.iteration_count = kDefaultIterationCount;
  OPENSSL_cleanse(secret->data(), secret->size());
  return out;
}

// Takes the nonce as an argument, so the reply depends only on the inputs and, for unknown users,
// the secret. The nonce must not be empty, because continue_scram checks it as a suffix and every
// text ends with the empty one.
std::expected<ScramStart, AuthError> begin_scram_with_nonce(
    uint32_t conversation_id, std::string_view database, std::string_view client_first,
    const std::optional<StoredCredentials>& credentials, std::string server_nonce) {
  auto bare = split_gs2(client_first);
  if (!bare) return fail(bare.error());
  // The user and nonce pointers below lead into this map, which therefore has to stay alive and
  // unchanged until the reply is built.
  AttrMap attrs = parse_attrs(*bare);
  const std::string* user = find_attr(attrs, "n");
  const std::string* client_nonce = find_attr(attrs, "r");
  if (user == nullptr || user->empty() || client_nonce == nullptr || client_nonce->empty()) {
    return fail(kMissingUserOrNonce);
  }

  ScramState state;
  state.database = std::string(database);
  state.user = *user;
  state.user_known = credentials.has_value();
  if (credentials) {
    state.credentials = *credentials;
  } else {
    auto made_up = detail::unknown_user_credentials(database, *user);
    if (!made_up) return std::unexpected(made_up.error());
    state.credentials = std::move(*made_up);
  }
  state.server_nonce = std::move(server_nonce);
  state.client_first_bare = std::string(*bare);
  // Client nonce "abc" and server nonce "XYZ" start the reply with "r=abcXYZ". The whole text is
  // kept in the state because it is part of what both sides sign.
  state.server_first = "r=" + *client_nonce + state.server_nonce +
                       ",s=" + base64_encode(state.credentials.salt) +
                       ",i=" + std::to_string(state.credentials.iteration_count);
  state.conversation_id = conversation_id;
  state.phase = ScramPhase::kAwaitingClientFinal;

  ScramStart out;
  // The reply is copied before the state is moved from.
  out.server_first = state.server_first;
  out.state = std::move(state);
  return out;
}

}  // namespace detail

std::expected<ScramStart, AuthError> begin_scram(
    uint32_t conversation_id, std::string_view database, std::string_view client_first,
    const std::optional<StoredCredentials>& credentials) {
  // Check the message before drawing random bytes for it.
  auto bare = split_gs2(client_first);
  if (!bare) return fail(bare.error());
  auto nonce_bytes = secure_random_bytes(kServerNonceBytes);
  if (!nonce_bytes) return std::unexpected(nonce_bytes.error());
  // The nonce goes in as base64 text, and the header is split again there along with the checks on
  // user and client nonce.
  return detail::begin_scram_with_nonce(conversation_id, database, client_first, credentials,
                                        base64_encode(*nonce_bytes));
}

std::expected<std::string, AuthError> continue_scram(ScramState& state,
                                                     std::string_view client_final) {
  // Once an exchange has succeeded, a further client-final message is refused here.
  if (state.phase != ScramPhase::kAwaitingClientFinal) return fail(kOutOfOrder);

  AttrMap attrs = parse_attrs(client_final);
  const std::string* proof_text = find_attr(attrs, "p");
  if (proof_text == nullptr || proof_text->empty()) return fail(kMissingProof);

  const std::string* nonce = find_attr(attrs, "r");
  // A missing nonce is treated as empty text, which fails against a non-empty server nonce.
  if (!std::string_view(nonce ? *nonce : std::string()).ends_with(state.server_nonce)) {
    return fail(kBadNonce);
  }

  // Both sides must sign identical bytes, so this joins the stored texts with the raw message
  // rather than with parsed attributes.
  const std::string auth_message =
      state.client_first_bare + "," + state.server_first + "," + without_proof(client_final);
  const StoredCredentials& creds = state.credentials;
  const Bytes client_signature = hmac(creds.stored_key, as_bytes(auth_message));

  auto proof = base64_decode(*proof_text);
  if (!proof) return fail(kBadProofEncoding);
  // This must come before the loop, which indexes the proof by the length of the signature.
  if (proof->size() != client_signature.size()) return fail(kAuthenticationFailed);

  Bytes client_key(client_signature.size());
  // The client sent its key XORed with this signature, so a second XOR recovers the key: 5A ^ 0F
  // is 55, and 55 ^ 0F is 5A again.
  for (size_t i = 0; i < client_key.size(); ++i) {
    client_key[i] = (*proof)[i] ^ client_signature[i];
  }
  const Bytes computed_stored_key = sha256(client_key);
  OPENSSL_cleanse(client_key.data(), client_key.size());
  // Every byte is compared whatever the first difference, so the time taken
  // tells nothing about how close the proof came.
  const bool key_matches = creds.stored_key.size() == computed_stored_key.size() &&
                           CRYPTO_memcmp(creds.stored_key.data(), computed_stored_key.data(),
                                         computed_stored_key.size()) == 0;
  // The user flag is examined only after the full computation, so an unknown user goes through the
  // same steps as a wrong password.
  if (!key_matches || !state.user_known) return fail(kAuthenticationFailed);

  // This signature proves to the client that the server holds the server key for the same
  // exchange.
  const Bytes server_signature = hmac(creds.server_key, as_bytes(auth_message));
  state.phase = ScramPhase::kDone;
  return "v=" + base64_encode(server_signature);
}

AttrMap parse_attrs(std::string_view message) {
  AttrMap attrs;
  size_t start = 0;
  // After a trailing comma start equals the size, which still gives a valid, empty part that is
  // skipped.
  while (start <= message.size()) {
    size_t comma = message.find(',', start);
    std::string_view part = message.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!part.empty()) {
      // Splitting at the first "=" leaves later ones in the value, so base64 padding in a proof
      // survives: "r=a=b" gives "a=b" under "r".
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        attrs[utf8_lossy(part)] = std::string();
      } else if (eq != 0) {
        attrs[utf8_lossy(part.substr(0, eq))] = utf8_lossy(part.substr(eq + 1));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return attrs;
}

std::optional<std::string> peek_username(std::string_view client_first) {
  auto bare = split_gs2(client_first);
  if (!bare) return std::nullopt;
  AttrMap attrs = parse_attrs(*bare);
  const std::string* user = find_attr(attrs, "n");
  // A present but empty name comes back as an empty string, though begin_scram refuses it.
  if (user == nullptr) return std::nullopt;
  return *user;
}

std::expected<void, AuthError> set_unknown_user_secret(ByteView secret) {
  if (secret.empty()) return fail("unknown-user secret must not be empty");
  auto& s = unknown_user_secret();
  // Exchanges already begun keep the credentials in their own state; those started later use the
  // new secret, so the made-up salts change from then on.
  std::lock_guard lock(s.mu);
  // The old bytes are wiped first because assigning a shorter secret would leave some behind, and
  // a longer one could free the old buffer unwiped.
  if (!s.secret.empty()) OPENSSL_cleanse(s.secret.data(), s.secret.size());
  s.secret.assign(secret.begin(), secret.end());
  return {};
}

}  // namespace morvalen_auth
