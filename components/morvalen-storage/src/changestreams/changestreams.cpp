// Change events from oplog entries: namespaces, the insert, update,
// replace and delete events, the canonical field order, full documents and
// pre-images.
#include "morvalen_storage/changestreams.h"

#include <fmt/format.h>

#include <array>

#include "morvalen_storage/oplog.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage::changestreams {

namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonNull;
using morvalen_core::BsonTimestamp;
using morvalen_core::BsonValue;

// The field order that reorder gives an event. Builders may append fields in whatever order suits
// them; a name not listed here ends up after the listed ones.
constexpr auto kCanonicalOrder = std::to_array<std::string_view>({
    "_id",
    "operationType",
    "clusterTime",
    "collectionUUID",
    "wallTime",
    "fullDocument",
    "ns",
    "to",
    "documentKey",
    "operationDescription",
    "updateDescription",
    "stateBeforeChange",
    "fullDocumentBeforeChange",
    "nsType",
});

// Ends in a space because required_image_message puts one of the two phrases below directly after
// it.
constexpr std::string_view kRequiredPrefix =
    "Executor error during getMore :: caused by :: Change stream was configured to require ";
constexpr std::string_view kPostImagePhrase =
    "a post-image for all update events, but the post-image was not found";
constexpr std::string_view kPreImagePhrase =
    "a pre-image for all update, delete and replace events, but the pre-image was not found";

