// What the transaction modules share: ending a transaction's notifications
// together with the store commit that makes them real, and making commits
// durable.
#pragma once

#include <cstdint>
#include <functional>

#include "halvern/error.h"
#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver::txn {

// Takes the session's pending LISTEN/UNLISTEN changes and notifications and
// runs `commit` (the store commit, or nothing for work already committed).
// When there are notifications, the registry stays locked from the check of
// every receiving queue's bound through `commit` to the delivery, so a
// commit either delivers every notification or fails with ERROR 54000
// before `commit` runs. On success the changes apply to this backend's
// channels and the notifications reach the listeners connected to this
// session's database; on any failure both are dropped.
halvern::Result<void> commit_and_deliver(PgHandler& session,
                                         const std::function<halvern::Result<void>()>& commit);

// Drops the pending changes and notifications (a rollback).
void drop_pending_notifies(PgHandler& session);

// Waits until everything committed so far is in the engine's log on disk,
// unless the session's synchronous_commit is off. Sessions that wait at
// once share the engine's log sync. The work is committed either way; a
// failure says only that it may not survive a crash.
halvern::Result<void> make_commit_durable(PgHandler& session);

// How many write conflicts this thread has reported as errors (40001). A
// statement whose count moved while it ran failed on a conflict, and
// outside a block it may be rolled back and run again.
uint64_t write_conflicts_reported();

}  // namespace morvalen_pgserver::txn
