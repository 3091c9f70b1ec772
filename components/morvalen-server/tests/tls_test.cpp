// TLS: building the configuration from PEM files, handshakes with and
// without client certificates, the handshake time limit, and the RFC 4514
// subject that X.509 authentication sees. Certificates are made at test
// time with the openssl program; subject edge cases are built in-process.
#include "morvalen_server/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "morvalen_commands/cursors.h"
#include "morvalen_server/server.h"
#include "wire_client.h"

namespace morvalen_server {
namespace {

namespace fs = std::filesystem;
using morvalen_commands::CommandContext;
using morvalen_core::BsonDocument;
using testing::op_msg;
using testing::Reply;
using testing::Wait;
using testing::WireClient;

// Runs the openssl program quietly; fails the test when it fails.
void openssl(const std::string& args) {
  // The string goes through the shell, so names, subjects and paths in `args` must be free of
  // characters the shell would act on, apart from the quotes that issue puts round a subject. The
  // program's own output is thrown away, so a failure shows only the command line.
  const std::string cmd = std::string(OPENSSL_PROGRAM) + " " + args + " >/dev/null 2>&1";
  // A fatal assertion needs a function that returns void. It leaves only this helper, so the
  // caller carries on with its next command after a failure.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Replaces a file that already exists. The stream is a temporary that closes at the end of the
// statement, so the whole text is on disk before a test loads the file.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Reads up to the end of the file without changing line ends; a file that can't be opened gives an
// empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The certificates belong to the suite and are made once, while each test gets a fixture object of
// its own and so starts with an empty subjects_. Tests reach the files through path, start a
// server with start and talk to it with exchange.
class TlsTest : public ::testing::Test {
 protected:
  // The order matters: both CAs must exist before issue signs with their keys, and the server key
  // must exist before it is converted to the second layout.
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = new fs::path(fs::temp_directory_path() / ("morvalen-tls-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    const std::string d = dir_->string() + "/";
    // With -nodes the private keys are written unencrypted, so neither the server nor the client
    // has to supply a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Two CAs: the trusted one and a stranger.
    for (const char* ca : {"ca", "other-ca"}) {
      openssl("req -x509 " + ec + " -days 2 -subj /CN=" + ca + " -keyout " + d + ca + ".key -out " +
              d + ca + ".pem");
    }
    // Works in two steps, a new key with a signing request and then a certificate signed by the
    // named CA. For "alice" this leaves alice.key, alice.csr and alice.pem in the directory.
    auto issue = [&](const std::string& name, const std::string& subject, const char* ca) {
      openssl("req " + ec + " -subj '" + subject + "' -keyout " + d + name + ".key -out " + d +
              name + ".csr");
      // -CAcreateserial makes the CA's serial number file when there is none yet, so the first
      // certificate from a CA needs no extra preparation.
      openssl("x509 -req -days 2 -in " + d + name + ".csr -CA " + d + ca + ".pem -CAkey " + d + ca +
              ".key -CAcreateserial -out " + d + name + ".pem");
    };
    issue("server", "/CN=localhost", "ca");
    // The subject is written C, O, CN here, and the tests expect it back in reverse as
    // CN=alice,O=Acme,C=US.
    issue("alice", "/C=US/O=Acme/CN=alice", "ca");
    // Signed by the other CA, so its chain does not lead to ca.pem and a server that trusts only
    // that file must refuse it.
    issue("mallory", "/CN=mallory", "other-ca");
    // The same server key as a SEC1 "EC PRIVATE KEY".
    openssl("ec -in " + d + "server.key -out " + d + "server-sec1.key");
  }
  static void TearDownTestSuite() {
    // Passing an error code keeps a failed removal from throwing, so leftover files do not fail
    // the suite.
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  // Usable only between the suite's setup and teardown, because dir_ points at nothing outside
  // them.
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }

  // By default there is no CA file and no demand for client certificates. The optional and
  // required cases differ only in `require`.
  static ServerTls server_tls(std::optional<std::string> ca = std::nullopt, bool require = false) {
    return ServerTls{path("server.pem"), path("server.key"), std::move(ca), require};
  }

  // A server that records the subject each command saw.
  RunningServer start(ServerTls tls, std::chrono::milliseconds handshake_limit =
                                         std::chrono::milliseconds(10'000)) {
    ServerConfig config;
    config.tls = std::move(tls);
    // Far longer than the handshake limits used in this suite, so when a silent client is dropped
    // within seconds, this timeout can't be the cause.
    config.message_timeout = std::chrono::seconds(600);
    ServerOptions options;
    options.tls_handshake_timeout = handshake_limit;
    // The callback holds `this`, so no command may be dispatched once the fixture is gone. Tests
    // keep the server as a local of the test body, which ends before the fixture does.
    options.dispatch = [this](const BsonDocument&, CommandContext& ctx) {
      // The server may run this on another thread than the test, and exchange reads the same
      // vector under this lock.
      std::lock_guard lock(mu_);
      subjects_.push_back(ctx.client_subject);
      // The command is not carried out; a plain ok reply is enough for the client to see that the
      // round trip worked.
      return BsonDocument{{"ok", 1.0}};
    };
    // Port 0 lets the system pick a free port, which clients then take from local_addr().
    auto server = morvalen_server::bind(
        "127.0.0.1:0", std::move(config), nullptr,
        std::make_shared<morvalen_commands::cursors::CursorRegistry>(), std::move(options));
    EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().message);
    return std::move(*server);
  }

  // A client context trusting our CA, presenting `cert` when given.
  static SSL_CTX* client_ctx(const std::optional<std::string>& cert) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, path("ca.pem").c_str(), nullptr);
    // The client checks the server too: its handshake fails unless the server's certificate chains
    // to ca.pem.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Without a certificate the client still completes its side when asked for one, by sending an
    // empty list. That is the anonymous case in the tests.
    if (cert) {
      SSL_CTX_use_certificate_chain_file(ctx, path(*cert + ".pem").c_str());
      SSL_CTX_use_PrivateKey_file(ctx, path(*cert + ".key").c_str(), SSL_FILETYPE_PEM);
    }
    return ctx;
  }

  // Handshake, one command; the subject the command saw, or nothing when
  // the exchange failed.
  std::optional<std::optional<std::string>> exchange(const RunningServer& server,
                                                     const std::optional<std::string>& cert) {
    SSL_CTX* ctx = client_ctx(cert);
    // The outer optional tells whether the exchange worked, the inner one whether the command had
    // a subject. An anonymous success is therefore a filled outer value holding an empty inner
    // one.
    std::optional<std::optional<std::string>> result;
    {
      WireClient client(server.local_addr().port);
      Reply r;
      // The handshake alone proves little. In TLS 1.3 the client can finish before the server has
      // checked the client's certificate, so a refusal may show only in the send or the read.
      if (client.start_tls(ctx) && client.send(op_msg(1, BsonDocument{{"ping", 1}})) &&
          client.read(r) == Wait::kReply) {
        std::lock_guard lock(mu_);
        // A test makes its exchanges one after another, so the last entry belongs to the command
        // just answered.
        result = subjects_.back();
      }
    }
    SSL_CTX_free(ctx);
    return result;
  }

  static fs::path* dir_;
  std::mutex mu_;
  std::vector<std::optional<std::string>> subjects_;
};

fs::path* TlsTest::dir_ = nullptr;

TEST_F(TlsTest, LoadCertsKeepsFileOrderAndSkipsOtherItems) {
  // Three PEM items go in, a key and two certificates. The key comes first to show that it is
  // passed over and not taken for the end or an error.
  write_file(path("mixed.pem"), read_text(path("server.key")) + read_text(path("server.pem")) +
                                    read_text(path("ca.pem")));
  auto certs = load_certs(path("mixed.pem"));
  ASSERT_TRUE(certs.has_value());
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(client_subject_from_der((*certs)[0]), "CN=localhost");
  EXPECT_EQ(client_subject_from_der((*certs)[1]), "CN=ca");

  // An empty file is a success with zero certificates, whereas a certificate block that can't be
  // decoded fails the whole load.
  write_file(path("empty.pem"), "");
  EXPECT_EQ(load_certs(path("empty.pem")).value().size(), 0u);
  write_file(path("broken.pem"), "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(load_certs(path("broken.pem")).has_value());
  auto missing = load_certs(path("nope.pem"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST_F(TlsTest, BuildRefusesUnusableSettings) {
  struct Case {
    ServerTls tls;
    std::string error;
  };
  // Each entry breaks one thing: a certificate file given as the key, a CA file holding only a
  // key, `require` without a CA, a CA without a certificate and key, and a key from another
  // certificate.
  const Case cases[] = {
      {{path("server.pem"), path("server.pem"), std::nullopt, false}, "no private key in key file"},
      {server_tls(path("server.key")), "no root trust anchors were provided"},
      {server_tls(std::nullopt, true), "requiring client certificates needs a TLS CA file"},
      {{"", "", path("ca.pem"), false}, "a TLS CA file needs a certificate and key file"},
      {{path("server.pem"), path("alice.key"), std::nullopt, false}, ""},  // key does not fit
  };
  for (const Case& c : cases) {
    auto built = build_tls_config(c.tls);
    ASSERT_FALSE(built.has_value()) << c.error;
    EXPECT_EQ(built.error().kind, IoError::Kind::kInvalidInput) << built.error().message;
    // An empty expected text means that only the error kind is compared, as for the key that does
    // not fit its certificate.
    if (!c.error.empty()) {
      EXPECT_EQ(built.error().message, c.error);
    }
  }
  // Both key layouts are accepted.
  EXPECT_TRUE(build_tls_config(server_tls()).has_value());
  EXPECT_TRUE(build_tls_config({path("server.pem"), path("server-sec1.key"), std::nullopt, false})
                  .has_value());
}

TEST_F(TlsTest, BindFailsOnBadTlsSettings) {
  ServerConfig config;
  config.tls = ServerTls{path("server.pem"), path("server.pem"), std::nullopt, false};
  // The cursor registry can be null here because bind is expected to fail on the TLS settings and
  // never serve a command.
  auto server = morvalen_server::bind("127.0.0.1:0", config, nullptr, nullptr);
  ASSERT_FALSE(server.has_value());
  // The same text that build_tls_config gives, so bind must pass the message on unchanged.
  EXPECT_EQ(server.error().message, "no private key in key file");
}

TEST_F(TlsTest, WithoutCaFileNoClientCertificateIsAsked) {
  RunningServer server = start(server_tls());
  auto subject = exchange(server, std::nullopt);
  ASSERT_TRUE(subject.has_value());
  EXPECT_FALSE(subject->has_value());
}

TEST_F(TlsTest, OptionalClientCertificates) {
  RunningServer server = start(server_tls(path("ca.pem"), false));
  auto anonymous = exchange(server, std::nullopt);
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_FALSE(anonymous->has_value());
  auto alice = exchange(server, "alice");
  ASSERT_TRUE(alice.has_value());
  EXPECT_EQ(*alice, "CN=alice,O=Acme,C=US");
  // A certificate that is presented is verified.
  EXPECT_FALSE(exchange(server, "mallory").has_value());
}

TEST_F(TlsTest, RequiredClientCertificates) {
  RunningServer server = start(server_tls(path("ca.pem"), true));
  EXPECT_FALSE(exchange(server, std::nullopt).has_value());
  EXPECT_FALSE(exchange(server, "mallory").has_value());
  // value() throws when the exchange failed, which also fails the test.
  EXPECT_EQ(exchange(server, "alice").value(), "CN=alice,O=Acme,C=US");
}

TEST_F(TlsTest, SilentClientIsDroppedAfterTheHandshakeLimit) {
  RunningServer server = start(server_tls(), std::chrono::milliseconds(300));
  WireClient client(server.local_addr().port);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closed_without_reply(std::chrono::milliseconds(5000)));
  // Ten times the 300 ms limit leaves room for a slow machine, yet stays below the client's own
  // wait of five seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// A self-signed certificate whose subject has the given entries; entries
// with the same `set` flag value of -1 join the previous RDN.
struct Entry {
  std::string field;
  int type;  // V_ASN1_* string type, or MBSTRING_UTF8
  std::string value;
  int set = 0;  // 0: new RDN; -1: join the previous one
};

std::string der_with_subject(const std::vector<Entry>& entries) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 stands for X.509 version 3.
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  // The name belongs to the certificate: adding entries changes the certificate directly, and it
  // must not be freed separately.
  X509_NAME* name = X509_get_subject_name(cert);
  for (const Entry& e : entries) {
    // The size is passed explicitly so that a value with a NUL inside goes in whole. The V_ASN1
    // types store the bytes as given, which lets the invalid UTF-8 case into the certificate,
    // while MBSTRING_UTF8 has the library check and convert them.
    EXPECT_EQ(X509_NAME_add_entry_by_txt(name, e.field.c_str(), e.type,
                                         reinterpret_cast<const unsigned char*>(e.value.data()),
                                         static_cast<int>(e.value.size()), -1, e.set),
              1)
        << e.field;
  }
  X509_set_pubkey(cert, key);
  // Signing comes last because the signature covers the subject, the dates and the public key.
  X509_sign(cert, key, EVP_sha256());
  unsigned char* out = nullptr;
  // A null `out` makes the library allocate the buffer, which is copied into the string and then
  // released with OPENSSL_free.
  const int len = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return der;
}

TEST(SubjectTest, RendersInReverseOrderWithShortNamesAndEscapes) {
  constexpr int kUtf8 = MBSTRING_UTF8;
  struct Case {
    std::vector<Entry> entries;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{{"C", kUtf8, "US"}, {"O", kUtf8, "Acme"}, {"CN", kUtf8, "alice"}}, "CN=alice,O=Acme,C=US"},
      {{{"CN", kUtf8, "a,b"}}, "CN=a\\,b"},
      {{{"CN", kUtf8, "#lead"}}, "CN=\\#lead"},
      {{{"CN", kUtf8, " pad "}}, "CN=\\ pad\\ "},
      {{{"CN", kUtf8, "x\"+;<=>\\#"}}, "CN=x\\\"\\+\\;\\<\\=\\>\\\\\\#"},
      {{{"DC", kUtf8, "com"}, {"DC", kUtf8, "example"}, {"UID", kUtf8, "u1"}},
       "UID=u1,DC=example,DC=com"},
      // Inside an RDN the certificate order holds (DER sorts the set).
      {{{"OU", kUtf8, "eng"}, {"CN", kUtf8, "bob", -1}}, "CN=bob+OU=eng"},
      {{{"L", kUtf8, "Paris"},
        {"ST", kUtf8, "IdF"},
        {"street", kUtf8, "Rue 1"},
        {"serialNumber", kUtf8, "42"},
        {"emailAddress", V_ASN1_IA5STRING, "a@b.c"}},
       "emailAddress=a@b.c,serialNumber=42,STREET=Rue 1,ST=IdF,L=Paris"},
      {{{"1.2.3.4", V_ASN1_UTF8STRING, "v"}}, "1.2.3.4=v"},
      {{{"CN", kUtf8, "Jos\xc3\xa9"}}, "CN=Jos\xc3\xa9"},
      // Refused: the same text must never come from two certificates.
      {{{"CN", V_ASN1_UTF8STRING, std::string("a\0b", 3)}}, std::nullopt},
      {{{"CN", V_ASN1_UTF8STRING, "a\nb"}}, std::nullopt},
      {{{"CN", V_ASN1_UTF8STRING, "a\xc2\x85"}}, std::nullopt},
      {{{"CN", V_ASN1_UTF8STRING, "\xff\xfe"}}, std::nullopt},
      {{{"CN", V_ASN1_BMPSTRING, std::string("\0a\0b", 4)}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.value_or("(refused)"));
    EXPECT_EQ(client_subject_from_der(der_with_subject(c.entries)), c.expected);
  }
  // Bytes that are not a certificate give an empty result, the same answer as a refused subject.
  EXPECT_EQ(client_subject_from_der("not a certificate"), std::nullopt);
}

}  // namespace
}  // namespace morvalen_server
