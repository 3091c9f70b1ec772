// Set-up shared by the storage benchmarks: the engine configuration, the
// store opened on it, the raw engine session that runs beside the store,
// and the rate counters they report.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "bench_dir.h"
#include "morvalen_storage/config.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"
#include "morvalen_wt/connection.h"
#include "morvalen_wt/session.h"

namespace morvalen_bench {

// A 1 GB cache and a log that is not synced at commit, for the store and
// the raw loop alike.
inline constexpr const char* kStoreBenchConfig =
    "create,cache_size=1G,log=(enabled=true,file_max=128MB,prealloc=false),"
    "transaction_sync=(enabled=false)";

// A store in `path` on kStoreBenchConfig: not durable, with its data and
// its oplog logged, the oplog written synchronously or asynchronously.
inline std::shared_ptr<morvalen_storage::Storage> open_bench_store(const std::string& path,
                                                                   bool oplog_async,
                                                                   const char* program) {
  morvalen_storage::StorageOptions options;
  options.config = kStoreBenchConfig;
  options.durable = false;
  options.oplog_async = oplog_async;
  options.oplog_nonlogged = false;
  options.data_nonlogged = false;
  auto opened = morvalen_storage::Storage::open_with_options(path, options);
  if (!opened) fail(program, "open");
  return *opened;
}

// The raw engine beside the store: its own connection on kStoreBenchConfig
// and one session. The session is declared last so that it closes first.
struct RawEngine {
  std::shared_ptr<morvalen_wt::Connection> conn;
  morvalen_wt::Session session;
};

inline RawEngine open_raw_engine(const std::string& path, const char* program) {
  auto conn = morvalen_wt::Connection::open(path, kStoreBenchConfig);
  if (!conn) fail(program, "open");
  auto session = (*conn)->open_session();
  if (!session) fail(program, "create");
  return RawEngine{std::move(*conn), std::move(*session)};
}

// The document table of db.coll and the natural-order table, laid out as
// the store lays them out, for a raw loop to write.
inline void create_doc_tables(morvalen_wt::Session& session, std::string_view db,
                              std::string_view coll, const char* program) {
  const std::string table = morvalen_storage::doc_table_for(db, coll);
  if (!session.create(table,
                      morvalen_storage::data_table_cfg(morvalen_storage::kDocTableFormat, false)) ||
      !session.create(morvalen_storage::kNaturalSeqTable, "key_format=SSu,value_format=q")) {
    fail(program, "create");
  }
}

// Reports `per_iteration` units of work per iteration as a rate per second.
inline void count_rate(benchmark::State& state, const char* name, double per_iteration = 1.0) {
  state.counters[name] = benchmark::Counter(static_cast<double>(state.iterations()) * per_iteration,
                                            benchmark::Counter::kIsRate);
}

}  // namespace morvalen_bench
