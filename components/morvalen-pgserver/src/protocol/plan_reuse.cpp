// Slot plans for Execute: an extended-protocol statement of a simple shape
// is planned with its first values, the places those values went are
// marked, and once planning with other values of the same classes gave
// exactly the plan that filling those places gives, later Executes fill
// the kept plan instead of planning the text again. A parameter that
// keeps its value (pgbench's one branch) needs no proof to be filled
// with that value.
//
// A simple query has no parameters: its integer constants are taken out
// as ones, and the texts that differ from it only in them share the slot
// plans of the text they lift to, each made and proven by planning the
// texts as they came.
//
// Anything the kept plan cannot be trusted for is planned as before: a
// value no slot takes (NULL, a non-integer), another class of value (a
// sign or width that could plan differently), other parameter types or
// time zone, a planning context that moved (catalog generation, search
// path, the session's own definitions), a table a temporary one of the
// session now hides, an INSERT of CURRENT_TIMESTAMP with no statement
// clock set, or a plan whose making raised warnings or read a table that
// is not a plain stored one. Errors therefore arise as they
// did: decoding the values happens before either road, and a value that
// fails to plan is planned.
#include "plan_reuse.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "morvalen_pgplan/plan_slots.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgserver/emulated_relations.h"
#include "portal_statement.h"

