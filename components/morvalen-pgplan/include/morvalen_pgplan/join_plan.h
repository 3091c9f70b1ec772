// Pieces of join planning: the per-source WHERE predicates of a join and
// the unique document keys of its output columns.
//
// Thread safety: pure functions over the calling thread's planning context.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/targets.h"

namespace morvalen_pgplan {

enum class JoinPredOp : uint8_t { Eq = 0, Gt = 1, Gte = 2, Lt = 3, Lte = 4, Not = 5 };

// One WHERE predicate, applied to the rows of the source named `qualifier`.
struct JoinPred {
  std::string qualifier;
  std::string column;
  morvalen_core::BsonValue value;  // null for Not
  JoinPredOp op = JoinPredOp::Eq;
  friend bool operator==(const JoinPred&, const JoinPred&) = default;
};

Result<std::vector<JoinPred>> join_where_preds(const PgQuery__Node* where, PlanParams params);

// One key per output name: the name itself the first time, then the name,
// U+0001 and its occurrence count, so that a joined row's keys are unique.
std::vector<std::string> join_output_keys(std::span<const std::string> names);

}  // namespace morvalen_pgplan
