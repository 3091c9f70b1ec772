// collStats, dbStats and profile.
#include "morvalen_commands/admin_stats.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "morvalen_commands/util.h"

namespace morvalen_commands::admin {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

constexpr std::string_view kProfileLevelText = "profile must be -1, 0, 1, or 2";
// These three apply to a database whose stored profile settings lack the field, and so are also
// what the profile command reports in that case.
constexpr int32_t kDefaultLevel = 0;
constexpr int32_t kDefaultSlowMs = 100;
constexpr double kDefaultSampleRate = 1.0;

// Has internal linkage, so it does not clash with the function of the same name in
// admin_indexes.cpp.
CommandError storage_failure(const storage::StorageError& err) {
  return util::command_error_during(err, "");
}

// Index count and total size of an index-size document; values that do not
// read as integers are skipped from the total.
struct IndexTotals {
  int64_t count = 0;
  int64_t size = 0;
};

// Counts one index per field, whatever its value: {_id_: 4096, a_1: 8192} gives count 2 and size
// 12288, and a value that cannot be read still adds to the count.
IndexTotals index_totals(const BsonDocument& sizes) {
  IndexTotals totals;
  for (const auto& [name, value] : sizes) {
    ++totals.count;
    if (auto n = util::as_i64(value)) totals.size += *n;
  }
  return totals;
}

// The stored settings, each field falling back to its default when it is
// missing or of another type.
struct ProfileSettings {
  int32_t level = kDefaultLevel;
  int32_t slowms = kDefaultSlowMs;
  double sample_rate = kDefaultSampleRate;
};

// Stricter than the readers of the request below: a slowms stored as a 64-bit integer is passed
// over and 100 is used.
ProfileSettings read_settings(const BsonDocument& stored) {
  ProfileSettings s;
  if (const BsonValue* v = stored.get("level"); v && v->is_int32()) s.level = v->as_int32();
  if (const BsonValue* v = stored.get("slowms"); v && v->is_int32()) s.slowms = v->as_int32();
  if (const BsonValue* v = stored.get("sampleRate"); v && v->is_double()) {
    s.sample_rate = v->as_double();
  }
  return s;
}

// The requested level: int32 as is, int64 by its low 32 bits, a whole
// double saturated to the 32-bit range; anything else is no level.
std::optional<int32_t> read_level(const BsonValue* v) {
  if (!v) return std::nullopt;
  if (v->is_int32()) return v->as_int32();
  // Keeps the low half only, so 4294967297 reads as 1 and 4294967295 as -1.
  if (v->is_int64()) return static_cast<int32_t>(static_cast<uint32_t>(v->as_int64()));
  if (v->is_double()) {
    const double d = v->as_double();
    // Turns away NaN and fractions such as 1.5. Infinities pass this test and are caught by the
    // range checks below.
    if (std::isnan(d) || std::trunc(d) != d) return std::nullopt;
    // Both limits are handled before the cast, because converting a double outside the range of
    // int32_t is undefined behaviour in C++.
    if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
      return std::numeric_limits<int32_t>::min();
    }
    if (d >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
      return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(d);
  }
  return std::nullopt;
}

// Any number as a double, so that an integer rate such as 0 is applied
// (and range-checked by the store) rather than silently ignored.
std::optional<double> read_sample_rate(const BsonValue& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_int32()) return static_cast<double>(v.as_int32());
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  // Goes through the decimal's text form, so a decimal 0.5 becomes the nearest double.
  if (v.is_decimal()) {
    const std::string text = v.as_decimal().to_string();
    return std::strtod(text.c_str(), nullptr);
  }
  return std::nullopt;
}

}  // namespace

