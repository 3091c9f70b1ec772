// What the extended query protocol keeps of a statement, and the session
// operations that describe it and prepare its parameters.
//
// Thread safety: the functions that plan or read the catalog must run on
// the blocking pool thread that installed the session's types.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/api/portal.h"
#include "halvern/api/response.h"
#include "halvern/api/results.h"
#include "halvern/api/stmt.h"
#include "halvern/error.h"
#include "morvalen_core/bson.h"
#include "morvalen_pgplan/params.h"
#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/plan_slots.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/wire_types.h"

namespace morvalen_pgserver {

// The planner's answer for a text that holds no statement, only white
// space, semicolons or comments: such a text runs as an empty query.
inline bool is_empty_statement(const morvalen_pgplan::Error& error) {
  return error.kind() == morvalen_pgplan::ErrorKind::Parse &&
         error.message() == morvalen_pgplan::kEmptyStatement;
}

// What a statement's parameter typing and descriptions were worked out
// under: the catalog generation and the session's settings that name
// things. Absent while the session's open transaction has definitions of
// its own, which no other statement or later moment may see.
struct PlanningContext {
  uint64_t generation = 0;
  // Session user, search_path and client_encoding, joined; shared with
  // the session, which makes it again when one of them changes.
  std::shared_ptr<const std::string> names;
  friend bool operator==(const PlanningContext& a, const PlanningContext& b) {
    if (a.generation != b.generation) return false;
    if (a.names == b.names) return true;
    return a.names && b.names && *a.names == *b.names;
  }
};
std::optional<PlanningContext> planning_context(PgHandler& session);

struct StatementCache;

// An Execute's type installation and planning context, handed on to its
// run when that follows on the same thread: `hand_off_run` notes what the
// Execute installed just before, under `context`, for the run of `plans`.
void hand_off_run(PgHandler& session, const StatementCache* plans,
                  const std::optional<PlanningContext>& context);

// For the run of `plans`, on the calling thread: takes what its Execute
// handed on, while the lists it installed are still in place and no
// definition changed since; else installs the session's types as any
// statement does. Until `planned` (or its end), `context_for` gives
// planning of `plans` the context its Execute worked under.
class RunInstallation {
 public:
  RunInstallation(PgHandler& session, const StatementCache* plans);
  ~RunInstallation() { planned(); }
  void planned();
  RunInstallation(const RunInstallation&) = delete;
  RunInstallation& operator=(const RunInstallation&) = delete;
  // The planning context for `cache` now: the handed one for this run's
  // statement, else one worked out afresh into `fresh`.
  static const std::optional<PlanningContext>& context_for(
      PgHandler& session, const StatementCache* cache, std::optional<PlanningContext>& fresh);
};

struct StatementDescription;

// A slot plan of a statement, for one list of parameter type names, time
// zone and value classes. A parameter's slots are proven once planning
// with another value of it (and of its class) gave what filling the slots
// gives; the plan is filled for values that differ from those it was
// made with only in proven parameters. A plan that gave something else is
// made again from the next values (a constant of the text may have
// equalled a value); `refused` after a few such, or for a statement whose
// columns take no slots, so that it is planned as before and never
// compared again.
struct KeptSlotPlan {
  morvalen_pgplan::ParamTypes names;
  std::string zone;
  std::vector<uint8_t> classes;
  std::shared_ptr<const morvalen_pgplan::SlotPlan> plan;  // none until made
  std::vector<bool> proven;                               // per parameter
  bool refused = false;
  uint8_t misses = 0;

