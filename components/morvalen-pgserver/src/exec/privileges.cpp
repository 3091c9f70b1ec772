// Table privileges: only a table's owner, or a superuser, may read, write,
// empty or drop it, and only a database's owner, or a superuser, creates
// tables, types and schemas in it (temporary tables excepted; functions are
// a superuser's to make anyway).
// There is no GRANT, so ownership is the whole rule. A
// table recorded before owners were belongs to the built-in superuser, and
// one whose name the store keeps for itself is a superuser's alone, whoever
// recorded it.
//
// The check runs before the statement does anything, over every stored
// table the statement names: its target, the sources of its query (joins,
// set operations, INSERT ... SELECT, COPY and CREATE TABLE AS queries) and
// the tables its foreign keys reference. The emulated catalog relations
// stay readable by everyone.
#include <optional>
#include <string>
#include <string_view>

#include "executor_internal.h"
#include "morvalen_pgplan/create_table.h"
#include "morvalen_pgserver/database_registry.h"
#include "morvalen_pgserver/emulated_relations.h"
#include "morvalen_pgserver/roles.h"
#include "morvalen_storage/coll_options.h"

namespace morvalen_pgserver::exec {
namespace {

enum class Use : uint8_t { Access, Drop };

// Each table a statement names goes to `check` in order, as it is met; the
// check keeps the first refusal and stops looking. No list is built: most
// statements name one table.
class TableCheck {
 public:
  explicit TableCheck(PgHandler& session) : session_(session) {}

  void operator()(std::string_view name, Use use = Use::Access);
  halvern::Result<void> result() && { return std::move(result_); }

 private:
  PgHandler& session_;
  std::optional<std::string> user_;
  std::optional<bool> superuser_;
  halvern::Result<void> result_;
};

void tables_of(const St& statement, TableCheck& check);

void tables_of_join(const morvalen_pgplan::JoinSelect& join, TableCheck& check) {
  if (!join.left_table.empty()) check(join.left_table);
  if (!join.right_table.empty()) check(join.right_table);
  if (join.left_query) tables_of(**join.left_query, check);
  if (join.right_query) tables_of(**join.right_query, check);
}

void tables_of(const St& statement, TableCheck& check) {
  auto add = [&](const std::string& name, Use use = Use::Access) {
    if (!name.empty()) check(name, use);
  };
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, St::Select>) {
          add(s.table);
          if (s.join) tables_of_join(*s.join, check);
        } else if constexpr (std::is_same_v<T, St::Aggregate>) {
          add(s.table);
          if (s.join) tables_of_join(*s.join, check);
        } else if constexpr (std::is_same_v<T, St::SetOpSelect>) {
          tables_of(*s.left, check);
          tables_of(*s.right, check);
        } else if constexpr (std::is_same_v<T, St::Insert>) {
          add(s.table);
          if (s.source) tables_of(**s.source, check);
        } else if constexpr (std::is_same_v<T, St::Update> || std::is_same_v<T, St::Delete>) {
          add(s.table);
        } else if constexpr (std::is_same_v<T, St::CopyFrom> || std::is_same_v<T, St::CopyTo>) {
          add(s.table);
          if (s.query) tables_of(**s.query, check);
        } else if constexpr (std::is_same_v<T, St::Truncate>) {
          for (const auto& name : s.names) add(name);
        } else if constexpr (std::is_same_v<T, St::DropTable>) {
          for (const auto& name : s.names) add(name, Use::Drop);
        } else if constexpr (std::is_same_v<T, St::CreateTable>) {
          for (const auto& fk : s.table.foreign_keys) add(fk.ref_table);
        } else if constexpr (std::is_same_v<T, St::CreateTableAs>) {
          tables_of(*s.query, check);
        }
      },
      statement.value);
}

// Whether the table's name is one the store keeps for itself: such a table
// could only have been recorded over a collection of the store's own.
bool reserved_table(PgHandler& session, std::string_view table) {
  if (!morvalen_pgplan::check_table_name(table)) return true;
  if (table == morvalen_storage::kOplogColl) return true;
  return is_reserved_database(session.current_database());
}

void TableCheck::operator()(std::string_view name, Use use) {
  if (!result_) return;
  // The table passed last as the session user's own passes again while its
  // definition is the very one it passed with: the owner, the name and the
  // database, all the rule reads, are those it passed for. A name noted is
  // no emulated relation's.
  const auto noted = session_.owned_table_noted(name);
  if (!noted && virtual_table(name)) return;
  auto def = session_.lookup_shared(name);
  if (!def) return;  // the statement reports the missing table itself
  if (noted && def == noted) return;
  if (!user_) user_ = session_.session_user_name();
  const bool owned = def->owner ? *def->owner == *user_ : *user_ == kBuiltInRoleName;
  if (owned && !reserved_table(session_, name)) {
    session_.note_owned_table(name, std::move(def));
    return;
  }
  if (!superuser_) {
    auto super = is_superuser(session_);
    if (!super) {
      result_ = std::unexpected(std::move(super.error()));
      return;
    }
    superuser_ = *super;
  }
  if (*superuser_) return;
  const std::string table(name);
  result_ = std::unexpected(insufficient_privilege(use == Use::Drop
                                                       ? "must be owner of table " + table
                                                       : "permission denied for table " + table));
}

// The refusal a statement that creates something in the current database
// gets from a role that may not create there; none for statements that
// create nothing there (a temporary table is anyone's to make). Every
// statement asks, so a text is made only for one that creates.
std::optional<std::string> creation_refusal(const St& statement, PgHandler& session) {
  constexpr std::string_view in_public = "permission denied for schema public";
  auto in_schema = [&](const std::optional<std::string>& schema) {
    return "permission denied for schema " + schema.value_or("public");
  };
  return std::visit(
      [&](const auto& s) -> std::optional<std::string> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, St::CreateTable>) {
          if (!s.table.temp) return std::string(in_public);
        } else if constexpr (std::is_same_v<T, St::CreateTableAs>) {
          if (!s.temporary) return std::string(in_public);
        } else if constexpr (std::is_same_v<T, St::CreateEnum> ||
                             std::is_same_v<T, St::CreateComposite> ||
                             std::is_same_v<T, St::CreateRange>) {
          return in_schema(s.schema);
        } else if constexpr (std::is_same_v<T, St::CreateSchema>) {
          return "permission denied for database " + session.current_database();
        }
        return std::nullopt;
      },
      statement.value);
}

}  // namespace

halvern::Result<void> check_create_privilege(PgHandler& session, const St& statement) {
  // Most statements create nothing: the database is read only for those
  // that do.
  auto refusal = creation_refusal(statement, session);
  if (!refusal) return {};
  const std::string database = session.current_database();
  auto found = session.databases()->lookup(session.storage(), database);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::string owner =
      *found && (**found).owner ? *(**found).owner : std::string(kBuiltInRoleName);
  if (owner == session.session_user_name()) return {};
  auto super = is_superuser(session);
  if (!super) return std::unexpected(std::move(super.error()));
  if (*super) return {};
  return std::unexpected(insufficient_privilege(std::move(*refusal)));
}

halvern::Result<void> check_table_privileges(PgHandler& session, const St& statement) {
  TableCheck check(session);
  tables_of(statement, check);
  return std::move(check).result();
}

}  // namespace morvalen_pgserver::exec
