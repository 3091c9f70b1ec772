// The per-thread planning context: the session's own types and relations,
// the session user, the session time zone and the planner's warnings.
//
// The planner and the evaluators are plain functions without a handle on
// the session, so the SQL server copies these lists out of its catalog into
// the calling thread's cells right before it plans, describes or runs a
// statement, on the thread that then does that work. A worker thread serves
// many sessions one after another: every installer replaces its whole list,
// and clear_registries() empties them all, so one session's names never
// remain visible to the next.
//
// Thread safety: every cell is thread_local; nothing is shared and no lock
// is taken. Lookups return copies, so no reference into a list outlives the
// call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_pgplan/tzsetting.h"

namespace morvalen_pgplan {

// Names are canonical type references (bare in schema public, else
// schema "." name), in the case with which the object was created.
struct UserEnumType {
  std::string name;
  int64_t oid = 0;
  std::vector<std::string> labels;
};
struct UserRangeType {
  std::string name;
  std::string subtype;
  int64_t oid = 0;
};
struct UserMultirangeType {
  std::string name;
  int64_t oid = 0;
  std::string range;  // the member range type's name
};
struct UserCompositeType {
  std::string name;
  int64_t oid = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // name, type name
};
struct UserBaseType {
  std::string name;
  int64_t oid = 0;
  bool defined = false;  // clear for a shell type
  friend bool operator==(const UserBaseType&, const UserBaseType&) = default;
};
struct UserRelation {
  std::string name;
  int64_t oid = 0;
  bool temporary = false;
};

// The array type of a user-defined type has the type's OID plus this.
inline constexpr int64_t kUserArrayOidOffset = 100000;

// ---------------------------------------------------------------------------
// Installers: each replaces the calling thread's whole list.
void set_user_types(std::vector<UserEnumType> types);
void set_user_ranges(std::vector<UserRangeType> ranges);
void set_user_multiranges(std::vector<UserMultirangeType> multiranges);
void set_user_composites(std::vector<UserCompositeType> composites);
void set_user_base_types(std::vector<UserBaseType> base_types);
void set_extension_types(std::vector<std::string> names);
void set_user_relations(std::vector<UserRelation> relations);
// Empties the seven lists above and the session user.
void clear_registries();

// The calling thread's seven lists and session user, taken whole. Rows
// pulled after their statement, on whatever thread and between other
// sessions' statements, are evaluated with the lists they were planned
// with.
struct PlanTypeLists;
void release_plan_types(PlanTypeLists* lists);
struct PlanTypeListsDeleter {
  void operator()(PlanTypeLists* lists) const { release_plan_types(lists); }
};
using CapturedPlanTypes = std::unique_ptr<PlanTypeLists, PlanTypeListsDeleter>;
CapturedPlanTypes capture_plan_types();
// Exchanges `lists` with the calling thread's for the scope's life: no
// copy, so a scope per pulled row costs next to nothing.
class PlanTypesScope {
 public:
  explicit PlanTypesScope(PlanTypeLists& lists);
  ~PlanTypesScope();
  PlanTypesScope(const PlanTypesScope&) = delete;
  PlanTypesScope& operator=(const PlanTypesScope&) = delete;

 private:
  PlanTypeLists& lists_;
};

// ---------------------------------------------------------------------------
// Lookups by name (a written or canonical type reference) and by OID.

// An enum, range, multirange or defined base type; composites are not here.
std::optional<int64_t> user_type_oid(std::string_view name);
// Matched without regard to ASCII case unless the name holds a double quote.
std::optional<UserBaseType> user_base_type(std::string_view name);
struct UserComposite {
  int64_t oid = 0;
  std::vector<std::pair<std::string, std::string>> fields;
};
std::optional<UserComposite> user_composite(std::string_view name);
// The enum type registered under exactly this name, or under this name in
// any ASCII case when `fold_case` is set.
std::optional<UserEnumType> user_enum(std::string_view name, bool fold_case);
// Enum, range, multirange or base type (shells included) with that OID.
std::optional<std::string> user_type_name(int64_t oid);
std::optional<std::string> user_range_subtype(std::string_view name);
std::optional<std::string> user_multirange_member(std::string_view name);

enum class ExtensionType : uint8_t { None, Hstore, Geometry };
// Which extension type a name ("hstore", "public.hstore", "hstore[]")
// denotes in this session.
ExtensionType extension_type(std::string_view name);

// A user or composite type, or the array of one ("mood[]", "_mood").
std::optional<int64_t> user_type_or_array_oid(std::string_view name);

// The first session relation of exactly that name and, when given, that
// temporary flag.
std::optional<int64_t> resolve_regclass(std::string_view name, std::optional<bool> temporary);

// The fixed catalog relations that regclass values can name.
struct CatalogRelation {
  std::string_view name;
  int64_t oid;
};
inline constexpr CatalogRelation CATALOG_RELATIONS[] = {
    {"pg_type", 1247},     {"pg_attribute", 1249}, {"pg_proc", 1255},       {"pg_class", 1259},
    {"pg_database", 1262}, {"pg_index", 2610},     {"pg_constraint", 2606}, {"pg_namespace", 2615},
    {"pg_enum", 3501},     {"pg_range", 3541},     {"pg_extension", 3079},  {"pg_authid", 1260},
};
std::optional<int64_t> catalog_relation_oid(std::string_view name);

// Output texts of regtype and regclass values; an unknown OID prints as its
// decimal digits.
std::string regtype_text(int64_t oid);
std::string regclass_text(int64_t oid);

// ---------------------------------------------------------------------------
// Session user, time zone and warnings.

// The per-thread cells themselves: the session's time zone and user, which
// the session installs before it plans or runs anything on this thread.
extern thread_local TimeZoneSetting PLAN_TIMEZONE;
extern thread_local std::optional<std::string> PLAN_SESSION_USER;
extern thread_local std::optional<std::string> PLAN_DATABASE;

// The session user installed for the statement, or nothing.
std::optional<std::string> session_user();
void set_session_user(std::optional<std::string> user);
// The database the session is connected to, or nothing (then every name
// with a database part is another database's).
std::optional<std::string> current_database();
void set_current_database(std::optional<std::string> database);

// The session time zone in force on this thread (UTC until one is set).
const TimeZoneSetting& plan_timezone();
// Installs a time zone and returns the one it replaced.
TimeZoneSetting set_plan_timezone(TimeZoneSetting zone);

// Puts the session time zone in force for one scope and restores the one
// it found, whatever way the scope is left.
class PlanTimezoneScope {
 public:
  explicit PlanTimezoneScope(TimeZoneSetting zone) : saved_(set_plan_timezone(std::move(zone))) {}
  ~PlanTimezoneScope() { set_plan_timezone(std::move(saved_)); }
  PlanTimezoneScope(const PlanTimezoneScope&) = delete;
  PlanTimezoneScope& operator=(const PlanTimezoneScope&) = delete;

 private:
  TimeZoneSetting saved_;
};

// A warning raised while a statement is planned or its values converted.
struct PlanWarning {
  std::string sqlstate;
  std::string message;
  friend bool operator==(const PlanWarning&, const PlanWarning&) = default;
};
void add_plan_warning(std::string sqlstate, std::string message);
// The warnings collected on this thread, emptying the list.
std::vector<PlanWarning> take_plan_warnings();
// How many warnings this thread holds, leaving them.
size_t plan_warning_count();

}  // namespace morvalen_pgplan
