// The per-thread planning context: session types, relations, session user,
// time zone and warnings.
#include "morvalen_pgplan/registry.h"

#include <algorithm>

#include "morvalen_pgplan/enum_order.h"
#include "morvalen_pgplan/pgtypes.h"
#include "morvalen_pgplan/white_space.h"

namespace morvalen_pgplan {
namespace {

// The seven lists a session installs on the thread that plans for it.
struct TypeLists {
  std::vector<UserEnumType> types;
  std::vector<UserRangeType> ranges;
  std::vector<UserMultirangeType> multiranges;
  std::vector<UserCompositeType> composites;
  std::vector<UserBaseType> base_types;
  std::vector<std::string> extension_types;
  std::vector<UserRelation> relations;
};

struct Context : TypeLists {
  std::vector<PlanWarning> warnings;
};

Context& ctx() {
  thread_local Context context;
  return context;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Base types and composites: a name written without double quotes matches
// in any ASCII case, a quoted one exactly.
bool folding_match(std::string_view written, std::string_view key, std::string_view element) {
  if (trim_white_space(written).find('"') != std::string_view::npos) return key == element;
  return ascii_iequal(key, element);
}

// A lower-case name of letters, digits and underscores is its own
// canonical reference: the common case (every column type a stored table
// names) skips the general split and copy, which each cast of each value
// of a loaded row paid.
bool plain_type_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// "x[]" (blanks allowed before the brackets) gives "x".
std::optional<std::string_view> array_element_name(std::string_view trimmed) {
  if (trimmed.size() < 2 || !trimmed.ends_with("[]")) return std::nullopt;
  return trim_white_space(trimmed.substr(0, trimmed.size() - 2));
}

}  // namespace

void set_user_types(std::vector<UserEnumType> types) { ctx().types = std::move(types); }
void set_user_ranges(std::vector<UserRangeType> ranges) { ctx().ranges = std::move(ranges); }
void set_user_multiranges(std::vector<UserMultirangeType> multiranges) {
  ctx().multiranges = std::move(multiranges);
}
void set_user_composites(std::vector<UserCompositeType> composites) {
  ctx().composites = std::move(composites);
}
void set_user_base_types(std::vector<UserBaseType> base_types) {
  ctx().base_types = std::move(base_types);
}
void set_extension_types(std::vector<std::string> names) {
  ctx().extension_types = std::move(names);
}
void set_user_relations(std::vector<UserRelation> relations) {
  ctx().relations = std::move(relations);
}

void clear_registries() {
  static_cast<TypeLists&>(ctx()) = TypeLists{};
  PLAN_SESSION_USER.reset();
  PLAN_DATABASE.reset();
}

struct PlanTypeLists {
  TypeLists lists;
  std::optional<std::string> session_user;
  std::optional<std::string> database;
};

namespace {

// Exchanges the calling thread's lists with `lists`; warnings stay. List
// by list, each a swap of three pointers: a row pulled does this twice,
// where a swap of the whole struct moved every list three times.
void swap_lists(PlanTypeLists& lists) {
  static_assert(sizeof(TypeLists) == 7 * sizeof(std::vector<std::string>),
                "every list of TypeLists is swapped here");
  TypeLists& here = ctx();
  TypeLists& there = lists.lists;
  here.types.swap(there.types);
  here.ranges.swap(there.ranges);
  here.multiranges.swap(there.multiranges);
  here.composites.swap(there.composites);
  here.base_types.swap(there.base_types);
  here.extension_types.swap(there.extension_types);
  here.relations.swap(there.relations);
  // Equal names need no exchange (it would change nothing), which spares
  // copying their bytes back and forth for every row.
  std::optional<std::string>& user = PLAN_SESSION_USER;
  std::optional<std::string>& database = PLAN_DATABASE;
  if (user != lists.session_user) user.swap(lists.session_user);
  if (database != lists.database) database.swap(lists.database);
}

}  // namespace

CapturedPlanTypes capture_plan_types() {
  return CapturedPlanTypes(
      new PlanTypeLists{static_cast<const TypeLists&>(ctx()), PLAN_SESSION_USER, PLAN_DATABASE});
}

void release_plan_types(PlanTypeLists* lists) { delete lists; }

PlanTypesScope::PlanTypesScope(PlanTypeLists& lists) : lists_(lists) { swap_lists(lists_); }

PlanTypesScope::~PlanTypesScope() { swap_lists(lists_); }

std::optional<UserBaseType> user_base_type(std::string_view name) {
  if (ctx().base_types.empty()) return std::nullopt;  // every cast asks first
  const std::string key = plain_type_name(name) ? std::string(name) : canonical_type_ref(name);
  for (const UserBaseType& t : ctx().base_types) {
    if (folding_match(name, key, t.name)) return t;
  }
  return std::nullopt;
}

std::optional<UserComposite> user_composite(std::string_view name) {
  if (ctx().composites.empty()) return std::nullopt;
  if (plain_type_name(name)) {
    for (const UserCompositeType& t : ctx().composites) {
      if (ascii_iequal(name, t.name)) return UserComposite{t.oid, t.fields};
    }
    return std::nullopt;
  }
  const std::string key = canonical_type_ref(name);
  for (const UserCompositeType& t : ctx().composites) {
    if (folding_match(name, key, t.name)) return UserComposite{t.oid, t.fields};
  }
  return std::nullopt;
}

// The list holds the composite types too, without labels.
bool EnumOrder::any() {
  const auto& types = ctx().types;
  return std::any_of(types.begin(), types.end(),
                     [](const UserEnumType& t) { return !t.labels.empty(); });
}

std::optional<UserEnumType> user_enum(std::string_view name, bool fold_case) {
  for (const UserEnumType& t : ctx().types) {
    if (fold_case ? ascii_iequal(t.name, name) : t.name == name) return t;
  }
  return std::nullopt;
}

std::optional<int64_t> user_type_oid(std::string_view name) {
  const std::string key = canonical_type_ref(name);
  const Context& c = ctx();
  for (const auto& t : c.types) {
    if (t.name == key) return t.oid;
  }
  for (const auto& t : c.ranges) {
    if (t.name == key) return t.oid;
  }
  for (const auto& t : c.multiranges) {
    if (t.name == key) return t.oid;
  }
  if (auto base = user_base_type(name); base && base->defined) return base->oid;
  return std::nullopt;
}

std::optional<std::string> user_type_name(int64_t oid) {
  const Context& c = ctx();
  for (const auto& t : c.types) {
    if (t.oid == oid) return t.name;
  }
  for (const auto& t : c.ranges) {
    if (t.oid == oid) return t.name;
  }
  for (const auto& t : c.multiranges) {
    if (t.oid == oid) return t.name;
  }
  for (const auto& t : c.base_types) {
    if (t.oid == oid) return t.name;
  }
  return std::nullopt;
}

std::optional<std::string> user_range_subtype(std::string_view name) {
  if (ctx().ranges.empty()) return std::nullopt;
  const std::string key = canonical_type_ref(name);
  for (const auto& t : ctx().ranges) {
    if (t.name == key) return t.subtype;
  }
  return std::nullopt;
}

std::optional<std::string> user_multirange_member(std::string_view name) {
  if (ctx().multiranges.empty()) return std::nullopt;
  const std::string key = canonical_type_ref(name);
  for (const auto& t : ctx().multiranges) {
    if (t.name == key) return t.range;
  }
  return std::nullopt;
}

ExtensionType extension_type(std::string_view name) {
  std::string_view t = trim_white_space(name);
  if (auto element = array_element_name(t)) t = *element;
  const auto base = user_base_type(t);
  if (!base || !base->defined) return ExtensionType::None;
  const auto& names = ctx().extension_types;
  if (std::find(names.begin(), names.end(), base->name) == names.end()) return ExtensionType::None;
  std::string_view last = base->name;
  if (const size_t dot = last.rfind('.'); dot != std::string_view::npos)
    last = last.substr(dot + 1);
  if (last == "hstore") return ExtensionType::Hstore;
  if (last == "geometry") return ExtensionType::Geometry;
  return ExtensionType::None;
}

std::optional<int64_t> user_type_or_array_oid(std::string_view name) {
  const std::string_view t = trim_white_space(name);
  std::string_view element = t;
  int64_t offset = 0;
  if (auto e = array_element_name(t)) {
    element = *e;
    offset = kUserArrayOidOffset;
  } else if (t.starts_with('_')) {
    element = t.substr(1);
    offset = kUserArrayOidOffset;
  }
  std::optional<int64_t> oid = user_type_oid(element);
  if (!oid) {
    if (auto composite = user_composite(element)) oid = composite->oid;
  }
  if (!oid) return std::nullopt;
  return *oid + offset;
}

std::optional<int64_t> resolve_regclass(std::string_view name, std::optional<bool> temporary) {
  for (const auto& r : ctx().relations) {
    if (r.name == name && (!temporary || r.temporary == *temporary)) return r.oid;
  }
  return std::nullopt;
}

std::optional<int64_t> catalog_relation_oid(std::string_view name) {
  for (const CatalogRelation& r : CATALOG_RELATIONS) {
    if (r.name == name) return r.oid;
  }
  return std::nullopt;
}

std::string regtype_text(int64_t oid) {
  for (const auto& row : pgtypes::BUILTIN_TYPES) {
    if (row.oid == oid) return display_type(row.name);
    if (row.array_oid == oid) return display_type(row.name) + "[]";
  }
  if (auto name = user_type_name(oid)) return quote_type_path(*name);
  const auto& composites = ctx().composites;
  for (const auto& t : composites) {
    if (t.oid == oid) return quote_type_path(t.name);
  }
  if (auto name = user_type_name(oid - kUserArrayOidOffset)) return quote_type_path(*name) + "[]";
  for (const auto& t : composites) {
    if (t.oid + kUserArrayOidOffset == oid) return quote_type_path(t.name) + "[]";
  }
  return std::to_string(oid);
}

std::string regclass_text(int64_t oid) {
  if (oid == 0) return "-";
  for (const auto& r : ctx().relations) {
    if (r.oid != oid) continue;
    std::string out;
    size_t start = 0;
    while (true) {
      const size_t dot = r.name.find('.', start);
      if (start > 0) out += '.';
      out += scalar::quote_identifier(std::string_view(r.name).substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return out;
  }
  for (const CatalogRelation& r : CATALOG_RELATIONS) {
    if (r.oid == oid) return std::string(r.name);
  }
  return std::to_string(oid);
}

thread_local TimeZoneSetting PLAN_TIMEZONE = TimeZoneSetting::utc();
thread_local std::optional<std::string> PLAN_SESSION_USER;

std::optional<std::string> session_user() { return PLAN_SESSION_USER; }
void set_session_user(std::optional<std::string> user) { PLAN_SESSION_USER = std::move(user); }
thread_local std::optional<std::string> PLAN_DATABASE;
std::optional<std::string> current_database() { return PLAN_DATABASE; }
void set_current_database(std::optional<std::string> database) {
  PLAN_DATABASE = std::move(database);
}

const TimeZoneSetting& plan_timezone() { return PLAN_TIMEZONE; }
TimeZoneSetting set_plan_timezone(TimeZoneSetting zone) {
  return std::exchange(PLAN_TIMEZONE, std::move(zone));
}

void add_plan_warning(std::string sqlstate, std::string message) {
  ctx().warnings.push_back({std::move(sqlstate), std::move(message)});
}
std::vector<PlanWarning> take_plan_warnings() { return std::exchange(ctx().warnings, {}); }
size_t plan_warning_count() { return ctx().warnings.size(); }

}  // namespace morvalen_pgplan
