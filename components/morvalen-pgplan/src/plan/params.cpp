// Parameter numbering and type inference.
#include "morvalen_pgplan/params.h"

#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <unordered_map>

#include "morvalen_pgplan/parse_cache.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/range.h"
#include "morvalen_pgplan/static_type.h"
#include "parse/parse_cache_internal.h"
#include "parse/pg_scan.h"
#include "parse/planner_walk.h"

namespace morvalen_pgplan {
namespace {

constexpr std::string_view kText = "text";
constexpr std::string_view kArraySuffix = "[]";

constexpr std::array<std::string_view, 7> kComparisonOperators = {
    "=", "<", ">", "<=", ">=", "<>", "!="};

// Arithmetic operators that, with a number column on one side, give an
// untyped parameter on the other the column's type; "%" only where the
// type has it (no float has).
constexpr std::array<std::string_view, 4> kArithmeticOperators = {"+", "-", "*", "/"};
constexpr std::string_view kModuloOperator = "%";
// Both the internal and the SQL spellings are listed because lookups compare the name as it
// stands, without resolving aliases.
constexpr std::array<std::string_view, 9> kExactNumberTypes = {
    "int2", "smallint", "int4", "integer", "int", "int8", "bigint", "numeric", "decimal"};
constexpr std::array<std::string_view, 5> kFloatTypes = {"float4", "real", "float8",
                                                         "double precision", "float"};

// Functions whose result is text, for comparisons with a parameter.
constexpr std::array<std::string_view, 27> kTextFunctions = {
    "chr",         "md5",           "trim",          "left",      "lpad",      "rpad",
    "lower",       "upper",         "ltrim",         "rtrim",     "btrim",     "right",
    "concat",      "substr",        "repeat",        "encode",    "initcap",   "replace",
    "reverse",     "to_char",       "concat_ws",     "substring", "translate", "split_part",
    "quote_ident", "quote_literal", "regexp_replace"};

constexpr std::array<std::string_view, 6> kTextCastTypes = {
    "text", "name", "bpchar", "varchar", "character", "character varying"};

// Functions taking any type: which arguments must carry a type.
constexpr std::array<std::string_view, 7> kAnyArgsAll = {"concat",
                                                         "num_nulls",
                                                         "num_nonnulls",
                                                         "json_build_array",
                                                         "json_build_object",
                                                         "jsonb_build_array",
                                                         "jsonb_build_object"};
constexpr std::array<std::string_view, 2> kAnyArgsButFirst = {"format", "concat_ws"};

// Exact, case-sensitive match by linear search; the sets are small.
template <size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Built-in range and multirange types and the session's own.
bool is_range_or_multirange(std::string_view name) {
  return range::range_element(name).has_value() || range::multirange_member(name).has_value();
}

// `is_transparent`, together with std::equal_to<>, lets the map be searched by string_view without
// building a std::string for each lookup.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Maps a statement's full text to its highest parameter number. `mu` guards `map`, and every
// access must hold it.
struct CountCache {
  std::mutex mu;
  std::unordered_map<std::string, uint64_t, TextHash, std::equal_to<>> map;
};

CountCache& count_cache() {
  // Allocated once and not freed, so the cache stays usable while other static objects are being
  // destroyed at exit.
  static CountCache* c = new CountCache();
  return *c;
}

// In UTF-8, bytes of the form 10xxxxxx continue a character and cannot start one.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// "$" then an optional "+" and decimal digits that fit 64 bits.
std::optional<uint64_t> param_token_number(std::string_view token) {
  if (token.size() < 2 || token[0] != '$') return std::nullopt;
  std::string_view digits = token.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. n * 10 + d fits
    // exactly when n is at most (UINT64_MAX - d) / 10.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// `max` is 0 when the text has no parameter. `cacheable` is false for a text with a password,
// which must not be kept as a cache key.
struct Count {
  uint64_t max = 0;
  bool cacheable = true;
};

// Works on scanner tokens, not on the parse tree, so a "$1" inside a string literal or comment is
// not counted. Text the scanner refuses counts as 0 parameters, and the password test then runs on
// the raw text.
Count count_params(std::string_view text) {
  auto tokens = scan_sql(text);
  if (!tokens) return Count{0, !carries_password(text)};
  Count out;
  out.cacheable = !parse_guard::shape_of(*tokens).password;
  for (const ScanToken& t : *tokens) {
    if (t.token != PG_QUERY__TOKEN__PARAM) continue;
    // The offsets are signed and come from the scanner; they are checked before they are used as
    // indexes and in substr.
    if (t.start < 0 || t.end < t.start || static_cast<size_t>(t.end) > text.size()) continue;
    const auto start = static_cast<size_t>(t.start);
    const auto end = static_cast<size_t>(t.end);
    // A token whose start or end falls inside a multibyte character is not a clean slice of the
    // text, so it is passed over.
    if ((start < text.size() && continuation(text[start])) ||
        (end < text.size() && continuation(text[end]))) {
      continue;
    }
    if (auto n = param_token_number(text.substr(start, end - start)))
      out.max = std::max(out.max, *n);
  }
  return out;
}

const PgQuery__ParamRef* param_ref(const PgQuery__Node* node) {
  return node != nullptr && node->node_case == PG_QUERY__NODE__NODE_PARAM_REF ? node->param_ref
                                                                              : nullptr;
}

// Index of $k in `types` when it may still be filled.
std::optional<size_t> fillable(const PgQuery__ParamRef* p, const ParamTypes& types) {
  // Parameter numbers start at 1 and `types` at 0, so $3 is index 2. Each place in this file that
  // fills a type asks here first, which is why a declared type is not overwritten and the first
  // type found wins.
  if (p == nullptr || p->number < 1) return std::nullopt;
  const auto i = static_cast<size_t>(p->number - 1);
  if (i >= types.size() || types[i].has_value()) return std::nullopt;
  return i;
}

// The last String of a name list, searching from the end.
const char* last_string(PgQuery__Node* const* items, size_t n) {
  // The index is unsigned, so it is tested before it is decremented. For pg_catalog.lower the
  // result is "lower", without the schema.
  for (size_t i = n; i-- > 0;) {
    if (const char* s = walk::string_of(items[i])) return s;
  }
  return nullptr;
}

// The type text of a cast: the canonical name, "[]" for array bounds.
std::optional<std::string> cast_type_text(const PgQuery__TypeCast& cast) {
  if (cast.type_name == nullptr) return std::nullopt;
  std::string name = type_name(std::span(cast.type_name->names, cast.type_name->n_names));
  // One "[]" is added however many dimensions are written: int4[][] and int4[] give the same text.
  if (cast.type_name->n_array_bounds > 0) name += kArraySuffix;
  return name;
}

std::string without_array_suffix(std::string_view name) {
  if (name.ends_with(kArraySuffix)) name.remove_suffix(kArraySuffix.size());
  return std::string(name);
}

// The type a comparison's other side gives a parameter.
std::optional<std::string> type_from_other_side(const PgQuery__Node* other) {
  if (other == nullptr) return std::nullopt;
  // Ranges are tried before the rules below, so a function call or cast that has a range type
  // yields that type.
  if (auto range = static_range_type(other)) return range;
  switch (other->node_case) {
    case PG_QUERY__NODE__NODE_A_CONST:
      // Only a string literal settles the type, as text. A number or NULL gives nothing, which
      // leaves the parameter open for later rules.
      if (!other->a_const->isnull && other->a_const->val_case == PG_QUERY__A__CONST__VAL_SVAL) {
        return std::string(kText);
      }
      return std::nullopt;
    case PG_QUERY__NODE__NODE_FUNC_CALL: {
      const char* name = last_string(other->func_call->funcname, other->func_call->n_funcname);
      if (name != nullptr && one_of(kTextFunctions, name)) return std::string(kText);
      return std::nullopt;
    }
    case PG_QUERY__NODE__NODE_TYPE_CAST: {
      auto t = cast_type_text(*other->type_cast);
      // The cast's own type is returned, so `$1 = x::varchar` gives varchar, not text. An array
      // cast such as text[] is not in the list and gives nothing.
      if (t && one_of(kTextCastTypes, *t)) return t;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

bool is_comparison(const PgQuery__AExpr& e) {
  if (e.n_name == 0) return false;
  const char* op = walk::string_of(e.name[0]);
  return op != nullptr && one_of(kComparisonOperators, op);
}

// The operator of a plain binary operator expression ("a + b"), or nothing.
const char* binary_operator(const PgQuery__AExpr& e) {
  if (e.kind != PG_QUERY__A__EXPR__KIND__AEXPR_OP || e.n_name != 1) return nullptr;
  if (e.lexpr == nullptr || e.rexpr == nullptr) return nullptr;
  return walk::string_of(e.name[0]);
}

// The type an untyped operand of `op` takes from a column of type
// `column_type` on the other side: the column's type without its
// modifier, where that type has the operator for two of itself, as the
// operator's resolution then picks.
std::optional<std::string> arithmetic_operand_type(std::string_view op,
                                                   std::string_view column_type) {
  // Cuts the modifier and any blank before it: "numeric(10,2)" becomes "numeric". The inner space
  // of "double precision" stays.
  std::string_view base = column_type.substr(0, column_type.find('('));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const bool exact = one_of(kExactNumberTypes, base);
  if (op == kModuloOperator) {
    if (!exact) return std::nullopt;
  } else if (!one_of(kArithmeticOperators, op) || (!exact && !one_of(kFloatTypes, base))) {
    return std::nullopt;
  }
  return std::string(base);
}

// Visits every message of every statement of the tree, breadth-first.
void walk_tree(const ParseTree& tree, const std::function<void(const ProtobufCMessage&)>& visit) {
  for (size_t i = 0; i < tree.statement_count(); ++i) {
    const PgQuery__RawStmt& raw = tree.statement(i);
    if (raw.stmt != nullptr) walk::breadth_first(&raw.stmt->base, visit);
  }
}

template <typename T>
const T* as(const ProtobufCMessage& m, const ProtobufCMessageDescriptor& d) {
  // A protobuf-c message struct begins with its ProtobufCMessage, so the cast holds once the
  // descriptor matches. The compiler does not check that `d` is the descriptor of T; the caller
  // must pair them.
  return m.descriptor == &d ? reinterpret_cast<const T*>(&m) : nullptr;
}

// Installs a parameter list for a stretch and puts the previous one back.
class ParamTypesScope {
 public:
  // The old list is moved out before `types` is copied in, so `types` must not refer to
  // PLAN_PARAM_TYPES itself.
  explicit ParamTypesScope(const ParamTypes& types) : saved_(std::move(PLAN_PARAM_TYPES)) {
    PLAN_PARAM_TYPES = types;
  }
  // A copy would put the saved list back a second time.
  ParamTypesScope(const ParamTypesScope&) = delete;
  ParamTypesScope& operator=(const ParamTypesScope&) = delete;
  ~ParamTypesScope() { PLAN_PARAM_TYPES = std::move(saved_); }

 private:
  ParamTypes saved_;
};

// Types the bare parameters of a VALUES list from the columns they are inserted into. An item such
// as `$1 + 1` is not a bare parameter and is skipped. INSERT ... SELECT has no values lists, so
// nothing is filled for it.
void fill_from_insert(const PgQuery__InsertStmt& insert, const ColumnLookup& lookup,
                      ParamTypes& types) {
  const std::string table = insert.relation != nullptr && insert.relation->relname != nullptr
                                ? insert.relation->relname
                                : "";
  std::vector<std::string> columns;
  for (size_t i = 0; i < insert.n_cols; ++i) {
    const PgQuery__Node* c = insert.cols[i];
    // An unusable entry is kept as an empty name so that column i still lines up with item i of
    // each row.
    const char* name = c != nullptr && c->node_case == PG_QUERY__NODE__NODE_RES_TARGET &&
                               c->res_target->name != nullptr
                           ? c->res_target->name
                           : "";
    columns.emplace_back(name);
  }
  const PgQuery__Node* select = insert.select_stmt;
  if (select == nullptr || select->node_case != PG_QUERY__NODE__NODE_SELECT_STMT) return;
  const PgQuery__SelectStmt& s = *select->select_stmt;
  for (size_t r = 0; r < s.n_values_lists; ++r) {
    const PgQuery__Node* row = s.values_lists[r];
    if (row == nullptr || row->node_case != PG_QUERY__NODE__NODE_LIST) continue;
    for (size_t i = 0; i < row->list->n_items; ++i) {
      auto slot = fillable(param_ref(row->list->items[i]), types);
      if (!slot) continue;
      if (insert.n_cols > 0) {
        // A row may hold more items than the column list; the extra ones have no column.
        if (i >= columns.size()) continue;
        types[*slot] = lookup(table, ColumnRef{columns[i]});
      } else {
        // Without a column list the column is asked for by its position, counted from 0.
        types[*slot] = lookup(table, ColumnRef{i});
      }
    }
  }
}

// UPDATE's SET column = $n (and INSERT ... ON CONFLICT DO UPDATE's): the
// parameter is assigned to the column, so it has the column's type.
void fill_from_assignments(std::string_view table, PgQuery__Node* const* targets, size_t n,
                           const ColumnLookup& lookup, ParamTypes& types) {
  for (size_t i = 0; i < n; ++i) {
    const PgQuery__Node* t = targets[i];
    if (t == nullptr || t->node_case != PG_QUERY__NODE__NODE_RES_TARGET) continue;
    const PgQuery__ResTarget& target = *t->res_target;
    // A subscript or field of the column takes another type.
    if (target.name == nullptr || target.n_indirection > 0) continue;
    auto slot = fillable(param_ref(target.val), types);
    // The lookup may find no type. The slot then stays empty, and a later use of the same
    // parameter can still fill it.
    if (slot) types[*slot] = lookup(table, ColumnRef{std::string(target.name)});
  }
}

}  // namespace

// The lock is not held while the text is scanned, so two threads may count the same text at once.
// Both reach the same number, and insert_or_assign makes the second store harmless.
uint64_t max_param_number(std::string_view text) {
  CountCache& c = count_cache();
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.map.find(text); it != c.map.end()) return it->second;
  }
  const Count count = count_params(text);
  if (count.cacheable) {
    std::lock_guard lock(c.mu);
    // A full cache is emptied whole; there is no eviction by age. Later calls count again and
    // refill it.
    if (c.map.size() >= kParamCountCacheLimit) c.map.clear();
    c.map.insert_or_assign(std::string(text), count.max);
  }
  return count.max;
}

// Fills what the text alone tells, without the catalog. It does not grow the list: a parameter
// beyond the end of `types` gets no type, so callers size the list first. Text that does not parse
// returns the input unchanged.
ParamTypes infer_param_types(std::string_view text, const ParamTypes& types) {
  ParamTypes result = types;
  auto tree = parse_tree(text);
  if (!tree) return result;
  // Code reading PLAN_PARAM_TYPES during the walk sees the list as passed in. Types found in this
  // pass go to `result` and are not visible there.
  ParamTypesScope scope(types);
  auto fill = [&](const PgQuery__Node* side, const PgQuery__Node* other) {
    auto slot = fillable(param_ref(side), result);
    if (!slot) return;
    if (auto t = type_from_other_side(other)) result[*slot] = std::move(t);
  };
  walk_tree(**tree, [&](const ProtobufCMessage& m) {
    if (const auto* e = as<PgQuery__AExpr>(m, pg_query__a__expr__descriptor)) {
      if (!is_comparison(*e)) return;
      // Either side may be the parameter. In `$1 = 'a'` the first call fills $1 as text and the
      // second does nothing, since a constant has no slot.
      fill(e->lexpr, e->rexpr);
      fill(e->rexpr, e->lexpr);
    } else if (const auto* cast = as<PgQuery__TypeCast>(m, pg_query__type_cast__descriptor)) {
      auto slot = fillable(param_ref(cast->arg), result);
      if (!slot) return;
      auto t = cast_type_text(*cast);
      // Only range casts count here: `$1::int4range[]` is recognised by its element name but
      // stored with the suffix. `$1::int4` is left for catalog_param_types_opt, which accepts any
      // cast.
      if (t && is_range_or_multirange(without_array_suffix(*t))) result[*slot] = std::move(t);
    }
  });
  return result;
}

// Types come in order of precedence: declared ones, then those infer_param_types finds in the
// text, then those the catalog gives through `lookup`. A parameter that none of them settles stays
// empty in the result.
Result<ParamTypes> catalog_param_types_opt(std::string_view text, const ParamTypes& declared,
                                           const ColumnLookup& lookup) {
  const uint64_t n = max_param_number(text);
  // Must come before the resize below: the number is taken from the text and may be as large as 64
  // bits allow, so `$4000000000` would otherwise size the list.
  if (n > kMaxParamNumber) {
    return std::unexpected(Error::parameter(std::string(kNoSuchParameter) + std::to_string(n)));
  }
  ParamTypes types = declared;
  // Only grows the list, so declared types beyond the highest number used are kept.
  if (types.size() < n) types.resize(static_cast<size_t>(n));
  types = infer_param_types(text, types);
  auto tree = parse_tree(text);
  if (!tree) return types;
  // A comparison of a parameter with a column takes the column's type when
  // the statement names one table only, so the column cannot be another's.
  std::optional<std::string> only_table;
  size_t tables = 0;
  walk_tree(**tree, [&](const ProtobufCMessage& m) {
    if (const auto* r = as<PgQuery__RangeVar>(m, pg_query__range_var__descriptor)) {
      ++tables;
      if (r->relname != nullptr) only_table = r->relname;
    }
  });
  // Each table reference counts, so a self-join counts as two and turns the column rules off.
  // INSERT and UPDATE targets are not affected, since they use their own relation's name.
  if (tables != 1) only_table.reset();
  auto fill_from_column = [&](const PgQuery__Node* side, const PgQuery__Node* other) {
    auto slot = fillable(param_ref(side), types);
    if (!slot || !only_table || other == nullptr ||
        other->node_case != PG_QUERY__NODE__NODE_COLUMN_REF)
      return;
    const PgQuery__ColumnRef& ref = *other->column_ref;
    // The last field is the column name: for `t.a` it is "a". The qualifier is not compared with
    // the table.
    const char* column =
        ref.n_fields == 0 ? nullptr : walk::string_of(ref.fields[ref.n_fields - 1]);
    if (column != nullptr) types[*slot] = lookup(*only_table, ColumnRef{std::string(column)});
  };
  // An arithmetic operand takes the type of a number column on the other
  // side, under the same rule.
  auto fill_from_operand = [&](std::string_view op, const PgQuery__Node* side,
                               const PgQuery__Node* other) {
    auto slot = fillable(param_ref(side), types);
    // `other` needs no null check because binary_operator has already required both operands.
    if (!slot || !only_table || other->node_case != PG_QUERY__NODE__NODE_COLUMN_REF) return;
    const PgQuery__ColumnRef& ref = *other->column_ref;
    const char* column =
        ref.n_fields == 0 ? nullptr : walk::string_of(ref.fields[ref.n_fields - 1]);
    if (column == nullptr) return;
    // With a numeric(10,2) column, `price * $1` makes $1 numeric. A text column has no arithmetic
    // type here, so the slot stays empty.
    if (auto type = lookup(*only_table, ColumnRef{std::string(column)}))
      types[*slot] = arithmetic_operand_type(op, *type);
  };
  // The walk is breadth-first and the first type found stays, so outer constructs win. In `UPDATE
  // t SET a = $1 WHERE b = $1` the statement is met before its WHERE, and $1 takes the type of `a`
  // if the lookup knows it.
  walk_tree(**tree, [&](const ProtobufCMessage& m) {
    if (const auto* insert = as<PgQuery__InsertStmt>(m, pg_query__insert_stmt__descriptor)) {
      fill_from_insert(*insert, lookup, types);
      const PgQuery__OnConflictClause* conflict = insert->on_conflict_clause;
      if (conflict != nullptr && insert->relation != nullptr && insert->relation->relname)
        fill_from_assignments(insert->relation->relname, conflict->target_list,
                              conflict->n_target_list, lookup, types);
    } else if (const auto* update = as<PgQuery__UpdateStmt>(m, pg_query__update_stmt__descriptor)) {
      if (update->relation != nullptr && update->relation->relname != nullptr)
        fill_from_assignments(update->relation->relname, update->target_list, update->n_target_list,
                              lookup, types);
    } else if (const auto* cast = as<PgQuery__TypeCast>(m, pg_query__type_cast__descriptor)) {
      auto slot = fillable(param_ref(cast->arg), types);
      if (slot) types[*slot] = cast_type_text(*cast);
    } else if (const auto* e = as<PgQuery__AExpr>(m, pg_query__a__expr__descriptor)) {
      if (is_comparison(*e)) {
        fill_from_column(e->lexpr, e->rexpr);
        fill_from_column(e->rexpr, e->lexpr);
      } else if (const char* op = binary_operator(*e)) {
        fill_from_operand(op, e->lexpr, e->rexpr);
        fill_from_operand(op, e->rexpr, e->lexpr);
      }
    }
  });
  return types;
}

// The same inference for callers that need a type for each parameter: whatever is still open
// becomes text.
Result<ParamTypes> catalog_param_types(std::string_view text, const ParamTypes& declared,
                                       const ColumnLookup& lookup) {
  auto types = catalog_param_types_opt(text, declared, lookup);
  if (!types) return types;
  for (auto& t : *types) {
    if (!t) t = std::string(kText);
  }
  return types;
}

// `n` is the number as written, from 1. Empty means either that there is no such entry or that its
// type is not known.
std::optional<std::string> declared_param_type(uint64_t n) {
  if (n == 0 || n > PLAN_PARAM_TYPES.size()) return std::nullopt;
  return PLAN_PARAM_TYPES[static_cast<size_t>(n - 1)];
}

// Functions that take any type give an untyped parameter nothing to resolve to, so a bare one is
// refused. `concat($1)` fails unless $1 has a type in PLAN_PARAM_TYPES; `concat($1::text)` passes
// because its argument is a cast, not a parameter.
Result<void> refuse_untyped_any_args(const PgQuery__FuncCall& call) {
  const char* name = last_string(call.funcname, call.n_funcname);
  if (name == nullptr) return {};
  size_t first = 0;
  if (one_of(kAnyArgsAll, name)) {
    first = 0;
  } else if (one_of(kAnyArgsButFirst, name)) {
    if (call.n_args < 2) return {};
    // The first argument, the format string or the separator, is text by definition, so only those
    // after it are checked.
    first = 1;
  } else {
    return {};
  }
  for (size_t i = first; i < call.n_args; ++i) {
    const PgQuery__ParamRef* p = param_ref(call.args[i]);
    if (p == nullptr) continue;
    // Clamping keeps a negative number from wrapping to a huge unsigned one. It becomes 0, which
    // has no declared type, so it is refused, and the message shows the original number.
    const auto k = static_cast<uint64_t>(std::max(0, p->number));
    if (!declared_param_type(k)) {
      return std::unexpected(Error::indeterminate_datatype(std::string(kUndeterminedParameter) +
                                                           std::to_string(p->number)));
    }
  }
  return {};
}

namespace param_count_cache {

size_t size() {
  std::lock_guard lock(count_cache().mu);
  return count_cache().map.size();
}

// Searches each cached text while holding the lock, so its cost grows with the cache. An empty
// needle matches as soon as the cache holds one entry.
bool holds_text_containing(std::string_view needle) {
  std::lock_guard lock(count_cache().mu);
  for (const auto& [key, n] : count_cache().map) {
    if (key.find(needle) != std::string::npos) return true;
  }
  return false;
}

void clear() {
  std::lock_guard lock(count_cache().mu);
  count_cache().map.clear();
}

}  // namespace param_count_cache
}  // namespace morvalen_pgplan