namespace morvalen_pgserver {
namespace {

namespace pgplan = morvalen_pgplan;
using morvalen_core::BsonValue;

// Slot plans one statement keeps: one per combination of value classes it
// meets, bounded for a client that sends every class there is.
constexpr size_t kMaxSlotPlans = 16;

// Slot plans of one class that may fail their comparison before the
// class is refused: a miss may come of a constant equal to a value.
constexpr uint8_t kMaxMisses = 3;

// What the look at the cache decided.
enum class Road : uint8_t { Plan, Fill, Make, Compare };

KeptSlotPlan* find_kept(StatementCache& cache, const pgplan::ParamTypes& names,
                        std::string_view zone, const std::vector<uint8_t>& classes) {
  for (auto& kept : cache.slot_plans)
    if (kept.classes == classes && kept.zone == zone && kept.names == names) return &kept;
  return nullptr;
}

// The plan of a text through the slot plans kept in `cache` for
// `shape_text` (the text itself, or the text its constants lift to) with
// the slot values `params`; `plan_text` plans the text as it came.
template <typename PlanText>
pgplan::Result<pgplan::Statement> through_slot_plans(PgHandler& s, StatementCache* cache,
                                                     std::string_view shape_text,
                                                     const std::vector<BsonValue>& params,
                                                     const pgplan::ParamTypes& param_types,
                                                     const pgplan::TimeZoneSetting& zone,
                                                     PlanText& plan_text, bool* filled) {
  // The shape is the text's alone: a statement without one is planned
  // before anything else is looked at.
  // Once set, the cache's shape is never changed again (no context
  // changes it), so it is read in place after the lock.
  const pgplan::SlotShape* shape = nullptr;
  {
    std::lock_guard lock(cache->mu);
    if (!cache->slot_shape) cache->slot_shape = pgplan::slot_shape(shape_text);
    if (*cache->slot_shape) shape = &**cache->slot_shape;
  }
  if (!shape || shape->param_columns.size() != params.size()) return plan_text(nullptr);
  std::vector<uint8_t> classes;
  classes.reserve(params.size());
  for (const auto& p : params) {
    auto c = pgplan::slot_value_class(p);
    if (!c) return plan_text(nullptr);
    classes.push_back(*c);
  }
  std::optional<PlanningContext> fresh;
  const auto& context = RunInstallation::context_for(s, cache, fresh);
  if (!context) return plan_text(nullptr);
  const std::string zone_name = zone.name();

  Road road = Road::Plan;
  std::shared_ptr<const pgplan::SlotPlan> kept;
  {
    StatementCache::Use use(*cache, context);
    if (KeptSlotPlan* found = find_kept(*use, param_types, zone_name, classes)) {
      kept = found->plan;
      if (found->refused) {
        road = Road::Plan;
      } else if (!kept) {
        road = Road::Make;
      } else {
        road = Road::Fill;
        for (size_t i = 0; i < params.size(); ++i)
          if (!found->proven[i] && params[i] != kept->values()[i]) road = Road::Compare;
      }
    } else if (use->slot_plans.size() < kMaxSlotPlans) {
      road = Road::Make;
    }
  }
  // The clock CURRENT_TIMESTAMP reads: an Execute's group or block sets it.
  const std::optional<int64_t> clock = pgplan::PLAN_STATEMENT_CLOCK;
  // A temporary table made since comes first on the search path.
  if (road == Road::Fill && !s.made_temporary(shape->table) && (clock || !kept->reads_clock())) {
    auto made = kept->fill(params, clock);
    if (filled != nullptr) *filled = made.has_value();
    return made;
  }
  if (road == Road::Fill) road = Road::Plan;

  bool plain = true;
  const size_t warnings = pgplan::plan_warning_count();
  auto planned = plan_text(&plain);
  if (!planned || road == Road::Plan) return planned;
  const bool keepable = plain && pgplan::plan_warning_count() == warnings;

  if (road == Road::Make) {
    std::shared_ptr<const pgplan::SlotPlan> made;
    auto def = keepable ? s.lookup(shape->table) : std::nullopt;
    const bool takes_slots = def && pgplan::slot_columns_are_integers(*shape, *def);
    if (takes_slots)
      if (auto slots = pgplan::SlotPlan::make(*planned, params, *shape, *def, clock))
        made = std::make_shared<const pgplan::SlotPlan>(std::move(*slots));
    StatementCache::Use use(*cache, context);
    KeptSlotPlan* found = find_kept(*use, param_types, zone_name, classes);
    if (found == nullptr) {
      if (use->slot_plans.size() >= kMaxSlotPlans) return planned;
      found = &use->slot_plans.emplace_back(
          KeptSlotPlan{.names = param_types, .zone = zone_name, .classes = classes});
    }
    if (found->plan || found->refused) return planned;
    if (!takes_slots) {
      found->refused = true;
    } else if (made) {
      found->plan = std::move(made);
      found->proven.assign(params.size(), false);
    } else if (++found->misses >= kMaxMisses) {
      // The values were not found in the plan (two were equal, or the
      // planner converted them) time and again.
      found->refused = true;
    }
    return planned;
  }

  // Compare: the plan with these values against the slots filled with them.
  std::optional<bool> fits;
  if (keepable) fits = kept->fits(*planned, params, clock);
  if (keepable && !fits) return planned;
  StatementCache::Use use(*cache, context);
  if (KeptSlotPlan* found = find_kept(*use, param_types, zone_name, classes);
      found != nullptr && found->plan == kept) {
    if (fits && *fits) {
      for (size_t i = 0; i < params.size(); ++i)
        if (params[i] != kept->values()[i]) found->proven[i] = true;
    } else if (!keepable || ++found->misses >= kMaxMisses) {
      found->refused = true;
    } else {
      found->plan.reset();
    }
  }
  return planned;
}

// The plan of a statement without parameters: a copy of the one kept for
// transaction control, which its text alone makes, or the text planned
// (and kept when it is transaction control that planned without a
// warning).
template <typename PlanText>
pgplan::Result<pgplan::Statement> kept_control_plan(StatementCache& cache, PlanText& plan_text) {
  {
    std::lock_guard lock(cache.mu);
    if (cache.control_plan) return cache.control_plan->clone();
  }
  const size_t warnings = pgplan::plan_warning_count();
  auto planned = plan_text(nullptr);
  if (planned && std::holds_alternative<pgplan::TransactionControl>(planned->value) &&
      pgplan::plan_warning_count() == warnings) {
    std::lock_guard lock(cache.mu);
    cache.control_plan = planned->clone();
  }
  return planned;
}

}  // namespace

pgplan::Result<pgplan::Statement> plan_for_execute(PgHandler& s, StatementCache* cache,
                                                   std::string_view text,
                                                   const std::vector<BsonValue>& params,
                                                   const pgplan::ParamTypes& param_types,
                                                   const pgplan::TimeZoneSetting& zone,
                                                   bool* filled) {
  if (filled != nullptr) *filled = false;
  // `plain` turns false when the plan read anything but stored tables.
  auto plan_text = [&](bool* plain) {
    // The planner asks for a table several times in one statement; the
    // catalog cannot change while it plans, so each name is resolved once.
    struct Resolved {
      std::string relation;
      std::shared_ptr<const morvalen_pgcatalog::TableDef> def;
      bool is_virtual = false;
    };
    std::vector<Resolved> resolved;
    auto lookup = [&s, plain, &resolved](
                      std::string_view relation) -> std::optional<morvalen_pgcatalog::TableDef> {
      auto it = std::find_if(resolved.begin(), resolved.end(),
                             [&](const Resolved& r) { return r.relation == relation; });
      if (it == resolved.end()) {
        const bool is_virtual = plain != nullptr && virtual_table(relation).has_value();
        resolved.push_back(Resolved{std::string(relation), s.lookup_shared(relation), is_virtual});
        it = std::prev(resolved.end());
      }
      if (plain != nullptr && (!it->def || it->def->temp || it->is_virtual)) *plain = false;
      if (!it->def) return std::nullopt;
      return *it->def;
    };
    return pgplan::plan_with_session_types(text, lookup, params, param_types, zone);
  };
  if (cache == nullptr) {
    // A simple query's text: its integer constants play the parameters,
    // and the texts that differ from it only in them share its slot plans.
    if (!params.empty()) return plan_text(nullptr);
    auto lifted = pgplan::lift_integer_constants(text);
    if (!lifted) return plan_text(nullptr);
    const auto shared = lifted_cache_for(s, lifted->text, lifted->layout);
    return through_slot_plans(s, shared.get(), lifted->text, lifted->values, param_types, zone,
                              plan_text, filled);
  }
  if (params.empty()) return kept_control_plan(*cache, plan_text);
  return through_slot_plans(s, cache, text, params, param_types, zone, plan_text, filled);
}

}  // namespace morvalen_pgserver
