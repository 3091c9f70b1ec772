/*
 * Checks the fixed definitions that virtual_table gives for the emulated catalog relations, with
 * no store or session involved. The tests look a relation up by name and compare its columns,
 * flags and wire types. Row builders have to match these definitions, so a changed column count
 * here means changed rows there.
 */
#include "morvalen_pgserver/emulated_relations.h"

#include <gtest/gtest.h>

#include "morvalen_pgserver/wire_types.h"

namespace morvalen_pgserver {
namespace {

TEST(EmulatedRelations, NamesAndColumnCounts) {
  // The counts are written out by hand, so adding or dropping a column has to be repeated here.
  const std::pair<const char*, size_t> found[] = {
      {"pg_type", 5},           {"pg_enum", 3},           {"pg_attribute", 5},
      {"pg_range", 3},          {"pg_extension", 4},      {"pg_roles", 13},
      {"pg_authid", 13},        {"pg_user", 9},           {"pg_tables", 8},
      {"pg_database", 17},      {"pg_cursors", 6},        {"pg_prepared_statements", 8},
      {"pg_prepared_xacts", 5}, {"pg_stat_activity", 22},
  };
  for (const auto& [name, n] : found) {
    auto def = virtual_table(name);
    ASSERT_TRUE(def) << name;
    EXPECT_EQ(def->table, name);
    EXPECT_EQ(def->columns.size(), n) << name;
    EXPECT_FALSE(def->temp);
    for (const auto& c : def->columns) {
      EXPECT_FALSE(c.pk);
      EXPECT_TRUE(c.nullable);
      EXPECT_FALSE(c.origin);
      EXPECT_EQ(def->field_of(c.name), c.name);  // rows keyed by column name
    }
  }
  // The lookup wants the exact name: another case, a schema prefix, a shortened or a lengthened
  // name finds nothing.
  for (const char* none : {"PG_TYPE", "pg_catalog.pg_type", "pg_typ", "pg_types", "pg_class",
                           "pg_namespace", "pg_proc", "pg_settings", ""})
    EXPECT_FALSE(virtual_table(none)) << none;
}

TEST(EmulatedRelations, RolesAndAuthidShareColumns) {
  auto roles = virtual_table("pg_roles");
  auto authid = virtual_table("pg_authid");
  ASSERT_TRUE(roles && authid);
  EXPECT_EQ(roles->columns, authid->columns);
  EXPECT_EQ(authid->table, "pg_authid");
}

TEST(EmulatedRelations, DatabaseColumnWireTypes) {
  auto db = virtual_table("pg_database");
  ASSERT_TRUE(db);
  // An unknown column gives 0, which matches none of the OIDs expected below.
  auto oid_of = [&](std::string_view column) -> uint32_t {
    for (const auto& c : db->columns)
      if (c.name == column) return wire_type(c.type).oid();
    return 0;
  };
  EXPECT_EQ(oid_of("datlocprovider"), 1042u);
  // Transaction ids go out as xid, as PostgreSQL describes them.
  EXPECT_EQ(oid_of("datfrozenxid"), 28u);
  EXPECT_EQ(oid_of("datminmxid"), 28u);
  EXPECT_EQ(oid_of("oid"), 26u);
}

}  // namespace
}  // namespace morvalen_pgserver
