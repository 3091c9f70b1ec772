// The engine's event handlers: one for the connection (the engine's own
// threads report through it) and one per session. Both write the engine's
// reports to standard error themselves, with one write that may fail: the
// engine's default handler reports a failed write of its own as a new
// error, which it writes again, until the stack runs out. An engine panic
// goes to the panic handler, if one is set.
#pragma once

#include <wiredtiger.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "kept_cursors.h"

namespace morvalen_wt {

struct SessionEvents {
  SessionEvents();

  // First member: the engine hands back this address, which converts back to
  // the enclosing SessionEvents.
  WT_EVENT_HANDLER handler;
  // Message part of the last WT_ROLLBACK the engine reported on the session.
  // The engine reports why it rolled a transaction back only as an error
  // message on the session; keeping it is how rollback_reason learns why.
  std::string rollback_message;
  // Whether a transaction begun on the session has not yet ended.
  bool in_transaction = false;
  // Bumped once when the open transaction ends (see count_at_txn_end).
  std::atomic<uint64_t>* end_counter = nullptr;
  // The session's released table cursors, for its next opens.
  KeptCursors kept_cursors;
  // Record changes asked of the engine through the session (failed ones
  // too: a failure may have left part of a change in the transaction), and
  // where that count stood when the open or last transaction began.
  uint64_t changes = 0;
  uint64_t changes_at_begin = 0;
  // The connection's count of committed changes.
  std::atomic<uint64_t>* committed_changes = nullptr;

  // Counts one change; outside a transaction it is committed at once.
  void note_change() {
    ++changes;
    if (!in_transaction && committed_changes != nullptr) committed_changes->fetch_add(1);
  }
};

// The handler passed to the engine's open, for the life of the process.
WT_EVENT_HANDLER* connection_events();

// The message part of an engine error report ("[time][pid], source,
// function, line: message: error text"): what follows the location, without
// the trailing error text.
std::string engine_message_body(const char* report, int error);

}  // namespace morvalen_wt
