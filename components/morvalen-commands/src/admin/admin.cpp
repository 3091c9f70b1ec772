/*
 * Carries out the create, drop, dropDatabase, renameCollection and collMod commands. The handlers
 * that read the body check it before they ask the context for storage, so a badly typed request is
 * refused before anything is changed. The actual work is done by the storage object, whose errors
 * all pass through util::command_error_during. The handlers keep no state of their own between
 * calls. create and collMod share one table of option names, and drop and rename also close the
 * cursors of the namespaces they affect.
 */
#include "morvalen_commands/admin.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "morvalen_commands/aggregate.h"
#include "morvalen_commands/argtypes.h"
#include "morvalen_commands/cursors.h"
#include "morvalen_commands/util.h"

namespace morvalen_commands::admin {

using morvalen_core::BsonArray;
using morvalen_core::BsonValue;

namespace {

using Check = std::expected<void, CommandError>;

// The body fields that create and collMod hand to storage as collection options. Their order here
// is the order in which collection_option_subset writes them.
constexpr auto kOptionFields = std::to_array<std::string_view>(
    {"validator", "validationLevel", "validationAction", "changeStreamPreAndPostImages", "capped",
     "size", "max", "timeseries", "collation", "storageEngine", "indexOptionDefaults"});

// Holds every name of kOptionFields, the view and clustered index fields, and general command
// fields such as lsid and comment. An option added to kOptionFields must be added here too, or
// create refuses it as unknown.
constexpr auto kCreateFields = std::to_array<std::string_view>({"create",
                                                                "capped",
                                                                "size",
                                                                "max",
                                                                "validator",
                                                                "validationAction",
                                                                "validationLevel",
                                                                "viewOn",
                                                                "pipeline",
                                                                "collation",
                                                                "expireAfterSeconds",
                                                                "timeseries",
                                                                "clusteredIndex",
                                                                "changeStreamPreAndPostImages",
                                                                "storageEngine",
                                                                "indexOptionDefaults",
                                                                "writeConcern",
                                                                "comment",
                                                                "maxTimeMS",
                                                                "idIndex",
                                                                "autoIndexId",
                                                                "flags",
                                                                "lsid",
                                                                "txnNumber",
                                                                "autocommit",
                                                                "startTransaction",
                                                                "readConcern",
                                                                "apiVersion",
                                                                "apiStrict",
                                                                "apiDeprecationErrors"});

// Joins what split_ns takes apart: "shop" and "a.b" give "shop.a.b". The cursor registry is asked
// to kill by this same full form.
std::string ns_of(std::string_view db, std::string_view coll) {
  return fmt::format("{}.{}", db, coll);
}

// The views point into the names held by `doc`, so the document must outlive the result and stay
// unchanged while it is used.
std::vector<std::string_view> field_names(const BsonDocument& doc) {
  std::vector<std::string_view> names;
  names.reserve(doc.size());
  for (const auto& [name, value] : doc) names.push_back(name);
  return names;
}

// A capped flag counts as true for true, a non-zero integer or a double
// other than 0 (NaN included); Decimal128 and everything else count false.
bool capped_is_true(const BsonValue* v) {
  if (!v) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_int32()) return v->as_int32() != 0;
  if (v->is_int64()) return v->as_int64() != 0;
  if (v->is_double()) return v->as_double() != 0.0 || v->as_double() != v->as_double();
  return false;
}

// An explicit null counts as absent here, so a null size does not satisfy the size rule of a
// capped collection.
bool present(const BsonValue* v) { return v && !v->is_null(); }

// Accepts 1 as a 32-bit integer, a 64-bit integer or a double; a Decimal128 1, a string or true is
// not accepted.
bool is_number_one(const BsonValue& v) {
  return (v.is_int32() && v.as_int32() == 1) || (v.is_int64() && v.as_int64() == 1) ||
         (v.is_double() && v.as_double() == 1.0);
}

// Every check has already run by the time the list is built; this only picks which failure to
// report. With two bad fields, the one listed first decides the error, so reordering a caller's
// list changes the replies.
Check first_failure(std::initializer_list<Check> checks) {
  for (const auto& c : checks) {
    if (!c) return c;
  }
  return {};
}

// Keys match position by position: same names, and numbers equal as
// integers or neither value a number.
bool key_pattern_matches(const BsonDocument& key, const BsonDocument& pattern) {
  // Equal sizes also keep pattern.at(i) in range in the loop below.
  if (key.size() != pattern.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto& [kn, kv] = key.at(i);
    const auto& [pn, pv] = pattern.at(i);
    if (kn != pn) return false;
    if (kv.is_number() && pv.is_number()) {
      // Comparing as integers lets the client's number type differ from the stored one: 1, a
      // 64-bit 1 and 1.0 all match, while 1 and -1 do not.
      if (util::as_i64(kv) != util::as_i64(pv)) return false;
    } else if (kv.is_number() || pv.is_number()) {
      // A direction never matches a special index kind: {a: 1} against {a: "text"} fails here.
      return false;
    }
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, so bytes above 127 must go
  // through unsigned char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Walks the table rather than the body, so the result has a fixed order: {max: 5, capped: true}
// comes out as capped, then max. Values are copied as given, without a type check, which is up to
// the caller.
BsonDocument collection_option_subset(const BsonDocument& body) {
  BsonDocument out;
  for (auto name : kOptionFields) {
    if (const BsonValue* v = body.get(name)) out.append(std::string(name), *v);
  }
  return out;
}

// Reports the first offender in the order of `names`. The result is an owned string, so it stays
// valid after the document behind the views is gone.
std::optional<std::string> first_unknown_field(std::span<const std::string_view> names,
                                               std::span<const std::string_view> allowed) {
  for (auto name : names) {
    // Names with a leading dollar sign, such as $db, are accepted without being listed.
    if (name.starts_with('$')) continue;
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return std::string(name);
  }
  return std::nullopt;
}

// Splits at the first dot only, since a collection name may contain dots: "shop.a.b" gives "shop"
// and "a.b". Without a dot the database is empty and the whole text is the collection.
std::pair<std::string, std::string> split_ns(std::string_view ns) {
  auto dot = ns.find('.');
  if (dot == std::string_view::npos) return {std::string(), std::string(ns)};
  return {std::string(ns.substr(0, dot)), std::string(ns.substr(dot + 1))};
}

// Works in three stages: refuse bad or contradictory fields, build the options document, then make
// one storage call. Everything that can be refused from the body alone is refused before storage
// is requested.
HandlerResult create(const BsonDocument& body, CommandContext& ctx) {
  namespace at = argtypes;
  if (auto c = first_failure({at::require_object(body, "storageEngine", "create.storageEngine"),
                              at::require_object(body, "validator", "create.validator"),
                              at::require_object(body, "timeseries", "create.timeseries"),
                              at::require_bool_or_number(body, "capped", "create.capped"),
                              at::require_number(body, "size", "create.size"),
                              at::require_number(body, "max", "create.max")});
      !c) {
    return std::unexpected(c.error());
  }
  const bool capped = capped_is_true(body.get("capped"));
  const bool has_size = present(body.get("size"));
  const bool has_max = present(body.get("max"));
  // {capped: true, max: 10} stops here, because a document limit does not replace the byte size.
  if (capped && !has_size) {
    return std::unexpected(
        CommandError(72, "InvalidOptions", "the 'size' field is required when 'capped' is true"));
  }
  // The reverse rule: {size: 4096} alone is refused, and so is {capped: false, max: 10}, while
  // {capped: false} on its own passes.
  if (!capped && (has_size || has_max)) {
    return std::unexpected(CommandError(
        72, "InvalidOptions",
        "the 'capped' field needs to be true when either the 'size' or 'max' fields are present"));
  }
  auto coll = util::coll_arg(body, "create");
  if (!coll) return std::unexpected(coll.error());
  const auto names = field_names(body);
  // Runs after the type and capped checks, so a request that also breaks one of those gets that
  // error instead of the unknown field one.
  if (auto unknown = first_unknown_field(names, kCreateFields)) {
    return CommandError(40415, "Location40415",
                        fmt::format("BSON field 'create.{}' is an unknown field", *unknown))
        .into_reply();
  }
  BsonDocument options = collection_option_subset(body);
  // A string viewOn is what makes the request a view; only then is `pipeline` read.
  if (const BsonValue* view_on = body.get("viewOn"); view_on && view_on->is_string()) {
    options.append("viewOn", *view_on);
    const BsonValue* pipeline = body.get("pipeline");
    // Refused here, a bad pipeline creates nothing, rather than failing (or
    // writing) at every read of the view.
    if (pipeline && pipeline->is_array()) {
      if (auto c = aggregate::validate_view_pipeline(pipeline->as_array()); !c) {
        return std::unexpected(c.error());
      }
    }
    // Stored under viewPipeline, not the request's own field name. A view created without a
    // pipeline array gets an empty one, so the option is present for each view.
    options.append("viewPipeline",
                   pipeline && pipeline->is_array() ? *pipeline : BsonValue(BsonArray{}));
  }
  // The client's document is checked and then rebuilt instead of copied, so storage receives one
  // fixed shape: {key: {_id: 1.0}, unique: true} becomes v 2, an integer key, the name "_id_" and
  // unique true.
  if (const BsonValue* ci = body.get("clusteredIndex"); ci && ci->is_document()) {
    const BsonDocument& spec = ci->as_document();
    const BsonValue* key = spec.get("key");
    // The size test must come before at(0), which needs at least one field. It also rejects
    // compound keys such as {_id: 1, a: 1}.
    const bool key_ok = key && key->is_document() && key->as_document().size() == 1 &&
                        key->as_document().at(0).first == "_id" &&
                        is_number_one(key->as_document().at(0).second);
    if (!key_ok) {
      return CommandError(197, "InvalidIndexSpecificationOption",
                          "The clusteredIndex option is only supported for key: {_id: 1}")
          .into_reply();
    }
    const BsonValue* unique = spec.get("unique");
    // Only the boolean true will do; a missing field, false or the number 1 is refused.
    if (!unique || !unique->is_bool() || !unique->as_bool()) {
      return CommandError(5979700, "Location5979700",
                          "The clusteredIndex option requires unique: true to be specified")
          .into_reply();
    }
    const BsonValue* name = spec.get("name");
    options.append("clusteredIndex",
                   BsonDocument{{"v", int32_t{2}},
                                {"key", BsonDocument{{"_id", int32_t{1}}}},
                                {"name", name && name->is_string() ? name->as_string() : "_id_"},
                                {"unique", true}});
  }
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  auto created = (*store)->create_collection_with_options(ctx.db, *coll, options);
  if (!created) return std::unexpected(util::command_error_during(created.error(), ""));
  // Storage answers in two layers: an error means the call failed, while a false value means the
  // name was already taken and becomes NamespaceExists.
  if (!*created) {
    return CommandError(48, "NamespaceExists",
                        fmt::format("a collection '{}' already exists", ns_of(ctx.db, *coll)))
        .into_reply();
  }
  return BsonDocument{{"ok", 1.0}};
}

// Cursors are looked up by the full namespace and storage by database and collection, so both
// forms of the name are needed.
HandlerResult drop(const BsonDocument& body, CommandContext& ctx) {
  auto coll = util::coll_arg(body, "drop");
  if (!coll) return std::unexpected(coll.error());
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  const std::string ns = ns_of(ctx.db, *coll);
  // Cursors go first, so none reads a half-dropped collection.
  if (ctx.cursors) ctx.cursors->kill_namespace(ns);
  auto dropped = (*store)->drop_collection(ctx.db, *coll);
  if (!dropped) return std::unexpected(util::command_error_during(dropped.error(), ""));
  // Dropping a collection that did not exist is still a success; the reply just leaves out ns and
  // nIndexesWas.
  if (!*dropped) return BsonDocument{{"ok", 1.0}};
  return BsonDocument{{"ns", ns}, {"nIndexesWas", int32_t{1}}, {"ok", 1.0}};
}

// The database comes from the context alone and the body is not read. Any call that storage
// completes without an error is reported as dropped.
HandlerResult drop_database(const BsonDocument&, CommandContext& ctx) {
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  if (auto r = (*store)->drop_database(ctx.db); !r) {
    return std::unexpected(util::command_error_during(r.error(), ""));
  }
  return BsonDocument{{"dropped", ctx.db}, {"ok", 1.0}};
}

// The two namespaces are full names and may lie in different databases, so ctx.db plays no part
// here.
HandlerResult rename_collection(const BsonDocument& body, CommandContext& ctx) {
  namespace at = argtypes;
  if (auto c = at::require_required_string(body, "to", "renameCollection.to"); !c) {
    return std::unexpected(c.error());
  }
  if (auto c = at::require_bool_or_bindata(body, "dropTarget", "renameCollection.dropTarget"); !c) {
    return std::unexpected(c.error());
  }
  const BsonValue* source = body.get("renameCollection");
  if (!source || !source->is_string()) {
    return std::unexpected(
        CommandError::bad_value("renameCollection requires a string source namespace"));
  }
  const bool drop_target = util::bool_field(body, "dropTarget", false);
  const std::string& source_ns = source->as_string();
  // There is no null check because the require_required_string call above has already refused a
  // body without a string `to`. Both references point into the body.
  const std::string& target_ns = body.get("to")->as_string();
  auto [source_db, source_coll] = split_ns(source_ns);
  auto [target_db, target_coll] = split_ns(target_ns);
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  auto outcome =
      (*store)->rename_collection(source_db, source_coll, target_db, target_coll, drop_target);
  if (!outcome) return std::unexpected(util::command_error_during(outcome.error(), ""));
  // A refused rename is not a storage error: the call succeeds with a document whose `renamed` is
  // not true and whose `message` may say why.
  const BsonValue* renamed = outcome->get("renamed");
  if (renamed && renamed->is_bool() && renamed->as_bool()) {
    // Cursors are closed only once the rename has succeeded, so a refused one leaves them running.
    // The target's cursors go only with dropTarget, when a collection of that name may have been
    // replaced.
    if (ctx.cursors) {
      ctx.cursors->kill_namespace(source_ns);
      if (drop_target) ctx.cursors->kill_namespace(target_ns);
    }
    return BsonDocument{{"ok", 1.0}};
  }
  const BsonValue* message = outcome->get("message");
  const std::string text =
      message && message->is_string() ? message->as_string() : std::string("rename failed");
  // The error code is chosen from the wording of the message, folded to lower case so that
  // capitals do not matter. Changing the phrases storage uses can therefore change the code
  // clients see.
  const std::string folded = lower(text);
  const bool not_found = folded.find("does not exist") != std::string::npos ||
                         folded.find("not found") != std::string::npos;
  // The not-found phrases win when a text contains both kinds. "Target exists" gives code 48;
  // "source does not exist" gives 26, as does any text matching neither, including the default
  // "rename failed".
  if (!not_found && folded.find("exists") != std::string::npos) {
    return CommandError(48, "NamespaceExists", text).into_reply();
  }
  return CommandError(26, "NamespaceNotFound", text).into_reply();
}

// Applies the index change first and the collection options last. Each index step is a storage
// call of its own, made in the order expireAfterSeconds, prepareUnique, unique, and an error
// returns at once without the later steps.
HandlerResult coll_mod(const BsonDocument& body, CommandContext& ctx) {
  namespace at = argtypes;
  if (auto c = first_failure({at::require_object(body, "index", "collMod.index"),
                              at::require_object(body, "validator", "collMod.validator"),
                              at::require_object(body, "changeStreamPreAndPostImages",
                                                 "collMod.changeStreamPreAndPostImages"),
                              at::require_string(body, "viewOn", "collMod.viewOn")});
      !c) {
    return std::unexpected(c.error());
  }
  const BsonValue* name_value = body.get("collMod");
  // Both spellings of the command name are accepted, with collMod taking precedence.
  if (!name_value) name_value = body.get("collmod");
  if (!name_value || !name_value->is_string()) {
    return std::unexpected(CommandError::bad_value("collMod requires a string collection name"));
  }
  const std::string& coll = name_value->as_string();
  // A pipeline given for a view is checked as at creation, before anything
  // is changed.
  if (const BsonValue* pipeline = body.get("pipeline"); pipeline && pipeline->is_array()) {
    if (auto c = aggregate::validate_view_pipeline(pipeline->as_array()); !c) {
      return std::unexpected(c.error());
    }
  }
  auto store = ctx.storage_or_error();
  if (!store) return std::unexpected(store.error());
  storage::Storage& st = **store;
  auto names = st.list_collections(ctx.db);
  if (!names) return std::unexpected(util::command_error_during(names.error(), ""));
  // Existence is settled from the listing up front, so an unknown collection is answered with code
  // 26 before any index or option is looked at.
  if (std::find(names->begin(), names->end(), coll) == names->end()) {
    return CommandError(26, "NamespaceNotFound",
                        fmt::format("ns does not exist: {}", ns_of(ctx.db, coll)))
        .into_reply();
  }
  BsonDocument reply{{"ok", 1.0}};
  if (const BsonValue* index = body.get("index"); index && index->is_document()) {
    const BsonDocument& change = index->as_document();
    auto specs = st.list_indexes(ctx.db, coll);
    if (!specs) return std::unexpected(util::command_error_during(specs.error(), ""));
    // Points into `specs`, which must stay alive and unmodified while it is used. It shows the
    // index as listed before this command's changes, which the old values below rely on.
    const BsonDocument* target = nullptr;
    const BsonValue* by_name = change.get("name");
    const BsonValue* by_key = change.get("keyPattern");
    for (const auto& spec : *specs) {
      // A string name takes precedence: if it matches no index, the keyPattern is not tried as a
      // second chance.
      if (by_name && by_name->is_string()) {
        const BsonValue* n = spec.get("name");
        if (n && n->is_string() && n->as_string() == by_name->as_string()) target = &spec;
      } else if (by_key && by_key->is_document()) {
        const BsonValue* k = spec.get("key");
        if (k && k->is_document() && key_pattern_matches(k->as_document(), by_key->as_document()))
          target = &spec;
      }
      if (target) break;
    }
    if (!target) {
      return CommandError(27, "IndexNotFound",
                          fmt::format("cannot find index for ns {}", ns_of(ctx.db, coll)))
          .into_reply();
    }
    const BsonValue* own_name = target->get("name");
    const std::string index_name =
        own_name && own_name->is_string() ? own_name->as_string() : std::string();
    if (const BsonValue* ttl = change.get("expireAfterSeconds")) {
      // Taken from the earlier listing, so it is the value before this change. An index that had
      // no expiry reports a default BsonValue as the old one.
      const BsonValue* old = target->get("expireAfterSeconds");
      reply.append("expireAfterSeconds_old", old ? *old : BsonValue());
      reply.append("expireAfterSeconds_new", *ttl);
      auto r = st.set_index_options(ctx.db, coll, index_name,
                                    BsonDocument{{"expireAfterSeconds", *ttl}});
      if (!r) return std::unexpected(util::command_error_during(r.error(), ""));
    }
    if (const BsonValue* pu = change.get("prepareUnique"); pu && pu->is_bool()) {
      auto r = st.set_index_options(ctx.db, coll, index_name,
                                    BsonDocument{{"prepareUnique", pu->as_bool()}});
      if (!r) return std::unexpected(util::command_error_during(r.error(), ""));
    }
    const BsonValue* unique = change.get("unique");
    const BsonValue* was_unique = target->get("unique");
    // Converts only an index not already unique, so repeating the request skips the duplicate
    // search.
    if (unique && unique->is_bool() && unique->as_bool() &&
        !(was_unique && was_unique->is_bool() && was_unique->as_bool())) {
      auto groups = st.find_index_duplicates(ctx.db, coll, index_name);
      if (!groups) return std::unexpected(util::command_error_during(groups.error(), ""));
      // Duplicates must be ruled out before the flag is set. Two documents sharing a key, with _id
      // 1 and 4, would give violations: [{ids: [1, 4]}], and the index is not made unique.
      if (!groups->empty()) {
        BsonArray violations;
        for (const auto& group : *groups) {
          // One {ids: [...]} per group of documents sharing a key value.
          const BsonValue* ids = group.get("ids");
          violations.emplace_back(BsonDocument{{"ids", ids ? *ids : BsonValue(BsonArray{})}});
        }
        return CommandError(359, "CannotConvertIndexToUnique",
                            fmt::format("Cannot convert index {} to unique: found duplicate values",
                                        index_name))
            .with_extra(BsonDocument{{"violations", std::move(violations)}})
            .into_reply();
      }
      // Both flags go in one call, since a unique index no longer needs the preparing state. A
      // request with prepareUnique: true and unique: true therefore sends true above and false
      // here.
      auto r = st.set_index_options(ctx.db, coll, index_name,
                                    BsonDocument{{"unique", true}, {"prepareUnique", false}});
      if (!r) return std::unexpected(util::command_error_during(r.error(), ""));
    }
  }
  // Called even when the body holds no option field, in which case the document is empty. Coming
  // last, it is not reached when an index change was refused.
  if (auto r = st.coll_mod(ctx.db, coll, collection_option_subset(body)); !r) {
    return std::unexpected(util::command_error_during(r.error(), ""));
  }
  return reply;
}

}  // namespace morvalen_commands::admin
