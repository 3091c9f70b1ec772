// Profiler recording: after an eligible command, one document describing
// it is written to its database's system.profile collection when the
// database's profile settings ask for it.
//
// Recording never affects the command's reply: every failure on the way
// (no storage, unreadable settings, a failed insert) ends it silently.
// Passwords never reach the profile: a recorded command carries "xxx" in
// place of a `pwd` value and of a SASL `payload`.
//
// Thread safety: stateless; runs on the connection's thread after the
// handler and holds no lock.
#pragma once

#include <chrono>
#include <string_view>

#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands {

// False for the handshake, session, authentication and cursor-continuation
// commands, for profile itself, and for commands on system.profile.
bool profile_eligible(std::string_view name, const morvalen_core::BsonDocument& body);

// The command as recorded: without $db, $clusterTime, lsid and
// $readPreference, and with its secrets replaced.
morvalen_core::BsonDocument profiled_command(const morvalen_core::BsonDocument& body);

// Records the command when the context's database profiles it: every
// command at level 2, at level 1 those that took at least slowms (default
// 100) milliseconds since `start`.
void maybe_record_profile(std::string_view name, const morvalen_core::BsonDocument& body,
                          const morvalen_core::BsonDocument& reply,
                          std::chrono::steady_clock::time_point start, CommandContext& ctx);

}  // namespace morvalen_commands
