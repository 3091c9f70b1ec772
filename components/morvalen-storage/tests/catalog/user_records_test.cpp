/*
 * Exercises two kinds of settings kept in the store's own tables: records keyed by database and
 * name in the users and roles tables, and one profile document per database. The fixture opens a
 * new in-memory store for each of its tests, so no rows carry over. Rows are put, read, listed and
 * dropped through Storage, except that the last test also writes raw values through a cursor to
 * see how get_profile reads them. Where a whole expected is compared, an error fails the check
 * just as a wrong value does.
 */
#include "morvalen_storage/user_records.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../catalog_support.h"
#include "morvalen_storage/catalog_cache.h"
#include "morvalen_storage/profile.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using testing::CatalogTest;

using Records = std::vector<std::string>;

// The record a get found; fails the test on an error.
std::optional<std::string> got(std::expected<std::optional<std::string>, StorageError> r) {
  EXPECT_TRUE(r) << r.error().debug();
  // An error returns the same nullopt as a missing row, so the check above is what tells the two
  // apart when a test fails.
  return r ? *r : std::nullopt;
}

// Zero asks for the largest page rather than for nothing, and bigger requests are lowered to it: 0
// and 1001 both give 1000, while 999 stays 999.
TEST(RecordListing, LimitIsOneToAThousand) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 1000},    {1, 1},       {999, 999},
                                                 {1000, 1000}, {1001, 1000}, {5000, 1000}};
  for (auto [given, limit] : cases) EXPECT_EQ(effective_record_limit(given), limit) << given;
}

TEST_F(CatalogTest, PutGetDropFollowTheReplaceFlag) {
  for (std::string_view table : {kUsersTable, kRolesTable}) {
    EXPECT_EQ(got(store().get_ss_record(table, "db", "u")), std::optional<std::string>{});
    EXPECT_EQ(store().put_ss_record(table, "db", "u", "one", false), true);
    // Without the replace flag an existing row wins: the put answers false rather than an error,
    // and the get below still finds "one".
    EXPECT_EQ(store().put_ss_record(table, "db", "u", "two", false), false);
    EXPECT_EQ(got(store().get_ss_record(table, "db", "u")), std::optional<std::string>("one"));
    EXPECT_EQ(store().put_ss_record(table, "db", "u", "two", true), true);
    EXPECT_EQ(got(store().get_ss_record(table, "db", "u")), std::optional<std::string>("two"));
    EXPECT_EQ(store().drop_ss_record(table, "db", "u"), true);
    EXPECT_EQ(store().drop_ss_record(table, "db", "u"), false);
  }
  // The two tables are apart.
  ASSERT_TRUE(store().put_ss_record(kUsersTable, "db", "x", "user", false));
  EXPECT_EQ(got(store().get_ss_record(kRolesTable, "db", "x")), std::optional<std::string>{});
}

TEST_F(CatalogTest, EmptyRowIsAbsentButStillExists) {
  // An empty record is hidden from get and list, yet its key is taken: the second put without
  // replace answers false and the drop answers true.
  ASSERT_EQ(store().put_ss_record(kUsersTable, "db", "e", "", false), true);
  EXPECT_EQ(got(store().get_ss_record(kUsersTable, "db", "e")), std::optional<std::string>{});
  EXPECT_EQ(store().list_ss_records(kUsersTable, "db", 0, 0), Records{});
  EXPECT_EQ(store().put_ss_record(kUsersTable, "db", "e", "x", false), false);
  EXPECT_EQ(store().drop_ss_record(kUsersTable, "db", "e"), true);
}

TEST_F(CatalogTest, ListingFiltersByExactDatabaseInKeyOrder) {
  // The rows go in out of key order, and "a" is a prefix of the other database names, so a filter
  // that matched by prefix would also return ab/1, admin/x and app/a.
  for (auto [db, name] : std::vector<std::pair<std::string, std::string>>{
           {"app", "a"}, {"admin", "x"}, {"a", "2"}, {"ab", "1"}, {"a", "1"}}) {
    ASSERT_TRUE(store().put_ss_record(kUsersTable, db, name, db + "/" + name, false));
  }
  EXPECT_EQ(store().list_ss_records(kUsersTable, "a", 0, 0), (Records{"a/1", "a/2"}));
  EXPECT_EQ(store().list_ss_records(kUsersTable, std::nullopt, 0, 0),
            (Records{"a/1", "a/2", "ab/1", "admin/x", "app/a"}));
  EXPECT_EQ(store().list_ss_records(kUsersTable, std::nullopt, 0, 1), (Records{"a/1"}));
  EXPECT_EQ(store().list_ss_records(kUsersTable, std::nullopt, 3, 5000),
            (Records{"admin/x", "app/a"}));
  EXPECT_EQ(store().list_ss_records(kUsersTable, "none", 0, 0), Records{});
}

TEST_F(CatalogTest, SkipCountsEmptyRows) {
  ASSERT_TRUE(store().put_ss_record(kRolesTable, "db", "1", "", false));
  ASSERT_TRUE(store().put_ss_record(kRolesTable, "db", "2", "", false));
  ASSERT_TRUE(store().put_ss_record(kRolesTable, "db", "3", "r3", false));
  ASSERT_TRUE(store().put_ss_record(kRolesTable, "db", "4", "r4", false));
  // The skip counts stored rows while the limit counts records returned: skipping 2 uses up the
  // empty rows 1 and 2, skipping 3 also passes r3, and a limit of 1 with no skip still reaches r3.
  EXPECT_EQ(store().list_ss_records(kRolesTable, "db", 2, 0), (Records{"r3", "r4"}));
  EXPECT_EQ(store().list_ss_records(kRolesTable, "db", 3, 0), (Records{"r4"}));
  EXPECT_EQ(store().list_ss_records(kRolesTable, "db", 0, 1), (Records{"r3"}));
}

