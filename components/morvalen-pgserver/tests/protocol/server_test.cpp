// The SQL server end to end over raw sockets: start-up, SCRAM, the
// connection cap, cancel requests, stop and bind failures.
#include "morvalen_pgserver/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.h"
#include "halvern/server/server.h"
#include "morvalen_auth/base64.h"
#include "morvalen_auth/credentials.h"
#include "morvalen_pgserver/backend_registry.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/roles.h"
#include "morvalen_pgserver/startup.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver {
namespace {

using startup::LoginRole;

// The salt and the iteration count are fixed, so a verifier made from one password comes out the
// same on each run. The verifier test also compares the parsed iteration count with this constant.
constexpr std::string_view kSalt = "0123456789abcdef";
constexpr uint32_t kIterations = 4096;

// The roles the fake lookup knows.
std::map<std::string, LoginRole> fake_roles() {
  // The map is keyed by the role's own name. A role without a stored password is not thereby let
  // in: "postgres" logs in with no exchange, while "nopassword" is put through SCRAM and refused.
  // The two entries differ in their last fields, and the tests see is_superuser reported as "on"
  // for "postgres" and "off" for "alice".
  std::map<std::string, LoginRole> roles;
  auto add = [&](LoginRole r) { roles[r.name] = r; };
  add({"postgres", true, std::nullopt, std::nullopt, -1, std::nullopt, true});
  // Its password is right: only the missing LOGIN keeps it out.
  add({"nologin", false, startup::scram::make_verifier("secret", kSalt, kIterations),
       std::nullopt, -1});
  add({"alice", true, startup::scram::make_verifier("secret", kSalt, kIterations), std::nullopt,
       -1});
  // The password is the right one here too; the value 1000, where the other roles have none, is
  // what must make the login fail.
  add({"expired", true, startup::scram::make_verifier("secret", kSalt, kIterations), 1000, -1});
  // This stored value has the shape of an md5 password, which parse_verifier refuses, so no SCRAM
  // proof can match it whatever the client sends.
  add({"md5user", true, "md5" + std::string(32, 'a'), std::nullopt, -1});
  // The final 1 is the role's connection limit, where the other roles have -1. RoleConnectionLimit
  // needs the second login to fail on this number alone, so the password is valid.
  add({"single", true, startup::scram::make_verifier("secret", kSalt, kIterations), std::nullopt,
       1});
  add({"nopassword", true, std::nullopt, std::nullopt, -1});
  return roles;
}

struct Message {
  char type = 0;
  std::string body;
};

// Reads four bytes in network order, starting at `at`; the caller must make sure that they are
// there. Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into
// the higher bits. The bytes 0, 3, 0, 2 give 3 * 65536 + 2 = 196610.
uint32_t be32(std::string_view s, size_t at = 0) {
  auto p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
std::string put32(uint32_t v) {
  std::string s(4, '\0');
  // The shifts run 24, 16, 8, 0, so the highest byte goes out first and be32 reads the same number
  // back.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

// A blocking client socket whose reads give up after a few seconds.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Five seconds bound each recv, so a server that stays silent makes a test fail instead of
    // hanging. Time limits that a test expects to see from the server must be well below this.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is kept and not asserted, because one test connects to a stopped server and
    // accepts a refused connection as a right outcome.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // The object owns its descriptor and closes it here, so a Client must not be copied: the copy
  // would close the same number again. The test that keeps many of them holds each through a
  // unique_ptr.
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send_raw(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return; without
    // it SIGPIPE could end the whole test binary. The assertion leaves just this helper, so the
    // calling test goes on after a failed send.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
  }
  void send_startup(uint16_t minor, const std::map<std::string, std::string>& params) {
    // The protocol version holds the major number in its upper half and the minor in its lower, so
    // minor 2 is sent as 196610. A start-up packet has no type byte, which is why it does not go
    // through send_message.
    std::string body = put32((3u << 16) | minor);
    for (auto& [k, v] : params) body += k + '\0' + v + '\0';
    // A lone zero byte ends the list of pairs. The length then counts its own four bytes as well:
    // for user=postgres the body is 4 + 5 + 9 + 1 = 19 bytes and the length sent is 23.
    body += '\0';
    send_raw(put32(body.size() + 4) + body);
  }
  void send_message(char type, std::string_view body) {
    // The length covers itself and the body but not the type byte: a query of nine bytes, its
    // closing zero included, is announced as 13.
    send_raw(std::string(1, type) + put32(body.size() + 4) + std::string(body));
  }
  // nullopt at end of stream or time-out.
  std::optional<Message> read() {
    // The header is one type byte and a four-byte length that includes itself, hence the 4 taken
    // off for the body. A stream that ends inside the header gives nullopt; one that ends inside
    // the body gives a message with a shortened body.
    std::string head = read_exact(5);
    if (head.size() < 5) return std::nullopt;
    Message m{head[0], read_exact(be32(head, 1) - 4)};
    return m;
  }
  // Messages up to and including ReadyForQuery or an ErrorResponse.
  std::vector<Message> read_until_ready() {
    // The list also ends when read() gives nothing, so it may be empty or stop short of 'Z'.
    // Callers therefore check that it is not empty, or look at the type of its last message,
    // before they rely on it.
    std::vector<Message> out;
    while (auto m = read()) {
      out.push_back(*m);
      if (m->type == 'Z' || m->type == 'E') break;
    }
    return out;
  }
  // Bytes left before end of stream.
  size_t drain() {
    // A time-out ends the loop just as end of stream does. Callers compare the total with 0 to
    // show that nothing followed the last message they read.
    char buf[256];
    size_t total = 0;
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) total += n;
    return total;
  }

 private:
  // One recv may return less than was asked for, so the loop goes on until n bytes are there. The
  // request is capped at what is still missing, so that no byte of the next message is taken and
  // lost. End of stream, an error or a time-out returns what has arrived so far.
  std::string read_exact(size_t n) {
    std::string out;
    while (out.size() < n) {
      char buf[4096];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, got);
    }
    return out;
  }
  int fd_;
  bool connected_ = false;
};

