// Planning a statement for an Execute, through the statement's slot plans
// when it has a trusted one for the bound values.
//
// Thread safety: runs on the pool thread that plans and executes the
// statement; the cache guards itself.
#pragma once

#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_pgplan/planner.h"
#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver {

// The plan of `text` with `params`, as plan_with_session_types gives it.
// With `cache` (an extended-protocol statement's), a trusted slot plan
// for these parameter types, time zone and value classes is filled
// instead; otherwise the text is planned, and the plan made a slot plan
// or compared with one, so that a later Execute may use it. Without
// `cache` and `params` (a simple query), the text's integer constants fill
// the slot plans kept for the text they lift to, in the same way. With
// `cache` and no `params`, transaction control is planned once and its
// plan copied after.
// `filled`, when given, tells whether the plan was a kept one filled.
morvalen_pgplan::Result<morvalen_pgplan::Statement> plan_for_execute(
    PgHandler& session, StatementCache* cache, std::string_view text,
    const std::vector<morvalen_core::BsonValue>& params,
    const morvalen_pgplan::ParamTypes& param_types, const morvalen_pgplan::TimeZoneSetting& zone,
    bool* filled = nullptr);

}  // namespace morvalen_pgserver
