// The extended protocol's per-statement reuse: parameter types, the
// description read off the plan and the slot plans an Execute runs
// instead of planning again (plan_reuse.cpp), kept while the planning
// context holds, and the check that a statement's result columns stay
// those it was first described with.
//
// A stale entry is ruled out by the context: every definition change
// moves the catalog generation, and the session's own uncommitted ones
// keep nothing at all.
#include <span>
#include <utility>
#include <variant>

#include "morvalen_pgserver/catalog_cache.h"
#include "morvalen_pgserver/setting_values.h"
#include "portal_statement.h"
#include "session/installed_types.h"

namespace morvalen_pgserver {
namespace {

constexpr std::string_view kResultChangedState = "0A000";
constexpr std::string_view kResultChanged = "cached plan must not change result type";
// Settings that change what a name or a column description comes to.
constexpr std::string_view kContextSettings[] = {"search_path", "client_encoding"};
// Statement caches a session keeps before it drops them all: enough for
// any client's working set of statement texts, bounded for one that never
// repeats a text.
constexpr size_t kMaxStatementCaches = 256;

bool same_fields(std::span<const halvern::api::results::FieldInfo> a,
                 std::span<const halvern::api::results::FieldInfo> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.name != y.name || x.type.oid() != y.type.oid() || x.type_modifier != y.type_modifier)
      return false;
  }
  return true;
}

bool same_columns(const DescribedFields& a, const DescribedFields& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return same_fields(*a, *b);
}

bool session_has_own_definitions(PgHandler& s) {
  if (s.catalog.changed_in_transaction.load()) return true;
  {
    std::lock_guard lock(s.catalog.tables.mu);
    if (!s.catalog.tables.value.empty()) return true;
  }
  std::lock_guard lock(s.catalog.types.mu);
  return !s.catalog.types.value.empty();
}

}  // namespace

std::optional<PlanningContext> planning_context(PgHandler& session) {
  if (session_has_own_definitions(session)) return std::nullopt;
  PlanningContext out;
  out.generation = catalog_cache::cache().generation();
  out.names = session.planning_names();
  return out;
}

namespace {

// What an Execute installed and planned under, until its run takes it.
// Plain values, so that a look at them costs no thread-exit registration;
// the context itself is kept beside them.
struct RunHandoff {
  const PgHandler* session = nullptr;
  const StatementCache* plans = nullptr;
  // The installation count it was made at; 0 once taken or refused.
  uint64_t installs = 0;
  uint64_t generation = 0;
  // Whether the run on this thread plans under the handed context now.
  bool running = false;
};
thread_local RunHandoff RUN_HANDOFF;
thread_local std::optional<PlanningContext> RUN_CONTEXT;

}  // namespace

void hand_off_run(PgHandler& session, const StatementCache* plans,
                  const std::optional<PlanningContext>& context) {
  RunHandoff& h = RUN_HANDOFF;
  // Lists bound to a transaction, or a context of the session's own
  // definitions, are worked out again for the run, as for any statement.
  h.installs = context && plans != nullptr ? marked_type_installs() : 0;
  if (h.installs == 0) return;
  h.session = &session;
  h.plans = plans;
  h.generation = context->generation;
  RUN_CONTEXT = context;
}

RunInstallation::RunInstallation(PgHandler& session, const StatementCache* plans) {
  RunHandoff& h = RUN_HANDOFF;
  const uint64_t installs = std::exchange(h.installs, 0);
  // The lists in place are the Execute's while no installation came since;
  // its context holds while the catalog generation has not moved (the
  // session ran nothing in between that could change the rest of it).
  if (installs != 0 && h.session == &session && h.plans == plans &&
      installs == marked_type_installs() &&
      h.generation == catalog_cache::cache().generation() &&
      !session.catalog.changed_in_transaction.load()) {
    h.running = true;
    return;
  }
  session.install_user_types();
}

