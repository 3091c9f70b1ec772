/*
 * Builds the server's OpenSSL context from PEM files, runs handshakes on connected sockets,
 * carries bytes over them and turns a client certificate's subject into text. build_tls_config
 * comes first: it yields a shared TlsContext, from which TlsStream::accept makes one stream per
 * connection. Traffic passes through a custom socket BIO whose time-outs come back as retries.
 * OpenSSL's per-thread error queue is shared state: it is cleared before each SSL call whose
 * result is classified, so an old entry is not taken for a new failure. Subjects of live peers and
 * of raw DER certificates both go through render_name and so have the same form.
 */
#include "morvalen_server/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "morvalen_core/bson.h"

namespace morvalen_server {

using Clock = std::chrono::steady_clock;

namespace {

// The text of the most recent OpenSSL error, or `fallback` when the queue
// is empty. Clears the queue.
std::string ssl_error_text(std::string_view fallback) {
  // The newest entry is read before the clear, which would lose it; older entries are dropped
  // unseen.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::expected<std::string, IoError> read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(IoError::other(std::strerror(errno)));
  std::string out;
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end and on failure, so ferror tells them apart. errno is saved
  // before fclose, which may change it.
  const bool failed = std::ferror(f);
  const int err = errno;
  std::fclose(f);
  if (failed) return std::unexpected(IoError::other(std::strerror(err)));
  return out;
}

struct PemItem {
  // The label from the BEGIN line, such as "CERTIFICATE"; callers pick items by it. Header lines
  // of an item are not kept.
  std::string name;
  std::string data;  // DER
};

// Every PEM item of a file, in order.
std::expected<std::vector<PemItem>, IoError> read_pem_items(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  if (text->size() > INT_MAX) return std::unexpected(IoError::invalid_input("PEM file too large"));
  // The BIO reads straight from this string without copying it, so text has to stay alive and
  // unchanged until BIO_free. The length parameter is an int, hence the size check before it.
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  if (!bio) return std::unexpected(IoError::other(ssl_error_text("out of memory")));
  std::vector<PemItem> items;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!PEM_read_bio(bio, &name, &header, &data, &len)) {
      // Running out of items is reported as an error too: "no start line" means that no further
      // BEGIN line follows. It ends the loop normally, so an empty file gives an empty list, while
      // a cut-off item fails the whole file.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      BIO_free(bio);
      return std::unexpected(
          IoError::invalid_input("malformed PEM in " + path + ": " + ssl_error_text("bad PEM")));
    }
    // The item holds copies, so the three buffers that PEM_read_bio allocated are freed on each
    // pass. The length is passed because DER may contain zero bytes.
    items.push_back(
        PemItem{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return items;
}

// The private key of a PEM item; PEM_read_bio_PrivateKey understands all
// three accepted layouts once the item is framed again.
EVP_PKEY* parse_private_key(const PemItem& item) {
  // The caller owns the returned key. Null stands for every failure, and a reason queued by
  // OpenSSL is left there for ssl_error_text.
  BIO* mem = BIO_new(BIO_s_mem());
  if (!mem) return nullptr;
  EVP_PKEY* key = nullptr;
  if (PEM_write_bio(mem, item.name.c_str(), "",
                    reinterpret_cast<const unsigned char*>(item.data.data()),
                    static_cast<long>(item.data.size())) > 0) {
    // No passphrase prompt: an encrypted key simply fails.
    auto no_password = [](char*, int, int, void*) -> int { return -1; };
    key = PEM_read_bio_PrivateKey(mem, nullptr, no_password, nullptr);
  }
  BIO_free(mem);
  return key;
}

X509* parse_cert(const std::string& der) {
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate one. The
  // caller frees the result, which is null when the bytes do not parse.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// A socket BIO whose sends never raise SIGPIPE on a closed peer. Receive
// and send time-outs of the socket surface as retryable reads and writes.
int sock_write(BIO* bio, const char* buf, int len) {
  // The descriptor is stored in the data pointer itself, not behind it, so the pointer is cast
  // back and never dereferenced.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  // A flag left from the previous call would make SSL_get_error report a wait even for a hard
  // failure such as a reset connection.
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int sock_read(BIO* bio, char* buf, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  // A result of 0 means that the peer closed. No retry flag is set for it, so OpenSSL sees the end
  // of the stream rather than a wait.
  const ssize_t n = ::recv(fd, buf, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and takes 0 as failure, so flush has to answer 1
// although nothing is buffered here.
long sock_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int sock_create(BIO* bio) {
  // BIO_read and BIO_write refuse a BIO whose init flag is unset. socket_method registers no
  // destroy callback, so freeing the BIO leaves the descriptor open and closing it stays with the
  // caller of accept.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_method() {
  // Built on first use and kept for the life of the process. Initialisation of a local static is
  // thread-safe, so concurrent accepts share one method. It can be null, which accept checks.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "morvalen socket");
    if (m) {
      BIO_meth_set_write(m, sock_write);
      BIO_meth_set_read(m, sock_read);
      BIO_meth_set_ctrl(m, sock_ctrl);
      BIO_meth_set_create(m, sock_create);
    }
    return m;
  }();
  return method;
}

// Short names of the attribute types clients map to users; others are
// written as their dotted object identifier.
const char* short_attribute_name(int nid) {
  switch (nid) {
    case NID_commonName:
      return "CN";
    case NID_localityName:
      return "L";
    case NID_stateOrProvinceName:
      return "ST";
    case NID_countryName:
      return "C";
    case NID_streetAddress:
      return "STREET";
    case NID_serialNumber:
      return "serialNumber";
    case NID_organizationName:
      return "O";
    case NID_organizationalUnitName:
      return "OU";
    case NID_pkcs9_emailAddress:
      return "emailAddress";
    case NID_userId:
      return "UID";
    case NID_domainComponent:
      return "DC";
    default:
      return nullptr;
  }
}

// C0 controls, DEL and C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
bool has_control_character(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // The caller has already checked the UTF-8, so the byte after C2 is 80 or more: C2 85 is
    // refused, while C2 A0, a no-break space, passes.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return true;
  }
  return false;
}

// Writes the RDNs last to first, joined by commas, and the parts of one RDN in their own order,
// joined by plus signs. C=X, then O=Y, then OU=Z and CN=a in one set give "OU=Z+CN=a,O=Y,C=X". An
// empty name or a single refused entry gives nullopt for the whole name, never a partial one.
std::optional<std::string> render_name(const X509_NAME* name) {
  const int count = X509_NAME_entry_count(name);
  if (count <= 0) return std::nullopt;
  // Group the entries into RDNs (entries of one set), in certificate order.
  std::vector<std::vector<std::string>> rdns;
  int current_set = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    std::string attr;
    if (const char* short_name = short_attribute_name(OBJ_obj2nid(obj))) {
      attr = short_name;
    } else {
      char oid[128];
      // OBJ_obj2txt returns the length the full text needs, so 128 or more means it was cut to
      // fit. A cut identifier could read as another attribute.
      const int n = OBJ_obj2txt(oid, sizeof oid, obj, 1);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof oid) return std::nullopt;
      attr = oid;
    }
    // Values are taken as UTF-8 bytes whatever their string type; one that
    // does not decode, or carries a control character, is refused rather
    // than rendered lossily.
    const std::string_view value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                 static_cast<size_t>(ASN1_STRING_length(data)));
    if (!morvalen_core::is_valid_utf8(value) || has_control_character(value)) return std::nullopt;
    attr += '=';
    attr += escape_rdn_value(value);
    const int set = X509_NAME_ENTRY_set(entry);
    // Entries of one set lie next to each other, so a change of set number starts a new group.
    if (rdns.empty() || set != current_set) rdns.emplace_back();
    current_set = set;
    rdns.back().push_back(std::move(attr));
  }
  std::string out;
  for (auto rdn = rdns.rbegin(); rdn != rdns.rend(); ++rdn) {
    if (!out.empty()) out += ',';
    for (size_t i = 0; i < rdn->size(); ++i) {
      if (i > 0) out += '+';
      out += (*rdn)[i];
    }
  }
  return out;
}

IoError handshake_failed(std::string_view why) {
  return IoError::other("TLS handshake failed: " + std::string(why));
}

}  // namespace

// This also cleans up when build_tls_config returns early. Each SSL holds its own reference to the
// context, so a stream can outlive the TlsContext it came from.
TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::string escape_rdn_value(std::string_view value) {
  constexpr std::string_view kSpecial = "\"#+,;<=>\\";
  std::string out;
  out.reserve(value.size() + 4);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool escape = kSpecial.find(c) != std::string_view::npos ||
                        (c == ' ' && (i == 0 || i + 1 == value.size()));
    if (escape) out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::string> client_subject_from_der(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) {
    // Dropped here so that a later ssl_error_text on this thread does not report it.
    ERR_clear_error();
    return std::nullopt;
  }
  auto subject = render_name(X509_get_subject_name(cert));
  X509_free(cert);
  return subject;
}

std::expected<std::vector<std::string>, IoError> load_certs(const std::string& path) {
  auto items = read_pem_items(path);
  if (!items) return std::unexpected(items.error());
  std::vector<std::string> certs;
  for (PemItem& item : *items) {
    // Other items, such as a key in the same file, are skipped. Finding no certificate is not an
    // error here; build_tls_config checks for the empty list.
    if (item.name == "CERTIFICATE") certs.push_back(std::move(item.data));
  }
  return certs;
}

std::expected<std::shared_ptr<TlsContext>, IoError> build_tls_config(const ServerTls& tls) {
  // The in-process server fills its settings directly, so the pairing rules
  // the command line enforces are checked again here.
  if (tls.cert_file.empty() || tls.key_file.empty()) {
    return std::unexpected(
        IoError::invalid_input(tls.ca_file ? "a TLS CA file needs a certificate and key file"
                                           : "TLS needs both a certificate file and a key file"));
  }
  if (tls.require_client_cert && !tls.ca_file) {
    return std::unexpected(
        IoError::invalid_input("requiring client certificates needs a TLS CA file"));
  }

  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return std::unexpected(IoError::other(ssl_error_text("cannot create TLS context")));
  // ctx owns raw from here on, so the early returns below free it.
  auto ctx = std::make_shared<TlsContext>(raw);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  // A peer that goes away without a closing alert reads as end of stream.
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);

