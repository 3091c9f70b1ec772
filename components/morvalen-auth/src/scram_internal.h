#pragma once

#include <string>

#include "morvalen_auth/scram.h"

namespace morvalen_auth::detail {

// begin_scram with the server's part of the nonce given instead of drawn,
// so that published test vectors can be replayed.
std::expected<ScramStart, AuthError> begin_scram_with_nonce(
    uint32_t conversation_id, std::string_view database, std::string_view client_first,
    const std::optional<StoredCredentials>& credentials, std::string server_nonce);

// The made-up credentials begin_scram uses for an unknown user.
std::expected<StoredCredentials, AuthError> unknown_user_credentials(std::string_view database,
                                                                     std::string_view user);

}  // namespace morvalen_auth::detail