// Field `code` of an ErrorResponse body.
std::string field(const Message& m, char code) {
  // The body is a run of fields, each a code byte and a zero-terminated value, closed by one more
  // zero. In "SFATAL\0C53300\0\0" a search for 'C' finds the first zero at 6, moves to 7, finds
  // the next zero at 13 and returns the five bytes from 8, "53300". A code that is absent gives an
  // empty string.
  size_t i = 0;
  while (i < m.body.size() && m.body[i] != '\0') {
    char t = m.body[i];
    auto end = m.body.find('\0', i + 1);
    if (t == code) return m.body.substr(i + 1, end - i - 1);
    i = end + 1;
  }
  return {};
}

// Returns the first message of the type, or null. The pointer goes into the caller's vector, so
// that vector must be a named variable that outlives it and is not changed meanwhile.
const Message* find(const std::vector<Message>& ms, char type) {
  for (auto& m : ms)
    if (m.type == type) return &m;
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> parameter_statuses(
    const std::vector<Message>& ms) {
  // A list and not a map, because the order and the repeats matter: client_encoding may be
  // reported twice in one start-up.
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& m : ms)
    if (m.type == 'S') {
      auto nul = m.body.find('\0');
      // The body is name, zero, value, zero, so the value is two bytes shorter than what follows
      // the name. For "TimeZone\0UTC\0" the size is 13 and the first zero is at 8, which leaves 13
      // - 8 - 2 = 3 bytes.
      out.emplace_back(m.body.substr(0, nul), m.body.substr(nul + 1, m.body.size() - nul - 2));
    }
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto roles = fake_roles();
    // The lookup is set for the process and not for one server, so each test installs it afresh
    // before its server starts; this also undoes the test that switches to the default lookup. The
    // lambda holds its own copy of the map, since the local one ends with SetUp.
    startup::set_role_lookup(
        [roles](morvalen_storage::Storage&,
                std::string_view name) -> halvern::Result<std::optional<LoginRole>> {
          auto it = roles.find(std::string(name));
          // An unknown name is a successful lookup with an empty answer, not an error. The
          // start-up code can then treat it as a failed password.
          if (it == roles.end()) return std::optional<LoginRole>{};
          return std::optional<LoginRole>(it->second);
        });
    start();
  }
  // Opens the store in this test's directory and binds a server to it. A test that starts again
  // with other options must first stop and reset the running server, so that it has let go of the
  // same directory. A failed assertion here returns from this helper alone and leaves server_ as
  // it was.
  void start(server::ServerOptions options = {}) {
    auto store = morvalen_storage::Storage::open(dir_.path());
    ASSERT_TRUE(store.has_value());
    // Just a weak reference is kept. The local strong one ends with this function, so afterwards
    // the server's hold decides whether the store lives, and tests can watch it being released.
    store_seen_ = *store;
    // Port 0 lets the system choose a free port, so tests can run side by side; port() asks the
    // server which one it got.
    auto s = server::bind(*store, std::make_shared<DatabaseRegistry>(), "127.0.0.1", 0, options);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    server_ = std::move(*s);
  }
  uint16_t port() const { return server_->local_addr().port(); }

  // A started session as `user`; its messages up to ReadyForQuery.
  std::vector<Message> login(Client& c, std::string user = "postgres", uint16_t minor = 0) {
    // This fits a role that is let in without a password. A request for SCRAM is not answered
    // here, so a role that needs one has to go through scram_login.
    c.send_startup(minor, {{"user", user}, {"database", "postgres"}});
    return c.read_until_ready();
  }

  // Declared before the server, so it is destroyed after it: the directory is still there while
  // the server shuts its store down.
  testing::TempDir dir_;
  std::weak_ptr<morvalen_storage::Storage> store_seen_;
  std::unique_ptr<server::RunningPgServer> server_;
};

struct StartupCase {
  const char* name;
  uint16_t minor;
  std::map<std::string, std::string> params;
  std::string error_code;  // empty: start-up succeeds
  std::string error_message;
  // Length of the secret alone; the message that carries it has four bytes of process id in front.
  size_t key_length = 0;
  bool negotiates = false;
};

TEST_F(ServerTest, StartupCases) {
  // Protocol 3.0 gets a key of 4 bytes and the later minors get 32. Both 3.1 and 3.5 are answered
  // with a negotiation to 3.2, so that one is sent for a minor below 3.2 as well as above it,
  // while 3.2 itself needs none. An empty message in an error case means that just the code is
  // checked.
  const StartupCase cases[] = {
      {"3.0", 0, {{"user", "postgres"}}, "", "", 4, false},
      {"3.2", 2, {{"user", "postgres"}}, "", "", 32, false},
      {"3.5", 5, {{"user", "postgres"}}, "", "", 32, true},
      {"3.1", 1, {{"user", "postgres"}, {"database", "postgres"}}, "", "", 32, true},
      {"template0",
       0,
       {{"user", "postgres"}, {"database", "template0"}},
       "55000",
       "database \"template0\" is not currently accepting connections"},
      {"case differs",
       0,
       {{"user", "postgres"}, {"database", "Postgres"}},
       "3D000",
       "database \"Postgres\" does not exist"},
      {"empty database",
       0,
       {{"user", "postgres"}, {"database", ""}},
       "3D000",
       "database \"\" does not exist"},
      {"no user", 0, {{"database", "postgres"}}, "28000", "Username is required"},
      {"bad encoding", 0, {{"user", "postgres"}, {"client_encoding", "KLINGON"}}, "22023", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    ASSERT_TRUE(c.connected());
    c.send_startup(tc.minor, tc.params);
    auto ms = c.read_until_ready();
    ASSERT_FALSE(ms.empty());
    const Message* err = find(ms, 'E');
    if (!tc.error_code.empty()) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(field(*err, 'S'), "FATAL");
      EXPECT_EQ(field(*err, 'C'), tc.error_code);
      if (!tc.error_message.empty()) {
        EXPECT_EQ(field(*err, 'M'), tc.error_message);
      }
      // No key before authentication (an encoding refusal comes after it).
      if (tc.error_code != "22023") {
        EXPECT_EQ(find(ms, 'K'), nullptr);
      }
      EXPECT_EQ(c.drain(), 0u);  // and nothing after the error
      continue;
    }
    ASSERT_EQ(err, nullptr) << field(*err, 'M');
    EXPECT_EQ(ms.back().type, 'Z');
    EXPECT_EQ(ms.back().body, "I");
    const Message* negotiate = find(ms, 'v');
    EXPECT_EQ(negotiate != nullptr, tc.negotiates);
    if (negotiate) {
      // 196610 is 3 * 65536 + 2, the version 3.2 the server settles on. The second word counts the
      // options it did not recognise, and these clients sent none.
      EXPECT_EQ(be32(negotiate->body), 196610u);
      EXPECT_EQ(be32(negotiate->body, 4), 0u);
    }
    const Message* key = find(ms, 'K');
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->body.size(), 4 + tc.key_length);
    // A negotiation message comes before the authentication answer and moves it to index 1. The
    // code 0 in it means that the client is authenticated with nothing more to do.
    EXPECT_EQ(ms[tc.negotiates ? 1 : 0].type, 'R');
    EXPECT_EQ(be32(ms[tc.negotiates ? 1 : 0].body), 0u);
  }
}

