// $collStats and $indexStats.
#include "morvalen_commands/aggregate_stats.h"

#include <chrono>

#include "morvalen_commands/util.h"

namespace morvalen_commands::aggregate {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// A fixed text that both stages put in their "host" field; the name of the machine is not looked
// up.
constexpr std::string_view kHost = "morvalen";

using Result = std::expected<std::vector<BsonDocument>, CommandError>;

std::unexpected<CommandError> storage_failure(const storage::StorageError& err) {
  return std::unexpected(util::command_error_during(err, ""));
}

std::unexpected<CommandError> needs_collection(std::string_view stage) {
  return std::unexpected(CommandError::bad_value(std::string(stage) + " requires a collection"));
}

// The cast truncates to whole milliseconds, so a clock at 1.9996 seconds past the epoch gives
// 1999.
morvalen_core::BsonDateTime now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return {std::chrono::duration_cast<std::chrono::milliseconds>(since).count()};
}

// The count and index list come from the caller, which has already read them, so just the capped
// flag and the options are fetched here.
BsonDocument storage_stats(std::string_view db, const std::string& coll, uint64_t count,
                           const std::vector<BsonDocument>& indexes, storage::Storage& st) {
  BsonDocument sizes;
  for (const auto& spec : indexes) {
    const BsonValue* name = spec.get("name");
    // An index without a string name gets no size entry but still counts in "nindexes": three
    // specs with one unnamed give two entries and an nindexes of 3.
    if (name && name->is_string()) sizes.append(name->as_string(), int32_t{0});
  }
  BsonDocument out;
  out.append("size", int32_t{0});
  out.append("count", static_cast<int64_t>(count));
  out.append("avgObjSize", int32_t{0});
  out.append("storageSize", int32_t{0});
  out.append("indexSizes", std::move(sizes));
  out.append("totalIndexSize", int32_t{0});
  out.append("scaleFactor", int32_t{1});
  out.append("nindexes", static_cast<int32_t>(indexes.size()));
  // An unreadable capped flag or option set leaves its fields out.
  auto capped = st.collection_is_capped(db, coll);
  // The failure test must come first, since dereferencing a failed result is undefined. An
  // uncapped collection gets no "capped" field at all, rather than a false one.
  if (!capped || !*capped) return out;
  out.append("capped", true);
  const BsonDocument options = st.get_collection_options(db, coll).value_or(BsonDocument{});
  // Each pair is the stored option and its name in the reply. The "size" option becomes "maxSize"
  // because "size" is already a field of `out`. An option that is absent or gives no integer is
  // left out.
  for (auto [option, field] : {std::pair{"size", "maxSize"}, std::pair{"max", "max"}}) {
    const BsonValue* v = options.get(option);
    if (auto n = v ? util::as_i64(*v) : std::nullopt) out.append(field, *n);
  }
  return out;
}

BsonDocument latency_stats() {
  const BsonDocument zero{{"latency", int64_t{0}}, {"ops", int64_t{0}}};
  return BsonDocument{{"reads", zero}, {"writes", zero}, {"commands", zero}};
}

}  // namespace

Result apply_coll_stats(const BsonValue* spec, std::string_view db,
                        const std::optional<std::string>& coll, storage::Storage& storage) {
  if (!coll) return needs_collection("$collStats");
  // The empty filter matches every document. This count and the index list are read whichever
  // sections were asked for, so a failure of either fails the stage.
  auto count = storage.count_matching(db, *coll, BsonDocument{});
  if (!count) return storage_failure(count.error());
  auto indexes = storage.list_indexes(db, *coll);
  if (!indexes) return storage_failure(indexes.error());

  // With no spec, or one that is not a document, `has` is false for each section and the answer
  // holds just ns, host and localTime.
  const BsonDocument* sections = spec && spec->is_document() ? &spec->as_document() : nullptr;
  auto has = [&](std::string_view name) { return sections && sections->contains(name); };
  BsonDocument out;
  out.append("ns", std::string(db) + "." + *coll);
  out.append("host", std::string(kHost));
  out.append("localTime", now_millis());
  // Only the presence of a section counts, not its value. The output order is fixed here: {count:
  // {}, latencyStats: {}} still gives latencyStats before count.
  if (has("storageStats")) {
    out.append("storageStats", storage_stats(db, *coll, *count, *indexes, storage));
  }
  if (has("latencyStats")) out.append("latencyStats", latency_stats());
  if (has("count")) out.append("count", static_cast<int64_t>(*count));
  return std::vector<BsonDocument>{std::move(out)};
}

Result apply_index_stats(std::string_view db, const std::optional<std::string>& coll,
                         storage::Storage& storage) {
  if (!coll) return needs_collection("$indexStats");
  auto indexes = storage.list_indexes(db, *coll);
  if (!indexes) return storage_failure(indexes.error());
  std::vector<BsonDocument> out;
  out.reserve(indexes->size());
  for (const auto& spec : *indexes) {
    // A missing or mistyped name or key becomes an empty one, so every index keeps its entry and
    // all entries have the same fields.
    const BsonValue* name = spec.get("name");
    const BsonValue* key = spec.get("key");
    BsonDocument entry;
    entry.append("name", name && name->is_string() ? name->as_string() : std::string());
    entry.append("key", key && key->is_document() ? key->as_document() : BsonDocument{});
    entry.append("host", std::string(kHost));
    entry.append("accesses", BsonDocument{{"ops", int64_t{0}}, {"since", BsonValue()}});
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace morvalen_commands::aggregate
