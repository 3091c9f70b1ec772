// Catalog listings (listCollections, listDatabases) and validate.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "morvalen_commands/admin.h"
#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/find.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/query.h"

namespace morvalen_commands::admin {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonValue;

namespace {

std::string ns_of(std::string_view db, std::string_view coll) {
  // Database "shop" and collection "orders" give "shop.orders".
  return fmt::format("{}.{}", db, coll);
}

CommandError storage_failure(const storage::StorageError& err) {
  return util::command_error_during(err, "");
}

// The filter an entry must pass: a non-empty document, else none.
const BsonDocument* filter_of(const BsonDocument& body) {
  // The returned pointer refers into body, so body must outlive it. A filter of another type is
  // ignored rather than refused here: list_databases, which makes no type check of its own, then
  // lists everything.
  const BsonValue* f = body.get("filter");
  if (!f || !f->is_document() || f->as_document().empty()) return nullptr;
  return &f->as_document();
}

// Every top-level clause must match; a clause that cannot be evaluated
// drops the entry.
bool passes(const BsonDocument& entry, const BsonDocument& filter) {
  // Filters here run without variables, so one empty document, built on first use, serves all
  // calls.
  static const BsonDocument kNoVariables;
  for (const auto& [key, value] : filter) {
    auto r = morvalen_core::query::match_clause(entry, key, value, kNoVariables);
    if (!r || !*r) return false;
  }
  return true;
}

BsonDocument collection_entry(std::string_view db, const std::string& name,
                              const BsonDocument& stored, const std::optional<std::string>& uuid) {
  const bool is_view = stored.contains("viewOn");
  // The order decides: stored options holding both viewOn and timeseries are reported as a view.
  const char* type = is_view ? "view" : stored.contains("timeseries") ? "timeseries" : "collection";
  BsonDocument options;
  std::optional<BsonValue> pipeline;
  for (const auto& [field, value] : stored) {
    if (field == "viewPipeline") {
      // Held back and appended after the loop under the name clients see, so {viewPipeline,
      // viewOn, collation} is listed as {viewOn, collation, pipeline}.
      pipeline = value;
    } else if (field == "uuid") {
      // The uuid is reported under info, from the separate uuid argument, so the stored field must
      // not show up among the options as well.
      continue;
    } else if ((field == "size" || field == "max") && value.is_int64()) {
      // Only the low 32 bits are kept: 1048576 keeps its value and just changes type, while
      // 5000000000 is listed as 705032704. Values that are not int64 take the branch below
      // unchanged.
      options.append(field, static_cast<int32_t>(static_cast<uint32_t>(value.as_int64())));
    } else {
      options.append(field, value);
    }
  }
  if (pipeline) options.append("pipeline", std::move(*pipeline));
  BsonDocument info{{"readOnly", is_view}};
  // Binary subtype 4 is the BSON UUID type and holds exactly 16 bytes; a string of any other
  // length leaves the field out.
  if (uuid && uuid->size() == 16) info.append("uuid", BsonBinary{4, *uuid});
  BsonDocument entry{
      {"name", name}, {"type", type}, {"options", std::move(options)}, {"info", std::move(info)}};
  // A view has no records of its own to index, and a clustered collection is ordered by its
  // cluster key instead of a separate _id index, so neither gets an idIndex.
  if (!is_view && !stored.contains("clusteredIndex")) {
    entry.append("idIndex", BsonDocument{{"v", int32_t{2}},
                                         {"key", BsonDocument{{"_id", int32_t{1}}}},
                                         {"name", "_id_"},
                                         {"ns", ns_of(db, name)}});
  }
  return entry;
}

}  // namespace

// Checks the argument types before touching the store, builds a full entry per collection, then
// filters, trims to names if asked, and finally splits the list into a first batch and a cursor. A
// failure at any step but the uuid lookup ends the command.
HandlerResult list_collections(const BsonDocument& body, CommandContext& ctx) {
  namespace at = argtypes;
  if (auto c = at::require_object(body, "filter", "listCollections.filter"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = at::require_object(body, "cursor", "listCollections.cursor"); !c) {
    return std::unexpected(c.error());
  }
  const BsonValue* cursor = body.get("cursor");
  // The cursor argument is optional, so its batchSize is checked only when a document was really
  // given.
  if (cursor && cursor->is_document()) {
    if (auto c = at::require_number(cursor->as_document(), "batchSize",
                                    "listCollections.cursor.batchSize");
        !c) {
      return std::unexpected(c.error());
    }
  }
  const bool name_only = util::bool_field(body, "nameOnly", false);
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  auto registry = ctx.cursors_or_error();
  if (!registry) return std::unexpected(registry.error());
  storage::Storage& st = **store;

  auto names = st.list_collections(ctx.db);
  if (!names) return std::unexpected(storage_failure(names.error()));
  std::vector<BsonDocument> entries;
  entries.reserve(names->size());
  for (const auto& name : *names) {
    auto options = st.get_collection_options(ctx.db, name);
    if (!options) return std::unexpected(storage_failure(options.error()));
    std::optional<std::string> uuid;
    // Unlike the options read above, a failed uuid lookup is tolerated: uuid stays empty and the
    // collection is listed without info.uuid.
    if (auto u = st.collection_uuid(ctx.db, name)) uuid = std::move(*u);
    entries.push_back(collection_entry(ctx.db, name, *options, uuid));
  }
  // Filtering must come before the nameOnly trimming below, or a filter on options or info would
  // find those fields already gone.
  if (const BsonDocument* filter = filter_of(body)) {
    std::erase_if(entries, [&](const BsonDocument& e) { return !passes(e, *filter); });
  }
  if (name_only) {
    for (auto& entry : entries) {
      const BsonValue* name = entry.get("name");
      const BsonValue* type = entry.get("type");
      // The new document, with its copies of name and type, is complete before the assignment
      // replaces the entry that both pointers refer into.
      entry = BsonDocument{{"name", name ? *name : BsonValue("")},
                           {"type", type ? *type : BsonValue("collection")}};
    }
  }
  // The default stands when cursor or batchSize is absent, or when the value does not convert to a
  // 64-bit integer.
  int64_t batch_size = find::kDefaultBatchSize;
  if (cursor && cursor->is_document()) {
    if (const BsonValue* bs = cursor->as_document().get("batchSize")) {
      if (auto n = util::as_i64(*bs)) batch_size = *n;
    }
  }
  // For database "shop" this is "shop.$cmd.listCollections". The same string goes to the cursor
  // and into the reply, so the two agree.
  const std::string ns = fmt::format("{}.$cmd.listCollections", ctx.db);
  auto split = find::split_into_cursor(util::encode_docs(std::move(entries)), batch_size, ns,
                                       **registry, true, cursors::owners_of(ctx), ctx.conn_id);
  if (!split) return std::unexpected(split.error());
  // The split works on encoded documents, so the first batch has to be turned back into BSON
  // values before it can be embedded in the reply.
  auto batch = util::docs_to_bson(std::move(split->first_batch));
  if (!batch) return std::unexpected(batch.error());
  return BsonDocument{{"cursor", BsonDocument{{"id", split->cursor_id},
                                              {"ns", ns},
                                              {"firstBatch", BsonArray(std::move(*batch))}}},
                      {"ok", 1.0}};
}

// Sums the data sizes of each database's collections unless only names are wanted. One collection
// whose size cannot be read fails the whole listing.
HandlerResult list_databases(const BsonDocument& body, CommandContext& ctx) {
  const BsonValue* name_only_value = body.get("nameOnly");
  const bool name_only =
      name_only_value && name_only_value->is_bool() && name_only_value->as_bool();
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  storage::Storage& st = **store;
  auto dbs = st.list_databases();
  if (!dbs) return std::unexpected(storage_failure(dbs.error()));
  std::vector<BsonDocument> entries;
  int64_t total = 0;
  for (const auto& db : *dbs) {
    // Skips the size reads altogether. In this mode totalSize stays 0, and a filter on sizeOnDisk
    // or empty has no such field to look at.
    if (name_only) {
      entries.push_back(BsonDocument{{"name", db}});
      continue;
    }
    auto colls = st.list_collections(db);
    if (!colls) return std::unexpected(storage_failure(colls.error()));
    int64_t size = 0;
    for (const auto& coll : *colls) {
      auto s = st.collection_data_size(db, coll);
      if (!s) return std::unexpected(storage_failure(s.error()));
      size += static_cast<int64_t>(*s);
    }
    // Added before the filter runs, so with databases of 300 and 200 bytes and a filter that keeps
    // only the first, totalSize is still 500.
    total += size;
    // Empty means no data bytes: a database whose collections all report size 0 is listed as empty
    // too.
    entries.push_back(BsonDocument{{"name", db}, {"sizeOnDisk", size}, {"empty", size == 0}});
  }
  if (const BsonDocument* filter = filter_of(body)) {
    std::erase_if(entries, [&](const BsonDocument& e) { return !passes(e, *filter); });
  }
  BsonArray databases;
  for (auto& e : entries) databases.emplace_back(std::move(e));
  return BsonDocument{{"databases", std::move(databases)}, {"totalSize", total}, {"ok", 1.0}};
}

// validate reads every record and then the collection through each index,
// so a record that an index misses, an index entry without its record, or a
// record that does not decode makes the result invalid.
HandlerResult validate(const BsonDocument& body, CommandContext& ctx) {
  // The command's own field carries the collection name.
  const BsonValue* name = body.get("validate");
  if (!name || !name->is_string()) {
    return CommandError::type_mismatch("validate requires a collection name").into_reply();
  }
  const std::string& coll = name->as_string();
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  storage::Storage& st = **store;
  const std::string ns = ns_of(ctx.db, coll);
  auto exists = st.collection_exists(ctx.db, coll);
  if (!exists) return std::unexpected(storage_failure(exists.error()));
  // Existence is settled before the options are looked at, so a missing collection gives
  // NamespaceNotFound even when the options conflict.
  if (!*exists) {
    return CommandError(26, "NamespaceNotFound",
                        fmt::format("Collection '{}' does not exist to validate.", ns))
        .into_reply();
  }
  const BsonValue* full = body.get("full");
  // Only the combination is refused. Past this point neither option changes what is checked.
  if (full && full->is_bool() && full->as_bool() && util::bool_field(body, "background", false)) {
    return CommandError(72, "InvalidOptions",
                        "Running the validate command with both { background: true } and { full: "
                        "true } is not supported.")
        .into_reply();
  }

  BsonArray errors;
  BsonArray warnings;
  BsonArray corrupt_records;
  BsonArray extra_entries;
  BsonArray missing_entries;

  // The count is asked for separately from the scan below, so that the two can be compared as
  // independent answers.
  auto counted = st.count_matching(ctx.db, coll, BsonDocument{});
  if (!counted) return std::unexpected(storage_failure(counted.error()));
  auto records = st.scan_docs_after_recordid(ctx.db, coll, std::nullopt);
  if (!records) return std::unexpected(storage_failure(records.error()));
  const auto nrecords = static_cast<int64_t>(records->size());
  // How often each stored record's bytes occur, to match index reads against.
  std::map<std::string_view, int64_t> stored;
  for (const auto& record : *records) {
    // The keys are views into the bytes held by records, which must stay alive and unchanged until
    // the last index is compared. A corrupt record is counted too, so an index that returns it is
    // not blamed for an extra entry.
    ++stored[record.doc];
    if (!morvalen_core::decode_document(record.doc)) {
      corrupt_records.emplace_back(record.record_id);
      errors.emplace_back(fmt::format("Record {} is corrupt and cannot be read", record.record_id));
    }
  }
  if (static_cast<int64_t>(*counted) != nrecords) {
    errors.emplace_back(fmt::format("The collection count {} does not match the {} records found",
                                    *counted, nrecords));
  }

  auto specs = st.list_indexes(ctx.db, coll);
  if (!specs) return std::unexpected(storage_failure(specs.error()));
  BsonDocument keys_per_index;
  BsonDocument index_details;
  int32_t n_indexes = 0;
  for (const auto& spec : *specs) {
    const BsonValue* index_name = spec.get("name");
    // A spec without a string name cannot be hinted, so it is skipped and left out of nIndexes.
    if (!index_name || !index_name->is_string()) continue;
    ++n_indexes;
    const std::string& iname = index_name->as_string();
    bool index_valid = true;
    // An index that may leave documents out (sparse, partial, or a special
    // kind) can only be checked for entries without a record.
    bool covers_all = !spec.contains("partialFilterExpression");
    if (const BsonValue* sparse = spec.get("sparse");
        sparse && sparse->is_bool() && sparse->as_bool()) {
      covers_all = false;
    }
    if (const BsonValue* key = spec.get("key"); key && key->is_document()) {
      for (const auto& [field, direction] : key->as_document()) {
        // A string in place of a direction marks a special kind, such as {loc: "2dsphere"}; "$**"
        // and "attrs.$**" are wildcard keys. Treating these as full indexes would report false
        // missing entries for documents they leave out.
        if (direction.is_string() || field == "$**" || field.ends_with(".$**")) covers_all = false;
      }
    }
    // Hinting the index by name with an empty query makes the store read the collection through
    // that index.
    const BsonValue hint(iname);
    auto through = st.find(ctx.db, coll, BsonDocument{}, nullptr, &hint);
    int64_t reached = 0;
    // A warning alone does not make the result invalid: index_valid stays true, and keysPerIndex
    // shows 0 for this index.
    if (!through) {
      // The store would not read through this index (a hidden one, say):
      // its entries stay unchecked, and the reply says so.
      warnings.emplace_back(fmt::format("Index {} could not be checked: {}", iname,
                                        storage_failure(through.error()).errmsg));
    } else {
      std::map<std::string_view, int64_t> seen;
      for (const auto& doc : *through) ++seen[doc];
      // Documents are matched by exact bytes and by how often they occur. Say records hold A twice
      // and B once, and the index returns A three times: A has n 3 and have 2, giving one extra
      // entry and reached 2. B never turns up, so reached stays below nrecords 3 and one missing
      // entry follows.
      for (const auto& [doc, n] : seen) {
        auto it = stored.find(doc);
        const int64_t have = it == stored.end() ? 0 : it->second;
        if (n > have) {
          index_valid = false;
          extra_entries.emplace_back(BsonDocument{{"indexName", iname}, {"count", n - have}});
        }
        reached += std::min(n, have);
      }
      if (covers_all && reached < nrecords) {
        index_valid = false;
        missing_entries.emplace_back(
            BsonDocument{{"indexName", iname}, {"count", nrecords - reached}});
      }
    }
    if (!index_valid) {
      // One error per index, even when it has both extra and missing entries; the arrays above
      // carry the detail.
      errors.emplace_back(fmt::format("Index {} is inconsistent with the collection", iname));
    }
    // This is the number of returned documents that matched a stored record, so extra entries are
    // not included.
    keys_per_index.append(iname, reached);
    index_details.append(iname, BsonDocument{{"valid", index_valid}});
  }
  // Warnings do not count. This has to be read before errors is moved into the reply.
  const bool valid = errors.empty();
  // Elements of a braced list are evaluated left to right, so the size of corrupt_records must be
  // taken in an earlier field than the one that moves the array out. nNonCompliantDocuments and
  // repaired are constants that no step above computes.
  return BsonDocument{{"ns", ns},
                      {"nInvalidDocuments", static_cast<int64_t>(corrupt_records.size())},
                      {"nNonCompliantDocuments", int64_t{0}},
                      {"nrecords", nrecords},
                      {"nIndexes", n_indexes},
                      {"keysPerIndex", std::move(keys_per_index)},
                      {"indexDetails", std::move(index_details)},
                      {"valid", valid},
                      {"repaired", false},
                      {"warnings", std::move(warnings)},
                      {"errors", std::move(errors)},
                      {"extraIndexEntries", std::move(extra_entries)},
                      {"missingIndexEntries", std::move(missing_entries)},
                      {"corruptRecords", std::move(corrupt_records)},
                      {"ok", 1.0}};
}

}  // namespace morvalen_commands::admin
