// Index administration: createIndexes, listIndexes, dropIndexes and the
// refusal of the search-index commands.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "morvalen_commands/admin.h"
#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/find.h"
#include "morvalen_commands/lib.h"
#include "morvalen_commands/util.h"

namespace morvalen_commands::admin {

using morvalen_core::BsonArray;
using morvalen_core::BsonType;
using morvalen_core::BsonValue;

namespace {

// Compared with a specification only after "key" and "name" have been taken out of it, which is
// why those two are not listed. A name missing here makes createIndexes refuse the specification
// with code 40415; a name present here is accepted as a name, while its value is checked
// elsewhere, if at all.
constexpr auto kIndexOptionFields = std::to_array<std::string_view>({"2dsphereIndexVersion",
                                                                     "bits",
                                                                     "min",
                                                                     "max",
                                                                     "wildcardProjection",
                                                                     "unique",
                                                                     "sparse",
                                                                     "hidden",
                                                                     "background",
                                                                     "expireAfterSeconds",
                                                                     "partialFilterExpression",
                                                                     "collation",
                                                                     "storageEngine",
                                                                     "weights",
                                                                     "default_language",
                                                                     "language_override",
                                                                     "textIndexVersion",
                                                                     "v",
                                                                     "ns",
                                                                     "bucketSize",
                                                                     "dropDups"});

// Looked up by exact match against the operators written directly under a field. Names nested
// deeper, such as those inside $not or $elemMatch operands, are never compared with this table, so
// adding or removing an entry changes only what is accepted at that one level.
constexpr auto kPartialFilterOperators = std::to_array<std::string_view>({"$eq",
                                                                          "$ne",
                                                                          "$gt",
                                                                          "$gte",
                                                                          "$lt",
                                                                          "$lte",
                                                                          "$in",
                                                                          "$nin",
                                                                          "$exists",
                                                                          "$type",
                                                                          "$regex",
                                                                          "$options",
                                                                          "$mod",
                                                                          "$size",
                                                                          "$all",
                                                                          "$elemMatch",
                                                                          "$not",
                                                                          "$bitsAllSet",
                                                                          "$bitsAnySet",
                                                                          "$bitsAllClear",
                                                                          "$bitsAnyClear",
                                                                          "$geoWithin",
                                                                          "$geoIntersects",
                                                                          "$near",
                                                                          "$nearSphere",
                                                                          "$comment",
                                                                          "$maxDistance",
                                                                          "$minDistance",
                                                                          "$geometry",
                                                                          "$center",
                                                                          "$centerSphere",
                                                                          "$box",
                                                                          "$polygon"});

// Joins the two with a dot, so "shop" and "orders" give "shop.orders". listIndexes uses the result
// both in its not-found message and as the namespace of the cursor.
std::string ns_of(std::string_view db, std::string_view coll) {
  return fmt::format("{}.{}", db, coll);
}

// Puts a backslash before each double quote and backslash, so a"b becomes "a\"b". Other
// characters, control characters included, are copied unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Dropped from the options when they ask for nothing: null, false or zero.
bool is_off(const BsonValue& v) {
  if (v.is_null()) return true;
  if (v.is_bool()) return !v.as_bool();
  if (v.is_int32()) return v.as_int32() == 0;
  if (v.is_int64()) return v.as_int64() == 0;
  // Negative zero equals 0.0 and so counts as off; NaN equals nothing and so does not.
  if (v.is_double()) return v.as_double() == 0.0;
  // Strings, documents, arrays and other types are never off, so such an option stays in the
  // specification for the store to see.
  return false;
}

// Matches the whole-document form "$**" and the subtree form such as "attrs.$**". Only field names
// are looked at, and one matching field is enough in a compound key.
bool is_wildcard_key(const BsonDocument& key) {
  for (const auto& [name, value] : key) {
    if (name == "$**" || name.ends_with(".$**")) return true;
  }
  return false;
}

// Same set of field names, each value equal in type and value.
bool same_key_set(const BsonDocument& key, const BsonDocument& wanted) {
  // The loop walks only the wanted fields, so without this size test a key with extra fields would
  // pass. Field order plays no part: {a: 1, b: 1} matches {b: 1, a: 1}.
  if (key.size() != wanted.size()) return false;
  for (const auto& [name, value] : wanted) {
    const BsonValue* other = key.get(name);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

// Checks the operand of $and, $or or $nor and hands each clause back to invalid_partial_filter, so
// the two functions recurse through each other to the depth of the filter. The first bad clause
// supplies the reason; an empty array has none and passes.
std::optional<std::string> invalid_logical(std::string_view name, const BsonValue& value) {
  if (!value.is_array()) return fmt::format("{} must be an array", name);
  for (const auto& element : value.as_array()) {
    if (!element.is_document()) return fmt::format("{} elements must be documents", name);
    if (auto reason = invalid_partial_filter(element.as_document())) return reason;
  }
  return std::nullopt;
}

// Reduces the context's storage handle to a plain pointer. Callers test the expected first and
// then dereference twice, once for the expected and once for the pointer.
std::expected<storage::Storage*, CommandError> store_of(CommandContext& ctx) {
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  return store->get();
}

// Single point where the handlers here turn a store error into a command error. They return it
// through std::unexpected, whereas most refusals they word themselves go out as a reply document
// made by into_reply().
CommandError storage_failure(const storage::StorageError& err) {
  return util::command_error_during(err, "");
}

}  // namespace

// Renders a value with its type spelled out, for error messages. It calls itself for nested
// values, so {a: 1, b: [true]} with a 32-bit 1 becomes Document({"a": Int32(1), "b":
// Array([Boolean(true)])}). Clients see this text, so a change to the format changes the messages.
std::string typed_form(const BsonValue& value) {
  if (value.is_document()) {
    std::string out = "Document({";
    bool first = true;
    for (const auto& [name, v] : value.as_document()) {
      if (!first) out += ", ";
      first = false;
      out += quoted(name) + ": " + typed_form(v);
    }
    return out + "})";
  }
  if (value.is_array()) {
    std::string out = "Array([";
    bool first = true;
    for (const auto& v : value.as_array()) {
      if (!first) out += ", ";
      first = false;
      out += typed_form(v);
    }
    return out + "])";
  }
  if (value.is_int32()) return fmt::format("Int32({})", value.as_int32());
  if (value.is_int64()) return fmt::format("Int64({})", value.as_int64());
  if (value.is_double())
    return fmt::format("Double({})", argtypes::render_double(value.as_double()));
  if (value.is_string()) return fmt::format("String({})", quoted(value.as_string()));
  if (value.is_bool()) return value.as_bool() ? "Boolean(true)" : "Boolean(false)";
  if (value.is_null()) return "Null";
  // Types without a branch above, such as dates or object ids, take the general rendering instead.
  return argtypes::render_stage_value(value);
}

// Builds the name from the fields in key order, joining each name and its value with underscores:
// {a: 1, b: -1} gives "a_1_b_-1". Order matters, so {b: -1, a: 1} gets a different name,
// "b_-1_a_1".
std::string default_index_name(const BsonDocument& key) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : key) {
    if (!first) out += '_';
    first = false;
    out += name;
    out += '_';
    if (value.is_int32()) {
      out += std::to_string(value.as_int32());
    } else if (value.is_int64()) {
      out += std::to_string(value.as_int64());
    } else if (value.is_double()) {
      out += std::to_string(*util::as_i64(value));
    } else if (value.is_string()) {
      // Index kinds are given as strings, so {loc: "2dsphere"} gives "loc_2dsphere".
      out += value.as_string();
    } else {
      // A value that is neither a number handled above nor a string counts as 1, so {a: true}
      // gives "a_1".
      out += '1';
    }
  }
  return out;
}

// Returns the reason for the first problem found, or nothing when the filter is acceptable. Only
// operator names and the shape of the logical operators are checked; operands such as the value
// given to $gt are not. For example, {age: {$gt: 5}} passes and {age: {$foo: 5}} yields "unknown
// operator $foo".
std::optional<std::string> invalid_partial_filter(const BsonDocument& filter) {
  for (const auto& [name, value] : filter) {
    if (name.starts_with('$')) {
      if (name == "$and" || name == "$or" || name == "$nor") {
        if (auto reason = invalid_logical(name, value)) return reason;
        continue;
      }
      // These are accepted by name alone, without a look at their operands.
      if (name == "$expr" || name == "$text" || name == "$where" || name == "$comment" ||
          name == "$jsonSchema") {
        continue;
      }
      return fmt::format("unknown top-level operator {}", name);
    }
    // A value that is not a document is a plain equality match, as in {status: "open"}, and has no
    // operators to check.
    if (!value.is_document()) continue;
    for (const auto& [op, operand] : value.as_document()) {
      // Names without a dollar sign belong to an embedded document being matched, so {a: {b: 1}}
      // passes. They are skipped one by one, so an operator beside them is still checked.
      if (!op.starts_with('$')) continue;
      if (std::find(kPartialFilterOperators.begin(), kPartialFilterOperators.end(), op) ==
          kPartialFilterOperators.end()) {
        return fmt::format("unknown operator {}", op);
      }
    }
  }
  return std::nullopt;
}

// Works in two passes. The first checks the shape of every specification before storage is
// touched, so a type error anywhere in the list leaves the database as it was. The second checks
// option names and contents and creates each index in turn; a refusal there returns at once, and
// nothing in this function undoes the collection or the indexes already made.
HandlerResult create_indexes(const BsonDocument& body, CommandContext& ctx) {
  namespace at = argtypes;
  // Has to come first: the next statement dereferences "indexes" and reads it as an array with no
  // test of its own.
  if (auto c = at::require_index_specs(body); !c) return std::unexpected(c.error());
  const BsonArray& indexes = body.get("indexes")->as_array();
  for (const auto& element : indexes) {
    if (!element.is_document()) continue;
    const BsonDocument& spec = element.as_document();
    // One expected field type: a document when object is true, otherwise a string.
    struct Want {
      std::string_view field;
      bool object;
    };
    // The fields are tried in this order, so a specification with several wrong types is reported
    // for the first one here.
    for (const Want want : {Want{"key", true}, Want{"name", false}, Want{"collation", true},
                            Want{"partialFilterExpression", true}}) {
      const BsonValue* v = spec.get(want.field);
      // A missing field passes, since only the type of a present one is judged. The second pass
      // relies on this test when it reads partialFilterExpression as a document without checking
      // again.
      if (!v || (want.object ? v->is_document() : v->is_string())) continue;
      return std::unexpected(CommandError::type_mismatch(fmt::format(
          "Error in specification {} :: caused by :: The field '{}' must be {}, but got {}",
          at::render_stage_value(element), want.field, want.object ? "an object" : "a string",
          at::type_name(*v))));
    }
    for (std::string_view flag : {"unique", "sparse"}) {
      if (auto c = at::require_index_spec_bool(spec, flag); !c) return std::unexpected(c.error());
    }
    if (auto c = at::require_index_spec_ttl(spec, "expireAfterSeconds"); !c) {
      return std::unexpected(c.error());
    }
  }
  // Read after the specifications, so when both are wrong the client hears about the specification
  // first.
  auto coll = util::coll_arg(body, "createIndexes");
  if (!coll) return std::unexpected(coll.error());
  // Accepts any 32-bit or 64-bit integer and the two named modes. A double such as 2.0 is refused,
  // as is any other string. The value is only checked here and is not passed on to the store.
  if (const BsonValue* quorum = body.get("commitQuorum")) {
    const bool ok = quorum->is_int32() || quorum->is_int64() ||
                    (quorum->is_string() &&
                     (quorum->as_string() == "majority" || quorum->as_string() == "votingMembers"));
    if (!ok) {
      // A string is shown in single quotes, so "two" reads as: No write concern mode named 'two'
      // found.
      const std::string shown = quorum->is_string() ? fmt::format("'{}'", quorum->as_string())
                                                    : at::render_stage_value(*quorum);
      return CommandError(
                 79, "UnknownReplWriteConcern",
                 fmt::format("No write concern mode named {} found in replica set configuration",
                             shown))
          .into_reply();
    }
  }
  auto store = store_of(ctx);
  if (!store) return std::unexpected(store.error());
  storage::Storage& st = **store;

  // Must be read before the collection and the indexes are created, because its size becomes
  // numIndexesBefore.
  auto before = st.list_indexes(ctx.db, *coll);
  if (!before) return std::unexpected(storage_failure(before.error()));
  // Called whether or not the collection exists; the result tells the two cases apart and is
  // reported as createdCollectionAutomatically.
  auto created_coll = st.create_collection(ctx.db, *coll);
  if (!created_coll) return std::unexpected(storage_failure(created_coll.error()));

  // Becomes true once the store reports at least one index as new, and decides on the note in the
  // reply.
  bool any_created = false;
  for (const auto& element : indexes) {
    if (!element.is_document()) continue;
    const BsonDocument& spec = element.as_document();
    const BsonValue* key_value = spec.get("key");
    // A specification without a key goes on with an empty document rather than being refused at
    // this point.
    const BsonDocument key =
        key_value && key_value->is_document() ? key_value->as_document() : BsonDocument{};
    const BsonValue* name_value = spec.get("name");
    // A name given by the client wins; otherwise it is derived from the key, so {a: 1} is named
    // "a_1".
    const std::string name =
        name_value && name_value->is_string() ? name_value->as_string() : default_index_name(key);
    // Works on a copy, so that the error message below can still show the element as the client
    // sent it, key and name included.
    BsonDocument options = spec;
    options.remove("key");
    options.remove("name");
    // These views point at the field names held in options, so options must not be changed until
    // the unknown-field check is done. The removal of switched-off flags comes later for that
    // reason.
    std::vector<std::string_view> option_names;
    for (const auto& [field, value] : options) option_names.push_back(field);
    if (auto unknown = first_unknown_field(option_names, kIndexOptionFields)) {
      return CommandError(40415, "Location40415",
                          fmt::format("Error in specification {}: the field '{}' is an unknown "
                                      "field",
                                      typed_form(element), *unknown))
          .into_reply();
    }
    // Covers derived names as well as given ones, so a NUL character that comes from a field name
    // in the key is caught too.
    if (auto nul = nul_in_namespace("index name", name); !nul) return nul.error().into_reply();
    if (const BsonValue* pfe = options.get("partialFilterExpression")) {
      if (auto reason = invalid_partial_filter(pfe->as_document())) {
        return CommandError::bad_value(
                   fmt::format("Error in specification, partialFilterExpression is invalid: {}",
                               *reason))
            .into_reply();
      }
    }
    // Runs before the index is created, so a refused projection leaves this index unmade. The type
    // of the projection is tested here because the first pass does not look at it.
    if (const BsonValue* wp = options.get("wildcardProjection")) {
      // Both refusals share code 67 and the same opening, which repeats key and projection in
      // typed form; only the closing reason differs.
      auto refuse = [&](std::string_view why) {
        return CommandError(67, "CannotCreateIndex",
                            fmt::format("Error in specification {{ key: {}, wildcardProjection: {} "
                                        "}} :: caused by :: {}",
                                        typed_form(key), typed_form(*wp), why))
            .into_reply();
      };
      if (!wp->is_document() || wp->as_document().empty()) {
        return refuse("wildcardProjection must be a non-empty object");
      }
      if (!is_wildcard_key(key)) {
        return refuse("wildcardProjection is only allowed on wildcard indexes");
      }
    }
    // A flag that is switched off is taken out, so unique: false reaches the store exactly as if
    // it had not been given. This has to happen before create_index receives the options.
    for (std::string_view flag : {"hidden", "sparse", "unique"}) {
      if (const BsonValue* v = options.get(flag); v && is_off(*v)) options.remove(flag);
    }
    auto made = st.create_index(ctx.db, *coll, name, key, options);
    if (!made) return std::unexpected(storage_failure(made.error()));
    // The store answers false when it made nothing new, which is not an error here.
    if (*made) any_created = true;
  }
  // Listed afresh rather than computed, so specifications that matched existing indexes are not
  // counted twice. With one index before and two new ones added, the reply shows 1 and 3.
  auto after = st.list_indexes(ctx.db, *coll);
  if (!after) return std::unexpected(storage_failure(after.error()));
  BsonDocument reply{{"createdCollectionAutomatically", *created_coll},
                     {"numIndexesBefore", static_cast<int32_t>(before->size())},
                     {"numIndexesAfter", static_cast<int32_t>(after->size())},
                     {"ok", 1.0}};
  // An empty list creates nothing either, but does not earn the note.
  if (!any_created && !indexes.empty()) reply.append("note", "all indexes already exist");
  return reply;
}

// Lists the indexes through a cursor: the stored specifications are stripped of internal fields,
// adjusted for a clustered collection, and then split into a first batch and a cursor id. The
// adjustment has to come before the split, since the documents are encoded there.
HandlerResult list_indexes(const BsonDocument& body, CommandContext& ctx) {
  namespace at = argtypes;
  if (auto c = at::require_cursor_object_nullable(body); !c) return std::unexpected(c.error());
  const BsonValue* cursor = body.get("cursor");
  // The check above lets a null cursor through, so the type is tested again here and before
  // batchSize is read; null acts like a missing cursor.
  if (cursor && cursor->is_document()) {
    if (auto c =
            at::require_number(cursor->as_document(), "batchSize", "listIndexes.cursor.batchSize");
        !c) {
      return std::unexpected(c.error());
    }
  }
  auto coll = util::coll_arg(body, "listIndexes");
  if (!coll) return std::unexpected(coll.error());
  auto store = store_of(ctx);
  if (!store) return std::unexpected(store.error());
  storage::Storage& st = **store;
  const std::string ns = ns_of(ctx.db, *coll);
  auto specs = st.list_indexes(ctx.db, *coll);
  if (!specs) return std::unexpected(storage_failure(specs.error()));
  // A collection with no index entries at all is taken as one that does not exist.
  if (specs->empty()) {
    return CommandError(26, "NamespaceNotFound", fmt::format("ns does not exist: {}", ns))
        .into_reply();
  }
  std::vector<BsonDocument> listing = std::move(*specs);
  // These two fields come with the stored specification and are kept out of the client's view.
  for (auto& spec : listing) {
    spec.remove("multikey");
    spec.remove("entryFormat");
  }
  // If the collection options cannot be read, the listing goes out unadjusted instead of failing
  // the command.
  if (auto options = st.get_collection_options(ctx.db, *coll)) {
    const BsonValue* ci = options->get("clusteredIndex");
    if (ci && ci->is_document()) {
      const BsonDocument& c = ci->as_document();
      const BsonValue* v = c.get("v");
      const BsonValue* name = c.get("name");
      // The clustered entry is built here and placed first. Its key is fixed at {_id: 1}, while
      // version and name come from the collection options, with 2 and "_id_" standing in when they
      // are missing or of another type.
      std::vector<BsonDocument> clustered{
          BsonDocument{{"v", v && v->is_int32() ? v->as_int32() : int32_t{2}},
                       {"key", BsonDocument{{"_id", int32_t{1}}}},
                       {"name", name && name->is_string() ? name->as_string() : "_id_"},
                       {"unique", true},
                       {"clustered", true}}};
      for (auto& spec : listing) {
        const BsonValue* n = spec.get("name");
        // Drops the stored "_id_" entry, which the clustered one replaces; without this the _id
        // key would be listed twice. A listing of _id_ and a_1 becomes the clustered entry
        // followed by a_1.
        if (n && n->is_string() && n->as_string() == "_id_") continue;
        clustered.push_back(std::move(spec));
      }
      listing = std::move(clustered);
    }
  }
  // Stays in force when batchSize is absent or cannot be read as an integer.
  int64_t batch_size = find::kDefaultBatchSize;
  if (cursor && cursor->is_document()) {
    if (const BsonValue* bs = cursor->as_document().get("batchSize")) {
      if (auto n = util::as_i64(*bs)) batch_size = *n;
    }
  }
  // Zero is allowed and only negative values are refused, before a cursor is made.
  if (batch_size < 0) {
    return CommandError::bad_value(
               fmt::format("BSON field 'batchSize' value must be >= 0, actual value {}",
                           batch_size))
        .into_reply();
  }
  auto registry = ctx.cursors_or_error();
  if (!registry) return std::unexpected(registry.error());
  // The cursor is tied to the owners and connection of this request, and carries the namespace
  // that the reply also shows.
  auto split = find::split_into_cursor(util::encode_docs(std::move(listing)), batch_size, ns,
                                       **registry, true, cursors::owners_of(ctx), ctx.conn_id);
  if (!split) return std::unexpected(split.error());
  auto batch = util::docs_to_bson(std::move(split->first_batch));
  if (!batch) return std::unexpected(batch.error());
  return BsonDocument{{"cursor", BsonDocument{{"id", split->cursor_id},
                                              {"ns", ns},
                                              {"firstBatch", BsonArray(std::move(*batch))}}},
                      {"ok", 1.0}};
}

namespace {

constexpr std::string_view kIdIndexName = "_id_";

// Entries whose name is missing or not a string are passed over rather than treated as a match.
bool lists_index(const std::vector<BsonDocument>& specs, std::string_view name) {
  return std::any_of(specs.begin(), specs.end(), [&](const BsonDocument& spec) {
    const BsonValue* n = spec.get("name");
    return n && n->is_string() && n->as_string() == name;
  });
}

// The store keeps the _id index for the life of the collection; naming it,
// or its key, is refused as drivers expect rather than reported as missing.
BsonDocument cannot_drop_id_index() {
  return CommandError(72, "InvalidOptions", "cannot drop _id index").into_reply();
}

}  // namespace

// Takes "*", an index name or a key document, and tries them in that order. Each successful path
// returns the same reply, prepared before anything is dropped.
HandlerResult drop_indexes(const BsonDocument& body, CommandContext& ctx) {
  namespace at = argtypes;
  // Limits a present index argument to a name or a key. The end of the function depends on it,
  // reading whatever is not a string as a document.
  if (auto c = at::require_index_name_or_key(body, "index", "dropIndexes.index"); !c) {
    return std::unexpected(c.error());
  }
  auto coll = util::coll_arg(body, "dropIndexes");
  if (!coll) return std::unexpected(coll.error());
  auto store = store_of(ctx);
  if (!store) return std::unexpected(store.error());
  storage::Storage& st = **store;
  auto before = st.list_indexes(ctx.db, *coll);
  if (!before) return std::unexpected(storage_failure(before.error()));
  // Holds the count from before the drop, so removing one of three indexes still reports
  // nIndexesWas as 3.
  const BsonDocument reply{{"nIndexesWas", static_cast<int32_t>(before->size())}, {"ok", 1.0}};

  const BsonValue* index = body.get("index");
  if (!index) {
    return CommandError::bad_value("dropIndexes requires an index name or '*'").into_reply();
  }
  if (index->is_string()) {
    const std::string& name = index->as_string();
    // Tested ahead of the name handling, so "*" is never looked up as an index name.
    if (name == "*") {
      auto r = st.drop_all_indexes(ctx.db, *coll);
      if (!r) return std::unexpected(storage_failure(r.error()));
      return reply;
    }
    if (auto nul = nul_in_namespace("index name", name); !nul) return nul.error().into_reply();
    // Refused only when the listing really holds that index. Otherwise the name goes on to the
    // store, which can then report it as missing.
    if (name == kIdIndexName && lists_index(*before, name)) return cannot_drop_id_index();
    auto dropped = st.drop_index(ctx.db, *coll, name);
    if (!dropped) return std::unexpected(storage_failure(dropped.error()));
    // False means the store had no index of that name, as opposed to a storage error.
    if (!*dropped) {
      return CommandError(27, "IndexNotFound", fmt::format("index not found with name [{}]", name))
          .into_reply();
    }
    return reply;
  }
  const BsonDocument& wanted = index->as_document();
  auto specs = st.list_indexes(ctx.db, *coll);
  if (!specs) return std::unexpected(storage_failure(specs.error()));
  // Stops at the first index whose key matches, so at most one is dropped even if several share
  // the key.
  for (const auto& spec : *specs) {
    const BsonValue* key = spec.get("key");
    if (!key || !key->is_document() || !same_key_set(key->as_document(), wanted)) continue;
    const BsonValue* name = spec.get("name");
    // Without a usable name there is nothing to pass to drop_index, so the search ends and the
    // not-found reply below is sent.
    if (!name || !name->is_string()) break;
    if (name->as_string() == kIdIndexName) return cannot_drop_id_index();
    auto dropped = st.drop_index(ctx.db, *coll, name->as_string());
    if (!dropped) return std::unexpected(storage_failure(dropped.error()));
    return reply;
  }
  return CommandError(27, "IndexNotFound",
                      fmt::format("can't find index with key: {}", at::render_stage_value(*index)))
      .into_reply();
}

// Ignores both arguments and gives the same refusal, code 115, to whatever request is routed here.
HandlerResult search_index_not_supported(const BsonDocument&, CommandContext&) {
  return CommandError(115, "CommandNotSupported",
                      "Search index commands and the $listSearchIndexes aggregation stage require "
                      "additional configuration and a deployment that provides search indexes, "
                      "which this server is not")
      .into_reply();
}

}  // namespace morvalen_commands::admin