void RunInstallation::planned() { RUN_HANDOFF.running = false; }

const std::optional<PlanningContext>& RunInstallation::context_for(
    PgHandler& session, const StatementCache* cache, std::optional<PlanningContext>& fresh) {
  const RunHandoff& h = RUN_HANDOFF;
  if (h.running && h.session == &session && h.plans == cache &&
      h.generation == catalog_cache::cache().generation())
    return RUN_CONTEXT;
  fresh = planning_context(session);
  return fresh;
}

std::shared_ptr<const std::string> PgHandler::planning_names() const {
  // Every Execute and Describe asks: the text is made again only after a
  // setting or the session user changed. The user is read before the
  // settings' lock is taken, as no two session locks are held at once.
  auto& seen = planning_key_seen_;
  const uint64_t identity = identity_changes_.load();
  {
    std::lock_guard lock(settings_->mu);
    if (seen.text && seen.generation == settings_->generation() && seen.identity == identity)
      return seen.text;
  }
  std::string text = session_user_name();
  std::lock_guard lock(settings_->mu);
  for (std::string_view name : kContextSettings) {
    text += '\0';
    if (auto it = settings_->map().find(std::string(name)); it != settings_->map().end())
      text += it->second;
  }
  seen.text = std::make_shared<const std::string>(std::move(text));
  seen.generation = settings_->generation();
  seen.identity = identity;
  return seen.text;
}

StatementCache::Use::Use(StatementCache& cache, const std::optional<PlanningContext>& now)
    : lock_(cache.mu), cache_(cache), keeps_(now.has_value()) {
  if (cache_.context && now && *cache_.context == *now) return;
  cache_.context = now;
  cache_.param_names.reset();
  cache_.effective_types.reset();
  cache_.run_types.reset();
  cache_.catalog_types.reset();
  cache_.text_fields.reset();
  cache_.statement_description.reset();
  cache_.slot_plans.clear();
}

namespace {

// The session's cache under `key`, made when there is none.
std::shared_ptr<StatementCache> cache_under(PgHandler& session, std::string key) {
  std::lock_guard lock(session.statement_caches.mu);
  auto& caches = session.statement_caches.value;
  if (auto it = caches.find(key); it != caches.end()) return it->second;
  if (caches.size() >= kMaxStatementCaches) caches.clear();
  auto made = std::make_shared<StatementCache>();
  caches.emplace(std::move(key), made);
  return made;
}

}  // namespace

std::shared_ptr<StatementCache> statement_cache_for(PgHandler& session, const std::string& text,
                                                    const std::vector<uint32_t>& declared_oids) {
  std::string key;
  key.reserve(text.size() + 1 + declared_oids.size() * 11);
  for (uint32_t oid : declared_oids) {
    key += std::to_string(oid);
    key += ',';
  }
  key += '\0';
  key += text;
  return cache_under(session, std::move(key));
}

std::shared_ptr<StatementCache> lifted_cache_for(PgHandler& session, std::string_view lifted,
                                                 std::string_view layout) {
  // No key of statement_cache_for starts with a letter: its OID list
  // comes first, each followed by a comma, then a NUL.
  std::string key = "L";
  key += layout;
  key += '\0';
  key += lifted;
  return cache_under(session, std::move(key));
}

morvalen_pgplan::ParamTypes inferred_param_names(PgHandler& session,
                                                 const StoredStatement& statement,
                                                 const std::optional<PlanningContext>& context) {
  StatementCache::Use cache(*statement.statement.cache, context);
  if (cache.keeps() && cache->param_names) return *cache->param_names;
  auto names = morvalen_pgplan::infer_param_types(statement.statement.text,
                                                  param_type_names(session, statement));
  if (cache.keeps()) cache->param_names = names;
  return names;
}