TEST_F(ServerTest, PidsCountUpFrom100000AndRegisterTheKey) {
  // Take one id first: the test then holds in a run of the whole binary
  // too; alone in its process the probe is 100000 itself.
  int32_t probe = PID_GENERATOR().next_pid();
  EXPECT_GE(probe, 100000);
  Client a(port()), b(port());
  auto first = login(a);
  auto second = login(b, "postgres", 2);
  const Message* ka = find(first, 'K');
  const Message* kb = find(second, 'K');
  ASSERT_TRUE(ka && kb);
  // The first client both connects and logs in before the second, so the ids must follow the probe
  // in that order. Another id taken in this process between the probe and these logins would break
  // the sums.
  EXPECT_EQ(be32(ka->body), static_cast<uint32_t>(probe + 1));
  EXPECT_EQ(be32(kb->body), static_cast<uint32_t>(probe + 2));
  auto entry = backend_registry::find(probe + 2);
  ASSERT_NE(entry, nullptr);
  // The registry must hold the very bytes the client was given, since a cancel request is matched
  // against them. The first four bytes of the message are the process id and are cut off.
  EXPECT_EQ(entry->secret_key(), kb->body.substr(4));
  EXPECT_EQ(entry->activity().usename, "postgres");
  EXPECT_EQ(entry->activity().datname, "postgres");
}

TEST_F(ServerTest, ReportsServerParametersAndASecondClientEncoding) {
  Client c(port());
  c.send_startup(0, {{"user", "postgres"},
                     {"client_encoding", "LATIN1"},
                     {"DateStyle", "German"},
                     {"application_name", "probe"}});
  auto ps = parameter_statuses(c.read_until_ready());
  std::map<std::string, std::string> first;
  std::vector<std::string> encodings;
  for (auto& [k, v] : ps) {
    // emplace leaves an existing entry alone, so the map keeps the first report of each name,
    // while the vector collects every client_encoding in order. That is why DateStyle is expected
    // at its default although the client asked for "German".
    first.emplace(k, v);
    if (k == "client_encoding") encodings.push_back(v);
  }
  EXPECT_EQ(encodings, (std::vector<std::string>{"UTF8", "LATIN1"}));
  EXPECT_EQ(first["server_version"], "16.6-halvern-0.40.7");
  EXPECT_EQ(first["DateStyle"], "ISO, MDY");
  EXPECT_EQ(first["TimeZone"], "UTC");
  EXPECT_EQ(first["application_name"], "probe");
  EXPECT_EQ(first["session_authorization"], "postgres");
  EXPECT_EQ(first["IntervalStyle"], "postgres");
  EXPECT_EQ(first["is_superuser"], "on");
}

TEST_F(ServerTest, WithoutApplicationNameNoneIsReported) {
  Client c(port());
  for (auto& [k, v] : parameter_statuses(login(c))) EXPECT_NE(k, "application_name");
}

// ---- SCRAM ------------------------------------------------------------------

std::string hmac_s(std::string_view key, std::string_view data) {
  auto h = morvalen_auth::hmac(morvalen_auth::as_bytes(key), morvalen_auth::as_bytes(data));
  // Returned as a string so that the result can serve as the key of the next HMAC or be joined
  // into a message.
  return std::string(h.begin(), h.end());
}

struct ScramOutcome {
  bool sent_proof = false;  // the exchange reached the client's final message
  std::vector<Message> messages;
  // Stays empty unless the first message after the proof is the server's final one. Comparing it
  // with the expected text shows that the server knows the verifier and did not merely let the
  // client in.
  std::string server_final;
  std::string expected_server_final;
};

