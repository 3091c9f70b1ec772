// Change events of catalog command entries, and the invalidate event that
// follows an event ending a stream.
#include <string>

#include "morvalen_storage/changestreams.h"

namespace morvalen_storage::changestreams {

namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;
using morvalen_core::BsonValue;

// Tests and reads in one step: null means that the field is missing or not a string. The pointer
// leads into `doc` and is valid only while that document lives unchanged.
const std::string* string_of(const BsonDocument& doc, std::string_view name) {
  const BsonValue* v = doc.get(name);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::string string_or_empty(const BsonDocument& doc, std::string_view name) {
  const std::string* s = string_of(doc, name);
  return s != nullptr ? *s : std::string();
}

// The `to` of a rename: split like a namespace, but "$cmd" stays.
BsonDocument to_doc(const BsonDocument& command) {
  auto [db, coll] = split_ns(string_or_empty(command, "to"));
  BsonDocument to;
  to.append("db", std::move(db));
  if (!coll.empty()) to.append("coll", std::move(coll));
  return to;
}

// Works on its own copy, so the caller's command stays whole. Used to drop the field that names
// the collection and keep the options.
BsonDocument without(BsonDocument doc, std::string_view name) {
  doc.remove(name);
  return doc;
}

// Describes the first index of the command; when `indexes` is missing, empty or does not begin
// with a document, the result holds an empty array. A spec without an int32 `v` is given 2, one
// without a key document gets an empty key, and a missing name becomes an empty string.
BsonDocument create_indexes_description(const BsonDocument& command) {
  BsonArray indexes;
  const BsonValue* list = command.get("indexes");
  if (list != nullptr && list->is_array() && !list->as_array().empty() &&
      list->as_array().front().is_document()) {
    const BsonDocument& spec = list->as_array().front().as_document();
    const BsonValue* v = spec.get("v");
    const BsonValue* key = spec.get("key");
    BsonDocument d;
    d.append("v", v != nullptr && v->is_int32() ? v->as_int32() : int32_t{2});
    d.append("key", key != nullptr && key->is_document() ? key->as_document() : BsonDocument{});
    d.append("name", string_or_empty(spec, "name"));
    indexes.push_back(std::move(d));
  }
  return BsonDocument{{"indexes", std::move(indexes)}};
}

BsonDocument drop_indexes_description(const BsonDocument& command) {
  BsonDocument d;
  const BsonValue* key = command.get("key");
  // The version and key appear only when the command carries a key that is not empty.
  // {dropIndexes: "items", index: "a_1"} gives {indexes: [{name: "a_1"}]}.
  if (key != nullptr && key->is_document() && !key->as_document().empty()) {
    d.append("v", int32_t{2});
    d.append("key", key->as_document());
  }
  d.append("name", string_or_empty(command, "index"));
  return BsonDocument{{"indexes", BsonArray{BsonValue(std::move(d))}}};
}

bool is_collection_scope(const Scope& scope) {
  return std::holds_alternative<CollectionScope>(scope);
}

}  // namespace

Projection project_command(int64_t seq, const BsonDocument& entry, std::string_view ns,
                           BsonTimestamp ts, const BsonValue* wall, const Scope& scope,
                           bool expanded) {
  const BsonValue* o_value = entry.get("o");
  // A copy that lives for the whole function, because the string pointers taken in the chain below
  // lead into it. When `o` is not a document it is empty, no branch matches and there is no event.
  const BsonDocument o =
      o_value != nullptr && o_value->is_document() ? o_value->as_document() : BsonDocument{};
  const std::string db = split_ns(ns).first;
  // The entry's `ns` supplies only the database; the collection comes from the command. With ns
  // "shop.$cmd" and {drop: "items"} the target is "shop.items".
  auto target_of = [&](const std::string& coll) { return db + "." + coll; };

  std::string type;
  std::string target;
  // The kind's own fields, in the order they follow clusterTime.
  BsonDocument own;
  // Set when the command removes what this stream watches: a drop or rename for a collection
  // stream, a dropDatabase for a database stream. Streams of a wider scope report the same event
  // and go on.
  bool ends = false;
  bool needs_expanded = false;

  // The kind is decided by which field is present, tested in this order, so a command matches at
  // most one branch. A branch returns early when its target is out of scope.
  if (const std::string* drop = string_of(o, "drop")) {
    target = target_of(*drop);
    if (!scope_matches(target, scope)) return std::nullopt;
    type = "drop";
    own.append("ns", ns_doc(target));
    ends = is_collection_scope(scope);
  } else if (o.contains("dropDatabase")) {
    target = std::string(ns);
    // A collection stream gets no dropDatabase event. A database stream gets it for its own
    // database only, and a cluster stream for any.
    if (is_collection_scope(scope)) return std::nullopt;
    if (const auto* d = std::get_if<DatabaseScope>(&scope); d != nullptr && d->db != db) {
      return std::nullopt;
    }
    type = "dropDatabase";
    own.append("ns", BsonDocument{{"db", db}});
    ends = std::holds_alternative<DatabaseScope>(scope);
  } else if (const std::string* source = string_of(o, "renameCollection")) {
    // The source is a full namespace already, so the database is not put in front of it. The scope
    // is matched against this old name, not against `to`.
    target = *source;
    if (!scope_matches(target, scope)) return std::nullopt;
    type = "rename";
    BsonDocument to = to_doc(o);
    own.append("ns", ns_doc(target));
    // Copied, not moved, because an expanded stream repeats it inside operationDescription.
    own.append("to", to);
    if (expanded) {
      BsonDocument description;
      description.append("to", std::move(to));
      if (const BsonValue* drop_target = o.get("dropTarget")) {
        description.append("dropTarget", *drop_target);
      }
      own.append("operationDescription", std::move(description));
    }
    ends = is_collection_scope(scope);
  } else if (const std::string* create = string_of(o, "create")) {
    target = target_of(*create);
    if (!scope_matches(target, scope)) return std::nullopt;
    needs_expanded = true;
    type = "create";
    own.append("ns", ns_doc(target));
    own.append("operationDescription", without(o, "create"));
    // The first option present decides: viewOn is tested before timeseries, and a command with
    // neither describes a plain collection.
    own.append("nsType", o.contains("viewOn")       ? "view"
                         : o.contains("timeseries") ? "timeseries"
                                                    : "collection");
  } else if (const std::string* coll = string_of(o, "createIndexes")) {
    target = target_of(*coll);
    if (!scope_matches(target, scope)) return std::nullopt;
    needs_expanded = true;
    type = "createIndexes";
    own.append("ns", ns_doc(target));
    own.append("operationDescription", create_indexes_description(o));
  } else if (const std::string* coll = string_of(o, "dropIndexes")) {
    target = target_of(*coll);
    if (!scope_matches(target, scope)) return std::nullopt;
    needs_expanded = true;
    type = "dropIndexes";
    own.append("ns", ns_doc(target));
    own.append("operationDescription", drop_indexes_description(o));
  } else if (const std::string* coll = string_of(o, "collMod")) {
    target = target_of(*coll);
    if (!scope_matches(target, scope)) return std::nullopt;
    needs_expanded = true;
    // The event is called "modify" although the command is collMod; the stateBeforeChange step
    // below goes by this name.
    type = "modify";
    own.append("ns", ns_doc(target));
    own.append("operationDescription", without(o, "collMod"));
  } else {
    return std::nullopt;
  }
  // Creates, index changes and collection changes are shown to expanded streams only; the others
  // get no event for them. Drops, dropDatabase and renames pass either way.
  if (needs_expanded && !expanded) return std::nullopt;

  // A command touches no single document, so the key in the token is empty. The target is the
  // collection concerned, or the entry's own `ns` for a dropDatabase.
  auto token = make_resume_token(ResumeTokenData{target, BsonDocument{}, seq, ts, false, 0});
  if (!token) return std::unexpected(std::move(token.error()));
  BsonDocument event;
  event.append("_id", std::move(*token));
  event.append("operationType", std::move(type));
  event.append("clusterTime", ts);
  for (auto& [name, value] : own) event.append(std::move(name), std::move(value));
  if (wall != nullptr) event.append("wallTime", *wall);
  // `type` was moved into the event, so it has to be read back from there. The field was appended
  // just above as a string, which is why the result of `get` is used without a test.
  if (event.get("operationType")->as_string() == "modify") {
    const BsonValue* o2 = entry.get("o2");
    if (o2 != nullptr && o2->is_document()) {
      // The earlier options come from the entry's `o2`; when they are missing, the event simply
      // goes without stateBeforeChange.
      if (const BsonValue* old = o2->as_document().get("collectionOptions_old")) {
        event.append("stateBeforeChange", BsonDocument{{"collectionOptions", *old}});
      }
    }
  }
  return ProjectedEvent{std::move(event), ends};
}

// Works the target out again by the same rules as project_command, so that the token names the
// same namespace as the event that ended the stream. An entry with neither a drop nor a rename,
// such as a dropDatabase, keeps its own `ns`.
std::expected<BsonDocument, StorageError> invalidate_event(int64_t seq, const BsonDocument& entry) {
  const BsonValue* o_value = entry.get("o");
  const BsonDocument* o =
      o_value != nullptr && o_value->is_document() ? &o_value->as_document() : nullptr;
  const std::string ns = string_or_empty(entry, "ns");
  std::string target = ns;
  if (const std::string* drop = o != nullptr ? string_of(*o, "drop") : nullptr) {
    target = split_ns(ns).first + "." + *drop;
  } else if (const std::string* source =
                 o != nullptr ? string_of(*o, "renameCollection") : nullptr) {
    target = *source;
  }
  // Unlike project, this does not turn an entry without a timestamp away: the default-constructed
  // value is used for both the token and clusterTime.
  BsonTimestamp ts;
  if (const BsonValue* v = entry.get("ts");
      v != nullptr && v->type() == morvalen_core::BsonType::kTimestamp) {
    ts = v->as_timestamp();
  }
  // The sequence number and time are those of the ending event; the `true` is what tells the two
  // tokens apart.
  auto token = make_resume_token(ResumeTokenData{target, BsonDocument{}, seq, ts, true, 0});
  if (!token) return std::unexpected(std::move(token.error()));
  BsonDocument event;
  event.append("_id", std::move(*token));
  event.append("operationType", "invalidate");
  event.append("clusterTime", ts);
  if (const BsonValue* wall = entry.get("wall")) event.append("wallTime", *wall);
  return event;
}

}  // namespace morvalen_storage::changestreams