// Gathers four separate readings from the store and gives up on the first that fails, so a reply
// is never partly filled.
HandlerResult coll_stats(const BsonDocument& body, CommandContext& ctx) {
  auto coll = util::coll_arg(body, "collStats");
  if (!coll) return std::unexpected(coll.error());
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  storage::Storage& st = **store;

  // The empty filter matches every document, which makes this the full count.
  auto count = st.count_matching(ctx.db, *coll, BsonDocument{});
  if (!count) return std::unexpected(storage_failure(count.error()));
  auto size = st.collection_data_size(ctx.db, *coll);
  if (!size) return std::unexpected(storage_failure(size.error()));
  auto index_sizes = st.index_sizes(ctx.db, *coll);
  if (!index_sizes) return std::unexpected(storage_failure(index_sizes.error()));
  auto capped = st.collection_is_capped(ctx.db, *coll);
  if (!capped) return std::unexpected(storage_failure(capped.error()));

  const auto bytes = static_cast<int64_t>(*size);
  const auto n = static_cast<int64_t>(*count);
  // Has to be computed before index_sizes is moved into the reply further down.
  const IndexTotals totals = index_totals(*index_sizes);
  BsonDocument reply;
  reply.append("ns", fmt::format("{}.{}", ctx.db, *coll));
  // Reduced to its low 32 bits for the reply; the average below uses the full 64-bit count.
  reply.append("count", static_cast<int32_t>(static_cast<uint32_t>(*count)));
  reply.append("size", bytes);
  // The test avoids dividing by zero on an empty collection. The division drops the remainder, so
  // 1000 bytes in 3 documents give 333.
  reply.append("avgObjSize", n == 0 ? int64_t{0} : bytes / n);
  reply.append("storageSize", bytes);
  reply.append("nindexes", static_cast<int32_t>(totals.count));
  reply.append("totalIndexSize", totals.size);
  reply.append("indexSizes", std::move(*index_sizes));
  reply.append("capped", *capped);
  reply.append("ok", 1.0);
  return reply;
}

// Adds up the same per-collection figures that collStats reads. An error on any collection ends
// the command, and a database with no collections reports zeros.
HandlerResult db_stats(const BsonDocument&, CommandContext& ctx) {
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  storage::Storage& st = **store;

  auto names = st.list_collections(ctx.db);
  if (!names) return std::unexpected(storage_failure(names.error()));
  int64_t objects = 0;
  int64_t data_size = 0;
  // Serves as the running total across collections, while index_totals fills a fresh one for each.
  IndexTotals indexes;
  for (const auto& name : *names) {
    auto count = st.count_matching(ctx.db, name, BsonDocument{});
    if (!count) return std::unexpected(storage_failure(count.error()));
    auto size = st.collection_data_size(ctx.db, name);
    if (!size) return std::unexpected(storage_failure(size.error()));
    auto sizes = st.index_sizes(ctx.db, name);
    if (!sizes) return std::unexpected(storage_failure(sizes.error()));
    objects += static_cast<int64_t>(*count);
    data_size += static_cast<int64_t>(*size);
    const IndexTotals t = index_totals(*sizes);
    indexes.count += t.count;
    indexes.size += t.size;
  }
  BsonDocument reply;
  reply.append("db", ctx.db);
  reply.append("collections", static_cast<int32_t>(names->size()));
  reply.append("objects", objects);
  reply.append("dataSize", data_size);
  // Repeats the data size, as collStats does with its own storageSize.
  reply.append("storageSize", data_size);
  reply.append("indexes", indexes.count);
  reply.append("indexSize", indexes.size);
  reply.append("ok", 1.0);
  return reply;
}

// Reads the current settings first and replies with those in every successful case, so after a
// change from level 0 to 2 the reply still says was: 0.
HandlerResult profile(const BsonDocument& body, CommandContext& ctx) {
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  storage::Storage& st = **store;

  auto stored = st.get_profile(ctx.db);
  if (!stored) return std::unexpected(storage_failure(stored.error()));
  const ProfileSettings now = read_settings(*stored);
  BsonDocument reply{
      {"was", now.level}, {"slowms", now.slowms}, {"sampleRate", now.sample_rate}, {"ok", 1.0}};

  const std::optional<int32_t> level = read_level(body.get("profile"));
  // A level of -1 only asks for the settings, so it returns before anything is written, and slowms
  // or sampleRate sent with it have no effect. A missing level does not equal -1 and falls to the
  // refusal below.
  if (level == -1) return reply;
  if (!level || *level < 0 || *level > 2) {
    // Clients expect this refusal as the command's reply document.
    return CommandError::type_mismatch(std::string(kProfileLevelText)).into_reply();
  }

  // Starts from the current value, so a field that is left out or is not a number keeps its
  // setting.
  int32_t slowms = now.slowms;
  if (const BsonValue* v = body.get("slowms")) {
    if (auto n = util::as_i64(*v)) slowms = static_cast<int32_t>(static_cast<uint32_t>(*n));
  }
  double sample_rate = now.sample_rate;
  if (const BsonValue* v = body.get("sampleRate")) {
    if (auto rate = read_sample_rate(*v)) sample_rate = *rate;
  }
  // Reached only with a level of 0, 1 or 2. All three settings are written together, the unchanged
  // ones with their old values.
  if (auto r = st.set_profile(ctx.db, *level, slowms, sample_rate); !r) {
    return std::unexpected(storage_failure(r.error()));
  }
  return reply;
}

}  // namespace morvalen_commands::admin