// A client exchange for `password`; `gs2` and `tamper` let a case break it.
ScramOutcome scram_login(Client& c, std::string_view user, std::string_view password,
                         std::string gs2 = "n,,", std::string mechanism = "SCRAM-SHA-256",
                         bool wrong_binding = false, bool wrong_nonce = false,
                         std::map<std::string, std::string> params = {}) {
  ScramOutcome out;
  params["user"] = std::string(user);
  c.send_startup(0, params);
  auto sasl = c.read();
  // Code 10 is the request for SASL authentication. Whatever else comes first is handed back in
  // `messages`, so that a test can look at an early error.
  if (!sasl || sasl->type != 'R' || be32(sasl->body) != 10) {
    if (sasl) out.messages.push_back(*sasl);
    return out;
  }
  std::string client_nonce = "rOprNGfwEbeRWgbNEkqO";
  // The user name inside the SCRAM message is left empty; the server has to take it from the
  // start-up packet. This part without the gs2 header is kept apart because it is what the
  // signature covers.
  std::string bare = "n=,r=" + client_nonce;
  std::string first = gs2 + bare;
  // The first response names the mechanism with a closing zero, then gives the length of the SCRAM
  // text and the text itself. Later responses carry the bare text.
  c.send_message('p', mechanism + '\0' + put32(first.size()) + first);
  auto cont = c.read();
  if (!cont || cont->type != 'R') {
    if (cont) out.messages.push_back(*cont);
    return out;
  }
  std::string server_first = cont->body.substr(4);
  // Takes the text after "k=" up to the next comma, or to the end for the last attribute: with
  // "i=4096" at the end it gives "4096". Cutting at commas keeps the '=' padding of a base64 salt.
  auto attr = [&](char k) {
    auto at = server_first.find(std::string(1, k) + "=");
    auto end = server_first.find(',', at);
    return server_first.substr(at + 2, end == std::string::npos ? end : end - at - 2);
  };
  std::string nonce = attr('r');
  auto salt = morvalen_auth::base64_decode(attr('s'));
  int iterations = std::stoi(attr('i'));
  std::string salted(32, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), password.size(), salt->data(), salt->size(), iterations,
                    EVP_sha256(), 32, reinterpret_cast<unsigned char*>(salted.data()));
  std::string client_key = hmac_s(salted, "Client Key");
  auto stored = morvalen_auth::sha256(morvalen_auth::as_bytes(client_key));
  // The final message repeats the gs2 header in base64, so "n,," becomes "biws". With
  // wrong_binding it repeats "y,,", which no longer agrees with the header sent first.
  std::string binding = morvalen_auth::base64_encode(
      morvalen_auth::as_bytes(wrong_binding ? std::string("y,,") : gs2));
  std::string without_proof = "c=" + binding + ",r=" + nonce + (wrong_nonce ? "x" : "");
  // The signed text joins both first messages and the final one without its proof. It is built
  // after the binding or nonce has been altered, so the proof still fits the message sent, and a
  // refusal must come from the check of that attribute and not from a wrong password.
  std::string auth = bare + "," + server_first + "," + without_proof;
  std::string sig = hmac_s(std::string(stored.begin(), stored.end()), auth);
  std::string proof(32, '\0');
  // The proof is the client key XORed with the signature. The server, which stores just the hash
  // of that key, computes the same signature, XORs it away and compares the hash of the result.
  for (int i = 0; i < 32; ++i) proof[i] = client_key[i] ^ sig[i];
  std::string final_msg =
      without_proof + ",p=" + morvalen_auth::base64_encode(morvalen_auth::as_bytes(proof));
  c.send_message('p', final_msg);
  out.sent_proof = true;
  std::string server_key = hmac_s(salted, "Server Key");
  out.expected_server_final =
      "v=" + morvalen_auth::base64_encode(morvalen_auth::as_bytes(hmac_s(server_key, auth)));
  out.messages = c.read_until_ready();
  // Code 12 marks the server's final message; the four bytes of the code are cut off to leave the
  // "v=" text.
  if (!out.messages.empty() && out.messages[0].type == 'R' && be32(out.messages[0].body) == 12)
    out.server_final = out.messages[0].body.substr(4);
  return out;
}

TEST_F(ServerTest, ScramRightPasswordLogsIn) {
  Client c(port());
  auto out = scram_login(c, "alice", "secret");
  ASSERT_FALSE(out.messages.empty());
  EXPECT_EQ(out.server_final, out.expected_server_final);
  EXPECT_EQ(out.messages.back().type, 'Z');
  // A role without SUPERUSER is told so.
  std::map<std::string, std::string> reported;
  for (auto& [k, v] : parameter_statuses(out.messages)) reported.emplace(k, v);
  EXPECT_EQ(reported["is_superuser"], "off");
}