std::optional<morvalen_pgplan::ParamTypes> catalog_param_types_kept(
    PgHandler& session, const StoredStatement& statement, const morvalen_pgplan::ParamTypes& names,
    const std::optional<PlanningContext>& context) {
  StatementCache::Use cache(*statement.statement.cache, context);
  const bool inferred = cache->param_names && *cache->param_names == names;
  if (cache.keeps() && inferred && cache->catalog_types) return *cache->catalog_types;
  std::optional<morvalen_pgplan::ParamTypes> answer;
  if (auto typed = morvalen_pgplan::catalog_param_types_opt(statement.statement.text, names,
                                                            column_type_lookup(session)))
    answer = std::move(*typed);
  if (cache.keeps() && inferred) cache->catalog_types = answer;
  return answer;
}

std::shared_ptr<const DescribedFields> cached_text_fields(
    const StoredStatement& statement, const std::optional<PlanningContext>& context) {
  StatementCache::Use cache(*statement.statement.cache, context);
  if (cache.keeps()) return cache->text_fields;
  return nullptr;
}

halvern::Result<DescribedFields> kept_text_fields(PgHandler& session,
                                                  const StoredStatement& statement,
                                                  DescribeMode mode,
                                                  const std::optional<PlanningContext>& context) {
  if (auto kept = cached_text_fields(statement, context)) return *kept;
  bool not_fixed = false;
  bool* caller_not_fixed = std::exchange(mode.not_fixed, &not_fixed);
  const bool binary = session.binary_results.exchange(false);
  auto described = describe_fields(session, statement.statement.text,
                                   param_type_names(session, statement), mode);
  session.binary_results.store(binary);
  if (!described) return described;
  if (not_fixed) {
    if (caller_not_fixed != nullptr) *caller_not_fixed = true;
    return described;
  }
  StatementCache::Use cache(*statement.statement.cache, context);
  if (cache.keeps()) cache->text_fields = std::make_shared<const DescribedFields>(*described);
  return described;
}

halvern::Result<void> note_result_columns(PgHandler& session, const StoredStatement& statement,
                                          const DescribedFields& fields,
                                          const std::optional<PlanningContext>& context) {
  ResultCheck& check = *statement.statement.result_check;
  std::lock_guard lock(check.mu);
  if (!check.fixed) {
    check.fixed = fields;
  } else if (!same_columns(*check.fixed, fields)) {
    session.mark_failed();
    return std::unexpected(user_error(kResultChangedState, std::string(kResultChanged)));
  }
  check.passed = context;
  return {};
}

bool result_check_due(const StoredStatement& statement, const std::optional<PlanningContext>& now) {
  ResultCheck& check = *statement.statement.result_check;
  std::lock_guard lock(check.mu);
  return check.fixed && (!now || !check.passed || *check.passed != *now);
}

halvern::Result<void> check_result_unchanged(PgHandler& session, const StoredStatement& statement) {
  const auto now = planning_context(session);
  const auto names = inferred_param_names(session, statement, now);
  bool not_fixed = false;
  const bool binary = session.binary_results.exchange(false);
  auto described = describe_fields(session, statement.statement.text, names,
                                   DescribeMode{.not_fixed = &not_fixed, .mark_failed = false});
  session.binary_results.store(binary);
  if (!described || not_fixed) return {};
  return note_result_columns(session, statement, *described, now);
}

halvern::Result<void> check_executed_columns(PgHandler& session, const StoredStatement& statement,
                                             const halvern::api::results::Response& response) {
  const auto* rows = std::get_if<halvern::api::results::QueryResponse>(&response.value);
  if (rows == nullptr || !rows->schema) return {};
  ResultCheck& check = *statement.statement.result_check;
  std::lock_guard lock(check.mu);
  if (!check.fixed || !*check.fixed) return {};
  // Compared in place: every Execute of a described statement checks.
  if (same_fields(**check.fixed, *rows->schema)) return {};
  session.mark_failed();
  return std::unexpected(user_error(kResultChangedState, std::string(kResultChanged)));
}

}  // namespace morvalen_pgserver