  auto chain = load_certs(tls.cert_file);
  if (!chain) return std::unexpected(chain.error());

  auto key_items = read_pem_items(tls.key_file);
  if (!key_items) return std::unexpected(key_items.error());
  const PemItem* key_item = nullptr;
  for (const PemItem& item : *key_items) {
    if (item.name == "PRIVATE KEY" || item.name == "RSA PRIVATE KEY" ||
        item.name == "EC PRIVATE KEY") {
      // Points into key_items, which must stay unchanged until parse_private_key has used it
      // below. The first matching item wins.
      key_item = &item;
      break;
    }
  }
  if (!key_item) return std::unexpected(IoError::invalid_input("no private key in key file"));

  if (tls.ca_file) {
    auto anchors = load_certs(*tls.ca_file);
    if (!anchors) return std::unexpected(anchors.error());
    if (anchors->empty()) {
      return std::unexpected(IoError::invalid_input("no root trust anchors were provided"));
    }
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    for (const std::string& der : *anchors) {
      X509* cert = parse_cert(der);
      // The store takes its own reference and the client CA list copies the name, so this
      // reference is freed whether or not adding worked; X509_free accepts null. The store
      // verifies clients, while the list tells them which issuers to choose from.
      const bool added =
          cert && X509_STORE_add_cert(store, cert) == 1 && SSL_CTX_add_client_CA(raw, cert) == 1;
      X509_free(cert);
      if (!added) {
        return std::unexpected(IoError::invalid_input(ssl_error_text("invalid CA certificate")));
      }
    }
    // With this flag alone a client that sends no certificate is still let in, and peer_subject
    // gives nullopt for it; a certificate that does not verify fails the handshake. The second
    // flag refuses the missing certificate too.
    int mode = SSL_VERIFY_PEER;
    if (tls.require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(raw, mode, nullptr);
    // Session resumption with verified peers needs a session id context.
    static constexpr unsigned char kSessionContext[] = "morvalen";
    SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext - 1);
  } else {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  }