TEST_F(ServerTest, ScramFailures) {
  struct Case {
    const char* name;
    std::string password, gs2, mechanism;
    bool wrong_binding, wrong_nonce;
    std::string code, message_start;
  };
  // A wrong password is an authentication failure, 28P01, while a message that breaks the exchange
  // is a protocol error, 08P01, even with the right password. An empty message_start matches any
  // text, so for the other mechanism just the code is checked.
  const Case cases[] = {
      {"wrong password", "wrong", "n,,", "SCRAM-SHA-256", false, false, "28P01",
       "Password authentication failed for user \"alice\""},
      {"binding asked", "secret", "p=tls-server-end-point,,", "SCRAM-SHA-256", false, false,
       "08P01", "Failed to parse scram message: "},
      {"binding attribute differs", "secret", "n,,", "SCRAM-SHA-256", true, false, "08P01",
       "Failed to parse scram message: "},
      {"nonce differs", "secret", "n,,", "SCRAM-SHA-256", false, true, "08P01",
       "Failed to parse scram message: "},
      {"other mechanism", "secret", "n,,", "SCRAM-SHA-1", false, false, "08P01", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    auto out = scram_login(c, "alice", tc.password, tc.gs2, tc.mechanism, tc.wrong_binding,
                           tc.wrong_nonce);
    const Message* err = find(out.messages, 'E');
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(field(*err, 'S'), "FATAL");
    EXPECT_EQ(field(*err, 'C'), tc.code);
    EXPECT_TRUE(field(*err, 'M').starts_with(tc.message_start)) << field(*err, 'M');
    EXPECT_EQ(find(out.messages, 'K'), nullptr);
  }
}

// A role that is unknown, or has no verifier that could pass, still gets
// the whole exchange, and its end is the answer a wrong password gets: the
// peer cannot tell which roles exist.
TEST_F(ServerTest, RolesWithoutAUsableVerifierFailAsAWrongPasswordDoes) {
  for (std::string user : {"ghost", "nologin", "nopassword", "md5user", "expired", "alice"}) {
    SCOPED_TRACE(user);
    Client c(port());
    // "alice" with a wrong password sets the answer the others must equal. The others send
    // "secret", which for "nologin" and "expired" is the right password, so their refusal comes
    // from the role's state.
    auto out = scram_login(c, user, user == "alice" ? "wrong" : "secret");
    const Message* err = find(out.messages, 'E');
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(field(*err, 'S'), "FATAL");
    EXPECT_EQ(field(*err, 'C'), "28P01");
    EXPECT_EQ(field(*err, 'M'), "Password authentication failed for user \"" + user + "\"");
    EXPECT_EQ(find(out.messages, 'K'), nullptr);
  }
}

// The database is looked at only once the role has authenticated.
TEST_F(ServerTest, DatabaseIsCheckedAfterAuthentication) {
  {
    Client c(port());
    // With both the role and the database unknown, the answer has to be the password failure;
    // 3D000 here would tell an unauthenticated client which databases exist.
    auto out = scram_login(c, "ghost", "secret", "n,,", "SCRAM-SHA-256", false, false,
                           {{"database", "nosuchdb"}});
    const Message* err = find(out.messages, 'E');
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(field(*err, 'C'), "28P01");
  }
  Client c(port());
  auto out = scram_login(c, "alice", "secret", "n,,", "SCRAM-SHA-256", false, false,
                         {{"database", "nosuchdb"}});
  // The server's signature arrives first and is right, so the exchange was completed before the
  // database was refused.
  EXPECT_EQ(out.server_final, out.expected_server_final);
  const Message* err = find(out.messages, 'E');
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(field(*err, 'C'), "3D000");
  EXPECT_EQ(field(*err, 'M'), "database \"nosuchdb\" does not exist");
  EXPECT_EQ(find(out.messages, 'K'), nullptr);
}

TEST_F(ServerTest, YFlagIsAcceptedWithoutBinding) {
  Client c(port());
  // The "y" flag says that the client could bind to the channel but believes the server cannot. It
  // is to be treated like "n", and the final message must then repeat "y,,", which scram_login
  // takes from the same argument.
  auto out = scram_login(c, "alice", "secret", "y,,");
  ASSERT_FALSE(out.messages.empty());
  EXPECT_EQ(out.messages.back().type, 'Z');
}

TEST(ScramVerifier, ParsesOnlyTheWholeForm) {
  auto good = startup::scram::make_verifier("secret", kSalt, kIterations);
  ASSERT_TRUE(startup::scram::parse_verifier(good));
  EXPECT_EQ(startup::scram::parse_verifier(good)->iterations, kIterations);
  // The bad forms are an md5 value, one cut off after the mechanism, an iteration count that is no
  // number, keys that decode to 3 bytes where SHA-256 needs 32, and a good verifier without its
  // last four characters, which leaves 30 bytes of the final key.
  for (std::string bad :
       {std::string("md5") + std::string(32, 'a'), std::string("SCRAM-SHA-256$"),
        std::string("SCRAM-SHA-256$x:c2FsdA==$AAAA:AAAA"),
        std::string("SCRAM-SHA-256$4096:c2FsdA==$AAAA:AAAA"), good.substr(0, good.size() - 4)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(startup::scram::parse_verifier(bad));
  }
}

// ---- limits, cancel, stop -----------------------------------------------------

TEST_F(ServerTest, RoleConnectionLimit) {
  // The first client stays open until the test ends, so it still holds the role's single place
  // when the second logs in with the same right password.
  Client a(port()), b(port());
  EXPECT_EQ(scram_login(a, "single", "secret").messages.back().type, 'Z');
  auto refused = scram_login(b, "single", "secret").messages;
  const Message* err = find(refused, 'E');
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(field(*err, 'C'), "53300");
  EXPECT_EQ(field(*err, 'M'), "too many connections for role \"single\"");
}

TEST_F(ServerTest, ConnectionCapAnswersTooManyClients) {
  server_->stop();
  server_.reset();
  server::ServerOptions options;
  options.max_connections = 1;
  start(options);
  Client a(port());
  EXPECT_EQ(login(a).back().type, 'Z');
  Client b(port());
  // The second client has sent nothing yet: the refusal comes on connecting, without waiting for a
  // start-up packet.
  auto m = b.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 'E');
  EXPECT_EQ(field(*m, 'S'), "FATAL");
  EXPECT_EQ(field(*m, 'C'), "53300");
  EXPECT_EQ(field(*m, 'M'), "sorry, too many clients already");
}

// Silent clients beyond the descriptor limit's share are turned away with
// 53300 instead of taking the descriptors the store needs; once they go,
// the server serves a new login.
TEST_F(ServerTest, ConnectionCapFollowsTheDescriptorLimit) {
  server_->stop();
  server_.reset();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Just the soft limit is lowered. The hard one stays as it was, since an unprivileged process
  // could not raise it again afterwards.
  low.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start();
  // The cap was taken at bind; the clients of this test need descriptors of
  // their own in the same process.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // A failed assertion inside start() would not end this test, so the server is checked here,
  // after the descriptor limit has been put back in either case.
  ASSERT_NE(server_, nullptr);

  std::vector<std::unique_ptr<Client>> silent;
  // These clients never send a start-up packet, yet each counts as a connection. With a limit of
  // 200 descriptors the cap must be reached within 150 of them. connected() holds even for those
  // beyond it, because the refusal comes as a message after the TCP connection is made.
  for (int i = 0; i < 150; ++i) {
    silent.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  for (int i = 0; i < 3; ++i) {
    Client over(port());
    auto m = over.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, 'E');
    EXPECT_EQ(field(*m, 'C'), "53300");
    EXPECT_EQ(field(*m, 'M'), "sorry, too many clients already");
  }
  silent.clear();
  bool served = false;
  // The server notices the closed sockets in its own time, so early logins may still be refused.
  // The pauses add up to at most five seconds.
  for (int attempt = 0; attempt < 500 && !served; ++attempt) {
    Client c(port());
    served = login(c).back().type == 'Z';
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
}

TEST_F(ServerTest, CancelRequestSetsTheFlagOnlyWithTheRightKey) {
  for (uint16_t minor : {0, 2}) {
    SCOPED_TRACE(minor);
    Client c(port());
    auto ms = login(c, "postgres", minor);
    const Message* k = find(ms, 'K');
    ASSERT_NE(k, nullptr);
    int32_t pid = static_cast<int32_t>(be32(k->body));
    std::string key = k->body.substr(4);
    auto entry = backend_registry::find(pid);
    ASSERT_NE(entry, nullptr);

    auto cancel = [&](int32_t target, std::string with_key) {
      Client x(port());
      // 80877102 is 1234 * 65536 + 5678, the code that stands in place of a protocol version and
      // marks a cancel request. The process id and the key follow, and the key's length varies: 4
      // bytes for minor 0 and 32 for minor 2.
      std::string body = put32(80877102) + put32(static_cast<uint32_t>(target)) + with_key;
      x.send_raw(put32(body.size() + 4) + body);
      // Each request uses a connection of its own. Waiting for the server to close it places the
      // look at the flag after the request has been dealt with.
      return x.drain();  // never answered
    };
    std::string wrong = key;
    // Flipping one bit keeps the length right, so the refusal has to come from comparing the
    // contents.
    wrong[0] ^= 1;
    EXPECT_EQ(cancel(pid, wrong), 0u);
    EXPECT_EQ(cancel(pid + 1000, key), 0u);
    // The two bad requests are checked before the good one, since the flag would hide their effect
    // once it is set.
    EXPECT_FALSE(entry->cancel_requested.load());
    EXPECT_EQ(cancel(pid, key), 0u);
    EXPECT_TRUE(entry->cancel_requested.load());
  }
}

TEST_F(ServerTest, StopClosesIdleConnectionsAndTheStore) {
  Client a(port()), b(port());
  login(a);
  login(b);
  server_->stop();
  // Each client is told why before the close.
  for (Client* c : {&a, &b}) {
    auto m = c->read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, 'E');
    EXPECT_EQ(field(*m, 'S'), "FATAL");
    EXPECT_EQ(field(*m, 'C'), "57P01");
    EXPECT_EQ(field(*m, 'M'), "terminating connection due to administrator command");
    EXPECT_EQ(c->drain(), 0u);
  }
  // The server held the last strong reference, so an expired one shows that the store was really
  // released and not just that the sockets were closed.
  EXPECT_TRUE(store_seen_.expired());
  server_->stop();  // a second stop has nothing left to do
  Client late(port());
  // Either outcome will do: the connection is refused, or it is made and brings no message.
  EXPECT_FALSE(late.connected() && late.read().has_value());
}

// A store someone else still holds cannot be closed by stop: it says so
// instead of pretending its final checkpoint ran.
TEST_F(ServerTest, StopWarnsWhenTheStoreIsStillHeld) {
  // This second strong reference is what keeps the store alive past the stop.
  auto held = store_seen_.lock();
  ASSERT_NE(held, nullptr);
  ::testing::internal::CaptureStderr();
  server_->stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  // The whole text is compared, so a change of wording in the server has to be made here too. The
  // count is 0 because this test opens no client.
  EXPECT_EQ(err,
            "morvalen-pgserver: WARNING: the store behind 127.0.0.1:" + std::to_string(port()) +
                " is still referenced after the shutdown drain (0 live connection(s)); its "
                "close-checkpoint has NOT run and writes since the last checkpoint may be "
                "lost\n");
  // The server has given up its own reference even though it could not close the store; the one
  // left is the test's.
  EXPECT_EQ(held.use_count(), 1);
  ::testing::internal::CaptureStderr();
  server_->stop();  // nothing left to release, nothing more to say
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ServerTest, PortInUseFailsBindAndClosesTheStore) {
  // A directory of its own makes the occupied port the one reason for the failure; the fixture's
  // store is already open in the other directory.
  testing::TempDir other;
  std::weak_ptr<morvalen_storage::Storage> seen;
  {
    auto store = morvalen_storage::Storage::open(other.path());
    ASSERT_TRUE(store.has_value());
    seen = *store;
    // The store is moved in, so bind becomes its owner and has to release it on failure too. The
    // weak reference was taken before the move, and the block ends ahead of the last check so that
    // no local object can still hold the store.
    auto s =
        server::bind(std::move(*store), std::make_shared<DatabaseRegistry>(), "127.0.0.1", port());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code.value(), EADDRINUSE);
  }
  EXPECT_TRUE(seen.expired());
}

