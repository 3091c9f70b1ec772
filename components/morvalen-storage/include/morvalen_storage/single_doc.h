// Single-document operations: insert one document, and find, replace and
// delete one by `_id` (methods of Storage, declared there), with the
// collection metadata those writes read and the text form of values in
// duplicate-key messages.
//
// The three writes run as statements (their own engine transaction with
// their oplog entries, or a statement of the thread's user transaction)
// under the collection's lock, and retry on write conflicts without bound
// outside user transactions. insert_one and delete_by_id hold one write
// admission ticket for their whole run; replace_by_id takes none. Reads by
// `_id` take no lock and no transaction of their own.
//
// Oplog entries they write (fields in this order, `ts` and `wall` added
// when minted):
//   insert       {op: "i", ns, ui, o: the document in the caller's field
//                 order (a generated `_id` last), o2: {_id}}
//   delete       {op: "d", ns, ui, o: {_id}, o2: {_id}}, with the removed
//                 document as pre-image when the collection records images
//   replacement  {op: "u", ns, ui, o: the new document, o2: {_id}}, with the
//                 old document as pre-image likewise
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/catalog.h"
#include "morvalen_storage/error.h"
#include "morvalen_storage/point_reads.h"
#include "morvalen_wt/session.h"

namespace morvalen_storage {

// What the single-document writes read from a collection's options.
struct CollMeta {
  // "uuid" when it is binary data of exactly 16 bytes, of any subtype.
  std::optional<Uuid> uuid;
  // A field "timeseries" is present, whatever its value.
  bool timeseries = false;
  // "changeStreamPreAndPostImages" is a document whose "enabled" is the
  // boolean true.
  bool pre_post_images = false;
};

// The metadata of (db, coll) read in `session`; a missing options document
// counts as empty.
std::expected<CollMeta, StorageError> coll_meta(morvalen_wt::Session& session, std::string_view db,
                                                std::string_view coll);

// `known` when given, else the collection's UUID, minted and stored in its
// options (in `session`'s transaction) when it has none.
std::expected<Uuid, StorageError> meta_uuid(morvalen_wt::Session& session, std::string_view db,
                                            std::string_view coll,
                                            const std::optional<Uuid>& known);

class Storage;

// A value as the duplicate-key message shows it: 5.0, 2.5, "text", true,
// null, 7, ObjectId('...'), a Decimal128's string; other types in the BSON
// library's diagnostic text.
std::string shell_value(const morvalen_core::BsonValue& value);

}  // namespace morvalen_storage
