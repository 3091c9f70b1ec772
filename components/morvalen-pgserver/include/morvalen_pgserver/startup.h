// Connection start-up: from the start-up packet to the first
// ReadyForQuery. Settles the protocol version, authenticates the role
// (SCRAM-SHA-256 against its stored verifier, or no exchange for the
// built-in role without a password when the peer is on loopback; a role
// that is unknown or has no usable verifier goes through an exchange that
// fails as a wrong password does), then selects the database, hands out the
// process id and secret key, reports the server parameters and registers
// the session.
//
// Thread safety: the connection task calls these one at a time; the role
// lookup may be replaced at any time (it is copied under a lock).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "halvern/error.h"
#include "halvern/messages/frontend.h"
#include "halvern/server/framed.h"

namespace morvalen_storage {
class Storage;
}

namespace morvalen_pgserver {
class PgHandler;
}

namespace morvalen_pgserver::startup {

// What start-up needs to know of a role.
struct LoginRole {
  std::string name;
  bool can_login = true;
  // The stored verifier ("SCRAM-SHA-256$..."), or another hashed form
  // that cannot be checked; absent for a role without a password.
  std::optional<std::string> password;
  // Wall-clock milliseconds after which password logins fail.
  std::optional<int64_t> valid_until_ms;
  // -1: no limit.
  int32_t connection_limit = -1;
  // The stored role's OID; the session keeps it, so that a role dropped
  // and made again under the same name is not taken for the one that
  // logged in. None from a lookup that keeps no records.
  std::optional<int64_t> oid;
  // Reported to the client at start-up as "is_superuser".
  bool superuser = false;
};

// Finds a role by its exact name: nothing when no such role exists, an
// error when the roles cannot be read.
using RoleLookup = std::function<halvern::Result<std::optional<LoginRole>>(
    morvalen_storage::Storage& storage, std::string_view name)>;

// The lookup start-up uses: the stored roles (and the built-in "postgres")
// unless another is installed; installing an empty function restores it.
void set_role_lookup(RoleLookup lookup);
RoleLookup role_lookup();

// The start-up hook: every message of the phases awaiting start-up and
// authenticating.
asio::awaitable<halvern::Result<void>> on_startup(
    PgHandler& session, halvern::server::FramedSocket& socket,
    const halvern::messages::HalvernFrontendMessage& message);

// The fixed parts of the server's SCRAM exchange, exposed for tests.
namespace scram {

struct Verifier {
  uint32_t iterations = 0;
  std::string salt_b64;
  std::string stored_key;  // raw bytes
  std::string server_key;  // raw bytes
};
// "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>".
std::optional<Verifier> parse_verifier(std::string_view text);
// A verifier for `password` with the given salt and iteration count, in the
// same form (used by tests to stand in for a role writer).
std::string make_verifier(std::string_view password, std::string_view salt, uint32_t iterations);

}  // namespace scram

}  // namespace morvalen_pgserver::startup