// psql's own output and exit status for `user` with `password`.
std::pair<int, std::string> run_psql(uint16_t port, std::string_view user,
                                     std::string_view password) {
  // -X skips the user's own start-up file, which could change the output. popen reads standard
  // output alone, so 2>&1 is needed to see the error messages. The values go into a shell command
  // with no escaping: a password must not contain a single quote, nor a user name characters
  // special to the shell.
  std::string cmd =
      "PGCONNECT_TIMEOUT=5 PGPASSWORD='" + std::string(password) +
      "' /usr/bin/psql -X -c '\\conninfo' \"host=127.0.0.1 port=" + std::to_string(port) +
      " dbname=postgres user=" + std::string(user) + "\" 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // pclose returns a wait status and not the bare exit code: an exit with 2 commonly shows as 512.
  // Callers should compare it with 0 and nothing else.
  return {pclose(p), out};
}

TEST_F(ServerTest, PsqlConnects) {
  if (access("/usr/bin/psql", X_OK) != 0) GTEST_SKIP() << "psql is not installed";
  auto [status, out] = run_psql(port(), "postgres", "");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("You are connected to database \"postgres\" as user \"postgres\""),
            std::string::npos)
      << out;
}

// A role written by the role writer, read back by the default lookup.
TEST_F(ServerTest, PsqlLogsInWithAStoredPassword) {
  if (access("/usr/bin/psql", X_OK) != 0) GTEST_SKIP() << "psql is not installed";
  // Null puts the default lookup back, which reads roles from the store. The next test's SetUp
  // installs the fake one again.
  startup::set_role_lookup(nullptr);
  auto store = store_seen_.lock();
  ASSERT_NE(store, nullptr);
  auto role = new_role("alice", 16384);
  role.canlogin = true;
  auto verifier = scram_verifier("secret");
  ASSERT_TRUE(verifier.has_value());
  role.password = *verifier;
  ASSERT_TRUE(write_role(*store, role, true).has_value());
  // Gives up the test's reference, so that the server is again the store's last holder and can
  // close it when it stops.
  store.reset();

  auto [ok_status, ok_out] = run_psql(port(), "alice", "secret");
  EXPECT_EQ(ok_status, 0) << ok_out;
  EXPECT_NE(ok_out.find("as user \"alice\""), std::string::npos) << ok_out;
  auto [bad_status, bad_out] = run_psql(port(), "alice", "wrong");
  EXPECT_NE(bad_status, 0);
  EXPECT_NE(bad_out.find("Password authentication failed for user \"alice\""), std::string::npos)
      << bad_out;
}

