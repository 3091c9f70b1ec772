// Readers of option lists: the options of CREATE ROLE and ALTER ROLE, and
// the transaction modes of BEGIN, START TRANSACTION and SET TRANSACTION.
//
// Pure functions of the parse nodes they are given. A role's password is
// carried in the record only; no error text built here ever quotes it.
#pragma once

#include <span>

#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/statement.h"

typedef struct PgQuery__Node PgQuery__Node;

namespace morvalen_pgplan {

// The DefElem options in order (other nodes are passed over; the later of
// two equal options wins). Unsupported for the role options we do not
// keep (SYSID, IN ROLE, ...), Parse for an unknown one or a parameter
// given as the password.
Result<RoleOptions> role_options(std::span<PgQuery__Node* const> options);

// The transaction modes in order; unreadable values read as false or are
// passed over. Never fails.
TransactionModes parse_transaction_modes(std::span<PgQuery__Node* const> options);

}  // namespace morvalen_pgplan