TEST_F(CatalogTest, NamesWithNulAreRefused) {
  // The explicit length keeps the NUL inside the string; built from the literal alone it would end
  // at "a" and test an ordinary name.
  const std::string nul_name("a\0b", 3);
  auto put = store().put_ss_record(kUsersTable, "db", nul_name, "rec", false);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().get_if<StorageError::Wt>()->error.code, morvalen_wt::kInvalidArgument);
  EXPECT_FALSE(store().put_ss_record(kRolesTable, nul_name, "r", "rec", true));
  EXPECT_FALSE(store().get_ss_record(kUsersTable, "db", nul_name));
  EXPECT_FALSE(store().drop_ss_record(kUsersTable, "db", nul_name));
  // Nothing was stored under the cut-short name.
  EXPECT_EQ(got(store().get_ss_record(kUsersTable, "db", "a")), std::optional<std::string>{});
  EXPECT_EQ(store().list_ss_records(kUsersTable, std::nullopt, 0, 0), Records{});
  EXPECT_EQ(store().list_ss_records(kRolesTable, std::nullopt, 0, 0), Records{});
}

BsonDocument profile(int32_t level, int32_t slowms, double rate) {
  return {{"level", level}, {"slowms", slowms}, {"sampleRate", rate}};
}

TEST_F(CatalogTest, ProfileDefaultsAndRoundTrip) {
  EXPECT_EQ(store().get_profile("db"), profile(0, 100, 1.0));
  ASSERT_TRUE(store().set_profile("db", 2, 0, 0.25));
  EXPECT_EQ(store().get_profile("db"), profile(2, 0, 0.25));
  EXPECT_EQ(store().get_profile("other"), profile(0, 100, 1.0));
}

TEST_F(CatalogTest, ProfileRangeErrorsLeaveSettingsAlone) {
  ASSERT_TRUE(store().set_profile("db", 1, 50, 0.5));
  struct Case {
    int32_t level;
    int32_t slowms;
    double rate;
    std::string_view message;
  };
  // The checks run in the order level, slowms, rate, and the first failure names the error: {0,
  // -5, 2.0} reports slowms although its rate is out of range too. NaN compares false with both
  // bounds, so the check has to require the range rather than look for values outside it.
  const Case cases[] = {
      {3, 0, 0.5, "level must be 0, 1, or 2"},
      {-1, 0, 0.5, "level must be 0, 1, or 2"},
      {3, -5, 2.0, "level must be 0, 1, or 2"},  // the first failing check
      {0, -5, 0.5, "slowms must be non-negative"},
      {0, -5, 2.0, "slowms must be non-negative"},
      {0, 0, 1.5, "sampleRate must be in [0, 1]"},
      {0, 0, -0.1, "sampleRate must be in [0, 1]"},
      {0, 0, std::nan(""), "sampleRate must be in [0, 1]"},
  };
  for (const auto& c : cases) {
    auto r = store().set_profile("db", c.level, c.slowms, c.rate);
    ASSERT_FALSE(r);
    const auto* bad = r.error().get_if<StorageError::BadHint>();
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->message, c.message);
  }
  EXPECT_EQ(store().get_profile("db"), profile(1, 50, 0.5));
  // The bounds themselves are allowed.
  EXPECT_TRUE(store().set_profile("db", 0, 0, 0.0));
  EXPECT_TRUE(store().set_profile("db", 2, 0, 1.0));
}

TEST_F(CatalogTest, StoredProfileFieldsOfOtherTypes) {
  struct Case {
    BsonDocument stored;
    BsonDocument read;
  };
  // Each field is read by itself. An integer sampleRate becomes a double, but an int64 level and a
  // double slowms are passed over and read as the defaults 0 and 100. A bad sampleRate doesn't
  // spoil a good level beside it.
  const Case cases[] = {
      {{{"sampleRate", int32_t{1}}}, profile(0, 100, 1.0)},
      {{{"sampleRate", int64_t{0}}}, profile(0, 100, 0.0)},
      {{{"level", int64_t{2}}, {"slowms", 7.0}}, profile(0, 100, 1.0)},
      {{{"sampleRate", "x"}, {"level", int32_t{1}}}, profile(1, 100, 1.0)},
      {{}, profile(0, 100, 1.0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profile_settings(c.stored), c.read);
  }
  // Read through the table, and an empty value as no settings.
  auto s = session();
  auto cursor = s.open_cursor(kProfileSettingsTable);
  ASSERT_TRUE(cursor);
  cursor->set_key_s("db");
  cursor->set_value_u(morvalen_core::encode_document({{"sampleRate", int32_t{1}}}));
  ASSERT_TRUE(cursor->insert());
  // The row was written past Storage, so the catalog cache has to be told; without this call
  // get_profile could go on answering from an earlier read.
  note_catalog_write(s);
  auto read = store().get_profile("db");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->get("sampleRate")->is_double());
  cursor->set_key_s("db");
  cursor->set_value_u("");
  // Inserting under the same key replaces the value, so the next reads see first the empty value
  // and then the junk.
  ASSERT_TRUE(cursor->insert());
  note_catalog_write(s);
  EXPECT_EQ(store().get_profile("db"), profile(0, 100, 1.0));
  cursor->set_key_s("db");
  cursor->set_value_u("junk");
  ASSERT_TRUE(cursor->insert());
  note_catalog_write(s);
  auto bad = store().get_profile("db");
  // Bytes that don't decode are an error; unlike the empty value they don't fall back to the
  // defaults.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<StorageError::Bson>());
}

}  // namespace
}  // namespace morvalen_storage
