/*
 * Answers small diagnostic commands by building one reply document per call and passing it through
 * a shared helper that appends the ok field. Many of the values are fixed constants; host_info
 * also consults the running process for its host name and processor count, and get_cmd_line_opts
 * follows the context's authentication setting. No state is kept between calls. fsync differs from
 * the rest: it goes to storage, can fail, and reports success after the checkpoint has finished.
 */
#include "morvalen_commands/diagnostics.h"

#include <sched.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "morvalen_commands/handshake.h"
#include "morvalen_commands/util.h"

namespace morvalen_commands::diagnostics {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kDefaultHostname = "morvalen";

#if defined(__x86_64__)
constexpr std::string_view kCpuArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kCpuArch = "aarch64";
#else
constexpr std::string_view kCpuArch = "unknown";
#endif

// Takes the document by value so that a handler can move its reply in, and appends ok after the
// handler's own fields.
BsonDocument ok_reply(BsonDocument reply) {
  reply.append("ok", 1.0);
  return reply;
}

// The parameters getParameter knows, in the order "*" lists them. Fixed:
// they do not follow the daemon's own settings.
BsonDocument parameter_table() {
  return BsonDocument{
      {"featureCompatibilityVersion", BsonDocument{{"version", "7.0"}}},
      {"enableTestCommands", true},
      {"logLevel", int32_t{0}},
      {"quiet", false},
      {"authenticationMechanisms", BsonArray{"SCRAM-SHA-256", "MONGODB-X509"}},
      {"version", handshake::kServerVersion},
  };
}

// Processors this process may run on; 1 when that cannot be told.
int32_t available_cores() {
  // The affinity mask is asked first because it reflects pinning: a process limited to 2 of 16
  // processors reports 2.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // The call above can fail, for instance when the kernel's mask is larger than cpu_set_t. The
  // standard library may answer 0 for unknown, hence the floor of 1.
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int32_t>(hw) : 1;
}

std::string hostname() {
  const char* env = std::getenv("HOSTNAME");
  // BSON strings must be UTF-8, so a host name with invalid bytes is replaced by the default, as
  // an unset one is. A variable that is set but empty passes through as an empty string.
  if (env == nullptr || !morvalen_core::is_valid_utf8(env)) return std::string(kDefaultHostname);
  return env;
}

}  // namespace

HandlerResult whatsmyuri(const BsonDocument& /*body*/, CommandContext& /*ctx*/) {
  return ok_reply(BsonDocument{{"you", "127.0.0.1:0"}});
}

HandlerResult get_parameter(const BsonDocument& body, CommandContext& /*ctx*/) {
  const BsonDocument table = parameter_table();
  std::vector<std::string_view> requested;
  for (const auto& [name, value] : body) {
    // The command's own field and $-prefixed ones such as $db are envelope, not parameter names.
    if (name == "getParameter" || name.starts_with('$')) continue;
    requested.push_back(name);
  }
  const BsonValue* selector = body.get("getParameter");
  // A bare {getParameter: 1} names nothing and so gets the whole table; "*" gets it even when
  // names are present as well.
  const bool all = requested.empty() ||
                   (selector != nullptr && selector->is_string() && selector->as_string() == "*");
  if (all) return ok_reply(table);

  BsonDocument reply;
  // Fields follow the order of the request, not of the table. Names the table lacks are left out,
  // so a request with just unknown names gets a reply holding ok alone.
  for (std::string_view name : requested) {
    // A name asked for twice still yields one field.
    if (const BsonValue* value = table.get(name); value != nullptr) reply.set(name, *value);
  }
  return ok_reply(std::move(reply));
}

HandlerResult connection_status(const BsonDocument& /*body*/, CommandContext& /*ctx*/) {
  return ok_reply(BsonDocument{{"authInfo", BsonDocument{
                                                {"authenticatedUsers", BsonArray{}},
                                                {"authenticatedUserRoles", BsonArray{}},
                                                {"authenticatedUserPrivileges", BsonArray{}},
                                            }}});
}

HandlerResult get_cmd_line_opts(const BsonDocument& /*body*/, CommandContext& ctx) {
  BsonArray argv{"morvalen"};
  BsonDocument parsed{{"net", BsonDocument{}}, {"storage", BsonDocument{}}};
  // Both views of the command line change together here, so argv and parsed cannot disagree about
  // authentication.
  if (ctx.require_auth) {
    parsed.append("security", BsonDocument{{"authorization", "enabled"}});
    argv.emplace_back("--auth");
  }
  return ok_reply(BsonDocument{{"argv", std::move(argv)}, {"parsed", std::move(parsed)}});
}

HandlerResult host_info(const BsonDocument& /*body*/, CommandContext& /*ctx*/) {
  BsonDocument system{
      {"hostname", hostname()},
      {"cpuArch", kCpuArch},
      {"numCores", available_cores()},
      {"memSizeMB", int64_t{0}},
  };
  BsonDocument os{{"type", "linux"}, {"name", "linux"}, {"version", ""}};
  return ok_reply(BsonDocument{
      {"system", std::move(system)}, {"os", std::move(os)}, {"extra", BsonDocument{}}});
}

HandlerResult fsync(const BsonDocument& body, CommandContext& ctx) {
  const BsonValue* lock = body.get("lock");
  // Checked before storage is looked up, so a lock request gets this refusal even when no storage
  // is available.
  if (lock != nullptr && lock->is_bool() && lock->as_bool()) {
    // Refused as an ordinary reply document rather than an error value.
    return CommandError::failed_to_parse("fsync with lock:true is not supported by MorvalenDB")
        .into_reply();
  }
  // The client relies on fsync's answer meaning its writes are durable.
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  // A failed checkpoint is returned as an error, so an ok reply is never sent for writes that did
  // not reach it.
  if (auto done = (*store)->checkpoint(); !done) {
    return std::unexpected(util::command_error_during(done.error(), "fsync"));
  }
  return ok_reply(BsonDocument{{"numFiles", int32_t{1}}});
}

}  // namespace morvalen_commands::diagnostics
