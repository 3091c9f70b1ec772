// Reading a column under a chain of casts from its TypeCast node.
#include "morvalen_pgplan/cast_chain.h"

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <span>

#include "expr_depth.h"
#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/sample_values.h"

namespace morvalen_pgplan {

namespace {

// A cast with no type is reported as a parse error, while the other two messages go out as
// unsupported.
constexpr std::string_view kNoType = "cast with no type";
constexpr std::string_view kCastTarget = "this cast target";
constexpr std::string_view kCastOverExpression = "a cast over this expression";

// Checks the payload pointers as well as the tag, so read_chain can follow string->sval directly
// afterwards.
bool is_string_node(const PgQuery__Node* node) {
  return node != nullptr && node->node_case == PG_QUERY__NODE__NODE_STRING &&
         node->string != nullptr && node->string->sval != nullptr;
}

// Appends the chain's casts innermost first; the column reference at its
// root names the column.
Result<void> read_chain(const PgQuery__TypeCast& cast, bool qualified, CastChain& out,
                        size_t depth) {
  // Each nested cast recurses once, so a very long chain ends in a parse error instead of
  // exhausting the stack.
  expr_depth::Level level;
  if (!level.ok()) return std::unexpected(Error::parse(std::string(kStackDepthExceeded)));
  if (cast.type_name == nullptr) return std::unexpected(Error::parse(std::string(kNoType)));
  const PgQuery__TypeName& tn = *cast.type_name;
  std::string type = type_name(std::span<PgQuery__Node* const>(tn.names, tn.n_names));
  // However many bounds are written, one "[]" is added: int4[] and int4[3][3] give the same name.
  if (tn.n_array_bounds > 0) type += "[]";
  const PgQuery__Node* arg = cast.arg;
  if (arg != nullptr && arg->node_case == PG_QUERY__NODE__NODE_COLUMN_REF) {
    const PgQuery__ColumnRef& ref = *arg->column_ref;
    // The qualified form takes exactly two names. The other form takes the last name and drops any
    // before it, so t.c reads as c; a star is not a string node and is refused.
    if (qualified) {
      if (ref.n_fields != 2 || !is_string_node(ref.fields[0]) || !is_string_node(ref.fields[1])) {
        return std::unexpected(Error::unsupported(std::string(kCastTarget)));
      }
      out.qualifier = ref.fields[0]->string->sval;
    } else if (ref.n_fields == 0 || !is_string_node(ref.fields[ref.n_fields - 1])) {
      return std::unexpected(Error::unsupported(std::string(kCastTarget)));
    }
    out.column = ref.fields[ref.n_fields - 1]->string->sval;
    // The outermost cast has depth 0, so depth + 1 is the chain's length: two for c::text::int4.
    out.types.reserve(depth + 1);
    out.typmods.reserve(depth + 1);
  } else if (arg != nullptr && arg->node_case == PG_QUERY__NODE__NODE_TYPE_CAST) {
    auto inner = read_chain(*arg->type_cast, qualified, out, depth + 1);
    if (!inner) return inner;
  } else {
    return std::unexpected(Error::unsupported(std::string(kCastOverExpression)));
  }
  // Pushing after the recursion returns puts the innermost cast first: c::text::int4 yields text,
  // then int4.
  out.types.push_back(std::move(type));
  out.typmods.push_back(declared_typmod(tn));
  return {};
}

// On success typmods is either empty or parallel to types, with a negative entry for a cast
// without a modifier, so check for empty before indexing.
Result<CastChain> read(const PgQuery__TypeCast& cast, bool qualified) {
  CastChain chain;
  auto r = read_chain(cast, qualified, chain, 0);
  if (!r) return std::unexpected(std::move(r.error()));
  // Most chains have no modifier at all: they carry none.
  if (std::ranges::all_of(chain.typmods, [](int32_t m) { return m < 0; })) chain.typmods.clear();
  return chain;
}

}  // namespace

// The qualifier is never filled in here, even for t.c.
Result<CastChain> cast_chain_over_column(const PgQuery__TypeCast& cast) {
  return read(cast, false);
}

// A bare column fails here as unsupported.
Result<CastChain> cast_chain_over_column_qualified(const PgQuery__TypeCast& cast) {
  return read(cast, true);
}

}  // namespace morvalen_pgplan