  bool trusted() const {
    return plan && std::find(proven.begin(), proven.end(), false) == proven.end();
  }
};

// The parameter types and descriptions of one statement text with its
// declared types, kept while the planning context they were made in
// holds; a new context empties it. The unnamed statement is parsed again
// for every execution, so the session shares one cache among the
// statements of the same text (statement_cache_for).
struct StatementCache {
  std::mutex mu;
  std::optional<PlanningContext> context;
  std::optional<morvalen_pgplan::ParamTypes> param_names;  // inferred, before binary formats
  // The effective type of each slot, with the type names they were
  // worked out for (the inferred ones, or those binary formats then
  // gave untyped parameters).
  struct EffectiveTypes {
    morvalen_pgplan::ParamTypes names;
    std::vector<std::optional<WireType>> types;
  };
  std::optional<EffectiveTypes> effective_types;
  // What an Execute's preparation worked out for a portal whose parameters
  // came in these formats (one flag per bound value, binary or not): the
  // type names it runs with and the effective types its values are
  // decoded by. Nothing else of the portal goes into either.
  struct RunTypes {
    std::vector<bool> binary;
    morvalen_pgplan::ParamTypes names;
    std::vector<std::optional<WireType>> types;
  };
  std::shared_ptr<const RunTypes> run_types;
  // The planner's catalog typing of param_names (absent inside: it had no
  // answer), which gives untyped binary parameters their types.
  std::optional<std::optional<morvalen_pgplan::ParamTypes>> catalog_types;
  // The result columns in text format, as the plan gives them; a portal
  // wanting binary rebinds their formats in a copy. None until known;
  // shared so that a Describe sends them without copying the list.
  std::shared_ptr<const std::optional<std::vector<halvern::api::results::FieldInfo>>> text_fields;
  std::shared_ptr<const StatementDescription> statement_description;
  // The text's slot shape, once looked at (absent inside: it has none),
  // which no context changes, and the slot plans made for it
  // (plan_reuse.h).
  std::optional<std::optional<morvalen_pgplan::SlotShape>> slot_shape;
  std::vector<KeptSlotPlan> slot_plans;
  // The plan of a text without parameters that is transaction control
  // (BEGIN, COMMIT, SAVEPOINT ...): made of its words alone, so no context
  // changes it, and each Execute runs a copy instead of parsing again.
  std::optional<morvalen_pgplan::Statement> control_plan;
  // The last run of the statement was a plain read filled from a slot
  // plan, which needs no store transaction: the next Execute outside a
  // block may start its group without one (its run checks again).
  std::atomic<bool> reads_only{false};

  // Holds the lock; empties the entries when `now` differs from the
  // context they were made in, or is absent (they are then never kept).
  class Use {
   public:
    Use(StatementCache& cache, const std::optional<PlanningContext>& now);
    StatementCache* operator->() { return &cache_; }
    StatementCache& operator*() { return cache_; }
    bool keeps() const { return keeps_; }

