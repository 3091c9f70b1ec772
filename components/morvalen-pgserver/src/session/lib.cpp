/*
 * Keeps the state of one client session: its registration, its database and user, the messages
 * waiting for the client, and the client's encoding. Identity, notices, parameter reports and
 * settings each have their own mutex. Notices and parameter reports are queued under their lock,
 * taken whole, and written to the socket only after it is released. Changing the session user
 * advances a counter that voids the owned-table notes made before.
 */
#include "morvalen_pgserver/lib.h"

#include <utility>

#include "catalog/temp_tables.h"
#include "morvalen_pgserver/startup.h"

namespace morvalen_pgserver {
namespace {

namespace msg = halvern::messages;

// Session numbers, process-wide, from 1.
std::atomic<uint64_t> NEXT{1};

using Messages = std::vector<msg::HalvernBackendMessage>;

// Takes `queue` whole under `mu` and makes one message per item, after the
// lock is released.
template <typename T, typename Make>
Messages take_all(std::mutex& mu, T& queue, Make make) {
  T taken;
  {
    std::lock_guard lock(mu);
    // Nearly always nothing is queued: nothing is moved then.
    if (queue.empty()) return {};
    // Leaves an empty queue behind, so no item is taken twice and one queued from now on waits for
    // the next take.
    taken = std::exchange(queue, {});
  }
  Messages out;
  out.reserve(taken.size());
  for (auto& item : taken) out.push_back(msg::HalvernBackendMessage{make(std::move(item))});
  return out;
}

// Takes the messages by value so that they live in the coroutine across suspensions; the callers
// pass temporaries that are gone once they return. The first failure ends it, and the remaining
// messages are dropped.
asio::awaitable<halvern::Result<void>> queue_all(halvern::server::FramedSocket& socket,
                                                 Messages messages) {
  for (const auto& m : messages)
    if (auto ok = co_await socket.queue(m); !ok) co_return ok;
  co_return halvern::Result<void>{};
}

}  // namespace

PgHandler::PgHandler(std::shared_ptr<morvalen_storage::Storage> storage,
                     std::shared_ptr<DatabaseRegistry> databases)
    : cursor_capture(std::make_shared<Guarded<std::optional<CapturedRows>>>()),
      storage_(std::move(storage)),
      databases_(std::move(databases)),
      settings_(std::make_shared<SharedSettings>(default_settings())),
      backend_(std::make_shared<BackendEntry>(wall_clock_ms())),
      session_id_(NEXT.fetch_add(1, std::memory_order_relaxed)) {}

std::shared_ptr<PgHandler> PgHandler::create(std::shared_ptr<morvalen_storage::Storage> storage,
                                             std::shared_ptr<DatabaseRegistry> databases) {
  return std::shared_ptr<PgHandler>(new PgHandler(std::move(storage), std::move(databases)));
}

PgHandler::~PgHandler() {
  // A pid of 0 means register_backend never ran, so there is no entry to remove.
  if (int32_t pid = pid_.load(std::memory_order_relaxed); pid != 0) backend_registry::remove(pid);
  // A session that ended without dropping its temporary tables (the server
  // stopped first) holds them no more: the next bind drops them.
  if (storage_)
    temp_tables::release(catalog.store_identity(storage_), current_database(), session_id_);
}

// The key is set before the entry is inserted, so whoever finds the entry in the registry finds
// its key too. The stored pid is what the destructor removes it by.
void PgHandler::register_backend(int32_t pid, std::string secret_key) {
  backend_->set_secret_key(std::move(secret_key));
  pid_.store(pid, std::memory_order_relaxed);
  backend_registry::insert(pid, backend_);
}

// The first call wins, even with an empty name, and later ones are ignored. The destructor
// therefore releases temporary tables under the same database name the session was given.
void PgHandler::set_current_database(std::string name) {
  std::lock_guard lock(identity_mu_);
  if (database_set_) return;
  current_database_ = std::move(name);
  database_set_ = true;
}

std::string PgHandler::current_database() const {
  std::lock_guard lock(identity_mu_);
  return current_database_;
}

// The counter moves under the same lock as the user, so a note cannot pair the new number with the
// old user. Setting the same user again also voids earlier notes.
void PgHandler::set_session_user(std::string user, std::optional<int64_t> oid) {
  std::lock_guard lock(identity_mu_);
  session_user_ = std::move(user);
  session_user_oid_ = oid;
  identity_changes_.fetch_add(1);
}

// Remembers a table definition for the current user in a fixed set of slots. A null definition
// marks a slot as empty, so passing one erases the name's note.
void PgHandler::note_owned_table(std::string_view name,
                                 std::shared_ptr<const morvalen_pgcatalog::TableDef> def) {
  std::lock_guard lock(identity_mu_);
  // A name noted already takes the new note in its place.
  OwnedTableNote* slot = nullptr;
  for (auto& note : owned_table_notes_)
    if (note.def && note.name == name) slot = &note;
  if (slot == nullptr) {
    // New names fill the slots in turn and wrap to the first after the last, overwriting what is
    // there. Replacing a note in place does not advance the turn.
    slot = &owned_table_notes_[next_owned_table_note_];
    next_owned_table_note_ = (next_owned_table_note_ + 1) % owned_table_notes_.size();
  }
  slot->name.assign(name);
  slot->def = std::move(def);
  slot->identity = identity_changes_.load();
}

// Gives null unless the name was noted since the user was last set; stale notes stay in their
// slots but no longer match.
std::shared_ptr<const morvalen_pgcatalog::TableDef> PgHandler::owned_table_noted(
    std::string_view name) const {
  std::lock_guard lock(identity_mu_);
  const uint64_t identity = identity_changes_.load();
  for (const auto& note : owned_table_notes_)
    if (note.def && note.identity == identity && note.name == name) return note.def;
  return nullptr;
}

std::optional<int64_t> PgHandler::session_user_oid() const {
  std::lock_guard lock(identity_mu_);
  return session_user_oid_;
}

std::string PgHandler::session_user_name() const {
  std::lock_guard lock(identity_mu_);
  return session_user_;
}

void PgHandler::notice(std::string_view code, std::string message,
                       std::optional<std::string> extra) {
  halvern::error::ErrorInfo info("NOTICE", std::string(code), std::move(message));
  info.detail = std::move(extra);
  queue_notice(std::move(info));
}

void PgHandler::queue_notice(halvern::error::ErrorInfo info) {
  std::lock_guard lock(notices_mu_);
  notices_.push_back(std::move(info));
}

Messages PgHandler::take_notices() {
  return take_all(notices_mu_, notices_, [](halvern::error::ErrorInfo info) {
    return msg::response::NoticeResponse(std::move(info));
  });
}

Messages PgHandler::take_pending_params() {
  return take_all(params_mu_, pending_params_, [](std::pair<std::string, std::string> p) {
    return msg::startup::ParameterStatus{std::move(p.first), std::move(p.second)};
  });
}

Messages PgHandler::take_notifications() {
  Messages out;
  for (auto& n : drain_notifications())
    out.push_back(msg::HalvernBackendMessage{
        msg::response::NotificationResponse{n.pid, std::move(n.channel), std::move(n.payload)}});
  return out;
}

// The queue is emptied when this is called, not when the result is awaited, so dropping the
// awaitable loses the notices. The two flushes below work alike.
asio::awaitable<halvern::Result<void>> PgHandler::flush_notices(FramedSocket& socket) {
  return queue_all(socket, take_notices());
}

asio::awaitable<halvern::Result<void>> PgHandler::report_pending_params(FramedSocket& socket) {
  return queue_all(socket, take_pending_params());
}

asio::awaitable<halvern::Result<void>> PgHandler::flush_notifications(FramedSocket& socket) {
  return queue_all(socket, take_notifications());
}

// Sends notifications only; notices and parameter reports go out through their own methods.
asio::awaitable<halvern::Result<void>> PgHandler::before_ready_for_query(FramedSocket& socket) {
  return flush_notifications(socket);
}

asio::awaitable<halvern::Result<void>> PgHandler::on_startup(
    FramedSocket& socket, const halvern::messages::HalvernFrontendMessage& message) {
  return startup::on_startup(*this, socket, message);
}

std::shared_ptr<halvern::api::cancel::CancelHandler> HandlerFactory::cancel_handler() {
  return std::make_shared<CancelBackend>();
}

// A failure can mark both the transaction and the extended group, or neither when the session is
// in none. Nothing is cleared here.
void PgHandler::mark_failed() {
  if (in_transaction.load(std::memory_order_relaxed)) txn_failed.store(true);
  if (extended_group.load(std::memory_order_relaxed)) extended_group_failed.store(true);
}

// Stores and reports the canonical name, so "latin-1" is kept as "LATIN1", the exact form kind_of
// compares with. A refused name returns before any setting changes.
halvern::Result<void> PgHandler::apply_client_encoding(std::string_view value) {
  auto name = encoding::canonical_name(value);
  if (!name) return std::unexpected(std::move(name.error()));
  store_setting("client_encoding", *name);
  note_reportable_guc("client_encoding", *name);
  return {};
}

encoding::Kind PgHandler::client_encoding() const {
  std::lock_guard lock(settings_->mu);
  return settings_->derived().client_encoding;
}

// Captures the shared settings rather than the handler, so the function may outlive the session
// object. It reads the setting at each call and so follows later changes of encoding.
std::function<std::optional<std::string>(std::string_view)> PgHandler::outgoing_transcoder() const {
  return [settings = settings_](std::string_view text) -> std::optional<std::string> {
    std::string name;
    {
      // Held only while the name is copied; the conversion itself runs without the settings lock.
      std::lock_guard lock(settings->mu);
      if (auto it = settings->map().find("client_encoding"); it != settings->map().end())
        name = it->second;
    }
    auto kind = encoding::kind_of(name);
    if (kind != encoding::Kind::Latin1 && kind != encoding::Kind::Latin9) return std::nullopt;
    auto bytes = encoding::encode(kind, text);
    // Empty here means the text holds a character the client's encoding lacks; the empty result
    // above means no Latin conversion applies. Callers get the same value for both.
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  };
}

}  // namespace morvalen_pgserver
