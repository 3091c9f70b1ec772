/*
 * Records finished commands in the system.profile collection of their database, as far as that
 * database's profile settings ask for it. profile_eligible tells which commands qualify at all,
 * and maybe_record_profile compares the level and the elapsed time with the settings before it
 * builds an entry. profiled_command supplies the command for that entry, with session fields
 * dropped and secrets masked. Nothing here keeps state between calls.
 */
#include "morvalen_commands/profiler.h"

#include <algorithm>
#include <cstring>
#include <array>

namespace morvalen_commands {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kProfileCollection = "system.profile";
constexpr int32_t kDefaultSlowMs = 100;
// What a secret is replaced with in a recorded command.
constexpr std::string_view kRedacted = "xxx";

// Lengths first, in line: every command passes several of these lists,
// and most entries differ from its name in length.
template <size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& list) {
  for (const std::string_view entry : list) {
    // The empty case is settled before memcmp, because an empty view may hold a null pointer,
    // which memcmp must not be given even for zero bytes.
    if (entry.size() == name.size() &&
        (name.empty() || std::memcmp(entry.data(), name.data(), name.size()) == 0)) {
      return true;
    }
  }
  return false;
}

std::string_view profile_op(std::string_view name) {
  if (name == "insert") return "insert";
  if (name == "update") return "update";
  if (name == "delete") return "remove";
  if (name == "find") return "query";
  // Commands without an operation name of their own, such as aggregate, are all recorded as
  // "command".
  return "command";
}

// Fields of the command body that carry a secret: a user's password, and
// the SASL conversation (which holds password proofs).
bool is_secret_field(std::string_view name, std::string_view field) {
  // "pwd" is masked in any command, but "payload" only in the authentication commands, as
  // elsewhere it may be an ordinary field.
  if (field == "pwd") return true;
  static constexpr std::array<std::string_view, 3> kSasl = {"saslStart", "saslContinue",
                                                            "authenticate"};
  return field == "payload" && one_of(name, kSasl);
}

}  // namespace

bool profile_eligible(std::string_view name, const BsonDocument& body) {
  static constexpr std::array<std::string_view, 16> kNever = {
      "ping",        "hello",           "isMaster",         "ismaster",   "buildInfo",
      "buildinfo",   "saslStart",       "saslContinue",     "whatsmyuri", "startSession",
      "endSessions", "refreshSessions", "connectionStatus", "getMore",    "killCursors",
      "profile"};
  if (one_of(name, kNever)) return false;
  if (!body.empty()) {
    // The first field of a command names its target. Commands on the profile collection itself are
    // left out, so reading the profile does not add to it.
    const BsonValue& target = body.at(0).second;
    if (target.is_string() && target.as_string() == kProfileCollection) return false;
  }
  return true;
}

BsonDocument profiled_command(const BsonDocument& body) {
  static constexpr std::array<std::string_view, 4> kDropped = {"$db", "$clusterTime", "lsid",
                                                               "$readPreference"};
  // The first field's name is the command's name, which decides whether "payload" is a secret.
  const std::string_view name = body.empty() ? std::string_view() : body.at(0).first;
  BsonDocument command;
  for (const auto& [field, value] : body) {
    if (one_of(field, kDropped)) continue;
    if (is_secret_field(name, field)) {
      // The field stays in place with a masked value, so the record still shows that it was sent.
      command.append(field, BsonValue(kRedacted));
    } else {
      command.append(field, value);
    }
  }
  return command;
}

void maybe_record_profile(std::string_view name, const BsonDocument& body,
                          const BsonDocument& reply, std::chrono::steady_clock::time_point start,
                          CommandContext& ctx) {
  if (!ctx.storage) return;
  auto settings = ctx.storage->shared_profile(ctx.db);
  // No settings for the database, or a failure to read them, means no profiling and not an error.
  if (!settings || *settings == nullptr) return;
  const BsonValue* level = (*settings)->get("level");
  // Tested before any timing or copying, so a database with profiling off costs little more than
  // the settings lookup.
  if (!level || !level->is_int32() || level->as_int32() == 0) return;
  const BsonValue* slow = (*settings)->get("slowms");
  const int64_t slowms = slow && slow->is_int32() ? slow->as_int32() : kDefaultSlowMs;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int64_t millis =
      elapsed.count() < 0 ? 0
                          : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // At level 1 only slow commands are kept: with slowms at 100, one of 99 ms is dropped and one of
  // 100 ms recorded. Other nonzero levels record whatever the duration.
  if (level->as_int32() == 1 && millis < slowms) return;

  const BsonValue* ok_field = reply.get("ok");
  const bool ok = ok_field && ok_field->is_double() && ok_field->as_double() == 1.0;
  std::string ns = ctx.db;
  // {find: "items"} on database "shop" gives "shop.items". A command whose first value is not a
  // string, or is empty, is recorded under the database name alone.
  if (!body.empty() && body.at(0).second.is_string() && !body.at(0).second.as_string().empty()) {
    ns += '.';
    ns += body.at(0).second.as_string();
  }
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  BsonDocument entry{
      {"ts", morvalen_core::BsonDateTime{now_ms}},
      {"op", profile_op(name)},
      {"ns", std::move(ns)},
      {"command", profiled_command(body)},
      {"millis", static_cast<int32_t>(static_cast<uint32_t>(millis))},
      {"ok", ok ? 1.0 : 0.0},
      {"client", ""},
  };
  // Only failed commands carry the errMsg field, and only when the reply has a text for it.
  if (!ok) {
    if (const BsonValue* errmsg = reply.get("errmsg"); errmsg && errmsg->is_string()) {
      entry.append("errMsg", errmsg->as_string());
    }
  }
  std::vector<storage::RawDoc> docs;
  docs.push_back(morvalen_core::encode_document(entry));
  // The outcome is ignored: profiling never changes the command's answer.
  (void)ctx.storage->insert(ctx.db, kProfileCollection, std::move(docs), true);
}

}  // namespace morvalen_commands