   private:
    std::lock_guard<std::mutex> lock_;
    StatementCache& cache_;
    bool keeps_;
  };
};

// The result columns a statement had when first described, for
// "cached plan must not change result type": once known they never change
// for the statement's life, and an execution or Describe whose columns
// differ (names, types or type modifiers) fails with 0A000.
struct ResultCheck {
  std::mutex mu;
  // Absent until known; an absent list inside: the statement returns no rows.
  std::optional<std::optional<std::vector<halvern::api::results::FieldInfo>>> fixed;
  std::optional<PlanningContext> passed;  // the context the last check passed in
};

// A statement as Parse keeps it: the text is checked only when it is
// described or executed.
struct ParsedStatement {
  using Type = WireType;
  std::string text;
  std::vector<WireType> known_types;  // the declared types that are built in, in order
  // The highest $n of the text (at most kMaxParamNumber), read once at
  // Parse: every Bind checks its values against it.
  uint64_t max_param = 0;
  std::shared_ptr<StatementCache> cache = std::make_shared<StatementCache>();
  std::shared_ptr<ResultCheck> result_check = std::make_shared<ResultCheck>();
};

using StoredStatement = halvern::api::stmt::StoredStatement<ParsedStatement>;
using Portal = halvern::api::portal::Portal<ParsedStatement>;

// The columns a statement's result has, read off its plan without running
// it: absent when it returns no rows. Plans the text, so it runs on a pool
// thread.
using DescribedFields = std::optional<std::vector<halvern::api::results::FieldInfo>>;
struct DescribeMode {
  // Set when the columns come from more than the text and the catalog (a
  // FETCH's open cursor), so that they are not kept with the statement.
  bool* not_fixed = nullptr;
  // A planning failure fails the open transaction or group, as a
  // statement's would (Describe); a listing of the statement leaves them.
  bool mark_failed = true;
};
halvern::Result<DescribedFields> describe_fields(PgHandler& session, std::string_view text,
                                                 const morvalen_pgplan::ParamTypes& names,
                                                 DescribeMode mode = {});

// The statement's result columns in text format, described once per
// planning context and kept with it (Parse describes a named statement
// for its listing, then every Describe and the listing reuse it). Plans
// on a miss, so it runs on a pool thread; `not_fixed` as for
// describe_fields, and such columns are not kept. `context` is the
// session's planning_context now.
halvern::Result<DescribedFields> kept_text_fields(PgHandler& session,
                                                  const StoredStatement& statement,
                                                  DescribeMode mode,
                                                  const std::optional<PlanningContext>& context);

// The columns kept_text_fields kept for the statement in `context`, or
// none when it must plan for them. Reads no catalog: any thread.
std::shared_ptr<const DescribedFields> cached_text_fields(
    const StoredStatement& statement, const std::optional<PlanningContext>& context);

// The best-known type name of each parameter slot: as many slots as the
// larger of the declared OIDs and the highest $n of the text.
morvalen_pgplan::ParamTypes param_type_names(PgHandler& session, const StoredStatement& statement);

// The session's cache for a statement of this text and declared OIDs.
std::shared_ptr<StatementCache> statement_cache_for(PgHandler& session, const std::string& text,
                                                    const std::vector<uint32_t>& declared_oids);
// The cache a simple query's text shares with every text whose integer
// constants lift to `lifted` with `layout` (morvalen_pgplan::LiftedText):
// its slot plans only, apart from any extended statement's.
std::shared_ptr<StatementCache> lifted_cache_for(PgHandler& session, std::string_view lifted,
                                                 std::string_view layout);

// The planner's parameter type names of the statement (param_type_names,
// then inferred from the text), through its cache. `context` is the
// session's planning_context now: an Execute works it out once for all
// its steps.
morvalen_pgplan::ParamTypes inferred_param_names(PgHandler& session,
                                                 const StoredStatement& statement,
                                                 const std::optional<PlanningContext>& context);

// The planner's catalog typing of the statement's parameters
// (catalog_param_types_opt over the text and `names`), kept with the
// statement while `names` are its inferred names.
std::optional<morvalen_pgplan::ParamTypes> catalog_param_types_kept(
    PgHandler& session, const StoredStatement& statement, const morvalen_pgplan::ParamTypes& names,
    const std::optional<PlanningContext>& context);

// Whether the statement's result columns must be checked again: known,
// and last checked in another planning context (or never).
bool result_check_due(const StoredStatement& statement, const std::optional<PlanningContext>& now);
// Compares columns just described in `context` with the statement's
// first ones (which they become when none are known yet): ERROR 0A000
// "cached plan must not change result type" when they differ, the check
// passed in `context` otherwise.
halvern::Result<void> note_result_columns(PgHandler& session, const StoredStatement& statement,
                                          const DescribedFields& fields,
                                          const std::optional<PlanningContext>& context);
// Compares the columns an Execute's answer carries, read off the plan
// that ran, with those the statement was described with, before any of
// its rows goes out: a definition changed by another session between the
// check before planning and the planning itself must never send rows
// that do not match the description already sent. ERROR 0A000 "cached
// plan must not change result type" (the session's work failed) when a
// described statement with columns answers with other columns; passes
// when the statement was never described or either side has no columns.
halvern::Result<void> check_executed_columns(PgHandler& session, const StoredStatement& statement,
                                             const halvern::api::results::Response& response);
// Describes the statement without running it and compares its columns
// as note_result_columns does. A statement that fails to plan passes (its
// execution reports the error), as does a FETCH, whose columns are its
// cursor's. Plans, so it runs on a pool thread.
halvern::Result<void> check_result_unchanged(PgHandler& session, const StoredStatement& statement);

// (table, column) to the column's declared type, over the session's catalog.
morvalen_pgplan::ColumnLookup column_type_lookup(PgHandler& session);

// The pg_prepared_statements entry of a named statement; never fails.
PreparedRecord prepared_record(PgHandler& session, const StoredStatement& statement);

// Describe of a statement: each parameter's OID and the result columns
// (always in text format).
struct StatementDescription {
  std::vector<uint32_t> parameter_oids;
  DescribedFields fields;
};
halvern::Result<StatementDescription> describe_statement(PgHandler& session,
                                                         const StoredStatement& statement,
                                                         bool* not_fixed = nullptr);

// The portal's values as stored values, each decoded by its effective type
// (`types`, per slot) or the statement's declared OID, enum labels checked.
halvern::Result<std::vector<morvalen_core::BsonValue>> decode_bound_parameters(
    PgHandler& session, const Portal& portal, std::span<const std::optional<WireType>> types);

// A parameter of a composite type of the session's database: its value
// (NULL for an absent one), or nothing when the OID is no composite.
halvern::Result<std::optional<morvalen_core::BsonValue>> decode_composite_param(
    PgHandler& session, uint32_t type_oid, std::optional<std::string_view> value, bool binary,
    const morvalen_pgplan::TimeZoneSetting& zone);

// Gives untyped parameters the planner's type names from their context
// (the column they meet or fill), as Describe reports them: binary data
// cannot be read without one, and a text is read by that type's input, so
// that it means what it would had the client declared the type.
void type_untyped_binary_params(PgHandler& session, const Portal& portal,
                                morvalen_pgplan::ParamTypes& names,
                                const std::optional<PlanningContext>& context);

// The effective type of each slot: declared, else the user or built-in
// type of the name.
std::vector<std::optional<WireType>> effective_param_types(
    PgHandler& session, const StoredStatement& statement, const morvalen_pgplan::ParamTypes& names);

}  // namespace morvalen_pgserver
