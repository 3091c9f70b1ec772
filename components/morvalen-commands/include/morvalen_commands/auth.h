// Per-connection authentication state.
//
// Thread safety: ConnectionAuth is guarded by its own mutex; lock it only
// for short reads and updates, never across a handler or a storage call.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_core/bson.h"

namespace morvalen_commands::auth {

// One authenticated user and the (role, database) pairs granted to it.
struct Principal {
  std::string user;
  std::string db;
  std::vector<std::pair<std::string, std::string>> roles;
};

struct ConnectionAuth {
  std::mutex mu;
  std::vector<Principal> principals;  // guarded by mu
  // The client metadata sent by the connection's latest hello.
  std::optional<morvalen_core::BsonDocument> client_metadata;  // guarded by mu
};

}  // namespace morvalen_commands::auth

namespace morvalen_commands {

// Commands that run before any principal is authenticated.
bool is_pre_auth_command(std::string_view name);

}  // namespace morvalen_commands
