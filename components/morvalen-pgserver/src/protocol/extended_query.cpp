// The extended query protocol: Parse, Bind, Describe, Execute, Close,
// Flush and Sync.
//
// Completion messages are queued, not flushed: a client pipelines its
// messages up to Sync (or Flush), and one write then carries every answer.
// Describing (which plans) and ending the group run on a pool thread; the
// parameters are prepared on the connection's task, each thread
// installing the session's types before it casts.
#include "halvern/api/extended_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "morvalen_pgplan/params.h"
#include "morvalen_pgserver/encoding.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/server.h"
#include "morvalen_pgserver/setting_values.h"
#include "portal_statement.h"
#include "statement_text.h"

namespace morvalen_pgserver {
namespace {

namespace msg = halvern::messages;
namespace eq = halvern::messages::extendedquery;
namespace rsp = halvern::messages::response;
namespace results = halvern::api::results;
namespace query = halvern::api::query;
using Kind = halvern::api::ConnectionPhase::Kind;
using FramedSocket = PgHandler::FramedSocket;
using halvern::api::DEFAULT_NAME;
using halvern::api::name_or_default;
using halvern::api::name_view_or_default;

constexpr std::string_view kBindCountState = "08P01";

// Throughout, a call whose arguments are temporaries is made before its
// co_await, never inside it: g++ 12 destroys a temporary made inside a
// co_await expression twice.

asio::awaitable<halvern::Result<void>> queue(FramedSocket& socket,
                                             const msg::HalvernBackendMessage& message) {
  co_return co_await socket.queue(message);
}

asio::awaitable<halvern::Result<void>> queue_each(FramedSocket& socket,
                                                  std::vector<msg::HalvernBackendMessage> messages) {
  for (const auto& m : messages)
    if (auto ok = co_await socket.queue(m); !ok) co_return ok;
  co_return halvern::Result<void>{};
}

// The coroutine that queues `messages` in order, or nullopt when there are
// none: the notices and parameter reports a statement leaves are nearly
// always none, and then no coroutine is made and awaited for them.
std::optional<asio::awaitable<halvern::Result<void>>> queue_taken(
    FramedSocket& socket, std::vector<msg::HalvernBackendMessage> messages) {
  if (messages.empty()) return std::nullopt;
  return queue_each(socket, std::move(messages));
}

// The stored statement of that name. A named one that DEALLOCATE took off
// the session's list is gone for the protocol too.
std::shared_ptr<const StoredStatement> find_statement(PgHandler& s, FramedSocket& socket,
                                                      std::string_view name) {
  auto& store = socket.portal_store<ParsedStatement>();
  auto statement = store.get_statement(name);
  if (!statement || name == DEFAULT_NAME) return statement;
  std::lock_guard lock(s.prepared.mu);
  const bool listed = std::any_of(s.prepared.value.begin(), s.prepared.value.end(),
                                  [&](const PreparedRecord& r) { return r.name == name; });
  if (listed) return statement;
  store.remove_statement(name);
  return nullptr;
}

// A Bind must carry one value for each of the statement's parameters: the
// larger of its declared types and the highest $n of its text.
halvern::Result<void> check_parameter_count(const StoredStatement& statement,
                                            const eq::Bind& message) {
  const size_t required =
      std::max<size_t>(statement.statement.max_param, statement.declared_oids.size());
  const size_t supplied = message.parameters.size();
  if (supplied == required) return {};
  return std::unexpected(user_error(
      kBindCountState, fmt::format("bind message supplies {} parameters, but prepared statement "
                                   "\"{}\" requires {}",
                                   supplied, message.statement_name.value_or(""), required)));
}

// Columns are binary when the portal asked for binary for all of them.
bool wants_binary_results(const halvern::api::portal::Format& format) {
  using FormatKind = halvern::api::portal::Format::Kind;
  switch (format.kind()) {
    case FormatKind::UnifiedBinary:
      return true;
    case FormatKind::UnifiedText:
      return false;
    case FormatKind::Individual:
      if (format.codes().empty()) return false;
      for (int16_t code : format.codes())
        if (code != 1) return false;
      return true;
  }
  return false;
}

// What a portal's statement needs before it runs: its parameter values and
// type names, or the error that stops it.
struct PreparedRun {
  halvern::Result<std::vector<morvalen_core::BsonValue>> values =
      std::vector<morvalen_core::BsonValue>{};
  morvalen_pgplan::ParamTypes names;
};

using RunTypes = StatementCache::RunTypes;

// Whether each bound value of the portal came in binary.
std::vector<bool> binary_formats(const Portal& portal) {
  std::vector<bool> out(portal.parameters.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = portal.parameter_format.is_binary(i);
  return out;
}

// Whether `binary` holds the format of each of the portal's values, read
// in place: no list is made for an Execute whose types are kept.
bool same_formats(const std::vector<bool>& binary, const Portal& portal) {
  if (binary.size() != portal.parameters.size()) return false;
  for (size_t i = 0; i < binary.size(); ++i)
    if (binary[i] != portal.parameter_format.is_binary(i)) return false;
  return true;
}

// The run types the statement's cache keeps for parameters in the
// portal's formats, in `context`; none when they must be worked out.
std::shared_ptr<const RunTypes> kept_run_types(const StoredStatement& st, const Portal& portal,
                                               const std::optional<PlanningContext>& context) {
  StatementCache::Use cache(*st.statement.cache, context);
  if (cache.keeps() && cache->run_types && same_formats(cache->run_types->binary, portal))
    return cache->run_types;
  return nullptr;
}

void keep_run_types(const StoredStatement& st, std::shared_ptr<const RunTypes> run,
                    const std::optional<PlanningContext>& context) {
  StatementCache::Use cache(*st.statement.cache, context);
  if (cache.keeps()) cache->run_types = std::move(run);
}

// The effective type of each slot for `names`: the statement's cached
// ones when they were worked out for the same names.
std::vector<std::optional<WireType>> slot_types(PgHandler& s, const StoredStatement& st,
                                                const morvalen_pgplan::ParamTypes& names,
                                                const std::optional<PlanningContext>& context) {
  StatementCache::Use cache(*st.statement.cache, context);
  if (cache.keeps() && cache->effective_types && cache->effective_types->names == names)
    return cache->effective_types->types;
  auto types = effective_param_types(s, st, names);
  if (cache.keeps()) cache->effective_types = StatementCache::EffectiveTypes{names, types};
  return types;
}

// Whether the statement may start its group without a store transaction:
// its last run was a plain read, no block or group transaction is open,
// and the isolation gives each statement its own snapshot, so a group
// transaction opened by a later statement sees what it would have seen.
bool reads_without_transaction(PgHandler& s, const StoredStatement& st) {
  if (!st.statement.cache->reads_only.load(std::memory_order_relaxed) ||
      s.extended_group.load() || s.in_transaction.load())
    return false;
  {
    std::lock_guard lock(s.user_txn_mu);
    if (s.user_txn) return false;
  }
  std::lock_guard lock(s.settings()->mu);
  return s.settings()->derived().statement_snapshots;
}

// The names and types depend on the portal only through its formats: a
// statement executed again with values in the same formats, in the same
// planning context, reads both from its cache in one look.
PreparedRun prepare_run(PgHandler& s, const Portal& portal,
                        const std::optional<PlanningContext>& context) {
  PreparedRun out;
  s.install_user_types();
  const StoredStatement& st = *portal.statement;
  // The run reaches its planning without a wait in between: when its
  // section runs on this thread, it takes these lists and this context as
  // they are, unless anything was installed or defined since.
  hand_off_run(s, st.statement.cache.get(), context);
  std::shared_ptr<const RunTypes> run = kept_run_types(st, portal, context);
  if (run) {
    out.names = run->names;
  } else {
    out.names = inferred_param_names(s, st, context);
    type_untyped_binary_params(s, portal, out.names, context);
  }
  // The group's implicit transaction, when no block is open; its failure
  // is no failure of the statement. A statement whose last run was a
  // plain read waits without one: its run opens it should it be anything
  // else this time.
  if (reads_without_transaction(s, st)) {
    s.defer_extended_group();
  } else if (auto opened = s.open_extended_group(); !opened) {
    out.values = std::unexpected(std::move(opened.error()));
    return out;
  }
  if (!run) {
    auto types = slot_types(s, st, out.names, context);
    auto made = std::make_shared<const RunTypes>(
        RunTypes{.binary = binary_formats(portal), .names = out.names, .types = std::move(types)});
    keep_run_types(st, made, context);
    run = std::move(made);
  }
  out.values = decode_bound_parameters(s, portal, run->types);
  if (!out.values) s.mark_failed();
  return out;
}

// The ErrorResponse of `error`, queued. Apart from the Sync that seldom
// sends one, so that the error's fields take no room in its frame.
asio::awaitable<halvern::Result<void>> queue_error_response(FramedSocket& socket,
                                                            halvern::HalvernError error) {
  const msg::HalvernBackendMessage response{rsp::ErrorResponse(std::move(error).into_error_info())};
  co_return co_await socket.queue(response);
}

}  // namespace

asio::awaitable<halvern::Result<void>> PgHandler::on_parse(FramedSocket& socket,
                                                           const eq::Parse& message) {
  if (auto fits = refuse_oversized_query(message.raw_query.view()); !fits) {
    mark_failed();
    co_return fits;
  }
  auto decoded = encoding::decode_strict(client_encoding(), message.raw_query.view());
  if (!decoded) {
    mark_failed();
    co_return std::unexpected(std::move(decoded.error()));
  }
  auto text = apply_string_syntax(*decoded);
  if (auto sent = co_await flush_notices(socket); !sent) co_return sent;
  if (!text) co_return std::unexpected(std::move(text.error()));

  // The session's cache for the text is the statement's; no cache of its
  // own is made to be dropped.
  auto cache = statement_cache_for(*this, *text, message.type_oids);
  const uint64_t max_param =
      std::min(morvalen_pgplan::max_param_number(*text), morvalen_pgplan::kMaxParamNumber);
  auto statement = std::make_shared<StoredStatement>(
      StoredStatement{.name = name_or_default(message.name),
                      .statement = ParsedStatement{.text = std::move(*text),
                                                   .max_param = max_param,
                                                   .cache = std::move(cache)},
                      .declared_types = {},
                      .declared_oids = message.type_oids});
  for (uint32_t oid : message.type_oids) {
    std::optional<WireType> type;
    if (oid != 0) type = WireType::from_oid(oid);
    if (type) statement->statement.known_types.push_back(*type);
    statement->declared_types.push_back(std::move(type));
  }

  if (message.name && !message.name->empty()) {
    auto make = [this, &statement] {
      install_user_types();
      return prepared_record(*this, *statement);
    };
    auto call = server::on_pool<PreparedRecord>(make);
    PreparedRecord record = co_await std::move(call);
    std::lock_guard lock(prepared.mu);
    std::erase_if(prepared.value, [&](const PreparedRecord& r) { return r.name == record.name; });
    prepared.value.push_back(std::move(record));
  }
  socket.portal_store<ParsedStatement>().store_statement(std::move(statement));
  const msg::HalvernBackendMessage done{eq::ParseComplete{}};
  if (auto queued = socket.queue_now(done)) co_return std::move(*queued);
  co_return co_await queue(socket, done);
}

asio::awaitable<halvern::Result<void>> PgHandler::on_bind(FramedSocket& socket,
                                                          const eq::Bind& message) {
  auto& store = socket.portal_store<ParsedStatement>();
  const std::string_view statement_name = name_view_or_default(message.statement_name);
  auto statement = find_statement(*this, socket, statement_name);
  if (!statement)
    co_return std::unexpected(
        halvern::HalvernError::statement_not_found(std::string(statement_name)));
  if (auto counted = check_parameter_count(*statement, message); !counted)
    co_return std::unexpected(std::move(counted.error()));
  auto portal = store.portal_to_fill(name_view_or_default(message.portal_name));
  portal->assign_bind(message, std::move(statement));
  store.store_portal(std::move(portal));
  const msg::HalvernBackendMessage done{eq::BindComplete{}};
  if (auto queued = socket.queue_now(done)) co_return std::move(*queued);
  co_return co_await queue(socket, done);
}

asio::awaitable<halvern::Result<void>> PgHandler::on_execute(FramedSocket& socket,
                                                             const eq::Execute& message) {
  if (socket.state().kind() != Kind::Ready)
    co_return std::unexpected(halvern::HalvernError::not_ready_for_query());
  query::ExecuteOutcome outcome;
  outcome.status = socket.transaction_status();
  socket.set_state(Kind::QueryRunning);
  // A negative limit extends to a count that never stops the rows.
  const auto row_limit = static_cast<uint64_t>(static_cast<int64_t>(message.max_rows));
  auto& store = socket.portal_store<ParsedStatement>();
  const std::string_view name = name_view_or_default(message.name);
  auto portal = store.get_portal(name);
  if (!portal)
    co_return std::unexpected(halvern::HalvernError::portal_not_found(std::string(name)));

  bool started = false;
  {
    std::lock_guard lock(portal->state->mutex);
    started = portal->state->phase != halvern::api::portal::PortalExecutionState::Phase::NotStarted;
  }
  if (started) {
    auto call = query::write_portal_rows(socket, *portal->state, row_limit);
    if (auto ok = co_await std::move(call); !ok) co_return ok;
  } else {
    binary_results.store(wants_binary_results(portal->result_format));
    // After a definition change, the statement's result columns must still
    // be those it was prepared with.
    const auto context = planning_context(*this);
    if (result_check_due(*portal->statement, context)) {
      auto check = [this, &portal] { return check_result_unchanged(*this, *portal->statement); };
      auto call = server::on_pool<halvern::Result<void>>(check);
      if (auto checked = co_await std::move(call); !checked) co_return checked;
    }
    // Naming, decoding and opening the group are short and need no
    // blocking section; the statement itself runs in one (run_typed).
    PreparedRun run = prepare_run(*this, *portal, context);
    if (!run.values) co_return std::unexpected(std::move(run.values.error()));
    // Without a row limit the portal's rows all go out in this Execute.
    results_sent_at_once.store(message.max_rows == 0);
    auto call = run_typed(portal->statement->statement.text, std::move(*run.values),
                          std::move(run.names), 0, portal->statement->statement.cache);
    auto ran = co_await std::move(call);
    results_sent_at_once.store(false);
    if (auto call = queue_taken(socket, take_notices()))
      if (auto sent = co_await std::move(*call); !sent) co_return sent;
    if (reset_txn_status.exchange(false)) outcome.status = rsp::kTransactionIdle;
    if (auto call = queue_taken(socket, take_pending_params()))
      if (auto reported = co_await std::move(*call); !reported) co_return reported;
    // The plan that ran read the catalog after the check above: its
    // columns are the ones its rows have.
    if (ran && !ran->empty())
      if (auto same = check_executed_columns(*this, *portal->statement, ran->front()); !same)
        ran = std::unexpected(std::move(same.error()));
    if (!ran) {
      // The statement's own failure inside a block leaves it failed.
      socket.set_transaction_status(in_transaction.load() ? rsp::kTransactionFailed
                                                          : outcome.status);
      co_return std::unexpected(std::move(ran.error()));
    }
    if (ran->empty()) ran->emplace_back(results::EmptyQuery{});
    auto send = query::send_execute_response(socket, std::move(ran->front()), *portal->state,
                                             row_limit, outcome);
    if (auto ok = co_await std::move(send); !ok) co_return ok;
    if (outcome.ended_transaction) store.rm_portal(DEFAULT_NAME);
  }
  if (socket.state().kind() != Kind::Copy) {
    socket.set_state(Kind::Ready);
    socket.set_transaction_status(outcome.status);
  }
  co_return halvern::Result<void>{};
}

asio::awaitable<halvern::Result<void>> PgHandler::on_describe(FramedSocket& socket,
                                                              const eq::Describe& message) {
  auto& store = socket.portal_store<ParsedStatement>();
  // The message outlives every wait below: its name is read in place.
  const std::string_view name = name_view_or_default(message.name);
  if (message.target_type == 'S') {
    auto statement = find_statement(*this, socket, name);
    if (!statement)
      co_return std::unexpected(halvern::HalvernError::statement_not_found(std::string(name)));
    auto describe = [this, &statement]() -> halvern::Result<StatementDescription> {
      const auto context = planning_context(*this);
      {
        StatementCache::Use cache(*statement->statement.cache, context);
        if (cache.keeps() && cache->statement_description) {
          auto kept = *cache->statement_description;
          if (auto noted = note_result_columns(*this, *statement, kept.fields, context); !noted)
            return std::unexpected(std::move(noted.error()));
          return kept;
        }
      }
      bool not_fixed = false;
      auto described = describe_statement(*this, *statement, &not_fixed);
      if (!described || not_fixed) return described;
      if (auto noted = note_result_columns(*this, *statement, described->fields, context); !noted)
        return std::unexpected(std::move(noted.error()));
      StatementCache::Use cache(*statement->statement.cache, context);
      if (cache.keeps())
        cache->statement_description = std::make_shared<const StatementDescription>(*described);
      return described;
    };
    auto call = server::on_pool<halvern::Result<StatementDescription>>(describe);
    auto described = co_await std::move(call);
    if (!described) co_return std::unexpected(std::move(described.error()));
    auto send =
        query::send_statement_description(socket, described->parameter_oids, described->fields);
    co_return co_await std::move(send);
  }
  if (message.target_type != 'P')
    co_return std::unexpected(halvern::HalvernError::invalid_target_type(message.target_type));
  auto portal = store.get_portal(name);
  if (!portal) {
    // A cursor that DECLARE opened answers for a portal of its name.
    std::optional<std::vector<results::FieldInfo>> fields;
    {
      std::lock_guard lock(cursors.mu);
      if (auto it = cursors.value.find(std::string(name)); it != cursors.value.end())
        fields = it->second.fields;
    }
    if (!fields)
      co_return std::unexpected(halvern::HalvernError::portal_not_found(std::string(name)));
    auto send = query::send_describe_response(socket, fields);
    co_return co_await std::move(send);
  }
  const bool binary = wants_binary_results(portal->result_format);
  binary_results.store(binary);
  auto describe = [this, &portal]() -> halvern::Result<DescribedFields> {
    const StoredStatement& st = *portal->statement;
    const auto context = planning_context(*this);
    bool not_fixed = false;
    auto described = kept_text_fields(*this, st, DescribeMode{.not_fixed = &not_fixed}, context);
    if (!described) return described;
    if (!not_fixed)
      if (auto noted = note_result_columns(*this, st, *described, context); !noted)
        return std::unexpected(std::move(noted.error()));
    return described;
  };
  // Columns kept from an earlier description in the same context need no
  // planning, and so no pool thread: the usual case of a statement a
  // client describes before every execution.
  halvern::Result<DescribedFields> described;
  const auto context = planning_context(*this);
  if (auto kept = cached_text_fields(*portal->statement, context)) {
    if (auto noted = note_result_columns(*this, *portal->statement, *kept, context); !noted)
      co_return std::unexpected(std::move(noted.error()));
    // Text columns go out as they are kept, without a copy of the list.
    if (!binary || !*kept) {
      auto send = query::send_describe_response(socket, *kept);
      co_return co_await std::move(send);
    }
    described = *kept;
  } else {
    auto call = server::on_pool<halvern::Result<DescribedFields>>(describe);
    described = co_await std::move(call);
  }
  if (!described) co_return std::unexpected(std::move(described.error()));
  // The format is all that binary results change in a description.
  if (binary && *described)
    for (auto& f : **described) f = rebind_field_format(f);
  auto send = query::send_describe_response(socket, *described);
  co_return co_await std::move(send);
}

asio::awaitable<halvern::Result<void>> PgHandler::on_close(FramedSocket& socket,
                                                           const eq::Close& message) {
  auto& store = socket.portal_store<ParsedStatement>();
  const bool named = message.name && !message.name->empty();
  const std::string name = name_or_default(message.name);
  if (message.target_type == 'S') {
    if (named) {
      std::lock_guard lock(prepared.mu);
      std::erase_if(prepared.value, [&](const PreparedRecord& r) { return r.name == name; });
    }
    store.remove_statement(name);
  } else if (message.target_type == 'P') {
    store.rm_portal(name);
    if (named) {
      std::optional<CursorState> closed;  // released after the lock
      std::lock_guard lock(cursors.mu);
      if (auto it = cursors.value.find(name); it != cursors.value.end()) {
        closed = std::move(it->second);
        cursors.value.erase(it);
      }
    }
  }
  const msg::HalvernBackendMessage done{eq::CloseComplete{}};
  if (auto queued = socket.queue_now(done)) co_return std::move(*queued);
  co_return co_await queue(socket, done);
}

asio::awaitable<halvern::Result<void>> PgHandler::on_flush(FramedSocket& socket, const eq::Flush&) {
  co_return co_await socket.flush();
}

asio::awaitable<halvern::Result<void>> PgHandler::on_sync(FramedSocket& socket, const eq::Sync&) {
  // A message of the group failed: its work is undone, and an open block
  // is failed as the error reply already reported.
  const bool had_error = socket.state().kind() == Kind::AwaitingSync;
  if (had_error) mark_failed();
  // A group whose statements only read ends with nothing to commit.
  extended_group_deferred.store(false);
  halvern::Result<void> closed;
  if (extended_group.load()) {
    auto close = [this, had_error] { return close_extended_group(had_error); };
    auto call = server::on_pool<halvern::Result<void>>(close);
    closed = co_await std::move(call);
  }
  if (!closed) {
    if (auto ok = co_await queue_error_response(socket, std::move(closed.error())); !ok)
      co_return ok;
    socket.set_transaction_status(rsp::kTransactionIdle);
  }
  socket.portal_store<ParsedStatement>().rm_portal(DEFAULT_NAME);
  if (auto sent = co_await flush_notifications(socket); !sent) co_return sent;
  const msg::HalvernBackendMessage ready{rsp::ReadyForQuery{socket.transaction_status()}};
  co_return co_await socket.send(ready);
}

}  // namespace morvalen_pgserver
