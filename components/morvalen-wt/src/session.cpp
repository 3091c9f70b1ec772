/*
 * Owns one engine session and runs table creation, cursor opening and transactions through it.
 * Begin, commit, rollback, checkpoint and log flush share the txn method, which keeps the
 * transaction state in the events object, where cursors note their changes too. A successful
 * commit with noted changes advances a counter shared by the connection's sessions. Cursors hold
 * pointers into the events object, so they must be closed before their session.
 */
#include "morvalen_wt/session.h"

#include <wiredtiger.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "morvalen_wt/connection.h"
#include "morvalen_wt/text.h"
#include "session_events.h"

namespace morvalen_wt {

namespace {

// Returns a NUL-terminated copy of an optional configuration, or refuses a
// text with a NUL byte.
bool c_config(std::optional<std::string_view> config, std::string* out) {
  if (!config) return true;
  if (config->find('\0') != std::string_view::npos) return false;
  out->assign(*config);
  return true;
}

}  // namespace

Session::Session(std::shared_ptr<const Connection> conn, std::unique_ptr<SessionEvents> events,
                 WT_SESSION* session)
    : conn_(std::move(conn)), events_(std::move(events)), session_(session) {}

// The events object keeps its heap address, so the pointers that the engine and open cursors hold
// to it survive the move.
Session::Session(Session&& other) noexcept
    : conn_(std::move(other.conn_)),
      events_(std::move(other.events_)),
      session_(std::exchange(other.session_, nullptr)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    close();
    conn_ = std::move(other.conn_);
    events_ = std::move(other.events_);
    session_ = std::exchange(other.session_, nullptr);
  }
  return *this;
}

Session::~Session() { close(); }

void Session::close() {
  if (session_ != nullptr) {
    // Kept cursors belong to this session, so they must be closed while it is still open.
    if (events_) events_->kept_cursors.close_all();
    session_->close(session_, nullptr);
    session_ = nullptr;
  }
  // Closing the session rolls back a transaction left open, so its pending counter is settled
  // here, while the events still exist.
  if (events_) settle_end_counter();
  events_.reset();
  conn_.reset();
}

// The change counter moves before the engine call, so a create that fails counts as well.
std::expected<void, WtError> Session::create(std::string_view name, std::string_view config) {
  if (name.find('\0') != std::string_view::npos || config.find('\0') != std::string_view::npos) {
    return std::unexpected(WtError::interior_nul());
  }
  std::string name_c(name), config_c(config);
  // The engine's schema changes are not part of a transaction.
  if (events_->committed_changes != nullptr) events_->committed_changes->fetch_add(1);
  int rc = session_->create(session_, name_c.c_str(), config_c.c_str());
  if (rc != 0) return std::unexpected(WtError::from_code(rc));
  return {};
}

std::expected<Cursor, WtError> Session::open_cursor(std::string_view uri,
                                                    std::optional<std::string_view> config) {
  if (uri.find('\0') != std::string_view::npos ||
      (config && config->find('\0') != std::string_view::npos)) {
    return std::unexpected(WtError::interior_nul());
  }
  KeptCursors& kept = events_->kept_cursors;
  const int config_id = kept.config_id(uri, config);
  // A kept cursor saves the engine's open. For an uncached id take gives null, and the id goes
  // along with the new cursor so that its release closes it.
  if (WT_CURSOR* cursor = kept.take(uri, config_id)) {
    return std::expected<Cursor, WtError>(std::in_place, Cursor::OpenKey{}, cursor, &kept,
                                          config_id, events_.get());
  }
  const std::string uri_c(uri), config_c(config.value_or(std::string_view()));
  WT_CURSOR* cursor = nullptr;
  int rc = session_->open_cursor(session_, uri_c.c_str(), nullptr,
                                 config ? config_c.c_str() : nullptr, &cursor);
  if (rc != 0) return std::unexpected(WtError::from_code(rc));
  return std::expected<Cursor, WtError>(std::in_place, Cursor::OpenKey{}, cursor, &kept, config_id,
                                        events_.get());
}