std::string string_field(const BsonDocument& doc, std::string_view name) {
  const BsonValue* v = doc.get(name);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Stands in when an update entry carries no diff document, so that updateDescription still has its
// three usual parts.
BsonDocument empty_update_description() {
  BsonDocument d;
  d.append("updatedFields", BsonDocument{});
  d.append("removedFields", BsonArray{});
  d.append("truncatedArrays", BsonArray{});
  return d;
}

// The event's fields in canonical order, then whatever else it has.
BsonDocument reorder(BsonDocument event) {
  BsonDocument out;
  out.reserve(event.size());
  // Fields are moved out of `event` but its size stays the same, so this marks which slots are
  // spent. Without it the last loop would append moved-from names and values.
  std::vector<bool> taken(event.size(), false);
  auto take = [&](std::string_view name) {
    auto pos = event.index_of(name);
    if (!pos || taken[*pos]) return;
    taken[*pos] = true;
    out.append(std::move(event.at(*pos).first), std::move(event.at(*pos).second));
  };
  const BsonValue* type = event.get("operationType");
  // A rename puts `to` ahead of everything, even `_id`; marking it as taken keeps the canonical
  // pass from adding it again. The type is read here, before the pass moves operationType out of
  // the event.
  if (type != nullptr && type->is_string() && type->as_string() == "rename") take("to");
  for (std::string_view name : kCanonicalOrder) take(name);
  for (size_t i = 0; i < event.size(); ++i) {
    if (!taken[i]) out.append(std::move(event.at(i).first), std::move(event.at(i).second));
  }
  return out;
}

StorageError fatal(const BsonDocument& event, bool pre_image) {
  return StorageError::ChangeStreamFatal{required_image_message(event, pre_image)};
}

// The view points into the event's own string, so use it before that field is moved or the event
// is changed.
std::string_view operation_type(const BsonDocument& event) {
  const BsonValue* v = event.get("operationType");
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

}  // namespace

// ---- Namespaces ----------------------------------------------------------

std::pair<std::string, std::string> split_ns(std::string_view ns) {
  // Splits at the first dot only, as collection names may contain dots: "shop.a.b" gives "shop"
  // and "a.b". Without a dot the whole text is the database and the collection is empty.
  const size_t dot = ns.find('.');
  if (dot == std::string_view::npos) return {std::string(ns), std::string()};
  return {std::string(ns.substr(0, dot)), std::string(ns.substr(dot + 1))};
}

BsonDocument ns_doc(std::string_view ns) {
  auto [db, coll] = split_ns(ns);
  BsonDocument doc;
  doc.append("db", std::move(db));
  // A namespace such as "shop.$cmd" names a database rather than a collection, so it yields {db:
  // "shop"} alone.
  if (!coll.empty() && coll != "$cmd") doc.append("coll", std::move(coll));
  return doc;
}

// A cluster scope takes every namespace, a database scope compares the part before the first dot,
// and a collection scope compares both parts. The last std::get throws if Scope ever gains another
// alternative, so a new kind needs its own branch above it.
bool scope_matches(std::string_view ns, const Scope& scope) {
  if (std::holds_alternative<ClusterScope>(scope)) return true;
  auto [db, coll] = split_ns(ns);
  if (const auto* d = std::get_if<DatabaseScope>(&scope)) return db == d->db;
  const auto& c = std::get<CollectionScope>(scope);
  return db == c.db && coll == c.coll;
}

// ---- Projection ----------------------------------------------------------

Projection project(int64_t seq, const BsonDocument& entry, Storage& store,
                   std::string_view full_document, std::string_view full_document_before_change,
                   const Scope& scope, bool expanded) {
  // There are three outcomes: an error, nullopt for an entry that gives no event, and an event. An
  // entry whose `op` is not a one-character string, or whose `ts` is not a timestamp, gives no
  // event rather than an error.
  const BsonValue* op_value = entry.get("op");
  if (op_value == nullptr || !op_value->is_string() || op_value->as_string().size() != 1) {
    return std::nullopt;
  }
  const char op = op_value->as_string()[0];
  const std::string ns = string_field(entry, "ns");
  const BsonValue* ts_value = entry.get("ts");
  if (ts_value == nullptr || ts_value->type() != morvalen_core::BsonType::kTimestamp) {
    return std::nullopt;
  }
  const BsonTimestamp ts = ts_value->as_timestamp();
  const BsonValue* wall = entry.get("wall");

  Projection projected = std::nullopt;
  switch (op) {
    case 'c':
      projected = project_command(seq, entry, ns, ts, wall, scope, expanded);
      break;
    case 'i':
    case 'u':
    case 'd':
      projected = project_unordered(seq, entry, op, ns, ts, wall, store, full_document,
                                    full_document_before_change, scope, expanded);
      break;
    default:
      return std::nullopt;
  }
  // The first test stops on an error and the second on an entry without an event; after both, the
  // double dereference below is valid.
  if (!projected || !*projected) return projected;
  ProjectedEvent& out = **projected;
  // project_unordered has already added the UUID to its events, so the `contains` test prevents a
  // duplicate. In practice this fills it in for command events.
  if (expanded && operation_type(out.event) != "invalidate" &&
      !out.event.contains("collectionUUID")) {
    if (const BsonValue* ui = entry.get("ui")) out.event.append("collectionUUID", *ui);
  }
  // Has to come last, since the UUID appended just above belongs before wallTime and not at the
  // end.
  out.event = reorder(std::move(out.event));
  return projected;
}

// Builds the event of one document change. The scope is tested first, so entries outside it cost
// neither a token nor a store read.
Projection project_unordered(int64_t seq, const BsonDocument& entry, char op, std::string_view ns,
                             BsonTimestamp ts, const BsonValue* wall, Storage& store,
                             std::string_view full_document,
                             std::string_view full_document_before_change, const Scope& scope,
                             bool expanded) {
  if (!scope_matches(ns, scope)) return std::nullopt;
  const BsonValue* o2 = entry.get("o2");
  BsonDocument document_key;
  if (o2 != nullptr && o2->is_document()) {
    document_key = o2->as_document();
  } else {
    // An entry without an `o2` document still gets a documentKey, with a null `_id`, and the
    // resume token carries the same key.
    document_key.append("_id", BsonNull{});
  }

  const BsonValue* o = entry.get("o");
  std::string type;
  if (op == 'i') {
    type = "insert";
  } else if (op == 'd') {
    type = "delete";
  } else {
    // Both updates and replacements arrive as 'u', and only the shape of `o` tells them apart.
    // {$v: 2, diff: {...}} is an update, while {_id: 1, a: 5} is the whole new document and so a
    // replace.
    const bool diff_form = o == nullptr || !o->is_document() || o->as_document().contains("$v") ||
                           o->as_document().contains("diff");
    type = diff_form ? "update" : "replace";
  }

  // The token takes a copy of the key and must be made before the key is moved into the event
  // below.
  auto token = make_resume_token(ResumeTokenData{std::string(ns), document_key, seq, ts, false, 0});
  if (!token) return std::unexpected(std::move(token.error()));

  BsonDocument event;
  event.append("_id", std::move(*token));
  event.append("operationType", type);
  event.append("clusterTime", ts);
  if (wall != nullptr) event.append("wallTime", *wall);
  event.append("ns", ns_doc(ns));
  event.append("documentKey", std::move(document_key));
  if (expanded) {
    if (const BsonValue* ui = entry.get("ui")) event.append("collectionUUID", *ui);
  }

  if (type == "update") {
    BsonDocument description;
    const BsonValue* diff =
        o != nullptr && o->is_document() ? o->as_document().get("diff") : nullptr;
    if (diff != nullptr && diff->is_document()) {
      description = diff->as_document();
    } else {
      description = empty_update_description();
    }
    if (expanded) {
      // An expanded stream shows disambiguatedPaths even when it is empty; the other branch
      // removes it, so a plain stream does not show it even if the diff has it.
      if (!description.contains("disambiguatedPaths")) {
        description.append("disambiguatedPaths", BsonDocument{});
      }
    } else {
      description.remove("disambiguatedPaths");
    }
    event.append("updateDescription", std::move(description));
  }

  // Both attach steps read operationType back from the event, and their errors quote its
  // clusterTime and ns, so those fields must be in place before this point.
  if (auto r = attach_full_document(event, op, entry, store, full_document); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = attach_full_document_before_change(event, seq, store, full_document_before_change);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  // The false says that the event does not end the stream; a document change never does, and only
  // project_command can set it.
  return ProjectedEvent{std::move(event), false};
}

// ---- Full documents and images ------------------------------------------

std::optional<BsonValue> entry_o2_id(const BsonDocument& entry) {
  // Returns nullopt when the entry names no `_id`, which is different from an `_id` that is null:
  // the first is not looked up at all, the second is.
  const BsonValue* o2 = entry.get("o2");
  if (o2 == nullptr || !o2->is_document()) return std::nullopt;
  const BsonValue* id = o2->as_document().get("_id");
  if (id == nullptr) return std::nullopt;
  return *id;
}

// Finds the document as the store has it at the time of the call. No sequence number or timestamp
// is passed, so the result may already include changes later than the entry. No match is an empty
// optional, not an error.
std::expected<std::optional<BsonDocument>, StorageError> do_lookup(Storage& store,
                                                                   std::string_view db,
                                                                   std::string_view coll,
                                                                   const BsonValue& id) {
  // {$eq: id} so that an `_id` shaped like an operator document or a
  // regular expression is compared as a value, not run as a query.
  BsonDocument filter;
  filter.append("_id", BsonDocument{{"$eq", id}});
  auto found = store.find_matching(db, coll, filter);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return std::optional<BsonDocument>();
  auto doc = decode_doc(found->front());
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::optional<BsonDocument>(std::move(*doc));
}

// What is attached depends on the kind of event. An insert carries its document unless the mode is
// "off", a replace carries it whatever the mode, a delete gets nothing, and an update has to look
// the document up as the mode asks.
std::expected<void, StorageError> attach_full_document(BsonDocument& event, char op,
                                                       const BsonDocument& entry, Storage& store,
                                                       std::string_view mode) {
  const BsonValue* o = entry.get("o");
  const std::string_view type = operation_type(event);
  if (op == 'i') {
    if (mode != "off" && o != nullptr && o->is_document()) event.append("fullDocument", *o);
    return {};
  }
  if (type == "replace") {
    if (o != nullptr && o->is_document()) event.append("fullDocument", *o);
    return {};
  }
  if (op != 'u' || type != "update") return {};
  const bool required = mode == "required";
  const bool when_available = mode == "whenAvailable";
  // For an update, a mode other than the three named here adds no fullDocument field at all, not
  // even a null one.
  if (!required && !when_available && mode != "updateLookup") return {};

  auto [db, coll] = split_ns(string_field(entry, "ns"));
  // Only these two modes depend on the collection's image setting; "updateLookup" goes straight to
  // the lookup. With images disabled, "required" fails and "whenAvailable" gives null, and neither
  // tries to find the document.
  if (required || when_available) {
    auto enabled = store.pre_post_images_enabled(db, coll);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    if (!*enabled) {
      if (required) return std::unexpected(fatal(event, false));
      event.append("fullDocument", BsonNull{});
      return {};
    }
  }
  if (std::optional<BsonValue> id = entry_o2_id(entry)) {
    auto found = do_lookup(store, db, coll, *id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
      event.append("fullDocument", std::move(**found));
      return {};
    }
  }
  // Reached when the entry has no `_id` or the document is no longer found, for instance because
  // it was deleted after the update. "required" fails; the other two modes state the absence with
  // an explicit null.
  if (required) return std::unexpected(fatal(event, false));
  event.append("fullDocument", BsonNull{});
  return {};
}

std::expected<void, StorageError> attach_full_document_before_change(BsonDocument& event,
                                                                     int64_t seq, Storage& store,
                                                                     std::string_view mode) {
  const std::string_view type = operation_type(event);
  const bool insert = type == "insert";
  // Command events, such as a drop or a rename, have no document and so no earlier image.
  if (!insert && type != "update" && type != "replace" && type != "delete") return {};
  if (mode == "off" || mode == "default" || mode.empty()) return {};
  // Images are found by the sequence number of the oplog entry, so `seq` must be that of the entry
  // the event was built from.
  auto image = store.read_preimage(seq);
  if (!image) return std::unexpected(std::move(image.error()));
  if (*image) {
    auto doc = decode_doc(**image);
    if (!doc) return std::unexpected(std::move(doc.error()));
    event.append("fullDocumentBeforeChange", std::move(*doc));
    return {};
  }
  // An insert has no earlier state, so "required" leaves the field out for it instead of failing,
  // while "whenAvailable" gives null as for the other kinds.
  if (mode == "whenAvailable") {
    event.append("fullDocumentBeforeChange", BsonNull{});
  } else if (mode == "required" && !insert) {
    return std::unexpected(fatal(event, true));
  }
  return {};
}

// Takes its details from the event, not from the oplog entry, so it works on an event that is only
// partly built. A missing ns, db or coll becomes an empty string in the text.
std::string required_image_message(const BsonDocument& event, bool pre_image) {
  BsonTimestamp ts;
  if (const BsonValue* v = event.get("clusterTime");
      v != nullptr && v->type() == morvalen_core::BsonType::kTimestamp) {
    ts = v->as_timestamp();
  }
  std::string db;
  std::string coll;
  if (const BsonValue* ns = event.get("ns"); ns != nullptr && ns->is_document()) {
    db = string_field(ns->as_document(), "db");
    coll = string_field(ns->as_document(), "coll");
  }
  // Doubled braces are literal ones in fmt. An update on shop.items at (10, 1) reads
  // {operationType: "update", ns: {db: "shop", coll: "items"}, clusterTime: Timestamp(10, 1)}.
  const std::string description =
      fmt::format(R"({{operationType: "{}", ns: {{db: "{}", coll: "{}"}}, clusterTime: )"
                  "Timestamp({}, {})}}",
                  operation_type(event), db, coll, ts.seconds, ts.increment);
  return fmt::format("{}{} for event: {}", kRequiredPrefix,
                     pre_image ? kPreImagePhrase : kPostImagePhrase, description);
}

}  // namespace morvalen_storage::changestreams

namespace morvalen_storage {

std::expected<bool, StorageError> Storage::pre_post_images_enabled(std::string_view db,
                                                                   std::string_view coll) {
  auto session = conn_->open_session();
  if (!session) return std::unexpected(StorageError::from_wt(std::move(session.error())));
  // The namespace has to be spelled out: inside this member the bare name would find the member
  // itself and not the free function that takes a session.
  return morvalen_storage::pre_post_images_enabled(*session, db, coll);
}

}  // namespace morvalen_storage