  if (chain->empty()) {
    return std::unexpected(IoError::invalid_input("no certificates in certificate file"));
  }
  for (size_t i = 0; i < chain->size(); ++i) {
    X509* cert = parse_cert((*chain)[i]);
    // The first certificate in the file has to be the server's own; those after it are sent along
    // as its chain. Both calls take their own reference.
    const bool used = cert && (i == 0 ? SSL_CTX_use_certificate(raw, cert) == 1
                                      : SSL_CTX_add1_chain_cert(raw, cert) == 1);
    X509_free(cert);
    if (!used)
      return std::unexpected(IoError::invalid_input(ssl_error_text("invalid certificate")));
  }
  EVP_PKEY* key = parse_private_key(*key_item);
  if (!key) return std::unexpected(IoError::invalid_input(ssl_error_text("invalid private key")));
  // The check compares the key with the certificate loaded above, so it has to come after both.
  const bool key_ok = SSL_CTX_use_PrivateKey(raw, key) == 1 && SSL_CTX_check_private_key(raw) == 1;
  EVP_PKEY_free(key);
  if (!key_ok) {
    return std::unexpected(IoError::invalid_input(ssl_error_text("private key does not fit")));
  }
  return ctx;
}

std::expected<std::unique_ptr<TlsStream>, IoError> TlsStream::accept(const TlsContext& ctx, int fd,
                                                                     const std::atomic<bool>& stop,
                                                                     Clock::time_point deadline) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx.native());
  if (!ssl) return std::unexpected(IoError::other(ssl_error_text("cannot create TLS session")));
  // stream owns ssl from here, so each failure below frees it, together with the BIO once
  // SSL_set_bio has taken that over.
  std::unique_ptr<TlsStream> stream(new TlsStream(ssl));
  const BIO_METHOD* method = socket_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return std::unexpected(IoError::other(ssl_error_text("cannot create socket BIO")));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);
  for (;;) {
    // stop and deadline are looked at only between calls of SSL_accept, which returns for a retry
    // when a socket time-out passes or a signal interrupts. A blocking socket without a time-out
    // would stay inside the call while the peer is silent.
    if (stop.load(std::memory_order_relaxed)) return std::unexpected(handshake_failed("stopping"));
    if (Clock::now() >= deadline) return std::unexpected(handshake_failed("timed out"));
    ERR_clear_error();
    const int rc = SSL_accept(ssl);
    if (rc == 1) return stream;
    const int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
    return std::unexpected(handshake_failed(ssl_error_text("connection closed")));
  }
}