// What wakes an idle connection: a queued notification is delivered, a
// termination request ends it with FATAL 57P01.
TEST_F(ServerTest, IdleConnectionIsWokenByNotificationsAndTermination) {
  Client c(port());
  auto ms = login(c);
  const Message* k = find(ms, 'K');
  ASSERT_NE(k, nullptr);
  auto entry = backend_registry::find(static_cast<int32_t>(be32(k->body)));
  ASSERT_NE(entry, nullptr);

  // The notification is queued before the signal, so that the woken connection finds it. The same
  // order holds below for the termination flag.
  entry->push_notification({4242, "jobs", "ready"});
  entry->wakeup.notify_one();
  auto note = c.read();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->type, 'A');
  EXPECT_EQ(be32(note->body), 4242u);
  // The explicit length keeps the zeros inside the literal: "jobs" and its zero make 5 bytes,
  // "ready" and its zero 6. The four bytes cut off before them are the sender's process id,
  // checked above.
  EXPECT_EQ(note->body.substr(4), std::string("jobs\0ready\0", 11));

  // Each wait ends one way or the other (a message, a wake), and the next
  // one is still woken: none misses a signal or takes a stale one.
  for (int round = 0; round < 3; ++round) {
    c.send_message('Q', std::string("SELECT 1\0", 9));
    auto replies = c.read_until_ready();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().type, 'Z');
    // A notification among these replies would be a left-over, since the one from the round before
    // has already been read.
    EXPECT_EQ(find(replies, 'A'), nullptr);
    entry->push_notification({4242, "jobs", std::to_string(round)});
    entry->wakeup.notify_one();
    auto again = c.read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->type, 'A');
    EXPECT_EQ(again->body.substr(4),
              "jobs" + std::string(1, '\0') + std::to_string(round) + std::string(1, '\0'));
  }

  entry->terminate_requested = true;
  entry->wakeup.notify_one();
  auto err = c.read();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->type, 'E');
  EXPECT_EQ(field(*err, 'S'), "FATAL");
  EXPECT_EQ(field(*err, 'C'), "57P01");
  EXPECT_EQ(field(*err, 'M'), "terminating connection due to administrator command");
  EXPECT_EQ(c.drain(), 0u);
}

// ---- idle time-outs ------------------------------------------------------------

TEST(IdleTimeout, ChoosesTheSettingByTransactionState) {
  struct Case {
    bool in_transaction;
    std::string setting, value;
    std::optional<int64_t> ms;
    std::string code, message;
  };
  // A bare number counts as milliseconds and "2s" gives 2000. The setting that belongs to the
  // other transaction state has no effect, and zero, a negative value or text that is no duration
  // all mean no time-out.
  const Case cases[] = {
      {true, "idle_in_transaction_session_timeout", "1000", 1000, "25P03",
       "terminating connection due to idle-in-transaction timeout"},
      {false, "idle_session_timeout", "1000", 1000, "57P05",
       "terminating connection due to idle-session timeout"},
      {false, "idle_session_timeout", "2s", 2000, "57P05",
       "terminating connection due to idle-session timeout"},
      {false, "idle_in_transaction_session_timeout", "1000", std::nullopt, "", ""},
      {true, "idle_session_timeout", "1000", std::nullopt, "", ""},
      {false, "idle_session_timeout", "0", std::nullopt, "", ""},
      {false, "idle_session_timeout", "junk", std::nullopt, "", ""},
      {false, "idle_session_timeout", "-5", std::nullopt, "", ""},
  };
  testing::TempDir dir;
  auto store = morvalen_storage::Storage::open(dir.path());
  ASSERT_TRUE(store.has_value());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.setting + "=" + tc.value);
    // A new session for each case keeps one case's setting from reaching the next.
    auto session = PgHandler::create(*store, std::make_shared<DatabaseRegistry>());
    session->in_transaction = tc.in_transaction;
    session->store_setting(tc.setting, tc.value);
    auto t = session->idle_timeout();
    ASSERT_EQ(t.has_value(), tc.ms.has_value());
    if (!t) continue;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->duration).count(), *tc.ms);
    auto info = testing::info_of(t->error);
    EXPECT_EQ(info.severity, "FATAL");
    EXPECT_EQ(info.code, tc.code);
    EXPECT_EQ(info.message, tc.message);
  }
}

