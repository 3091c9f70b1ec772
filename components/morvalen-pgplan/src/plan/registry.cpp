// The per-thread planning context: session types, relations, session user,
// time zone and warnings.
#include "morvalen_pgplan/registry.h"

#include <algorithm>
#include <memory>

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

// The installed lists are shared with the rows captured under them
// (capture_plan_types), so that a statement's rows take them without a
// copy; an installer changes a list of its own once a capture shares it.
struct Context {
  std::shared_ptr<TypeLists> lists;  // none: every list empty
  std::vector<PlanWarning> warnings;
};

Context& ctx() {
  thread_local Context context;
  return context;
}

const TypeLists& installed_lists() {
  static const TypeLists kNoLists;
  const auto& installed = ctx().lists;
  return installed ? *installed : kNoLists;
}

// The thread's lists to change. Only this thread holds its pointer, and a
// capture holds a count of its own, so a count of one means no capture
// reads them.
TypeLists& own_installed_lists() {
  auto& installed = ctx().lists;
  if (!installed)
    installed = std::make_shared<TypeLists>();
  else if (installed.use_count() > 1)
    installed = std::make_shared<TypeLists>(*installed);
  return *installed;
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

void set_user_types(std::vector<UserEnumType> types) {
  own_installed_lists().types = std::move(types);
}
void set_user_ranges(std::vector<UserRangeType> ranges) {
  own_installed_lists().ranges = std::move(ranges);
}
void set_user_multiranges(std::vector<UserMultirangeType> multiranges) {
  own_installed_lists().multiranges = std::move(multiranges);
}
void set_user_composites(std::vector<UserCompositeType> composites) {
  own_installed_lists().composites = std::move(composites);
}
void set_user_base_types(std::vector<UserBaseType> base_types) {
  own_installed_lists().base_types = std::move(base_types);
}
void set_extension_types(std::vector<std::string> names) {
  own_installed_lists().extension_types = std::move(names);
}
void set_user_relations(std::vector<UserRelation> relations) {
  own_installed_lists().relations = std::move(relations);
}

void clear_registries() {
  ctx().lists.reset();
  PLAN_SESSION_USER.reset();
  PLAN_DATABASE.reset();
}

struct PlanTypeLists {
  std::shared_ptr<TypeLists> lists;
  std::optional<std::string> session_user;
  std::optional<std::string> database;
};

namespace {

// Exchanges the calling thread's lists with `lists`; warnings stay: a
// pointer each way, so a row pulled pays next to nothing.
void swap_lists(PlanTypeLists& lists) {
  ctx().lists.swap(lists.lists);
  // Equal names need no exchange (it would change nothing), which spares
  // copying their bytes back and forth for every row.
  std::optional<std::string>& user = PLAN_SESSION_USER;
  std::optional<std::string>& database = PLAN_DATABASE;
  if (user != lists.session_user) user.swap(lists.session_user);
  if (database != lists.database) database.swap(lists.database);
}

}  // namespace

CapturedPlanTypes capture_plan_types() {
  return CapturedPlanTypes(new PlanTypeLists{ctx().lists, PLAN_SESSION_USER, PLAN_DATABASE});
}

void release_plan_types(PlanTypeLists* lists) { delete lists; }

PlanTypesScope::PlanTypesScope(PlanTypeLists& lists) : lists_(lists) { swap_lists(lists_); }

PlanTypesScope::~PlanTypesScope() { swap_lists(lists_); }

std::optional<UserBaseType> user_base_type(std::string_view name) {
  if (installed_lists().base_types.empty()) return std::nullopt;  // every cast asks first
  const std::string key = plain_type_name(name) ? std::string(name) : canonical_type_ref(name);
  for (const UserBaseType& t : installed_lists().base_types) {
    if (folding_match(name, key, t.name)) return t;
  }
  return std::nullopt;
}

std::optional<UserComposite> user_composite(std::string_view name) {
  if (installed_lists().composites.empty()) return std::nullopt;
  if (plain_type_name(name)) {
    for (const UserCompositeType& t : installed_lists().composites) {
      if (ascii_iequal(name, t.name)) return UserComposite{t.oid, t.fields};
    }
    return std::nullopt;
  }
  const std::string key = canonical_type_ref(name);
  for (const UserCompositeType& t : installed_lists().composites) {
    if (folding_match(name, key, t.name)) return UserComposite{t.oid, t.fields};
  }
  return std::nullopt;
}

// The list holds the composite types too, without labels.
bool EnumOrder::any() {
  const auto& types = installed_lists().types;
  return std::any_of(types.begin(), types.end(),
                     [](const UserEnumType& t) { return !t.labels.empty(); });
}

std::optional<UserEnumType> user_enum(std::string_view name, bool fold_case) {
  for (const UserEnumType& t : installed_lists().types) {
    if (fold_case ? ascii_iequal(t.name, name) : t.name == name) return t;
  }
  return std::nullopt;
}

std::optional<int64_t> user_type_oid(std::string_view name) {
  const std::string key = canonical_type_ref(name);
  const TypeLists& c = installed_lists();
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
  const TypeLists& c = installed_lists();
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
  if (installed_lists().ranges.empty()) return std::nullopt;
  const std::string key = canonical_type_ref(name);
  for (const auto& t : installed_lists().ranges) {
    if (t.name == key) return t.subtype;
  }
  return std::nullopt;
}

std::optional<std::string> user_multirange_member(std::string_view name) {
  if (installed_lists().multiranges.empty()) return std::nullopt;
  const std::string key = canonical_type_ref(name);
  for (const auto& t : installed_lists().multiranges) {
    if (t.name == key) return t.range;
  }
  return std::nullopt;
}

ExtensionType extension_type(std::string_view name) {
  std::string_view t = trim_white_space(name);
  if (auto element = array_element_name(t)) t = *element;
  const auto base = user_base_type(t);
  if (!base || !base->defined) return ExtensionType::None;
  const auto& names = installed_lists().extension_types;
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
  for (const auto& r : installed_lists().relations) {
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
  const auto& composites = installed_lists().composites;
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
  for (const auto& r : installed_lists().relations) {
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