TlsStream::~TlsStream() {
  // No close_notify: the connection is simply dropped.
  SSL_free(ssl_);
}

std::expected<void, IoError> TlsStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // SSL_write takes an int, so 3221225472 bytes go as 2147483647 and then 1073741825.
    const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX));
    ERR_clear_error();
    const int n = SSL_write(ssl_, bytes.data(), chunk);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    // A blocking socket only asks again when its send time-out passed.
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      // Earlier chunks may already have gone out and their count is not returned, so the caller
      // cannot resume from an error.
      return std::unexpected(IoError::other("TLS send timed out"));
    }
    return std::unexpected(IoError::other(ssl_error_text("TLS write failed")));
  }
  return {};
}

std::expected<size_t, IoError> TlsStream::read_some(std::span<char> buf) {
  const int want = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  ERR_clear_error();
  const int n = SSL_read(ssl_, buf.data(), want);
  if (n > 0) return static_cast<size_t>(n);
  const int err = SSL_get_error(ssl_, n);
  // Size 0 stands for the end of the stream, here after the peer's closing alert.
  if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
  // The stream stays usable: the kind lets a caller tell this from a real failure and read again.
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    return std::unexpected(IoError{IoError::Kind::kWouldBlock, "receive timed out"});
  }
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && n == 0) return size_t{0};
  return std::unexpected(IoError::other(ssl_error_text("TLS read failed")));
}

std::optional<std::string> TlsStream::peer_subject() const {
  // The certificate is lent by ssl_ and must not be freed here. nullopt is also the answer when
  // render_name refuses the subject, so it does not prove that no certificate was sent.
  X509* cert = SSL_get0_peer_certificate(ssl_);
  if (!cert) return std::nullopt;
  return render_name(X509_get_subject_name(cert));
}

}  // namespace morvalen_server
