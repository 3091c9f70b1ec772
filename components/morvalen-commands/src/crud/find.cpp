/*
 * Answers the find command and supplies the batch, bound and tailing helpers it is built from. The
 * handler checks the arguments, hands a view over to the aggregate handler, and otherwise runs a
 * bounded, streamed or full read. The result passes through the min/max bounds, then skip, then
 * limit, and only then is it cut into a first batch and a remainder kept by a registered cursor.
 * Tailable finds leave that path after the limit and register a TailableFindProducer that
 * continues from a record id taken before the read. The plain path carries documents as raw bytes
 * up to the reply, while projection, returnKey and showRecordId rebuild them first.
 */
#include "morvalen_commands/find.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <limits>
#include <set>
#include <utility>

#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/util.h"
#include "morvalen_core/expressions.h"
#include "morvalen_core/paths.h"
#include "morvalen_core/projection.h"
#include "morvalen_core/query.h"
#include "morvalen_core/query_schema.h"
#include "morvalen_core/sortkey.h"

namespace morvalen_commands::find {

namespace {

using morvalen_core::BsonArray;
using morvalen_core::collation::Collation;

constexpr std::string_view kCommandName = "find";

// The three logical operators whose array elements are filters themselves.
bool is_logical(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

// Calls `visit` on the value of every `op` clause of the filter, at the top
// level and inside $and/$or/$nor elements, until it returns an error.
template <typename Visit>
std::optional<CommandError> walk_clauses(const BsonDocument& filter, std::string_view op,
                                         const Visit& visit) {
  // Clauses are visited in field order and depth first, so with several bad clauses the first one
  // met decides the error. In {$or: [{$expr: A}], $expr: B}, A is visited before B.
  for (const auto& [key, value] : filter) {
    if (key == op) {
      if (auto err = visit(value)) return err;
    } else if (is_logical(key) && value.is_array()) {
      for (const auto& element : value.as_array()) {
        // An element that is not a document holds no clauses to visit, so it is passed over here
        // without an error.
        if (!element.is_document()) continue;
        if (auto err = walk_clauses(element.as_document(), op, visit)) return err;
      }
    }
  }
  return std::nullopt;
}

// Gives the error for the first $expr clause that names an unknown operator, or nothing when each
// name is known. find calls it before the read, and invalid_filter_error calls it again to explain
// a failed filter.
std::optional<CommandError> unknown_expr_operator_in_filter(const BsonDocument& filter) {
  return walk_clauses(filter, "$expr", [](const BsonValue& expr) -> std::optional<CommandError> {
    auto name = morvalen_core::expressions::first_unknown_expr_operator(expr);
    if (!name) return std::nullopt;
    return CommandError(168, "InvalidPipelineOperator",
                        fmt::format("Unrecognized expression '{}'", *name));
  });
}

// Takes code, code name and message straight from the keyword check, so the reply carries whatever
// that check reports for the first faulty $jsonSchema clause.
std::optional<CommandError> json_schema_error_in_filter(const BsonDocument& filter) {
  return walk_clauses(filter, "$jsonSchema",
                      [](const BsonValue& schema) -> std::optional<CommandError> {
                        auto err = morvalen_core::query::json_schema_keyword_error(schema);
                        if (!err) return std::nullopt;
                        return CommandError(err->code, err->code_name, err->message);
                      });
}

// Looks in the same places as walk_clauses, the top level and the logical operators, but stops at
// the first $text. projection_meta_error needs the answer to decide whether a text score can be
// asked for.
bool query_has_text(const BsonDocument& filter) {
  for (const auto& [key, value] : filter) {
    if (key == "$text") return true;
    if (!is_logical(key) || !value.is_array()) continue;
    for (const auto& element : value.as_array()) {
      if (element.is_document() && query_has_text(element.as_document())) return true;
    }
  }
  return false;
}

// Inclusion and exclusion may not mix, `_id` aside.
std::optional<CommandError> projection_mix_error(const BsonDocument& projection) {
  // Empty until the first field that takes a side, which then binds the later ones. {a: 1, b: 0}
  // sets inclusion at a and fails at b with 31254, while {a: 0, b: 1} sets exclusion and fails at
  // b with 31253.
  std::optional<bool> inclusion;
  for (const auto& [name, value] : projection) {
    if (name == "_id") continue;
    bool includes;
    if (value.is_double()) {
      includes = value.as_double() != 0.0;  // NaN compares unequal: inclusion
    } else if (value.is_int32()) {
      includes = value.as_int32() != 0;
    } else if (value.is_int64()) {
      includes = value.as_int64() != 0;
    } else if (value.is_bool()) {
      includes = value.as_bool();
    } else if (morvalen_core::projection::is_computed_spec(value)) {
      // A computed field adds output, so it counts as inclusion and cannot stand beside an
      // excluded field.
      includes = true;
    } else {
      // Other kinds of value take no side, and so neither set the mode nor clash with it.
      continue;
    }
    if (!inclusion) {
      inclusion = includes;
    } else if (*inclusion && !includes) {
      return CommandError(
          31254, "Location31254",
          fmt::format("Cannot do exclusion on field {} in inclusion projection", name));
    } else if (!*inclusion && includes) {
      return CommandError(
          31253, "Location31253",
          fmt::format("Cannot do inclusion on field {} in exclusion projection", name));
    }
  }
  return std::nullopt;
}

// Checks only fields of the exact form {$meta: <string>}, a document with one entry. The listed
// names pass whatever the filter is, textScore passes only if the filter holds a $text clause, and
// any other name ends the check with 17308.
std::optional<CommandError> projection_meta_error(const BsonDocument& projection,
                                                  const BsonDocument& filter) {
  static constexpr std::string_view kAllowed[] = {
      "sortKey",      "indexKey",        "recordId",         "searchScore",
      "geoNearPoint", "geoNearDistance", "searchHighlights", "vectorSearchScore"};
  for (const auto& [name, value] : projection) {
    // The size test comes first because at(0) below needs an entry to be there, which an empty
    // document lacks.
    if (!value.is_document() || value.as_document().size() != 1) continue;
    const auto& [op, arg] = value.as_document().at(0);
    if (op != "$meta" || !arg.is_string()) continue;
    const std::string& meta = arg.as_string();
    if (std::find(std::begin(kAllowed), std::end(kAllowed), meta) != std::end(kAllowed)) continue;
    if (meta == "textScore") {
      if (query_has_text(filter)) continue;
      return CommandError(40218, "Location40218",
                          "query requires text score metadata, but it is not available");
    }
    return CommandError(17308, "Location17308", "Unsupported argument to $meta: " + meta);
  }
  return std::nullopt;
}

// The codeName of a read error raised while the plan executed: a named
// code keeps its name, any other is plain "Location".
std::string executor_code_name(int32_t code) {
  std::string name = util::error_code_name(code);
  return name.starts_with("Location") ? std::string("Location") : name;
}

// Only a WriteError flagged as raised during execution gets the long wording, for example
// "Executor error during find command: db.coll :: caused by :: ..." followed by its own message.
// Other storage errors go through the shared conversion.
CommandError read_error(const storage::StorageError& err, std::string_view ns) {
  if (const auto* write = err.get_if<storage::WriteError>(); write && write->exec) {
    return CommandError(write->code, executor_code_name(write->code),
                        fmt::format("Executor error during {} command: {} :: caused by :: {}",
                                    kCommandName, ns, write->errmsg));
  }
  return util::command_error_during(err, kCommandName);
}

// Why a filter that matched nothing could not be evaluated.
CommandError invalid_filter_error(const BsonDocument& filter) {
  // The checks run from the most telling to the least: an unknown expression, a bad schema
  // keyword, an unknown query operator, and last a general message, so the caller is given an
  // error in any case.
  if (auto err = unknown_expr_operator_in_filter(filter)) return *err;
  if (auto err = json_schema_error_in_filter(filter)) return *err;
  if (auto op = morvalen_core::query::first_unknown_operator(filter)) {
    return CommandError::bad_value("unsupported query operator: " + *op);
  }
  return CommandError::bad_value("unsupported or invalid query filter");
}

// A value's direction in a key pattern: negative means descending.
int32_t key_direction(const BsonValue* v) {
  // A missing value counts as ascending, as does a value that is not a number. Callers look only
  // at the sign, so 0 is not descending either.
  if (!v) return 1;
  if (v->is_int32()) return v->as_int32();
  // Keeps the low 32 bits. Going through the unsigned type keeps small values as they are: -1
  // stays -1.
  if (v->is_int64()) return static_cast<int32_t>(static_cast<uint32_t>(v->as_int64()));
  if (v->is_double()) {
    const double d = v->as_double();
    // NaN is the one value unequal to itself. It must be caught here, because both range tests
    // below are false for it and casting it to an integer is undefined.
    if (d != d) return 0;
    // Clamping comes before the cast, since converting a double outside the int32 range is
    // undefined behaviour. In range, the fraction is cut off: -1.5 gives -1, but -0.5 gives 0 and
    // so is not descending.
    if (d <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (d >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(d);
  }
  return 1;
}

// Same field names and equal values, field order aside.
bool same_key_pattern(const BsonDocument& key, const BsonDocument& hint) {
  // Equal sizes are required first. Without that, the loop would accept a hint that has further
  // fields beyond those of the key.
  if (key.size() != hint.size()) return false;
  for (const auto& [name, value] : key) {
    const BsonValue* other = hint.get(name);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

// Room for the fields every reply gains on its way out (cluster and
// operation times), so that adding them moves nothing.
constexpr size_t kReplyRoom = 4;

// {cursor: {<batch>, id, ns}, ok: 1}, built in place: a list of fields
// would copy the cursor document and its batch once more.
BsonDocument cursor_reply_of(std::optional<BsonArray> first_batch, int64_t id,
                             const std::string& ns) {
  BsonDocument reply;
  reply.reserve(kReplyRoom);
  // Each value is made where it stays: no field is built apart and moved in.
  BsonDocument& cursor =
      reply.emplace_back("cursor", std::in_place_type<BsonDocument>).as_document();
  cursor.reserve(3);
  // The batch is absent when the caller sends it another way: find leaves raw documents in
  // ctx.pending and passes nullopt here.
  if (first_batch) cursor.emplace_back("firstBatch", std::move(*first_batch));
  cursor.emplace_back("id", id);
  cursor.emplace_back("ns", ns);
  reply.emplace_back("ok", 1.0);
  return reply;
}

// For batches that already are BSON values, which the tailable and the projected paths of find
// produce.
BsonDocument cursor_reply(BsonArray first_batch, int64_t id, const std::string& ns) {
  return cursor_reply_of(std::move(first_batch), id, ns);
}

// Rewrites the find as an aggregate and looks that command's handler up in the command table, so
// view resolution is left to the aggregate. Its reply is returned as it is, cursor included.
HandlerResult run_on_view(const BsonDocument& body, const std::string& coll, CommandContext& ctx) {
  BsonDocument aggregate_body = build_view_find_aggregate(body, coll);
  for (const auto& entry : command_table()) {
    if (entry.name == "aggregate") return entry.handler(aggregate_body, ctx);
  }
  return std::unexpected(CommandError(59, "CommandNotFound", "no such command: 'aggregate'"));
}

// returnKey: each document cut down to the fields of the plan's index key
// pattern, then the sort fields.
std::expected<std::vector<BsonDocument>, CommandError> return_keys(
    std::vector<RawDoc> docs, storage::Storage& store, std::string_view db, std::string_view coll,
    const BsonDocument& filter, const BsonDocument* sort, const BsonValue* hint) {
  // Collects the field names to keep, index fields first and then sort fields not yet listed. With
  // an index on {a, b} and a sort on {b, c} the list is a, b, c.
  std::vector<std::string> names;
  auto plan = store.explain_plan(db, coll, filter, sort, hint);
  // A failed explain is not an error of the find: it adds no index fields. The same holds for a
  // plan that is not an index scan, and then only the sort fields are left.
  if (plan) {
    const BsonValue* kind = plan->get("kind");
    const BsonValue* pattern = plan->get("keyPattern");
    if (kind && kind->is_string() && kind->as_string() == "IXSCAN" && pattern &&
        pattern->is_document()) {
      for (const auto& [name, value] : pattern->as_document()) names.push_back(name);
    }
  }
  if (sort) {
    for (const auto& [name, value] : *sort) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  auto decoded = util::decode_docs(std::move(docs));
  if (!decoded) return std::unexpected(decoded.error());
  for (auto& doc : *decoded) {
    BsonDocument keys;
    for (const auto& name : names) {
      // A name the document lacks is left out rather than filled with null, so the documents
      // returned may differ in their fields, and one with none of the names becomes empty.
      if (const BsonValue* v = doc.get(name)) keys.append(name, *v);
    }
    doc = std::move(keys);
  }
  return decoded;
}

}  // namespace

// ---------------------------------------------------------------------------
// Result batches.

namespace {

// How many of `count` documents go into a first batch: at most batch_size
// (101 when negative), and past the first only while their sizes
// (`size_of(i)` bytes) sum to no more than the byte cap.
template <typename SizeOf>
size_t first_batch_count(int64_t batch_size, size_t count, SizeOf size_of) {
  // Only a negative size falls back to the default. Zero is a real request and gives an empty
  // first batch.
  const int64_t limit = batch_size >= 0 ? batch_size : kDefaultBatchSize;
  const size_t n = std::min(static_cast<size_t>(limit), count);
  // The first document goes in whatever its size, since a batch that could not hold it would never
  // move past it. With a count of 0, size_of is not called at all.
  if (n <= 1) return n;
  size_t sum = size_of(0);
  for (size_t i = 1; i < n; ++i) {
    sum += size_of(i);
    // Document i is the one that broke the cap, so the batch holds 0 to i - 1. With documents of
    // 60 percent of the cap each, the sum passes it at i = 1 and one document is taken.
    if (sum > kFirstBatchByteCap) return i;
  }
  return n;
}

}  // namespace

// Takes over the documents, returns the first batch and registers the rest. When no cursor is
// needed, cursor_id keeps its default value and the registry is not touched. With
// close_when_drained set, an exactly filled batch counts as the end of the result.
std::expected<RawSplit, CommandError> split_into_cursor(
    std::vector<RawDoc> docs, int64_t batch_size, std::string ns, cursors::CursorRegistry& registry,
    bool close_when_drained, cursors::CursorOwners owners, uint64_t client) {
  const size_t take = first_batch_count(batch_size, docs.size(),
                                        [&](size_t i) { return docs[i].size(); });
  RawSplit split;
  // The tail has to be moved out before the resize below, which destroys the elements past the
  // cut.
  std::vector<RawDoc> remainder(
      std::make_move_iterator(docs.begin() + static_cast<ptrdiff_t>(take)),
      std::make_move_iterator(docs.end()));
  docs.resize(take);
  split.first_batch = std::move(docs);
  // A batch filled to exactly the requested size does not tell the client that the result has
  // ended, so a cursor is opened even with nothing left. For a batch size of 5, five documents
  // open one and three do not. A batch cut short by the byte cap has a remainder and needs no such
  // rule.
  const bool exact_fit = batch_size > 0 && !close_when_drained &&
                         static_cast<uint64_t>(batch_size) == split.first_batch.size();
  if (remainder.empty() && !exact_fit) return split;
  auto id = registry.register_bounded(std::move(ns), std::move(remainder), close_when_drained,
                                      std::move(owners), client);
  if (!id)
    return std::unexpected(CommandError::internal("cursor registry: " + id.error().to_string()));
  split.cursor_id = *id;
  return split;
}

// Does for built documents what split_into_cursor does for raw ones, under the same rules for the
// cut, for an exact fit and for when a cursor is opened. The first batch stays as BSON values, and
// only the remainder is encoded for the cursor.
std::expected<DocSplit, CommandError> split_docs_into_cursor(std::vector<BsonDocument> docs,
                                                             int64_t batch_size, std::string ns,
                                                             cursors::CursorRegistry& registry,
                                                             bool close_when_drained,
                                                             cursors::CursorOwners owners,
                                                             uint64_t client) {
  // The same byte cap as a raw result's: without it a batch of large
  // documents makes a reply no driver reads, or one over the message limit.
  std::string scratch;
  // A built document's size is known only once it is encoded, so each one is written to the
  // scratch string and measured. The string is reused to spare allocations, and encoding stops at
  // the document that breaks the cap.
  const size_t take = first_batch_count(batch_size, docs.size(), [&](size_t i) {
    scratch.clear();
    morvalen_core::append_document(scratch, docs[i]);
    return scratch.size();
  });
  DocSplit split;
  split.first_batch.reserve(take);
  for (size_t i = 0; i < take; ++i) split.first_batch.emplace_back(std::move(docs[i]));
  std::vector<BsonDocument> remainder(
      std::make_move_iterator(docs.begin() + static_cast<ptrdiff_t>(take)),
      std::make_move_iterator(docs.end()));
  const bool exact_fit =
      batch_size > 0 && !close_when_drained && static_cast<uint64_t>(batch_size) == take;
  if (remainder.empty() && !exact_fit) return split;
  // The registry keeps raw documents, so the remainder is encoded here. The two halves of the
  // result thus travel in different forms.
  auto id = registry.register_bounded(std::move(ns), util::encode_docs(std::move(remainder)),
                                      close_when_drained, std::move(owners), client);
  if (!id)
    return std::unexpected(CommandError::internal("cursor registry: " + id.error().to_string()));
  split.cursor_id = *id;
  return split;
}

// Projects the documents in their order, trying the raw bytes first and decoding only where that
// yields nothing. The first document that cannot be decoded or projected fails the whole call, and
// the output gathered so far is dropped.
std::expected<std::vector<BsonDocument>, CommandError> project_to_docs(
    std::vector<RawDoc> docs, const BsonDocument& projection, const BsonDocument& filter) {
  // An empty filter is passed on as null, in the same way find passes it to validate_projection.
  const BsonDocument* filter_arg = filter.empty() ? nullptr : &filter;
  std::vector<BsonDocument> out;
  out.reserve(docs.size());
  for (const auto& raw : docs) {
    // The raw projection runs only on bytes that passed validation. Bytes that fail it go to the
    // decoder below, which supplies the error. The raw projection is not given the filter, while
    // the decoded one is.
    if (morvalen_core::validate_document(raw)) {
      if (auto fast = morvalen_core::projection::apply_projection_raw(raw, projection)) {
        out.push_back(std::move(*fast));
        continue;
      }
    }
    auto doc = morvalen_core::decode_document(raw);
    if (!doc) return std::unexpected(util::minimal_decode_err(doc.error()));
    auto projected = morvalen_core::projection::apply_projection(*doc, projection, filter_arg);
    if (!projected) {
      return std::unexpected(util::command_error_from_fallback(
          projected.error(), "projection is not supported by the Core server"));
    }
    out.push_back(std::move(*projected));
  }
  return out;
}

// ---------------------------------------------------------------------------
// min and max bounds.

std::expected<BoundOrder, CommandError> bound_cmp(const BsonDocument& doc,
                                                  const BsonDocument& bound,
                                                  const BsonDocument& key_pattern) {
  // Compares field by field in the bound's order, and the first field that differs decides. A
  // bound of {a: 3, b: 5} against a document with a = 4 is settled at a, without a look at b.
  for (const auto& [name, bound_value] : bound) {
    const bool descending = key_direction(key_pattern.get(name)) < 0;
    const BsonValue* value = morvalen_core::paths::get_path(doc, name);
    // A document without the field has no place relative to the bound. apply_min_max drops it for
    // min as well as for max.
    if (!value) return BoundOrder::Missing;
    // Both sides are turned into sort keys, whose bytes compare in value order, so values of
    // different types can be ranked by one string comparison.
    auto doc_key = morvalen_core::sortkey::encode_value(*value);
    auto bound_key = morvalen_core::sortkey::encode_value(bound_value);
    if (!doc_key || !bound_key) {
      return std::unexpected(CommandError::bad_value("min/max value not comparable"));
    }
    // Byte order with a proper prefix first: std::string's own ordering.
    const int c = doc_key->compare(*bound_key);
    if (c == 0) continue;
    // A descending field flips the answer, so Less means earlier in the index rather than smaller.
    // For a key of {a: -1} and a bound of 5, the value 7 compares greater as bytes and is reported
    // as Less.
    const bool less = (c < 0) != descending;
    return less ? BoundOrder::Less : BoundOrder::Greater;
  }
  // Reached when each field of the bound matched, or the bound has none. Index fields the bound
  // does not name play no part.
  return BoundOrder::Equal;
}

// Keeps the documents from min, inclusive, up to max, exclusive, in the order of the hinted index.
// For an ascending a, min {a: 3} and max {a: 7} keep 3 and 6 but not 7. Either bound may be null,
// but the hint may not, because it alone gives the key order for the comparison.
std::expected<std::vector<RawDoc>, CommandError> apply_min_max(
    std::vector<RawDoc> docs, const BsonDocument* min, const BsonDocument* max,
    const BsonValue* hint, storage::Storage& storage, std::string_view db, std::string_view coll) {
  if (!hint) {
    return std::unexpected(
        CommandError(51173, "Location51173",
                     "When using min()/max() a hint of which index to use must be provided"));
  }
  auto indexes = storage.list_indexes(db, coll);
  if (!indexes) return std::unexpected(util::command_error_during(indexes.error(), kCommandName));
  BsonDocument key_pattern;
  // A hint by name is looked up in the index list, since only the listed spec tells the fields and
  // their directions.
  if (hint->is_string()) {
    const BsonDocument* found = nullptr;
    for (const auto& spec : *indexes) {
      const BsonValue* name = spec.get("name");
      const BsonValue* key = spec.get("key");
      if (name && name->is_string() && name->as_string() == hint->as_string() && key &&
          key->is_document()) {
        found = &key->as_document();
        break;
      }
    }
    if (!found) {
      return std::unexpected(CommandError::bad_value(
          fmt::format("hint {} does not match an index", hint->as_string())));
    }
    key_pattern = *found;
  } else if (hint->is_document()) {
    // A hint given as a pattern must match an existing index before its directions are used for
    // the comparison.
    const bool matched = std::any_of(indexes->begin(), indexes->end(), [&](const auto& spec) {
      const BsonValue* key = spec.get("key");
      return key && key->is_document() && same_key_pattern(key->as_document(), hint->as_document());
    });
    if (!matched) return std::unexpected(CommandError::bad_value("hint does not match an index"));
    key_pattern = hint->as_document();
  } else {
    return std::unexpected(CommandError::bad_value("min/max requires a valid hint"));
  }
  for (const BsonDocument* bound : {min, max}) {
    if (!bound) continue;
    // A bound must name the leading fields of the key in the same order. For a key on a, b, the
    // bounds {a} and {a, b} pass, while {b} and {b, a} fail. The size test also keeps at(i) inside
    // the key pattern in the loop.
    bool prefix = bound->size() <= key_pattern.size();
    for (size_t i = 0; prefix && i < bound->size(); ++i) {
      prefix = bound->at(i).first == key_pattern.at(i).first;
    }
    if (!prefix) {
      return std::unexpected(CommandError(51174, "Location51174",
                                          "The field order of the min/max query option does not "
                                          "match the order of the hinted index's key pattern"));
    }
  }
  std::vector<RawDoc> out;
  for (auto& raw : docs) {
    auto doc = morvalen_core::decode_document(raw);
    if (!doc) return std::unexpected(util::minimal_decode_err(doc.error()));
    if (min) {
      auto order = bound_cmp(*doc, *min, key_pattern);
      if (!order) return std::unexpected(order.error());
      // Equal passes here but not in the max test below, which is what makes min inclusive and max
      // exclusive. Less and Missing are dropped.
      if (*order != BoundOrder::Equal && *order != BoundOrder::Greater) continue;
    }
    if (max) {
      auto order = bound_cmp(*doc, *max, key_pattern);
      if (!order) return std::unexpected(order.error());
      if (*order != BoundOrder::Less) continue;
    }
    // The decoded copy served only the comparison; the original bytes are what is handed on.
    out.push_back(std::move(raw));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Tailable finds.

TailableFindProducer::TailableFindProducer(std::optional<storage::RecordId> position,
                                           std::string db, std::string coll,
                                           std::shared_ptr<storage::Storage> storage,
                                           BsonDocument filter, BsonDocument let_vars,
                                           std::optional<Collation> collation)
    : position_(position),
      db_(std::move(db)),
      coll_(std::move(coll)),
      storage_(std::move(storage)),
      filter_(std::move(filter)),
      let_vars_(std::move(let_vars)),
      collation_(std::move(collation)) {}

// Returns the documents added since the last call that match the filter, and moves the position
// past them. An empty result can mean nothing new, nothing that matched, a failed scan, or a lost
// position, and the last of these is recorded in fatal_.
std::vector<RawDoc> TailableFindProducer::produce() {
  // A lost position is final, so later calls return nothing without touching storage.
  if (fatal_) return {};
  if (position_) {
    auto lowest = storage_->collection_min_recordid(db_, coll_);
    // If the lowest record id left is beyond the position, documents after it may have been
    // deleted unseen. With position 10, a lowest id of 10 is fine and 12 is fatal. An emptied
    // collection is fatal too, as there is no lowest id while a position is held.
    if (lowest && (!*lowest || **lowest > *position_)) {
      fatal_ = CommandError(136, "CappedPositionLost",
                            "CollectionScan died due to position in capped collection being "
                            "deleted.");
      return {};
    }
  }
  // Read before the scan, so that a write the scan misses moves the oplog
  // past this mark and ends the next wait.
  oplog_seen_ = storage_->oplog_tail_seq();
  auto scanned = storage_->scan_docs_after_recordid(db_, coll_, position_);
  if (!scanned || scanned->empty()) return {};
  // Advances over everything scanned, before the filter is applied, so documents that do not match
  // are not read again on the next call.
  position_ = scanned->back().record_id;
  std::vector<RawDoc> out;
  const Collation* collation = collation_ ? &*collation_ : nullptr;
  for (auto& item : *scanned) {
    if (!filter_.empty()) {
      auto doc = morvalen_core::decode_document(item.doc);
      // A document that cannot be decoded or evaluated is passed over and does not end the cursor.
      if (!doc) continue;
      auto matched = morvalen_core::query::matches(*doc, filter_, let_vars_, collation);
      if (!matched || !*matched) continue;
    }
    out.push_back(std::move(item.doc));
  }
  return out;
}

// Reports the oplog mark taken by the last scan, not the record id in position_. It is capped at
// the largest int64 because the sequence is compared and cast as its own type, which may hold
// larger values.
int64_t TailableFindProducer::position() {
  return static_cast<int64_t>(std::min<storage::Sequence>(
      oplog_seen_, static_cast<storage::Sequence>(std::numeric_limits<int64_t>::max())));
}

// ---------------------------------------------------------------------------
// The command.

BsonDocument build_view_find_aggregate(const BsonDocument& body, std::string_view coll) {
  // The stages go in the order find itself applies them: match, sort, skip, limit, project. A
  // filter on a, a sort on b, skip 5 and limit 10 gives $match, $sort, $skip 5, $limit 10.
  // Skipping after the limit would leave 5 documents instead of 10, and projecting earlier could
  // remove the field to sort on.
  BsonArray pipeline;
  // An absent or empty document yields null and so adds no stage.
  auto non_empty_doc = [&](std::string_view name) -> const BsonDocument* {
    const BsonValue* v = body.get(name);
    return v && v->is_document() && !v->as_document().empty() ? &v->as_document() : nullptr;
  };
  // Zero and negative numbers yield nothing, so a skip or limit of 0 means none, as it does in
  // find.
  auto positive = [&](std::string_view name) -> std::optional<int64_t> {
    const BsonValue* v = body.get(name);
    auto n = v ? util::as_i64(*v) : std::nullopt;
    return n && *n > 0 ? n : std::nullopt;
  };
  if (const auto* filter = non_empty_doc("filter")) {
    pipeline.emplace_back(BsonDocument{{"$match", *filter}});
  }
  if (const auto* sort = non_empty_doc("sort"))
    pipeline.emplace_back(BsonDocument{{"$sort", *sort}});
  if (auto skip = positive("skip")) pipeline.emplace_back(BsonDocument{{"$skip", *skip}});
  if (auto limit = positive("limit")) pipeline.emplace_back(BsonDocument{{"$limit", *limit}});
  if (const auto* projection = non_empty_doc("projection")) {
    pipeline.emplace_back(BsonDocument{{"$project", *projection}});
  }
  // A batch size that is missing or not a number becomes the default, while an explicit 0 is
  // passed on.
  const BsonValue* batch = body.get("batchSize");
  auto batch_size = batch ? util::as_i64(*batch) : std::nullopt;
  BsonDocument out{{"aggregate", std::string(coll)},
                   {"pipeline", std::move(pipeline)},
                   {"cursor", BsonDocument{{"batchSize", batch_size.value_or(kDefaultBatchSize)}}}};
  if (const BsonValue* collation = body.get("collation")) out.append("collation", *collation);
  if (const BsonValue* let = body.get("let")) out.append("let", *let);
  return out;
}

// The find command's own fields, the first of each name, gathered in one
// pass over the body: a find names few of them, and a lookup per name would
// walk the body again for each of the two dozen it may carry.
class FindFields {
 public:
  // The values serve as indexes into at_, and kCount has to stay last because it gives the size of
  // both arrays.
  enum Name : uint8_t {
    kFilter, kSort, kProjection, kCollation, kLimit, kSkip, kBatchSize, kLet, kMin, kMax,
    kSingleBatch, kTailable, kAwaitData, kReturnKey, kShowRecordId, kAllowDiskUse, kReadConcern,
    kHint, kCount
  };

  // Keeps pointers into the body, so the body must outlive this object and stay unchanged while it
  // is in use.
  explicit FindFields(const BsonDocument& body) {
    // The names must stand in the order of the enumerators above, since position alone links the
    // two. A new field needs an entry at the same place in both.
    static constexpr util::FieldNames<kCount> kNames(std::array<std::string_view, kCount>{
        "filter", "sort", "projection", "collation", "limit", "skip", "batchSize", "let", "min",
        "max", "singleBatch", "tailable", "awaitData", "returnKey", "showRecordId", "allowDiskUse",
        "readConcern", "hint"});
    at_ = util::first_fields(body, kNames);
  }
  const BsonValue* operator[](Name n) const { return at_[n]; }
  bool has(Name n) const { return at_[n] != nullptr; }
  // util::bool_field on the gathered value.
  bool flag(Name n) const { return at_[n] != nullptr && at_[n]->is_bool() && at_[n]->as_bool(); }
  // The field's document, or the empty one.
  const BsonDocument& doc(Name n) const {
    // Static, so that the returned reference stays valid after the call.
    static const BsonDocument kEmpty;
    return at_[n] != nullptr && at_[n]->is_document() ? at_[n]->as_document() : kEmpty;
  }

 private:
  // Null marks a field the body does not have. An explicit BSON null is a value, and so it is not
  // null here.
  std::array<const BsonValue*, kCount> at_{};
};

// The steps depend on their order. Arguments are checked before storage is opened, views leave
// before the cursor registry is needed, and a tailable find notes its marks before it reads.
HandlerResult find(const BsonDocument& body, CommandContext& ctx) {
  namespace at = argtypes;
  using F = FindFields;
  auto coll = util::coll_arg(body, kCommandName);
  if (!coll) return std::unexpected(coll.error());
  const FindFields fields(body);

  // Argument types, in the protocol's order. A check passes on an absent
  // field, and on a gathered value of a type it takes (the body's first
  // field of the name, which the check would look up again), so only the
  // fields of another type are checked, for their error.
  for (auto [field, name] : {std::pair{F::kFilter, "filter"}, {F::kSort, "sort"},
                             {F::kProjection, "projection"}, {F::kCollation, "collation"}}) {
    if (const BsonValue* v = fields[field]; !v || v->is_document()) continue;
    if (auto c = at::require_object_expected(body, name); !c) return std::unexpected(c.error());
  }
  // The names are spelled out rather than formatted: every find checks them.
  static constexpr std::tuple<F::Name, std::string_view, std::string_view> kNumbers[] = {
      {F::kLimit, "limit", "FindCommandRequest.limit"},
      {F::kSkip, "skip", "FindCommandRequest.skip"},
      {F::kBatchSize, "batchSize", "FindCommandRequest.batchSize"}};
  for (const auto& [field, name, context] : kNumbers) {
    // A BSON null passes for these three numbers and later counts as not given: no limit, no skip,
    // the default batch size.
    if (const BsonValue* v = fields[field]; !v || v->is_number() || v->is_null()) continue;
    if (auto c = at::require_number(body, name, context); !c) return std::unexpected(c.error());
  }
  if (fields.has(F::kLet)) {
    if (auto c = at::require_object(body, "let", "FindCommandRequest.let"); !c) {
      return std::unexpected(c.error());
    }
  }
  for (auto [field, name] : {std::pair{F::kMin, "min"}, {F::kMax, "max"}}) {
    if (const BsonValue* v = fields[field]; !v || v->is_document()) continue;
    if (auto c = at::require_object_expected(body, name); !c) return std::unexpected(c.error());
  }
  for (auto [field, name] :
       {std::pair{F::kSingleBatch, "singleBatch"}, {F::kTailable, "tailable"},
        {F::kAwaitData, "awaitData"}, {F::kReturnKey, "returnKey"},
        {F::kShowRecordId, "showRecordId"}, {F::kAllowDiskUse, "allowDiskUse"}}) {
    if (const BsonValue* v = fields[field]; !v || v->is_bool()) continue;
    if (auto c = at::require_bool_value(body, name); !c) return std::unexpected(c.error());
  }
  if (fields.has(F::kReadConcern)) {
    if (auto c = at::require_object(body, "readConcern", "FindCommandRequest.readConcern"); !c) {
      return std::unexpected(c.error());
    }
  }
  if (fields.has(F::kHint)) {
    if (auto c = at::require_hint(body, "hint"); !c) return std::unexpected(c.error());
  }

  const BsonDocument& filter = fields.doc(F::kFilter);
  const BsonValue* let = fields[F::kLet];
  // Repeats the lookup on purpose: the doc() form cannot tell a missing filter from an empty one,
  // and the names from let are gathered only when there is a filter to check.
  if (const BsonValue* f = fields[F::kFilter]; f && f->is_document()) {
    at::BoundNames names;
    if (let && let->is_document()) {
      for (const auto& [name, value] : let->as_document()) names.push_back(name);
    }
    if (auto problem = at::expression_problem_in_filter(f->as_document(), names)) {
      return std::unexpected(at::problem_error(*problem));
    }
  }

  auto store_or = ctx.storage_or_error();
  if (!store_or) return std::unexpected(store_or.error());
  storage::Storage& store = **store_or;
  // Only a collection whose options hold viewOn takes this way out. It comes after the type
  // checks, so a view gets the same argument errors as a collection.
  if (auto options = store.shared_collection_options(ctx.db, *coll);
      options && (*options)->contains("viewOn")) {
    return run_on_view(body, *coll, ctx);
  }
  auto registry_or = ctx.cursors_or_error();
  if (!registry_or) return std::unexpected(registry_or.error());
  cursors::CursorRegistry& registry = **registry_or;

  // Checked before the read so that a bad operator is reported even when the collection is empty
  // or an earlier clause rules out each document.
  if (auto err = unknown_expr_operator_in_filter(filter)) return err->into_reply();
  if (auto err = json_schema_error_in_filter(filter)) return err->into_reply();

  // Maps missing, non-numeric, zero and negative values to 0, which the code below takes as none.
  // That also makes the casts to unsigned types further down harmless to the value.
  auto positive_field = [&](F::Name name) -> int64_t {
    const BsonValue* v = fields[name];
    auto n = v ? util::as_i64(*v) : std::nullopt;
    return n && *n > 0 ? *n : 0;
  };
  const int64_t skip = positive_field(F::kSkip);
  const int64_t limit = positive_field(F::kLimit);
  const BsonValue* sort_value = fields[F::kSort];
  const BsonDocument* sort =
      sort_value && sort_value->is_document() ? &sort_value->as_document() : nullptr;
  const BsonDocument& projection = fields.doc(F::kProjection);
  if (!projection.empty()) {
    // The cheap rules on the projection alone come first, then the $meta rule, which needs the
    // filter, and last the validation in the core library.
    if (auto err = projection_mix_error(projection)) return err->into_reply();
    if (auto err = projection_meta_error(projection, filter)) return err->into_reply();
    auto valid = morvalen_core::projection::validate_projection(projection,
                                                                filter.empty() ? nullptr : &filter);
    if (!valid) {
      return util::command_error_from_fallback(valid.error(), "invalid positional projection")
          .into_reply();
    }
  }

  const BsonValue* hint = fields[F::kHint];
  const std::optional<Collation> collation = util::collation_of(body);
  // Points into the optional above, which lives to the end of the command and so through the read
  // and the filter probe.
  const Collation* collation_ref = collation ? &*collation : nullptr;
  const BsonDocument let_vars = util::resolve_let_vars(let);
  // Holds the default for a missing or null field. A given value is kept as it is, negative ones
  // included, and the code that cuts the batch interprets it.
  int64_t batch_size = kDefaultBatchSize;
  if (const BsonValue* b = fields[F::kBatchSize]; b && !b->is_null()) {
    auto n = util::as_i64(*b);
    if (!n) {
      return std::unexpected(CommandError::type_mismatch(
          "BSON field 'batchSize' is the wrong type, expected a number"));
    }
    batch_size = *n;
  }
  const bool single_batch = fields.flag(F::kSingleBatch);
  const bool tailable = fields.flag(F::kTailable);
  const bool await_data = fields.flag(F::kAwaitData);
  const std::string ns = ctx.db + "." + *coll;

  // A tailable cursor continues after the highest record id seen before the
  // read. Documents inserted after that mark are left to the producer, so a
  // write racing the read is delivered exactly once.
  std::optional<storage::RecordId> tail_start;
  storage::Sequence oplog_start = 0;
  if (tailable) {
    auto capped = store.collection_is_capped(ctx.db, *coll);
    if (!capped) return std::unexpected(util::command_error_during(capped.error(), kCommandName));
    if (!*capped) {
      return CommandError::bad_value(
                 fmt::format("error processing query: ns={} tailable cursor requested on non "
                             "capped collection",
                             ns))
          .into_reply();
    }
    // Noted before the record id and before the read. A write that comes in later moves the oplog
    // past this mark, so the cursor's first wait can tell that something happened.
    oplog_start = store.oplog_tail_seq();
    auto highest = store.collection_max_recordid(ctx.db, *coll);
    if (!highest) return std::unexpected(util::command_error_during(highest.error(), kCommandName));
    tail_start = *highest;
  }

  // A limit bounds what the read must hold: the skipped documents and the
  // limit. min/max bounds and tailable cursors look past it.
  const bool bounded = limit > 0 && !tailable && !fields.has(F::kMin) && !fields.has(F::kMax);
  // An unlimited sort hands its cursor the rest of its answer as a stream.
  std::unique_ptr<morvalen_core::spill::DocStream> more;
  uint64_t skipped = 0;  // passed over by a streamed read, never held
  // A limited find asks for just enough: skip 5 and limit 10 read 15 documents. The streamed read
  // drops skipped documents itself, reports how many in skipped, and may leave the rest of the
  // answer in more. Otherwise the whole result is read.
  auto read = bounded
                  ? store.find_first(ctx.db, *coll, filter, sort, hint, collation_ref, let_vars,
                                     static_cast<uint64_t>(skip) + static_cast<uint64_t>(limit))
              : cursors::streams_find(body)
                  ? cursors::read_front(store, ctx.db, *coll, filter, sort, hint, collation_ref,
                                        let_vars, skip, batch_size, more, skipped)
                  : store.find_collated(ctx.db, *coll, filter, sort, hint, collation_ref, let_vars);
  if (!read) return std::unexpected(read_error(read.error(), ns));
  std::vector<RawDoc> docs = std::move(*read);

  if (tailable) {
    // Looks for documents added after the mark that the read has already picked up. The producer
    // starts from the same mark and will deliver them, so they are taken out of this result.
    auto later = store.scan_docs_after_recordid(ctx.db, *coll, tail_start);
    if (later && !later->empty()) {
      // The views point into the documents of later, which must stay alive and unmoved while the
      // set is used.
      std::set<std::string_view> pending;
      for (const auto& item : *later) pending.insert(item.doc);
      std::erase_if(docs, [&](const RawDoc& d) { return pending.contains(d); });
    }
  }

  // An empty result may hide a filter that cannot be evaluated. Probing it against an empty
  // document tells the two apart: a filter that merely does not match returns false, while a
  // faulty one returns an error. If the stream skipped documents, some did match, and the probe is
  // not needed.
  if (docs.empty() && skipped == 0 && !filter.empty()) {
    if (!morvalen_core::query::matches(BsonDocument{}, filter, let_vars, collation_ref)) {
      return std::unexpected(invalid_filter_error(filter));
    }
  }

  const BsonValue* min = fields[F::kMin];
  const BsonValue* max = fields[F::kMax];
  // An empty bound document counts as no bound, and so does not call for a hint.
  const BsonDocument* min_doc =
      min && min->is_document() && !min->as_document().empty() ? &min->as_document() : nullptr;
  const BsonDocument* max_doc =
      max && max->is_document() && !max->as_document().empty() ? &max->as_document() : nullptr;
  if (min_doc || max_doc) {
    // Must come before skip and limit, which count only documents inside the bounds.
    auto bounded = apply_min_max(std::move(docs), min_doc, max_doc, hint, store, ctx.db, *coll);
    if (!bounded) return std::unexpected(bounded.error());
    docs = std::move(*bounded);
  }

  // Removes only what the read has not yet skipped. With skip 10, of which 4 were passed over by
  // the stream, 6 more are dropped, or fewer if the result is shorter.
  if (static_cast<uint64_t>(skip) > skipped) {
    const size_t dropped = std::min(static_cast<size_t>(skip) - skipped, docs.size());
    docs.erase(docs.begin(), docs.begin() + static_cast<ptrdiff_t>(dropped));
  }
  // Comes after the skip. Of the 15 documents read for skip 5 and limit 10, the skip leaves 10 and
  // nothing is cut, but a result read without that bound is trimmed here.
  if (limit > 0 && docs.size() > static_cast<size_t>(limit))
    docs.resize(static_cast<size_t>(limit));

  if (tailable) {
    // A negative size counts as 0 here, so the first batch is empty and the documents already read
    // wait in the cursor.
    const size_t take =
        std::min(static_cast<size_t>(std::max<int64_t>(batch_size, 0)), docs.size());
    std::vector<RawDoc> rest(std::make_move_iterator(docs.begin() + static_cast<ptrdiff_t>(take)),
                             std::make_move_iterator(docs.end()));
    docs.resize(take);
    // Starts at the mark taken before the read, and shares ownership of the storage, because the
    // producer goes on reading after this command has returned.
    auto producer = std::make_unique<TailableFindProducer>(tail_start, ctx.db, *coll, *store_or,
                                                           filter, let_vars, collation);
    cursors::TailableOptions options;
    // Documents read but not sent in the first batch go to the cursor along with the producer.
    options.docs = std::move(rest);
    // The first position is the oplog mark from before the read, capped in the same way as in
    // TailableFindProducer::position, which supplies the later ones.
    options.position = static_cast<int64_t>(
        std::min<storage::Sequence>(oplog_start, std::numeric_limits<int64_t>::max()));
    options.await_data = await_data;
    options.owners = cursors::owners_of(ctx);
    options.client = ctx.conn_id;
    auto id = registry.register_tailable(ns, std::move(producer), std::move(options));
    if (!id) {
      return std::unexpected(
          CommandError::internal("cursor registration failed: " + id.error().to_string()));
    }
    auto values = util::docs_to_bson(std::move(docs));
    if (!values) return std::unexpected(values.error());
    // A cursor id is returned even when no document was found, since a tailable cursor exists to
    // wait for later ones.
    return cursor_reply(std::move(*values), *id, ns);
  }

  const bool return_key = fields.flag(F::kReturnKey);
  const bool show_record_id = fields.flag(F::kShowRecordId);
  if (return_key || show_record_id) {
    std::vector<BsonDocument> rewritten;
    // returnKey takes precedence when both options are set, and with either of them the projection
    // is not applied.
    if (return_key) {
      auto keyed = return_keys(std::move(docs), store, ctx.db, *coll, filter, sort, hint);
      if (!keyed) return std::unexpected(keyed.error());
      rewritten = std::move(*keyed);
    } else {
      auto decoded = util::decode_docs(std::move(docs));
      if (!decoded) return std::unexpected(decoded.error());
      rewritten = std::move(*decoded);
      int64_t position = 0;
      for (auto& doc : rewritten) doc.append("$recordId", ++position);
    }
    // Encoded again so that the raw path at the end can cut and send these documents like
    // unchanged ones.
    docs = util::encode_docs(std::move(rewritten));
  } else if (!projection.empty()) {
    auto projected = project_to_docs(std::move(docs), projection, filter);
    if (!projected) return std::unexpected(projected.error());
    DocSplit split;
    // A single batch takes the whole result, without the size limits of split_docs_into_cursor,
    // and registers no cursor.
    if (single_batch) {
      for (auto& doc : *projected) split.first_batch.emplace_back(std::move(doc));
    } else {
      // A positive limit is passed as close_when_drained: the result is known to be complete, so
      // an exactly filled batch does not open a cursor.
      auto cut = split_docs_into_cursor(std::move(*projected), batch_size, ns, registry, limit > 0,
                                        cursors::owners_of(ctx), ctx.conn_id);
      if (!cut) return std::unexpected(cut.error());
      split = std::move(*cut);
    }
    // The rest of the streamed answer has not been projected yet, so the projection goes along
    // with the stream.
    if (more) cursors::keep_reading(registry, split.cursor_id, std::move(more), projection);
    return cursor_reply(BsonArray(std::move(split.first_batch)), split.cursor_id, ns);
  }

  RawSplit split;
  if (single_batch) {
    split.first_batch = std::move(docs);
  } else {
    // Cut under the same rules as the projected path, but on raw bytes, which need no encoding to
    // be measured.
    auto cut = split_into_cursor(std::move(docs), batch_size, ns, registry, limit > 0,
                                 cursors::owners_of(ctx), ctx.conn_id);
    if (!cut) return std::unexpected(cut.error());
    split = std::move(*cut);
  }
  if (more) cursors::keep_reading(registry, split.cursor_id, std::move(more), BsonDocument{});
  // The raw batch is handed over through the context under its field name, and the reply below
  // carries only the cursor id and namespace. This spares turning each document into a BSON value.
  ctx.pending = PendingBatch{std::move(split.first_batch), "firstBatch"};
  return cursor_reply_of(std::nullopt, split.cursor_id, ns);
}

}  // namespace morvalen_commands::find
