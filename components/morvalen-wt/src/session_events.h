// Per-session engine event handler. The engine reports why it rolled a
// transaction back only as an error message on the session; keeping the
// last such message is how rollback_reason learns the reason.
#pragma once

#include <wiredtiger.h>

#include <string>

namespace morvalen_wt {

struct SessionEvents {
  SessionEvents();

  // First member: the engine hands back this address, which converts back to
  // the enclosing SessionEvents.
  WT_EVENT_HANDLER handler;
  // Message part of the last WT_ROLLBACK the engine reported on the session.
  std::string rollback_message;
  // Whether a transaction begun on the session has not yet ended.
  bool in_transaction = false;
};

// The message part of an engine error report ("[time][pid], source,
// function, line: message: error text"): what follows the location, without
// the trailing error text.
std::string engine_message_body(const char* report, int error);

}  // namespace morvalen_wt
