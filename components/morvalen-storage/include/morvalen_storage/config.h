// The engine configuration strings: the open configuration, the creation
// configurations of data and oplog tables, and the cache size read back
// from an open configuration. Environment variables are read on every call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morvalen_storage/error.h"

namespace morvalen_storage {

// The open configuration used when the store is opened without one.
inline constexpr std::string_view kDefaultWtConfig =
    "create,session_max=1000,cache_size=4G,eviction=(threads_min=4,threads_max=4),"
    "log=(enabled=true,file_max=128MB,prealloc=false),"
    "transaction_sync=(enabled=false,method=fsync)";

// Cache bytes when a configuration names no (readable) cache size: 4 GiB.
inline constexpr uint64_t kDefaultCacheBytes = 4294967296ULL;

// The open configuration for the daemon's settings, extended by
// MORVALEN_WT_CONFIG_EXTRA (trimmed; ignored when empty or not UTF-8).
// A size text: a whole number with an optional unit letter (K, M, G, T or
// P, either case), optionally followed by B, whose byte count fits a signed
// 64-bit integer. Nothing else may reach the engine's open configuration,
// where a comma would end the value and start another setting.
bool is_size_text(std::string_view text);
// The byte count of a size text; none when it is not one.
std::optional<uint64_t> size_text_bytes(std::string_view text);

// The memory a sort or grouping may hold before it spills to disk: the
// option when given, else MORVALEN_SPILL_BUDGET (a size text), else the
// default budget.
uint64_t spill_budget_bytes(std::optional<uint64_t> option);

// The two size texts must each be a number with an optional unit (K, M, G,
// T or P, optionally followed by B); anything else is refused, since the
// texts become part of the engine's configuration.
std::expected<std::string, StorageError> wt_config(std::string_view cache_size,
                                                   uint32_t session_max, bool sync_on_commit,
                                                   std::string_view log_file_max);

// A data table's creation configuration: `format` (key and value formats,
// possibly more), without write-ahead logging when `nonlogged`, extended by
// MORVALEN_DATA_TABLE_EXTRA.
std::string data_table_cfg(std::string_view format, bool nonlogged);

// An oplog table's creation configuration, extended by
// MORVALEN_OPLOG_TABLE_EXTRA.
std::string oplog_table_cfg(bool nonlogged);

// The cache size in bytes named by the first "cache_size=" of an open
// configuration; 4 GiB when absent or unreadable.
uint64_t parse_cache_bytes(std::string_view config);

// The per-transaction byte budget for a cache size: 0.2 x 0.75 of it.
uint64_t txn_byte_budget(uint64_t cache_bytes);

}  // namespace morvalen_storage
