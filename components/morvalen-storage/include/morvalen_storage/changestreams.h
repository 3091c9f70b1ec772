// Change streams computed from the oplog at read time: the projection of
// one oplog entry into at most one change event, resume tokens, full
// documents and pre-images, and the splitting of events too large for one
// BSON document. Nothing is kept per stream; the caller carries the oplog
// position.
//
// Change event fields, in the order every projected event is rebuilt in:
//   _id, operationType, clusterTime, collectionUUID, wallTime, fullDocument,
//   ns, to, documentKey, operationDescription, updateDescription,
//   stateBeforeChange, fullDocumentBeforeChange, nsType
// (a rename event puts `to` first). Fields outside that list keep their
// order after them.
//
// Resume token: {_data: <lower-case hex of a BSON document>}, the inner
// document being {s: int64 sequence, t: Timestamp, n: namespace text,
// k: document key} followed by f: int32 (the fragment number, only on the
// fragments of an event split in several) and i: true (only on an
// invalidate event's token).
//
// Thread safety: every function is stateless; the lookups open their own
// engine sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/error.h"

namespace morvalen_storage {
class Storage;
}

namespace morvalen_storage::changestreams {

// The namespaces a stream covers.
struct ClusterScope {};
struct DatabaseScope {
  std::string db;
};
struct CollectionScope {
  std::string db;
  std::string coll;
};
using Scope = std::variant<ClusterScope, DatabaseScope, CollectionScope>;

// The decoded form of a resume token.
struct ResumeTokenData {
  std::string ns;                            // namespace text; empty for a high-water mark
  morvalen_core::BsonDocument document_key;  // empty for command, invalidate and high-water marks
  int64_t seq = 0;
  morvalen_core::BsonTimestamp cluster_time;
  bool from_invalidate = false;
  // 1-based number of the fragment of a split event; 0 for a whole event.
  int32_t fragment = 0;

  friend bool operator==(const ResumeTokenData&, const ResumeTokenData&) = default;
};

// A projected event and whether it ends the stream (an invalidate event
// follows it).
struct ProjectedEvent {
  morvalen_core::BsonDocument event;
  bool invalidates = false;
};
using Projection = std::expected<std::optional<ProjectedEvent>, StorageError>;

// Largest event delivered whole, and the size above which a field travels
// in a fragment of its own once an event is split.
inline constexpr size_t kMaxEventBytes = 16777216;
inline constexpr size_t kLargeFieldBytes = 1048576;

// ---- Namespaces --------------------------------------------------------
// Split at the first dot: "db.a.b" gives ("db", "a.b"); no dot gives the
// whole text as the database and an empty collection.
std::pair<std::string, std::string> split_ns(std::string_view ns);
// {db, coll}, without coll when the collection part is empty or "$cmd".
morvalen_core::BsonDocument ns_doc(std::string_view ns);
// Whole names compared as bytes; the cluster scope matches everything.
bool scope_matches(std::string_view ns, const Scope& scope);

// ---- Resume tokens -----------------------------------------------------
std::expected<morvalen_core::BsonDocument, StorageError> make_resume_token(
    const ResumeTokenData& data);
// Bson with "resume token missing _data", "resume token _data not hex",
// "resume token has invalid timestamp" or the decoder's own message.
std::expected<ResumeTokenData, StorageError> parse_resume_token(
    const morvalen_core::BsonDocument& token);
// Pairs of hex digits (either case, a pair may be "+" and one digit) to
// bytes; none for odd length or any other pair.
std::optional<std::string> hex_decode(std::string_view text);

// ---- Projection --------------------------------------------------------
// One oplog entry (its sequence number and decoded document) as seen by a
// stream with these fullDocument / fullDocumentBeforeChange modes (texts as
// the client gave them), scope and expanded-events flag. Nothing for an
// entry outside the scope, a no-op or a malformed entry. ChangeStreamFatal
// when a required image is missing.
Projection project(int64_t seq, const morvalen_core::BsonDocument& entry, Storage& store,
                   std::string_view full_document, std::string_view full_document_before_change,
                   const Scope& scope, bool expanded);
// The insert, update, replace and delete events before reordering.
Projection project_unordered(int64_t seq, const morvalen_core::BsonDocument& entry, char op,
                             std::string_view ns, morvalen_core::BsonTimestamp ts,
                             const morvalen_core::BsonValue* wall, Storage& store,
                             std::string_view full_document,
                             std::string_view full_document_before_change, const Scope& scope,
                             bool expanded);
// The event of a catalog command entry ("c"), before reordering.
Projection project_command(int64_t seq, const morvalen_core::BsonDocument& entry,
                           std::string_view ns, morvalen_core::BsonTimestamp ts,
                           const morvalen_core::BsonValue* wall, const Scope& scope, bool expanded);
// The event that follows an event ending the stream.
std::expected<morvalen_core::BsonDocument, StorageError> invalidate_event(
    int64_t seq, const morvalen_core::BsonDocument& entry);

// ---- Full documents and images -----------------------------------------
std::expected<void, StorageError> attach_full_document(morvalen_core::BsonDocument& event, char op,
                                                       const morvalen_core::BsonDocument& entry,
                                                       Storage& store, std::string_view mode);
std::expected<void, StorageError> attach_full_document_before_change(
    morvalen_core::BsonDocument& event, int64_t seq, Storage& store, std::string_view mode);
// The message of a stream that requires an image the store cannot give.
std::string required_image_message(const morvalen_core::BsonDocument& event, bool pre_image);
// The collection's document with this `_id` as it is now.
std::expected<std::optional<morvalen_core::BsonDocument>, StorageError> do_lookup(
    Storage& store, std::string_view db, std::string_view coll, const morvalen_core::BsonValue& id);
// A copy of the `_id` in the entry's `o2`, when `o2` is a document holding one.
std::optional<morvalen_core::BsonValue> entry_o2_id(const morvalen_core::BsonDocument& entry);

// ---- Splitting ---------------------------------------------------------
// The documents to deliver for one event, each ending with splitEvent
// {fragment, of}. An event over kMaxEventBytes with fields over
// kLargeFieldBytes becomes one fragment per large field, each repeating the
// small fields; the fragments of such an event carry distinct resume
// tokens (the event's token with its fragment number), so a stream resumed
// after one fragment goes on with the next. Bson when the event does not
// encode.
std::expected<std::vector<morvalen_core::BsonDocument>, StorageError> stamp_split_event(
    morvalen_core::BsonDocument event);

}  // namespace morvalen_storage::changestreams
