// The client record of a connection: what the protocol layer and the
// session know of their peer (address, protocol version, phase, transaction
// status, start-up metadata, process id and secret key), the session
// extensions, and the statement and portal store.
//
// Thread safety: a ClientInfo belongs to its connection task, except the
// session extensions, which guard themselves with a readers-writer lock and
// may be read from any operation of the connection.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "halvern/api/store.h"
#include "halvern/messages/message.h"
#include "halvern/messages/response.h"
#include "halvern/messages/startup.h"

namespace halvern::api {

class ConnectionPhase {
 public:
  enum class Kind : uint8_t {
    Negotiating,
    AwaitingStartup,
    Authenticating,
    Ready,
    QueryRunning,
    Copy,
    AwaitingSync,
  };

  constexpr ConnectionPhase(Kind kind = Kind::Negotiating) : kind_(kind) {}
  // The copy phase; `extended` when the COPY began in Execute.
  static constexpr ConnectionPhase copy(bool extended) {
    ConnectionPhase p(Kind::Copy);
    p.extended_ = extended;
    return p;
  }

  constexpr Kind kind() const { return kind_; }
  constexpr bool copy_extended() const { return kind_ == Kind::Copy && extended_; }
  // Start-up and authentication: before the connection serves queries.
  constexpr bool before_ready() const {
    return kind_ == Kind::Negotiating || kind_ == Kind::AwaitingStartup ||
           kind_ == Kind::Authenticating;
  }

  friend constexpr bool operator==(const ConnectionPhase&, const ConnectionPhase&) = default;

 private:
  Kind kind_;
  bool extended_ = false;
};

// At most one shared value per type, looked up by the type's identity.
class SessionExtensions {
 public:
  template <typename T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // Replaces any value of the same type.
  template <typename T>
  void insert(std::shared_ptr<T> value) {
    std::shared_ptr<void> replaced;  // released after the lock
    std::unique_lock lock(mutex_);
    auto& slot = values_[std::type_index(typeid(T))];
    replaced = std::exchange(slot, std::move(value));
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// Converts the texts of outgoing ErrorResponse and NoticeResponse fields to
// the client encoding. The function returns the converted bytes, or nothing
// to send the text as UTF-8. Start-up installs it in the session extensions.
class BackendMessageTranscoder {
 public:
  using Function = std::function<std::optional<std::string>(std::string_view)>;
  explicit BackendMessageTranscoder(Function function) : function_(std::move(function)) {}
  std::optional<std::string> transcode(std::string_view text) const { return function_(text); }

 private:
  Function function_;
};

class ClientInfo {
 public:
  explicit ClientInfo(asio::ip::tcp::endpoint peer) : peer_(std::move(peer)) {}
  ClientInfo(const ClientInfo&) = delete;
  ClientInfo& operator=(const ClientInfo&) = delete;

  const asio::ip::tcp::endpoint& socket_addr() const { return peer_; }
  // No encryption layer exists: TLS is always refused.
  bool is_secure() const { return false; }

  messages::ProtocolVersion protocol_version() const { return protocol_version_; }
  void set_protocol_version(messages::ProtocolVersion v) { protocol_version_ = v; }

  std::pair<int32_t, messages::startup::SecretKey> pid_and_secret_key() const {
    return {pid_, secret_key_};
  }
  void set_pid_and_secret_key(int32_t pid, messages::startup::SecretKey key) {
    pid_ = pid;
    secret_key_ = std::move(key);
  }

  ConnectionPhase state() const { return phase_; }
  void set_state(ConnectionPhase phase) { phase_ = phase; }

  // 'I', 'T' or 'E', as ReadyForQuery reports it.
  uint8_t transaction_status() const { return transaction_status_; }
  void set_transaction_status(uint8_t status) { transaction_status_ = status; }

  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  std::map<std::string, std::string>& metadata_mut() { return metadata_; }

  SessionExtensions& session_extensions() { return extensions_; }
  const SessionExtensions& session_extensions() const { return extensions_; }

  // The connection's prepared statements and portals, made empty on first
  // use. A connection has one statement type: asking with another is a
  // programming error and aborts.
  template <typename S>
  store::MemPortalStore<S>& portal_store() {
    if (!portal_store_) {
      portal_store_ = std::make_shared<store::MemPortalStore<S>>();
      portal_store_type_ = std::type_index(typeid(S));
    } else if (portal_store_type_ != std::type_index(typeid(S))) {
      std::abort();
    }
    return *static_cast<store::MemPortalStore<S>*>(portal_store_.get());
  }

  // What the frontend decoder needs to know of this connection now.
  messages::DecodeContext decode_context() const {
    messages::DecodeContext ctx;
    ctx.protocol_version = protocol_version_;
    ctx.negotiating = phase_.kind() == ConnectionPhase::Kind::Negotiating;
    ctx.awaiting_startup =
        ctx.negotiating || phase_.kind() == ConnectionPhase::Kind::AwaitingStartup;
    return ctx;
  }

 private:
  asio::ip::tcp::endpoint peer_;
  messages::ProtocolVersion protocol_version_ = messages::ProtocolVersion::V3_2;
  ConnectionPhase phase_;
  uint8_t transaction_status_ = messages::response::kTransactionIdle;
  std::map<std::string, std::string> metadata_;
  int32_t pid_ = 0;
  messages::startup::SecretKey secret_key_;
  SessionExtensions extensions_;
  std::shared_ptr<void> portal_store_;
  std::type_index portal_store_type_ = std::type_index(typeid(void));
};

}  // namespace halvern::api
