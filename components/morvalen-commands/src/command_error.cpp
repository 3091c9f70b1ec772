/*
 * Turns a CommandError into its failure reply: ok 0.0, the message, the code and its name, then
 * the extra fields when there are some.
 */
#include "morvalen_commands/command_error.h"

namespace morvalen_commands {

using morvalen_core::BsonDocument;

BsonDocument CommandError::into_reply() const {
  BsonDocument reply;
  reply.reserve(4 + (extra ? extra->size() : 0));
  reply.append("ok", 0.0);
  reply.append("errmsg", errmsg);
  reply.append("code", code);
  reply.append("codeName", code_name);
  if (extra) {
    for (const auto& [name, value] : *extra) reply.set(name, value);
  }
  return reply;
}

}  // namespace morvalen_commands
