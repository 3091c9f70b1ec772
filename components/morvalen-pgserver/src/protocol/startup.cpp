/*
 * Takes a connection from its first packet to ReadyForQuery. on_startup routes each message by
 * socket state: a start-up packet picks the protocol version and the role, then either goes
 * straight on for the passwordless built-in role or opens a SCRAM exchange, whose two client
 * messages on_password handles. Both paths meet in authenticated, which selects the database and
 * then lets finish register the backend and send the session's parameters. State between messages
 * lives on the socket: the packet's parameters in its metadata, the exchange in its extensions.
 * The scram functions at the end read and write the stored verifier text.
 */
#include "morvalen_pgserver/startup.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "halvern/messages/response.h"
#include "halvern/messages/startup.h"
#include "morvalen_auth/base64.h"
#include "morvalen_auth/credentials.h"
#include "morvalen_pgplan/datetime.h"
#include "morvalen_pgserver/backend_registry.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/roles.h"

namespace morvalen_pgserver::startup {
namespace {

namespace msg = halvern::messages;
using halvern::HalvernError;
using halvern::Result;
using halvern::api::ConnectionPhase;
using morvalen_core::BsonValue;

constexpr std::string_view kMechanism = "SCRAM-SHA-256";
constexpr std::string_view kVerifierPrefix = "SCRAM-SHA-256$";
// The major version sits in the high 16 bits: 3 * 65536 + 2 = 196610.
constexpr int32_t kNegotiatedVersion = 196610;  // 3.2
constexpr size_t kServerNonceBytes = 18;
// Sizes both the cancel key of a 3.2 connection and the per-process key that mock_verifier derives
// salts from.
constexpr size_t kSecretKeyBytes = 32;
constexpr std::string_view kServerVersion = "16.6-halvern-0.40.7";

constexpr std::string_view kInvalidPassword = "28P01";
constexpr std::string_view kTooManyConnections = "53300";

// A stored VALID UNTIL as the last millisecond a login is allowed; none
// for "infinity" and for years past 9999, which no clock reaches. The other
// values no instant stands for ("-infinity", a date BC, anything unreadable)
// lie in the past: they lock the role out rather than never expiring.
std::optional<int64_t> expiry_ms(const BsonValue& stored) {
  // The division drops the part below a millisecond: 1,500,999 microseconds become 1500 ms.
  if (auto micros = morvalen_pgplan::instant_micros(stored)) return *micros / 1000;
  if (stored.is_string()) {
    const std::string_view text = stored.as_string();
    if (text == "infinity") return std::nullopt;
    // Only the date part is classified. For "20000-01-01 00:00:00" that is "20000-01-01"; text
    // without a space is taken whole, since find then returns npos.
    const std::string_view date = text.substr(0, text.find(' '));
    // The BC test comes first because the suffix is cut off with the time, so the date alone would
    // no longer show it.
    if (!text.ends_with(" BC") &&
        morvalen_pgplan::classify_wide_date(date) == morvalen_pgplan::WideDateClass::Wide)
      return std::nullopt;
  }
  // The smallest value lies before every clock reading, so the expiry test in on_startup_packet
  // fails for it. Stored values that are not strings and give no instant end here too.
  return std::numeric_limits<int64_t>::min();
}

// What start-up needs of a stored role: its login flag, verifier, expiry
// and connection limit.
Result<std::optional<LoginRole>> stored_role(morvalen_storage::Storage& storage,
                                             std::string_view name) {
  // Three outcomes stay apart: a failed read is an error, a missing role is an empty optional, and
  // a found one is filled in. on_startup_packet reports the first as fatal but runs the exchange
  // for the second.
  auto found = role(storage, name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<LoginRole>{};
  const RoleInfo& info = **found;
  LoginRole out;
  out.name = info.name;
  out.oid = info.oid;
  out.can_login = info.canlogin;
  out.superuser = info.superuser;
  out.password = info.password;
  // A null expiry leaves valid_until_ms unset, which the login check reads as no expiry.
  if (!info.valid_until.is_null()) out.valid_until_ms = expiry_ms(info.valid_until);
  // A superuser is never held back by its limit, so a limit set on the
  // built-in role cannot lock the server's administrator out.
  out.connection_limit =
      info.superuser ? -1
                     : static_cast<int32_t>(std::clamp<int64_t>(info.connlimit, -1, INT32_MAX));
  return std::optional<LoginRole>(std::move(out));
}

// Guards the function object behind installed_lookup; set_role_lookup and role_lookup take it
// before they touch the reference.
std::mutex lookup_mu;
// The function-local static is built on first use and starts out as stored_role. It hands out a
// reference, so a caller must hold lookup_mu for as long as it uses it.
RoleLookup& installed_lookup() {
  static RoleLookup lookup = stored_role;
  return lookup;
}

HalvernError fatal(std::string_view code, std::string message) {
  return HalvernError::user_error(halvern::error::ErrorInfo(
      std::string(halvern::error::kSeverityFatal), std::string(code), std::move(message)));
}

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success with 1 alone; 0 and -1 both count as failure.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    std::abort();  // no secure randomness: no key or nonce can be trusted
  return out;
}

bool is_loopback(const asio::ip::tcp::endpoint& peer) {
  auto a = peer.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

// The exchange in progress, kept in the connection's extensions until
// start-up ends.
struct ScramExchange {
  // Moves to AwaitFinal only when on_initial succeeds; on_password uses it to tell which of the
  // two client messages a body is.
  enum class Step : uint8_t { AwaitInitial, AwaitFinal } step = Step::AwaitInitial;
  std::string user;
  // Set only along with a verifier parsed from the stored role, so it stays empty in a doomed
  // exchange.
  std::optional<int64_t> role_oid;
  scram::Verifier verifier;
  // No proof can pass: the role is unknown or cannot log in by password,
  // and the exchange only runs so that it fails the way a wrong password
  // does.
  bool doomed = false;
  // Kept with its closing comma, because the client's final message must repeat exactly these
  // bytes in base64.
  std::string gs2_header;
  // This and server_first are kept byte for byte: both sides compute their HMAC over the same
  // text, and any rewriting would make a correct proof fail.
  std::string client_first_bare;
  std::string server_first;
  std::string nonce;
};

// "a=1,b=2" into its attributes; false when an item is not "x=...".
bool split_attrs(std::string_view text, std::vector<std::pair<char, std::string_view>>& out) {
  // The views in out point into the caller's text, which must outlive them. An empty value such as
  // "n=" passes, but a trailing comma does not: "a=1," yields a=1 and then an empty item, so the
  // result is false, with the first pair already in out.
  while (true) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (item.size() < 2 || item[1] != '=') return false;
    out.emplace_back(item[0], item.substr(2));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

std::string b64(std::string_view raw) {
  return morvalen_auth::base64_encode(morvalen_auth::as_bytes(raw));
}

std::string bytes_string(const morvalen_auth::Bytes& b) { return std::string(b.begin(), b.end()); }

// The verifier offered for a role that has none to check: its salt is the
// same for a name on every attempt (a key drawn once per process), so that
// repeated probes cannot tell it from a stored one; its keys are random.
scram::Verifier mock_verifier(std::string_view user) {
  // Initialised once, even when several threads arrive together. A key drawn per call would change
  // the salt between attempts for the same name.
  static const std::string key = random_bytes(kSecretKeyBytes);
  auto mac = morvalen_auth::hmac(morvalen_auth::as_bytes(key), morvalen_auth::as_bytes(user));
  scram::Verifier v;
  v.iterations = kRoleScramIterations;
  // The salt is the leading part of an HMAC over the name, cut to kRoleSaltLength, which must not
  // exceed the length of the MAC.
  v.salt_b64 = b64(std::string(mac.begin(), mac.begin() + kRoleSaltLength));
  // 32 bytes, the size of a SHA-256 digest and the size parse_verifier demands of a stored key.
  v.stored_key = random_bytes(32);
  v.server_key = random_bytes(32);
  return v;
}

// Steps 5 to 16: key data, parameters, registration, client encoding and
// ReadyForQuery, all in one flush.
asio::awaitable<Result<void>> finish(PgHandler& session, halvern::server::FramedSocket& socket,
                                     std::optional<int64_t> role_oid) {
  const auto& params = socket.metadata();
  auto param = [&](std::string_view name) -> std::optional<std::string> {
    auto it = params.find(std::string(name));
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
  auto user = param("user");

  // Per-role connection limit, counted over the registered backends.
  bool superuser = false;
  // The role is looked up again here, as authenticated passes on nothing but its OID. The
  // superuser flag found now is what is_superuser reports below.
  if (user) {
    auto role = role_lookup()(session.storage(), *user);
    superuser = role && *role && (*role)->superuser;
    // A negative limit means none; stored_role gives superusers -1, so they skip the count.
    if (role && *role && (*role)->connection_limit >= 0) {
      // This backend registers further down, so the count holds the others. With a limit of 2, one
      // existing backend lets this login in as the second, while two refuse it; a limit of 0
      // refuses each login.
      int32_t in_use = 0;
      for (auto& [pid, entry] : backend_registry::snapshot())
        if (entry->activity().usename == *user) ++in_use;
      if (in_use >= (*role)->connection_limit)
        co_return std::unexpected(
            fatal(kTooManyConnections, "too many connections for role " + quoted(*user)));
    }
  }

  int32_t pid = PID_GENERATOR().next_pid();
  // Protocol 3.0 has room for a 4-byte integer key only, while 3.2 allows a longer one. memcpy
  // turns the random bytes into the integer without an aliasing cast, and their byte order does
  // not matter.
  msg::startup::SecretKey key =
      socket.protocol_version() == msg::ProtocolVersion::V3_0
          ? msg::startup::SecretKey([] {
              auto raw = random_bytes(4);
              int32_t v;
              std::memcpy(&v, raw.data(), 4);
              return v;
            }())
          : msg::startup::SecretKey(halvern::Bytes::copy_from(random_bytes(kSecretKeyBytes)));
  socket.set_pid_and_secret_key(pid, key);

  std::map<std::string, std::string> report = {
      {"server_version", std::string(kServerVersion)},
      {"server_encoding", "UTF8"},
      {"client_encoding", "UTF8"},
      {"integer_datetimes", "on"},
      {"in_hot_standby", "off"},
      {"is_superuser", superuser ? "on" : "off"},
      {"default_transaction_read_only", "off"},
      {"standard_conforming_strings", "on"},
      {"search_path", "public"},
      {"IntervalStyle", "postgres"},
  };
  auto defaults = default_settings();
  // Just these two are taken from the defaults; a name missing there is left out of the report.
  for (std::string_view name : {"DateStyle", "TimeZone"})
    if (auto it = defaults.find(std::string(name)); it != defaults.end())
      report[std::string(name)] = it->second;
  if (auto app = param("application_name")) report["application_name"] = *app;
  if (user) report["session_authorization"] = *user;

  // AuthenticationOk has to come before the parameter and key messages, as the client still counts
  // itself as authenticating until it arrives. The messages are queued here and the send of
  // ReadyForQuery closes the batch.
  msg::HalvernBackendMessage ok{msg::startup::Authentication::ok()};
  if (auto r = co_await socket.queue(ok); !r) co_return r;
  for (auto& [name, value] : report) {
    msg::HalvernBackendMessage status{msg::startup::ParameterStatus{name, value}};
    if (auto r = co_await socket.queue(status); !r) co_return r;
  }
  msg::startup::BackendKeyData key_data;
  key_data.pid = pid;
  key_data.secret_key = key;
  msg::HalvernBackendMessage key_message{std::move(key_data)};
  if (auto r = co_await socket.queue(key_message); !r) co_return r;

  // post-start-up: identity, registration, transcoder, client encoding.
  std::string app_name = param("application_name").value_or("");
  std::string user_name = user.value_or("");
  // The user name is set before the backend is registered, since the connection limit counts
  // registered entries by usename and would miss one that has no name yet.
  session.backend()->update_activity([&](Activity& a) {
    a.usename = user_name;
    a.application_name = app_name;
  });
  // Registered under the same pid and key bytes that went into BackendKeyData, in the form the
  // protocol version gave the key.
  session.register_backend(pid, std::string(key.to_bytes().view()));
  if (user) session.set_session_user(*user, role_oid);
  socket.session_extensions().insert(
      std::make_shared<halvern::api::BackendMessageTranscoder>(session.outgoing_transcoder()));
  // A null pointer takes the place of the finished exchange, so the salts, keys and nonces are not
  // held for the life of the session.
  socket.session_extensions().insert(std::shared_ptr<ScramExchange>());
  if (auto enc = param("client_encoding")) {
    // A refused encoding keeps its code and message but is raised again as fatal, because the
    // session cannot start without it.
    if (auto r = session.apply_client_encoding(*enc); !r) {
      auto info = std::move(r.error()).into_error_info();
      co_return std::unexpected(fatal(info.code, std::move(info.message)));
    }
    // Read back from the setting rather than taken from the packet, so it holds the value the
    // session really applied.
    session.startup_client_encoding = session.setting("client_encoding").value_or("UTF8");
  }
  // Runs after the client encoding is applied, so that a change it leaves pending goes out before
  // ReadyForQuery.
  if (auto r = co_await session.report_pending_params(socket); !r) co_return r;
  msg::HalvernBackendMessage ready{msg::response::ReadyForQuery{}};
  if (auto r = co_await socket.send(ready); !r) co_return r;
  socket.set_state(ConnectionPhase::Kind::Ready);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> refuse_database(halvern::server::FramedSocket& socket,
                                              HalvernError error) {
  msg::HalvernBackendMessage response{
      msg::response::ErrorResponse(std::move(error).into_error_info())};
  // The error is sent as a response here and the outcome is still success: the refusal has been
  // answered, so an error result is left for a failed send. select_database turns it into false.
  if (auto r = co_await socket.send(response); !r) co_return r;
  (void)socket.shutdown_send();
  co_return Result<void>{};
}

// Selects the database of the start-up packet (or the default one). Runs
// only once the role has authenticated, so that its answers tell nothing to
// a peer that has not. False when the connection was refused.
asio::awaitable<Result<bool>> select_database(PgHandler& session,
                                              halvern::server::FramedSocket& socket) {
  const auto& params = socket.metadata();
  auto db_it = params.find("database");
  // Without a "database" parameter the server's default is used; the user name is not tried as a
  // database name.
  std::string database =
      db_it != params.end() ? db_it->second : session.databases()->default_database();
  auto found = session.databases()->lookup(session.storage(), database);
  std::optional<HalvernError> refusal;
  // The order matters: the lookup's own error is passed on, then absence is tested, and only then
  // may the entry be dereferenced for allow_conn. Each branch fills refusal, so one exit below
  // sends them all.
  if (!found)
    refusal = std::move(found.error());
  else if (!*found)
    refusal = fatal("3D000", "database " + quoted(database) + " does not exist");
  else if (!(*found)->allow_conn)
    refusal =
        fatal("55000", "database " + quoted(database) + " is not currently accepting connections");
  if (refusal) {
    if (auto r = co_await refuse_database(socket, std::move(*refusal)); !r)
      co_return std::unexpected(std::move(r.error()));
    co_return false;
  }
  session.set_current_database(database);
  // The activity shows the name from the found entry, not the text the client sent.
  std::string datname = (*found)->name;
  session.backend()->update_activity([&](Activity& a) { a.datname = datname; });
  co_return true;
}

// The database, then steps 5 to 16, once the role is known to be who it
// says.
asio::awaitable<Result<void>> authenticated(PgHandler& session,
                                            halvern::server::FramedSocket& socket,
                                            std::optional<int64_t> role_oid) {
  auto selected = co_await select_database(session, socket);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  // The refusal has already been sent, so start-up ends here without an error and without reaching
  // finish.
  if (!*selected) co_return Result<void>{};
  co_return co_await finish(session, socket, role_oid);
}

asio::awaitable<Result<void>> on_startup_packet(PgHandler& session,
                                                halvern::server::FramedSocket& socket,
                                                const msg::startup::Startup& packet) {
  // Minor 0 gives 3.0 and minor 2 gives 3.2 without comment. Another minor, say 1 or 5, is first
  // told that 3.2 is the newest on offer and then goes on as 3.2. The version must be set before
  // finish picks the key's length.
  if (packet.protocol_minor == 0) {
    socket.set_protocol_version(msg::ProtocolVersion::V3_0);
  } else {
    if (packet.protocol_minor != 2) {
      msg::startup::NegotiateProtocolVersion negotiate;
      negotiate.newest_minor_protocol = kNegotiatedVersion;
      msg::HalvernBackendMessage m{std::move(negotiate)};
      if (auto r = co_await socket.queue(m); !r) co_return r;
    }
    socket.set_protocol_version(msg::ProtocolVersion::V3_2);
  }
  // The packet is gone by the time the exchange ends, so select_database and finish read the
  // parameters from the socket's metadata.
  for (const auto& [name, value] : packet.parameters) socket.metadata_mut()[name] = value;

  auto user_it = packet.parameters.find("user");
  if (user_it == packet.parameters.end() || user_it->second.empty())
    co_return std::unexpected(HalvernError::user_name_required());
  const std::string& user = user_it->second;
  auto role = role_lookup()(session.storage(), user);
  if (!role) {
    auto info = std::move(role.error()).into_error_info();
    co_return std::unexpected(fatal(info.code, std::move(info.message)));
  }
  if (*role && (*role)->can_login && !(*role)->password && (*role)->name == kBuiltInRoleName) {
    // The built-in role without a password only from this machine.
    if (!is_loopback(socket.socket_addr()))
      co_return std::unexpected(HalvernError::invalid_password(user));
    co_return co_await authenticated(session, socket, (*role)->oid);
  }

  // Every other case runs the exchange: an unknown role, one that may not
  // log in, one without a password, an expired one or one whose verifier
  // cannot be checked fail at its end exactly as a wrong password does, so
  // that a peer learns nothing of which roles exist or what they may do.
  auto exchange = std::make_shared<ScramExchange>();
  exchange->user = user;
  std::optional<scram::Verifier> verifier;
  // The comparison is strict, so a login in the very millisecond of expiry still passes. When a
  // condition fails, verifier stays empty, just as when the stored text does not parse.
  if (*role && (*role)->can_login && (*role)->password &&
      !((*role)->valid_until_ms && *(*role)->valid_until_ms < wall_clock_ms()))
    verifier = scram::parse_verifier(*(*role)->password);
  if (verifier) {
    exchange->role_oid = (*role)->oid;
    exchange->verifier = std::move(*verifier);
  } else {
    exchange->doomed = true;
    exchange->verifier = mock_verifier(user);
  }
  // Stored before the request goes out, so that the client's answer finds it in on_password.
  socket.session_extensions().insert(exchange);
  msg::HalvernBackendMessage sasl{msg::startup::Authentication::sasl({std::string(kMechanism)})};
  if (auto r = co_await socket.send(sasl); !r) co_return r;
  // From here on_startup hands each message to on_password instead of looking for a start-up
  // packet.
  socket.set_state(ConnectionPhase::Kind::Authenticating);
  co_return Result<void>{};
}

HalvernError bad_scram(std::string_view what) {
  return HalvernError::invalid_scram_message(std::string(what));
}

// SASLInitialResponse: mechanism, Int32 length, client-first-message.
Result<std::string> on_initial(ScramExchange& ex, std::string_view body) {
  // The mechanism ends at the NUL and four length bytes must follow. For "SCRAM-SHA-256" the NUL
  // is at 13, the length at 14 to 17 and the client's message starts at 18, which makes 18 the
  // smallest body accepted here.
  auto nul = body.find('\0');
  if (nul == std::string_view::npos || body.size() < nul + 5)
    return std::unexpected(HalvernError::failed_to_coerce_password_message());
  std::string_view mechanism = body.substr(0, nul);
  if (mechanism != kMechanism)
    return std::unexpected(HalvernError::unsupported_sasl_auth_method(std::string(mechanism)));
  // Going through unsigned bytes keeps a value above 127 from being sign-extended into the higher
  // bits of the big-endian length.
  auto p = reinterpret_cast<const unsigned char*>(body.data() + nul + 1);
  int32_t length = static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                        (uint32_t{p[2]} << 8) | uint32_t{p[3]});
  std::string_view first = body.substr(nul + 5);
  // The length must match the rest of the body exactly, so trailing bytes are refused. So is -1,
  // which in this message stands for no initial response.
  if (length < 0 || static_cast<size_t>(length) != first.size())
    return std::unexpected(HalvernError::failed_to_coerce_password_message());

  // GS2 header: flag "," [authzid] ","
  if (first.empty()) return std::unexpected(bad_scram("empty client-first-message"));
  // Only the mechanism without "-PLUS" is offered, so a client that asks for channel binding
  // cannot be served; "n" and "y" both go on without it.
  if (first[0] == 'p') return std::unexpected(bad_scram("channel binding is not supported"));
  if (first[0] != 'n' && first[0] != 'y') return std::unexpected(bad_scram("invalid GS2 header"));
  auto c1 = first.find(',');
  auto c2 = c1 == std::string_view::npos ? c1 : first.find(',', c1 + 1);
  // The flag is one character, so the first comma must be at index 1. "n,,n=bob,r=abc" has commas
  // at 1 and 2, which gives the header "n,," and the bare message "n=bob,r=abc".
  if (c1 != 1 || c2 == std::string_view::npos)
    return std::unexpected(bad_scram("invalid GS2 header"));
  ex.gs2_header = std::string(first.substr(0, c2 + 1));
  ex.client_first_bare = std::string(first.substr(c2 + 1));
  std::vector<std::pair<char, std::string_view>> attrs;
  // The name in "n=" must be present but its value is not used: the role stays the one from the
  // start-up packet. As "n" must come first, a leading extension attribute is refused.
  if (!split_attrs(ex.client_first_bare, attrs) || attrs.size() < 2 || attrs[0].first != 'n' ||
      attrs[1].first != 'r' || attrs[1].second.empty())
    return std::unexpected(bad_scram("invalid client-first-message"));
  std::string_view client_nonce = attrs[1].second;
  for (char c : client_nonce)
    if (c < 0x21 || c > 0x7e || c == ',') return std::unexpected(bad_scram("invalid nonce"));
  // The client's part comes first, as SCRAM has the client check that the combined nonce begins
  // with its own. 18 random bytes encode to 24 base64 characters without padding, so "abc" becomes
  // a nonce of 27 characters.
  ex.nonce = std::string(client_nonce) + b64(random_bytes(kServerNonceBytes));
  ex.server_first = "r=" + ex.nonce + ",s=" + ex.verifier.salt_b64 +
                    ",i=" + std::to_string(ex.verifier.iterations);
  ex.step = ScramExchange::Step::AwaitFinal;
  return ex.server_first;
}

// SASLResponse with the client-final-message; the server-final-message.
Result<std::string> on_final(ScramExchange& ex, std::string_view final_message) {
  std::vector<std::pair<char, std::string_view>> attrs;
  // "c" and "r" must lead and the proof must come last; other attributes between them are allowed
  // and are covered by the signed text.
  if (!split_attrs(final_message, attrs) || attrs.size() < 3 || attrs[0].first != 'c' ||
      attrs[1].first != 'r' || attrs.back().first != 'p')
    return std::unexpected(bad_scram("invalid client-final-message"));
  // A header of "n,," must come back as "biws". This shows that the header was not altered between
  // the two messages.
  if (attrs[0].second != b64(ex.gs2_header))
    return std::unexpected(bad_scram("channel binding does not match"));
  if (attrs[1].second != ex.nonce) return std::unexpected(bad_scram("nonce does not match"));
  auto proof = morvalen_auth::base64_decode(attrs.back().second);
  if (!proof) return std::unexpected(bad_scram("invalid proof"));
  // The proof cannot cover itself, so the signed text stops before it. An attribute value holds no
  // comma, so the last ",p=" is the start of the final attribute.
  std::string_view without_proof = final_message.substr(0, final_message.rfind(",p="));
  std::string auth_message =
      ex.client_first_bare + "," + ex.server_first + "," + std::string(without_proof);
  auto msg_bytes = morvalen_auth::as_bytes(auth_message);
  auto signature = morvalen_auth::hmac(morvalen_auth::as_bytes(ex.verifier.stored_key), msg_bytes);
  // Checked before the loop below, which indexes the proof by the signature's length.
  if (proof->size() != signature.size())
    return std::unexpected(HalvernError::invalid_password(ex.user));
  morvalen_auth::Bytes client_key(signature.size());
  // The client sends its key XORed with the signature, so the same XOR recovers the key. Its
  // SHA-256 must equal the stored key, which lets the server check a password while holding only
  // the hash.
  for (size_t i = 0; i < signature.size(); ++i) client_key[i] = (*proof)[i] ^ signature[i];
  auto computed = morvalen_auth::sha256(client_key);
  // CRYPTO_memcmp takes the same time wherever the first difference lies. The sizes are compared
  // first because it reads computed.size() bytes from both sides.
  if (ex.doomed || computed.size() != ex.verifier.stored_key.size() ||
      CRYPTO_memcmp(computed.data(), ex.verifier.stored_key.data(), computed.size()) != 0)
    return std::unexpected(HalvernError::invalid_password(ex.user));
  // Proves to the client that the server holds the role's server key; it is reached only after the
  // proof has passed.
  auto server_signature =
      morvalen_auth::hmac(morvalen_auth::as_bytes(ex.verifier.server_key), msg_bytes);
  return "v=" + morvalen_auth::base64_encode(server_signature);
}

asio::awaitable<Result<void>> on_password(PgHandler& session, halvern::server::FramedSocket& socket,
                                          const msg::HalvernFrontendMessage& message) {
  auto ex = socket.session_extensions().get<ScramExchange>();
  const auto* password = message.get<msg::startup::PasswordMessageFamily>();
  // No exchange is there when none was opened or when finish has replaced it with null.
  if (!ex) co_return std::unexpected(HalvernError::invalid_sasl_state());
  if (!password) co_return std::unexpected(HalvernError::failed_to_coerce_password_message());
  std::string_view body = password->body.view();
  if (ex->step == ScramExchange::Step::AwaitInitial) {
    auto server_first = on_initial(*ex, body);
    if (!server_first) co_return std::unexpected(std::move(server_first.error()));
    msg::HalvernBackendMessage cont{msg::startup::Authentication::sasl_continue(*server_first)};
    co_return co_await socket.send(cont);
  }
  auto server_final = on_final(*ex, body);
  if (!server_final) co_return std::unexpected(std::move(server_final.error()));
  msg::HalvernBackendMessage fin{msg::startup::Authentication::sasl_final(*server_final)};
  // Queued rather than sent, as the messages of authenticated follow at once in the same batch.
  if (auto r = co_await socket.queue(fin); !r) co_return r;
  co_return co_await authenticated(session, socket, ex->role_oid);
}

}  // namespace

void set_role_lookup(RoleLookup lookup) {
  std::lock_guard lock(lookup_mu);
  // An empty function restores stored_role, so role_lookup never returns one that cannot be
  // called.
  installed_lookup() = lookup ? std::move(lookup) : RoleLookup(stored_role);
}

RoleLookup role_lookup() {
  std::lock_guard lock(lookup_mu);
  // Returns a copy, so the lookup itself, which reads storage, runs after the lock is released and
  // a replacement does not disturb a call in progress.
  return installed_lookup();
}

asio::awaitable<Result<void>> on_startup(PgHandler& session, halvern::server::FramedSocket& socket,
                                         const msg::HalvernFrontendMessage& message) {
  if (socket.state().kind() == ConnectionPhase::Kind::Authenticating)
    co_return co_await on_password(session, socket, message);
  const auto* packet = message.get<msg::startup::Startup>();
  // Outside the exchange, a message other than a start-up packet is passed over as success.
  if (!packet) co_return Result<void>{};
  co_return co_await on_startup_packet(session, socket, *packet);
}

namespace scram {

std::optional<Verifier> parse_verifier(std::string_view text) {
  // The accepted form is "SCRAM-SHA-256$4096:salt$stored:server", with the last three in base64.
  // That alphabet has neither ":" nor "$", so the first of each after the prefix marks a boundary,
  // and a "$" before the first ":" means the iteration count is malformed.
  if (!text.starts_with(kVerifierPrefix)) return std::nullopt;
  text.remove_prefix(kVerifierPrefix.size());
  auto colon = text.find(':');
  auto dollar = text.find('$');
  if (colon == std::string_view::npos || dollar == std::string_view::npos || dollar < colon)
    return std::nullopt;
  auto colon2 = text.find(':', dollar);
  if (colon2 == std::string_view::npos) return std::nullopt;
  Verifier v;
  std::string_view iterations = text.substr(0, colon);
  // Nine digits reach at most 999,999,999, which fits in 32 bits, so the sum below cannot
  // overflow.
  if (iterations.empty() || iterations.size() > 9) return std::nullopt;
  for (char c : iterations) {
    if (c < '0' || c > '9') return std::nullopt;
    // Builds on iterations starting at 0 in a new Verifier: "4096" goes through 4, 40, 409 and
    // 4096.
    v.iterations = v.iterations * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v.iterations == 0) return std::nullopt;
  // The salt stays in base64 because on_initial sends it in that form; it is decoded just to check
  // that it is valid and not empty.
  v.salt_b64 = std::string(text.substr(colon + 1, dollar - colon - 1));
  auto salt = morvalen_auth::base64_decode(v.salt_b64);
  auto stored = morvalen_auth::base64_decode(text.substr(dollar + 1, colon2 - dollar - 1));
  auto server = morvalen_auth::base64_decode(text.substr(colon2 + 1));
  // Both keys must be 32 bytes, the size of the SHA-256 digest that on_final compares with the
  // stored one.
  if (!salt || salt->empty() || !stored || stored->size() != 32 || !server || server->size() != 32)
    return std::nullopt;
  v.stored_key = bytes_string(*stored);
  v.server_key = bytes_string(*server);
  return v;
}

// Takes the salt as raw bytes and writes the form parse_verifier reads. An empty string means the
// derivation failed, and a caller must check for it before storing the result. The text reads back
// for a salt that is not empty and for 1 to 999,999,999 iterations.
std::string make_verifier(std::string_view password, std::string_view salt, uint32_t iterations) {
  auto creds =
      morvalen_auth::derive_credentials(password, iterations, morvalen_auth::as_bytes(salt));
  if (!creds) return {};
  return std::string(kVerifierPrefix) + std::to_string(iterations) + ":" + b64(salt) + "$" +
         morvalen_auth::base64_encode(creds->stored_key) + ":" +
         morvalen_auth::base64_encode(creds->server_key);
}

}  // namespace scram
}  // namespace morvalen_pgserver::startup
