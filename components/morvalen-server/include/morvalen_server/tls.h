// TLS for the document server over OpenSSL: the server configuration built
// from PEM files, the per-connection handshake and stream, and the RFC 4514
// text of a client certificate's subject used for X.509 authentication.
//
// Thread safety: a TlsContext is shared read-only by every connection once
// built; a TlsStream belongs to its connection's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_server/reply.h"
#include "morvalen_server/server_config.h"

struct ssl_ctx_st;
struct ssl_st;

namespace morvalen_server {

// The shared server configuration: TLS 1.2 and 1.3, one certificate chain
// and key, and optionally a client-certificate verifier.
class TlsContext {
 public:
  explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();

  ssl_ctx_st* native() const { return ctx_; }

 private:
  ssl_ctx_st* ctx_;
};

// Every CERTIFICATE item of a PEM file as DER, in file order; other items
// are skipped. A file that cannot be read keeps the system's error text.
std::expected<std::vector<std::string>, IoError> load_certs(const std::string& path);

// Builds the configuration from the certificate, key and CA files.
// Refuses a CA file without a certificate and required client certificates
// without a CA file, since either would silently accept clients the
// operator meant to check.
std::expected<std::shared_ptr<TlsContext>, IoError> build_tls_config(const ServerTls& tls);

// The subject of a DER certificate in RFC 4514 form (last RDN first, short
// attribute names, "+" inside an RDN, "," between). Absent when the
// certificate does not parse, has an empty subject, or a value that is not
// valid UTF-8 or holds a control character: two different certificates
// must never render to the same user name.
std::optional<std::string> client_subject_from_der(std::string_view der);

// The RFC 4514 escaping of one attribute value.
std::string escape_rdn_value(std::string_view value);

// One TLS server connection over a connected socket. Does not own the
// descriptor. Dropped without a closing alert.
class TlsStream final : public ByteStream {
 public:
  // Runs the handshake. Gives up when `stop` is set, when `deadline`
  // passes (checked after every receive time-out) or on any TLS error.
  static std::expected<std::unique_ptr<TlsStream>, IoError> accept(
      const TlsContext& ctx, int fd, const std::atomic<bool>& stop,
      std::chrono::steady_clock::time_point deadline);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream() override;

  std::expected<void, IoError> write_all(std::string_view bytes) override;
  std::expected<size_t, IoError> read_some(std::span<char> buf) override;

  // The rendered subject of the client's own certificate, when it sent one.
  std::optional<std::string> peer_subject() const;

 private:
  explicit TlsStream(ssl_st* ssl) : ssl_(ssl) {}
  ssl_st* ssl_;
};

}  // namespace morvalen_server