// One connection served by the protocol loop over a session whose settings
// the test chose before start-up: no statement can set them yet.
class LiveSession {
 public:
  // The socket is listening and its port is known before the constructor returns, so a client may
  // connect at once; the kernel queues it until the accept runs. One connection is accepted, and
  // the session given here serves it.
  explicit LiveSession(std::shared_ptr<PgHandler> session) {
    asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(
        io_,
        [this, session]() -> asio::awaitable<void> {
          auto [ec, socket] =
              co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          co_await halvern::server::process_socket(std::move(socket),
                                                   std::make_shared<HandlerFactory>(session));
        },
        asio::detached);
    // Started last, when the acceptor and the coroutine are in place, because from here on the
    // other thread uses them.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LiveSession() {
    // Stopping comes first: with a client still connected, run() would not return by itself and
    // the join would wait on it. The coroutine may be left suspended; its frame is then destroyed
    // with the io_context.
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(IdleTimeout, ClosesAnIdleConnectionWithTheFatalError) {
  struct Case {
    bool in_transaction;
    std::string setting, code, message;
  };
  const Case cases[] = {
      {false, "idle_session_timeout", "57P05",
       "terminating connection due to idle-session timeout"},
      {true, "idle_in_transaction_session_timeout", "25P03",
       "terminating connection due to idle-in-transaction timeout"},
  };
  testing::TempDir dir;
  auto store = morvalen_storage::Storage::open(dir.path());
  ASSERT_TRUE(store.has_value());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.setting);
    auto session = PgHandler::create(*store, std::make_shared<DatabaseRegistry>());
    // 200 ms lies far below the five seconds the client waits in a read, so the server's time-out
    // is what ends the wait. The setting and the transaction state are put in place before
    // LiveSession starts its thread, which uses the session from then on.
    session->store_setting(tc.setting, "200ms");
    session->in_transaction = tc.in_transaction;
    LiveSession live(session);
    Client c(live.port());
    ASSERT_TRUE(c.connected());
    c.send_startup(0, {{"user", "postgres"}});
    auto ms = c.read_until_ready();
    ASSERT_FALSE(ms.empty());
    ASSERT_EQ(ms.back().type, 'Z');
    // Nothing more is sent until the time-out ends the connection.
    auto err = c.read();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->type, 'E');
    EXPECT_EQ(field(*err, 'S'), "FATAL");
    EXPECT_EQ(field(*err, 'C'), tc.code);
    EXPECT_EQ(field(*err, 'M'), tc.message);
    EXPECT_EQ(c.drain(), 0u);
  }
}

// A notification queued before the session was ready goes out at its first
// idle wait; a termination request then ends the session although an idle
// time-out is pending.
TEST(IdleEvent, DeliversEarlyNotificationsAndTerminationBeforeTheTimeOut) {
  testing::TempDir dir;
  auto store = morvalen_storage::Storage::open(dir.path());
  ASSERT_TRUE(store.has_value());
  auto session = PgHandler::create(*store, std::make_shared<DatabaseRegistry>());
  // 60 seconds is longer than the client waits for any message, so the end seen below cannot come
  // from this time-out. It just has to be pending when the termination arrives.
  session->store_setting("idle_session_timeout", "60s");
  session->backend()->push_notification({7, "early", ""});
  session->backend()->wakeup.notify_one();
  LiveSession live(session);
  Client c(live.port());
  c.send_startup(0, {{"user", "postgres"}});
  auto ms = c.read_until_ready();
  ASSERT_FALSE(ms.empty());
  ASSERT_EQ(ms.back().type, 'Z');
  auto note = c.read();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->type, 'A');
  // An empty payload still has its closing zero: "early" and its zero make 6 bytes, and one more
  // makes 7.
  EXPECT_EQ(note->body.substr(4), std::string("early\0\0", 7));

  session->backend()->terminate_requested = true;
  session->backend()->wakeup.notify_one();
  auto err = c.read();
  ASSERT_TRUE(err);
  EXPECT_EQ(field(*err, 'C'), "57P01");
  EXPECT_EQ(c.drain(), 0u);
}

TEST(CancelErrors, CarryTheirCodes) {
  // The severities differ because the effects do: a cancel ends the statement with ERROR and
  // leaves the session usable, while a shutdown is FATAL and ends the connection.
  auto canceled = testing::info_of(PgHandler::query_canceled());
  EXPECT_EQ(canceled.severity, "ERROR");
  EXPECT_EQ(canceled.code, "57014");
  EXPECT_EQ(canceled.message, "canceling statement due to user request");
  auto shutdown = testing::info_of(PgHandler::admin_shutdown());
  EXPECT_EQ(shutdown.severity, "FATAL");
  EXPECT_EQ(shutdown.code, "57P01");
  EXPECT_EQ(shutdown.message, "terminating connection due to administrator command");
}

}  // namespace
}  // namespace morvalen_pgserver

namespace morvalen_pgserver {
namespace {

// Two sections where the first waits for the second: only a pool that
// grows while a thread is busy lets both finish.
TEST(BlockingSection, GrowsWhileAThreadIsBusy) {
  asio::io_context io;
  std::promise<void> second_ran;
  // A shared future, so that the waiting section, which runs on a pool thread, can use it through
  // the captured reference.
  auto second_done = second_ran.get_future().share();
  // Atomic because the two sections count from different threads. A pool that did not grow would
  // let the first wait run out uncounted and leave the total at 1.
  std::atomic<int> finished{0};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await server::blocking_section([&] {
          // Bounded: a pool that did not grow leaves this wait to time out.
          if (second_done.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            ++finished;
        });
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await server::blocking_section([&] {
          // Counted before the promise is set, so the first section, once released, adds the
          // second of the two counts.
          ++finished;
          second_ran.set_value();
        });
      },
      asio::detached);
  // Returns once both coroutines are done, which is also what keeps the locals they capture by
  // reference alive for long enough.
  io.run();
  EXPECT_EQ(finished.load(), 2);
}

}  // namespace
}  // namespace morvalen_pgserver
