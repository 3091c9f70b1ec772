/*
 * Builds configuration strings for the connection and its tables and compares them character by
 * character, then reads cache sizes back out of such strings. Tests of the builders first pin the
 * MORVALEN_* variables with ScopedEnv, because the builders append their contents and a value left
 * in the shell would change the expected text. One built string is also handed to a real
 * connection, to show that the engine takes it. The cache tests go the other way: text becomes a
 * byte count, and the byte count becomes a transaction budget.
 */
#include "morvalen_storage/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "../../../morvalen-wt/tests/test_support.h"
#include "morvalen_wt/connection.h"

namespace morvalen_storage {
namespace {

// Sets (or unsets) an environment variable for the life of the scope.
class ScopedEnv {
 public:
  // A nullopt value removes the variable, while an empty string sets it to empty, so tests can
  // tell the two states apart. The name is kept as a pointer and must outlive the scope, as the
  // literals used here do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the change, since setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* old = getenv(name)) saved_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again rather than left empty.
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(WtConfigTest, DefaultsGiveTheBuiltInStrings) {
  ScopedEnv extra("MORVALEN_WT_CONFIG_EXTRA", std::nullopt);
  // The length pins the constant itself. The 2GB string below has 169 characters, and "128MB" is
  // two longer than "2GB", which gives 171.
  EXPECT_EQ(kDefaultWtConfig.size(), 171u);
  EXPECT_EQ(wt_config("4G", 1000, false, "128MB"), std::string(kDefaultWtConfig));
  // The daemon's defaults: 2GB log files.
  EXPECT_EQ(wt_config("4G", 1000, false, "2GB"),
            "create,session_max=1000,cache_size=4G,eviction=(threads_min=4,threads_max=4),"
            "log=(enabled=true,file_max=2GB,prealloc=false),"
            "transaction_sync=(enabled=false,method=fsync)");
  auto synced = wt_config("512M", 20, true, "64MB");
  ASSERT_TRUE(synced);
  EXPECT_NE(synced->find("session_max=20,cache_size=512M,"), std::string::npos);
  EXPECT_TRUE(synced->ends_with("transaction_sync=(enabled=true,method=fsync)"));
}

// The size texts become part of the engine configuration: anything but a
// number with a unit could add settings (such as an extension to load).
TEST(WtConfigTest, SizeTextsAreChecked) {
  ScopedEnv extra("MORVALEN_WT_CONFIG_EXTRA", std::nullopt);
  // Digits may stand alone or carry a unit in either case, with or without a trailing B. Each text
  // is used for both the cache and the log size.
  for (const char* ok : {"4G", "512m", "2GB", "3kb", "1048576", "1T", "10B"}) {
    EXPECT_TRUE(wt_config(ok, 1000, false, ok)) << ok;
  }
  // Fractions, signs and blanks are refused here although parse_cache_bytes accepts them. Each
  // text is tried in both positions, and the message must name the argument at fault.
  for (const char* bad :
       {"1G,extensions=[evil.so]", "", "4 G", " 4G", "1.5G", "-1G", "4G)", "G", "4GiB", "4X"}) {
    auto cache = wt_config(bad, 1000, false, "2GB");
    ASSERT_FALSE(cache) << bad;
    EXPECT_TRUE(cache.error().is<StorageError::Internal>());
    EXPECT_TRUE(cache.error().text().starts_with("invalid cache size")) << cache.error().text();
    auto log = wt_config("4G", 1000, false, bad);
    ASSERT_FALSE(log) << bad;
    EXPECT_TRUE(log.error().text().starts_with("invalid log file maximum"));
  }
}

TEST(WtConfigTest, EnvironmentExtension) {
  {
    // Blanks around the extra text are trimmed before it is joined on with a comma.
    ScopedEnv extra("MORVALEN_WT_CONFIG_EXTRA", "  in_memory=true \t");
    auto config = wt_config("4G", 1000, false, "128MB");
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, std::string(kDefaultWtConfig) + ",in_memory=true");
    // The engine refuses in-memory with logging on; the binding turns
    // logging off, so this configuration opens.
    morvalen_wt::testing::TempDir dir;
    auto conn = morvalen_wt::Connection::open(dir.path(), *config);
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE((*conn)->in_memory());
  }
  {
    // Text that trims to nothing adds nothing, not even the comma.
    ScopedEnv extra("MORVALEN_WT_CONFIG_EXTRA", " \t ");
    EXPECT_EQ(wt_config("4G", 1000, false, "128MB"), std::string(kDefaultWtConfig));
  }
  {
    // These bytes are not valid UTF-8. Such a value is ignored and the defaults stand; it is not
    // reported as an error.
    ScopedEnv extra("MORVALEN_WT_CONFIG_EXTRA", "\xff\xfe");
    EXPECT_EQ(wt_config("4G", 1000, false, "128MB"), std::string(kDefaultWtConfig));
  }
}

TEST(TableConfigTest, DataAndOplogTables) {
  {
    // Passing true appends log=(enabled=false), which turns logging off for that table; passing
    // false leaves the setting out.
    ScopedEnv data("MORVALEN_DATA_TABLE_EXTRA", std::nullopt);
    ScopedEnv oplog("MORVALEN_OPLOG_TABLE_EXTRA", std::nullopt);
    EXPECT_EQ(data_table_cfg("key_format=SS,value_format=u", true),
              "key_format=SS,value_format=u,log=(enabled=false)");
    EXPECT_EQ(data_table_cfg("key_format=SS,value_format=u", false),
              "key_format=SS,value_format=u");
    EXPECT_EQ(oplog_table_cfg(true),
              "key_format=q,value_format=u,block_compressor=lz4,split_pct=100,"
              "leaf_page_max=128KB,log=(enabled=false)");
    EXPECT_EQ(oplog_table_cfg(false),
              "key_format=q,value_format=u,block_compressor=lz4,split_pct=100,"
              "leaf_page_max=128KB");
  }
  {
    // Appended as given, leading space and all.
    ScopedEnv data("MORVALEN_DATA_TABLE_EXTRA", " memory_page_max=5MB");
    // An empty value gives the same result as an unset one, with no trailing comma.
    ScopedEnv oplog("MORVALEN_OPLOG_TABLE_EXTRA", "");
    EXPECT_EQ(data_table_cfg("key_format=S,value_format=u", false),
              "key_format=S,value_format=u, memory_page_max=5MB");
    EXPECT_EQ(oplog_table_cfg(false),
              "key_format=q,value_format=u,block_compressor=lz4,split_pct=100,"
              "leaf_page_max=128KB");
  }
}

TEST(CacheBytesTest, ParseCacheBytes) {
  struct Case {
    std::string config;
    uint64_t bytes;
  };
  // The first cache_size wins. A missing, empty or unreadable number, hexadecimal included, falls
  // back to 4G = 4294967296. Negative numbers and NaN give 0, and values too large for 64 bits
  // stop at UINT64_MAX. Units are powers of 1024 applied after the number is read: 1.5G is 1.5 *
  // 1073741824 = 1610612736, and 1e3K is 1000 * 1024.
  const Case cases[] = {
      {"create,cache_size=512M,x=1", 536870912},
      {"cache_size=1.5G", 1610612736},
      // Sizes in the engine's own form are what the engine gets.
      {"cache_size=2GB", 2147483648},
      {"cache_size=256MB", 268435456},
      {"cache_size=10B", 10},
      {"cache_size=-1G", 0},
      {"create,session_max=5", 4294967296},
      {std::string(kDefaultWtConfig), 4294967296},
      {"cache_size= 2g ,", 2147483648},
      {"cache_size=", 4294967296},
      {"cache_size=100", 100},
      {"cache_size=1e3K", 1024000},
      {"cache_size=+3k", 3072},
      {"cache_size=inf", UINT64_MAX},
      {"cache_size=NaN", 0},
      {"cache_size=99999999999T", UINT64_MAX},
      {"cache_size=0x10", 4294967296},
      {"cache_size=1G,cache_size=2G", 1073741824},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cache_bytes(c.config), c.bytes) << c.config;
}

TEST(CacheBytesTest, TransactionByteBudget) {
  // The budget is 15 percent of the cache with the fraction dropped: 4294967296 * 0.15 =
  // 644245094.4. For UINT64_MAX the exact share would end in 742; the expected value is a multiple
  // of 512, the spacing of doubles of that size, so it carries floating-point rounding.
  EXPECT_EQ(txn_byte_budget(parse_cache_bytes(kDefaultWtConfig)), 644245094u);
  EXPECT_EQ(txn_byte_budget(parse_cache_bytes("cache_size=-1G")), 0u);
  EXPECT_EQ(txn_byte_budget(UINT64_MAX), 2767011611056433152u);
}

}  // namespace
}  // namespace morvalen_storage
