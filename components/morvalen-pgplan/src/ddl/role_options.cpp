// CREATE/ALTER ROLE options and transaction modes read from DefElem lists.
#include "morvalen_pgplan/role_options.h"

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace morvalen_pgplan {
namespace {

// The role options that are accepted by the grammar but not kept.
constexpr std::array<std::string_view, 6> kUnkeptRoleOptions = {
    "sysid", "addroleto", "encrypted", "rolemembers", "unencrypted", "adminmembers"};

// Null stands for both a missing node and one of another kind, so the option loops need a single
// test to skip either.
const PgQuery__DefElem* def_elem(const PgQuery__Node* node) {
  if (node == nullptr || node->node_case != PG_QUERY__NODE__NODE_DEF_ELEM) return nullptr;
  return node->def_elem;
}

// The text of a string constant or a String node.
std::optional<std::string> string_value(const PgQuery__Node* arg) {
  if (arg == nullptr) return std::nullopt;
  // Text can arrive as a plain String node or wrapped in a constant. The null checks on sval
  // matter because a std::string must not be built from a null pointer.
  if (arg->node_case == PG_QUERY__NODE__NODE_STRING && arg->string->sval != nullptr) {
    return std::string(arg->string->sval);
  }
  if (arg->node_case == PG_QUERY__NODE__NODE_A_CONST && !arg->a_const->isnull &&
      arg->a_const->val_case == PG_QUERY__A__CONST__VAL_SVAL &&
      arg->a_const->sval->sval != nullptr) {
    return std::string(arg->a_const->sval->sval);
  }
  // Non-text values, such as an integer constant or SQL NULL, end here and count as having no
  // text.
  return std::nullopt;
}

// An option with no argument counts as true, as does a node kind not handled here. A constant is
// stricter: NULL, or a constant that is neither boolean nor integer, gives false.
bool role_flag(const PgQuery__Node* arg) {
  if (arg == nullptr) return true;
  switch (arg->node_case) {
    case PG_QUERY__NODE__NODE_BOOLEAN:
      return arg->boolean->boolval;
    case PG_QUERY__NODE__NODE_INTEGER:
      return arg->integer->ival != 0;
    case PG_QUERY__NODE__NODE_A_CONST: {
      const PgQuery__AConst& c = *arg->a_const;
      if (c.isnull) return false;
      if (c.val_case == PG_QUERY__A__CONST__VAL_BOOLVAL) return c.boolval->boolval;
      if (c.val_case == PG_QUERY__A__CONST__VAL_IVAL) return c.ival->ival != 0;
      return false;
    }
    default:
      return true;
  }
}

// A transaction mode's boolean: only a constant says true.
bool mode_flag(const PgQuery__Node* arg) {
  // A missing argument is false here, whereas role_flag treats it as true.
  if (arg == nullptr || arg->node_case != PG_QUERY__NODE__NODE_A_CONST) return false;
  const PgQuery__AConst& c = *arg->a_const;
  if (c.isnull) return false;
  if (c.val_case == PG_QUERY__A__CONST__VAL_BOOLVAL) return c.boolval->boolval;
  if (c.val_case == PG_QUERY__A__CONST__VAL_IVAL) return c.ival->ival != 0;
  return false;
}

// Returns a pointer into o, so the caller can assign any flag in one place; it is valid only while
// o lives. Null means the name is not a flag. The fields are optional so that an option never
// mentioned stays distinct from an explicit false, which plan_create_role relies on for its login
// default.
std::optional<bool>* flag_field(RoleOptions& o, std::string_view name) {
  // One name covers both spellings: LOGIN and NOLOGIN arrive as canlogin with a true or false
  // argument. Matching is exact and case-sensitive.
  if (name == "canlogin") return &o.login;
  if (name == "superuser") return &o.superuser;
  if (name == "createdb") return &o.createdb;
  if (name == "createrole") return &o.createrole;
  if (name == "inherit") return &o.inherit;
  if (name == "isreplication") return &o.replication;
  if (name == "bypassrls") return &o.bypassrls;
  return nullptr;
}

}  // namespace

// Stops at the first option it cannot accept and returns that error, so callers do not see a
// half-filled RoleOptions.
Result<RoleOptions> role_options(std::span<PgQuery__Node* const> options) {
  RoleOptions out;
  for (const PgQuery__Node* node : options) {
    const PgQuery__DefElem* d = def_elem(node);
    if (d == nullptr) continue;
    // A missing name becomes empty text, matches no option, and ends in the unrecognized-option
    // error.
    const std::string_view name = d->defname != nullptr ? d->defname : "";
    const PgQuery__Node* arg = d->arg;
    if (std::optional<bool>* flag = flag_field(out, name)) {
      *flag = role_flag(arg);
    } else if (name == "password") {
      // A placeholder cannot be resolved here, as no bound values are passed in. PASSWORD $1
      // therefore fails with a syntax error that names "$1".
      if (arg != nullptr && arg->node_case == PG_QUERY__NODE__NODE_PARAM_REF) {
        return std::unexpected(Error::parse("syntax error at or near \"$" +
                                            std::to_string(arg->param_ref->number) + "\""));
      }
      if (std::optional<std::string> text = string_value(arg)) {
        out.password = {RolePassword::Kind::Text, std::move(*text)};
      } else {
        // PASSWORD NULL has no text and is recorded as an explicit Null, which differs from not
        // mentioning the password, where the field is left alone.
        out.password = {RolePassword::Kind::Null, {}};
      }
    } else if (name == "validUntil") {
      out.valid_until = string_value(arg);
    } else if (name == "connectionlimit") {
      // Without an integer argument the limit becomes -1, PostgreSQL's value for no limit.
      out.connection_limit = arg != nullptr && arg->node_case == PG_QUERY__NODE__NODE_INTEGER
                                 ? int64_t{arg->integer->ival}
                                 : int64_t{-1};
    } else if (std::find(kUnkeptRoleOptions.begin(), kUnkeptRoleOptions.end(), name) !=
               kUnkeptRoleOptions.end()) {
      // These names are known, so the error says unsupported; the branch below gives a parse error
      // for names that are not known at all.
      return std::unexpected(Error::unsupported("the " + std::string(name) + " role option"));
    } else {
      return std::unexpected(
          Error::parse("unrecognized role option \"" + std::string(name) + "\""));
    }
  }
  return out;
}

// Has no error path: entries without a name and modes it does not know are skipped, leaving the
// matching fields at their defaults.
TransactionModes parse_transaction_modes(std::span<PgQuery__Node* const> options) {
  TransactionModes out;
  for (const PgQuery__Node* node : options) {
    const PgQuery__DefElem* d = def_elem(node);
    if (d == nullptr || d->defname == nullptr) continue;
    const std::string_view name = d->defname;
    if (name == "transaction_isolation") {
      const PgQuery__Node* arg = d->arg;
      // Only a constant is accepted, although string_value could also read a bare String node.
      if (arg != nullptr && arg->node_case == PG_QUERY__NODE__NODE_A_CONST) {
        if (std::optional<std::string> level = string_value(arg)) {
          // Lowered so that later comparisons need one spelling: "SERIALIZABLE" is stored as
          // "serializable".
          for (char& c : *level)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          out.isolation = std::move(*level);
        }
      }
    } else if (name == "transaction_read_only") {
      // An integer constant of 1 gives true and 0 gives false, so a mode that is switched off is
      // still assigned explicitly.
      out.read_only = mode_flag(d->arg);
    } else if (name == "transaction_deferrable") {
      out.deferrable = mode_flag(d->arg);
    }
  }
  return out;
}

}  // namespace morvalen_pgplan
