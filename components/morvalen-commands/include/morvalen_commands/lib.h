// The single entry through which every command of the document protocol
// runs, and the envelope checks it applies before the handler.
//
// Thread safety: dispatch keeps no state of its own; it runs on the
// connection's thread and holds no lock while the handler runs.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_commands/command_error.h"
#include "morvalen_commands/context.h"
#include "morvalen_core/bson.h"

namespace morvalen_commands {

// One row of the command-name table.
struct CommandEntry {
  std::string_view name;
  Handler handler;
};

// The server's command-name table.
std::span<const CommandEntry> command_table();

// Runs one command and returns its reply, never an error: the envelope
// checks, the handler and the reply decoration (write-concern error,
// cluster time).
morvalen_core::BsonDocument dispatch(const morvalen_core::BsonDocument& body, CommandContext& ctx);
// dispatch without the reply decoration.
morvalen_core::BsonDocument dispatch_inner(const morvalen_core::BsonDocument& body,
                                           CommandContext& ctx);
// dispatch over another command table (embedders and tests).
morvalen_core::BsonDocument dispatch_using(std::span<const CommandEntry> table,
                                           const morvalen_core::BsonDocument& body,
                                           CommandContext& ctx);

// A NUL byte in a database or collection name.
std::expected<void, CommandError> nul_in_namespace(std::string_view label, std::string_view name);
// A string between single quotes; any other value in its shell-like form.
std::string py_repr(const morvalen_core::BsonValue& value);

// The commands whose writeConcern is validated.
bool is_write_concern_command(std::string_view name);
std::expected<void, CommandError> validate_write_concern(const morvalen_core::BsonDocument& body,
                                                         std::string_view name);
// Refuses every write to the read-only synthetic views local.oplog.rs and
// admin.system.users, whichever command would make it.
std::expected<void, CommandError> reject_synthetic_view_write(
    std::string_view name, const morvalen_core::BsonDocument& body, std::string_view db);

// The (action, database) pairs an aggregate pipeline needs beyond the
// command's own privilege, sorted, without duplicates.
using PrivilegePair = std::pair<std::string, std::string>;
std::vector<PrivilegePair> pipeline_secondary_requirements(const morvalen_core::BsonDocument& body,
                                                           std::string_view db);

}  // namespace morvalen_commands
