// currentOp and killOp.
#include "morvalen_commands/diagnostics_ops.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "morvalen_commands/admin.h"
#include "morvalen_commands/auth.h"
#include "morvalen_commands/operations.h"

namespace morvalen_commands::admin {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;

// Reports running commands from the shared operation registry when the context has one. Without it
// the list still has one entry, describing this very command from the connection id, database,
// body and auth state at hand.
HandlerResult current_op(const BsonDocument& body, CommandContext& ctx) {
  BsonArray inprog;
  if (ctx.operations) {
    // Every connection's running command, this one included.
    for (BsonDocument& entry : operations::inprog_entries(*ctx.operations)) {
      inprog.emplace_back(std::move(entry));
    }
  } else {
    inprog.emplace_back(operations::inprog_entry(ctx.conn_id, ctx.db, body, 0, ctx.auth));
  }
  return BsonDocument{{"inprog", std::move(inprog)}, {"ok", 1.0}};
}

}  // namespace morvalen_commands::admin

namespace morvalen_commands::diagnostics {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kKilled = "operation killed";
constexpr std::string_view kNoSuchOp = "no operation with that opid";
constexpr std::string_view kNoRegistry = "no connection registry";

// Accepts an optional sign and decimal digits filling the whole text: "+5" gives 5 and "-5" gives
// -5, while "", "+-5", " 5", "5x" and values beyond 64 bits give nothing.
std::optional<int64_t> from_text(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  // std::from_chars does not accept a leading plus, so it is removed first. A minus after it is
  // then treated as a non-digit and rejected below.
  if (plus) text.remove_prefix(1);
  const std::string_view digits =
      !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whole numbers convert, so 7.0 gives 7, while 7.5, NaN and the infinities give nothing.
std::optional<int64_t> from_double(double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // Casting an out-of-range double is undefined, so large values are clamped first. The bounds
  // differ because 2^63 does not fit in int64_t but -2^63 does.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// "None" for a missing field, "Some(<typed value>)" for a present one.
std::string rendering(const BsonValue* op) {
  return op ? "Some(" + admin::typed_form(*op) + ")" : std::string("None");
}

}  // namespace

// Reads an operation id from any of the accepted BSON types; nothing is returned for a missing
// field, another type, or a value that is not a whole number.
std::optional<int64_t> operation_id(const BsonValue* op) {
  if (!op) return std::nullopt;
  if (op->is_int32()) return op->as_int32();
  if (op->is_int64()) return op->as_int64();
  if (op->is_double()) return from_double(op->as_double());
  if (op->is_string()) return from_text(op->as_string());
  return std::nullopt;
}

// Tries the operation registry first and the connection killer second. An op that cannot be read
// as an integer is an error, whereas an id that matches nothing still answers ok: 1 and says so in
// info.
HandlerResult kill_op(const BsonDocument& body, CommandContext& ctx) {
  const BsonValue* op = body.get("op");
  const std::optional<int64_t> id = operation_id(op);
  if (!id) {
    return std::unexpected(
        CommandError::type_mismatch("killOp requires an integer `op` field, got " + rendering(op)));
  }
  // A command running on another connection is stopped where it stands
  // and answers Interrupted on a connection that stays open; an idle
  // connection, or the caller's own, is closed.
  if (ctx.operations && *id >= 0 && static_cast<uint64_t>(*id) != ctx.conn_id &&
      ctx.operations->kill(static_cast<uint64_t>(*id))) {
    return BsonDocument{{"info", std::string(kKilled)}, {"ok", 1.0}};
  }
  // Reached when the registry is absent, did not accept the id, or was skipped for the caller's
  // own connection. This text stands if there is no killer either.
  std::string_view info = kNoRegistry;
  if (ctx.killer) {
    // Connection ids start at 1, so a negative id matches nothing.
    const bool killed = *id >= 0 && ctx.killer->kill(static_cast<uint64_t>(*id));
    info = killed ? kKilled : kNoSuchOp;
  }
  return BsonDocument{{"info", std::string(info)}, {"ok", 1.0}};
}

}  // namespace morvalen_commands::diagnostics