std::expected<void, WtError> Session::truncate_range(Cursor& start, Cursor& stop) {
  // The engine removes the range without going through Cursor::remove, so the change has to be
  // noted here.
  events_->note_change();
  int rc = session_->truncate(session_, nullptr, start.cursor_, stop.cursor_, nullptr);
  if (rc != 0) return std::unexpected(WtError::from_code(rc));
  return {};
}

std::expected<void, WtError> Session::txn(TxnOp op, std::optional<std::string_view> config) {
  std::string config_c;
  // Refused before any state changes: a commit with such a configuration leaves the transaction
  // open.
  if (!c_config(config, &config_c)) return std::unexpected(WtError::interior_nul());
  const char* cfg = config ? config_c.c_str() : nullptr;
  int rc = 0;
  switch (op) {
    case TxnOp::kBegin:
      // Cleared at begin and not at the end, so rollback_reason can still be asked after the
      // rollback.
      events_->rollback_message.clear();
      rc = session_->begin_transaction(session_, cfg);
      if (rc == 0) {
        events_->in_transaction = true;
        events_->changes_at_begin = events_->changes;
      }
      break;
    case TxnOp::kCommit:
      // The engine ends the transaction whether or not the commit succeeds.
      rc = session_->commit_transaction(session_, cfg);
      events_->in_transaction = false;
      // With changes at 5 on begin and 7 now, committed_changes goes up by 1, not 2; still at 5,
      // it stays as it is.
      if (rc == 0 && events_->changes != events_->changes_at_begin)
        events_->committed_changes->fetch_add(1);
      settle_end_counter();
      break;
    case TxnOp::kRollback:
      rc = session_->rollback_transaction(session_, cfg);
      events_->in_transaction = false;
      settle_end_counter();
      break;
    case TxnOp::kCheckpoint:
      // An in-memory connection has no files to make durable, so this succeeds without a call.
      if (conn_->in_memory()) return {};
      rc = session_->checkpoint(session_, cfg);
      break;
    case TxnOp::kLogFlush:
      // Connection::open turns the log off for in-memory connections, so there is nothing to
      // flush.
      if (conn_->in_memory()) return {};
      rc = session_->log_flush(session_, cfg);
      break;
  }
  if (rc != 0) return std::unexpected(WtError::from_code(rc));
  return {};
}

std::expected<void, WtError> Session::begin_transaction(std::optional<std::string_view> config) {
  return txn(TxnOp::kBegin, config);
}
std::expected<void, WtError> Session::commit_transaction(std::optional<std::string_view> config) {
  return txn(TxnOp::kCommit, config);
}
std::expected<void, WtError> Session::rollback_transaction(std::optional<std::string_view> config) {
  return txn(TxnOp::kRollback, config);
}
std::expected<void, WtError> Session::checkpoint(std::optional<std::string_view> config) {
  return txn(TxnOp::kCheckpoint, config);
}

// sync=on makes the call wait until the log has reached stable storage.
std::expected<void, WtError> Session::log_flush() { return txn(TxnOp::kLogFlush, "sync=on"); }

bool Session::in_transaction() const { return events_ && events_->in_transaction; }

// Compares with the count at the latest begin, which the end of a transaction does not reset.
bool Session::transaction_changed() const {
  return events_ && events_->changes != events_->changes_at_begin;
}

// Outside a transaction the counter moves at once. Inside one it waits for the end, commit or
// rollback alike, and repeated calls add 1 in total. The counter is held by address, so it must
// outlive the transaction.
void Session::count_at_txn_end(std::atomic<uint64_t>& counter) {
  if (!in_transaction()) {
    counter.fetch_add(1);
    return;
  }
  if (events_->end_counter == nullptr) events_->end_counter = &counter;
}

bool Session::counts_at_txn_end() const { return events_ && events_->end_counter != nullptr; }

// The pointer is cleared as it is read, so settling twice adds only once.
void Session::settle_end_counter() {
  if (auto* counter = std::exchange(events_->end_counter, nullptr)) counter->fetch_add(1);
}

std::optional<std::string> Session::rollback_reason() const {
  if (!events_ || events_->rollback_message.empty()) return std::nullopt;
  return events_->rollback_message;
}

// The sibling shares the connection but has its own events, kept cursors and transaction.
std::expected<Session, WtError> Session::open_sibling() const { return conn_->open_session(); }

}  // namespace morvalen_wt
