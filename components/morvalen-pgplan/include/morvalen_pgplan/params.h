// Parameters of the extended query protocol: how many a statement text
// uses, which types follow from the statement itself and from the SQL
// catalog, the declared type of $n during planning, and the refusal of
// untyped parameters where any type would do.
//
// A type list holds one optional type name per parameter, $1 first; these
// functions only fill absent entries, never replace a present one.
//
// Thread safety: the parameter-count cache guards itself; the rest touch
// only the calling thread's planning cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "morvalen_pgplan/error.h"
#include "morvalen_pgplan/planner.h"

typedef struct PgQuery__FuncCall PgQuery__FuncCall;

namespace morvalen_pgplan {

// One column of a table, by name or by 0-based position.
struct ColumnRef {
  std::variant<std::string, size_t> column;
  friend bool operator==(const ColumnRef&, const ColumnRef&) = default;
};

// (table, column) to the column's declared type name, or nothing.
using ColumnLookup =
    std::function<std::optional<std::string>(std::string_view table, const ColumnRef& column)>;

// The protocol counts parameters in 16 bits; a higher $n is refused before
// any list is sized by it.
inline constexpr uint64_t kMaxParamNumber = 65535;
inline constexpr size_t kParamCountCacheLimit = 4096;
inline constexpr std::string_view kNoSuchParameter = "there is no parameter $";
inline constexpr std::string_view kUndeterminedParameter =
    "could not determine data type of parameter $";

// The highest $n of a text, 0 when none (or the text does not scan).
// Numbers that overflow 64 bits do not count.
uint64_t max_param_number(std::string_view text);

// `types` with entries filled from comparisons with text-typed operands
// and casts to range types.
ParamTypes infer_param_types(std::string_view text, const ParamTypes& types);

// The declared list extended to the text's parameter count, with inferred
// types, then catalog types of INSERT VALUES positions and cast types.
// Parameter "there is no parameter $N" above kMaxParamNumber.
Result<ParamTypes> catalog_param_types_opt(std::string_view text, const ParamTypes& declared,
                                           const ColumnLookup& lookup);
// The same with every unknown entry given as text.
Result<ParamTypes> catalog_param_types(std::string_view text, const ParamTypes& declared,
                                       const ColumnLookup& lookup);

// The type of $n in the current planning context; nothing for n = 0, for
// n beyond the list and for an unknown type.
std::optional<std::string> declared_param_type(uint64_t n);

// IndeterminateDatatype for an untyped parameter passed where a function
// takes any type (concat, format, json_build_object, ...).
Result<void> refuse_untyped_any_args(const PgQuery__FuncCall& call);

namespace param_count_cache {
size_t size();
bool holds_text_containing(std::string_view needle);
void clear();
}  // namespace param_count_cache

}  // namespace morvalen_pgplan
