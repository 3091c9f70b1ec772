// The documents that keep an existing index from becoming unique: for each
// key two or more documents share, their `_id` values.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvalen_core/sortkey.h"
#include "morvalen_storage/index_catalog.h"
#include "morvalen_storage/index_keys.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/scan.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

using morvalen_core::BsonValue;

// Groups the `_id` values of all documents by index key and keeps the groups of two or more. With
// a = 5, 7, 5 in documents 1, 2, 3 the groups are [1, 3] and [2], and the result is [[1, 3]].
std::expected<std::vector<std::vector<BsonValue>>, StorageError> Storage::find_index_duplicates(
    std::string_view db, std::string_view coll, std::string_view name) {
  auto session = conn().open_session();
  if (!session) return std::unexpected(StorageError::from_wt(std::move(session.error())));
  auto descs = index_descs(*session, db, coll);
  if (!descs) return std::unexpected(std::move(descs.error()));
  const IndexDesc* index = nullptr;
  for (const IndexDesc& d : *descs) {
    if (d.name == name) index = &d;
  }
  // An unknown index name gives the same empty list as an index without duplicates.
  if (index == nullptr) return std::vector<std::vector<BsonValue>>{};
  auto docs = scan_docs(*session, db, coll);
  if (!docs) return std::unexpected(std::move(docs.error()));

  // Groups in the order their keys were first met.
  std::unordered_map<std::string, size_t> group_of;
  std::vector<std::vector<BsonValue>> groups;
  for (const ScannedDoc& scanned : *docs) {
    auto doc = decode_doc(scanned.doc);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const BsonValue* id = doc->get("_id");
    // A document without `_id` is listed with a default value, so it still counts towards its
    // group.
    const BsonValue id_copy = id != nullptr ? *id : BsonValue();
    // The keys of one document are distinct, so a document with a = [5, 5] joins the group for 5
    // once and cannot look like its own duplicate.
    auto keys = index_key_variants(*doc, index->key, index->sparse);
    if (!keys) return std::unexpected(std::move(keys.error()));
    for (std::string& key : *keys) {
      // A new key is mapped to the position its group is about to take, so the emplace_back must
      // follow at once to keep the map and the vector in step.
      auto [it, fresh] = group_of.try_emplace(std::move(key), groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(id_copy);
    }
  }

  std::vector<std::vector<BsonValue>> out;
  for (auto& group : groups) {
    if (group.size() < 2) continue;
    // Members in `_id` order; an `_id` the encoding refuses sorts first.
    std::vector<std::pair<std::string, BsonValue>> keyed;
    keyed.reserve(group.size());
    for (BsonValue& id : group) {
      // The encoding is taken before the value is moved into the pair.
      auto key = morvalen_core::sortkey::encode_value(id, nullptr);
      keyed.emplace_back(key ? std::move(*key) : std::string(), std::move(id));
    }
    // Stable, so members with equal sort keys, such as several that could not be encoded, keep the
    // order of the scan.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<BsonValue> members;
    members.reserve(keyed.size());
    for (auto& [key, id] : keyed) members.push_back(std::move(id));
    out.push_back(std::move(members));
  }
  return out;
}

}  // namespace morvalen_storage
