// The settings that one document server keeps for its lifetime. The daemon
// fills them from its resolved command line and configuration file; the
// Python server module fills them from its constructor arguments.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace morvalen_server {

// Certificate material for TLS. Paths only: the files are read when the
// server binds.
struct ServerTls {
  std::string cert_file;               // PEM certificate chain
  std::string key_file;                // PEM private key
  std::optional<std::string> ca_file;  // PEM CA bundle for client certificates
  bool require_client_cert = false;

  friend bool operator==(const ServerTls&, const ServerTls&) = default;
};

struct ServerConfig {
  // Name of the one-member replica set the server reports; absent for a
  // standalone server.
  std::optional<std::string> replica_set_name;
  // Present when a certificate is configured.
  std::optional<ServerTls> tls;
  // Time within which one wire message must arrive completely once its
  // first bytes have been received.
  std::optional<std::chrono::milliseconds> message_timeout;
  // Access control is on: commands need an authenticated user.
  bool require_auth = false;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

}  // namespace morvalen_server
