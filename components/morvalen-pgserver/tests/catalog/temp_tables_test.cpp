// The stored names of temporary tables: what start-up takes for one (and
// may drop) must be exactly what a session makes.
#include "catalog/temp_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace morvalen_pgserver {
namespace {

TEST(TempTableNames, StoredNamesReadBack) {
  for (const auto& [session, name] : {std::pair<uint64_t, std::string>{1, "t"},
                                      {18446744073709551615u, "with_under_scores"},
                                      {42, "12_34"},
                                      {7, "Mixed Case.dot"}}) {
    const std::string stored = temp_tables::store_name(session, name);
    EXPECT_TRUE(stored.starts_with(temp_tables::kStorePrefix)) << stored;
    auto parsed = temp_tables::parse_store_name(stored);
    ASSERT_TRUE(parsed) << stored;
    EXPECT_EQ(parsed->first, session);
    EXPECT_EQ(parsed->second, name);
  }
}

TEST(TempTableNames, OtherNamesAreNoStoredNames) {
  for (const char* name :
       {"t", "__sql_catalog__", "__sql_temp_", "__sql_temp_12", "__sql_temp__t", "__sql_temp_x_t",
        "__sql_temp_1x_t", "__sql_temp_-1_t", "__sql_temp_18446744073709551616_t", "sql_temp_1_t"})
    EXPECT_FALSE(temp_tables::parse_store_name(name)) << name;
}

}  // namespace
}  // namespace morvalen_pgserver
