/*
 * Allocates OIDs for new types, database by database. Enums and composites draw on counter
 * documents in kEnumMetaCollection, while a base type's OID is worked out from the base-type
 * records themselves. Both ways pass through mint_oid_outside_transaction, which holds one
 * process-wide mutex while the work runs outside the user transaction, so two allocations in this
 * process cannot interleave their reads and writes.
 */
#include "morvalen_pgserver/oids.h"

#include <algorithm>
#include <mutex>

#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/type_records.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

constexpr std::string_view kReadCounter = "could not read the oid counter";
constexpr std::string_view kDecodeCounter = "could not decode the oid counter";
constexpr std::string_view kAdvanceCounter = "could not advance the oid counter";
constexpr std::string_view kReadTypes = "could not read the catalog";

// Serialises every counter and base-type allocation of the process. It
// guards no memory, only the read-modify-write of the stored state.
std::mutex& oid_mint() {
  // Built on first use, which the language makes thread-safe, and shared by all databases.
  static std::mutex mu;
  return mu;
}

halvern::Result<std::vector<std::string>> committed_docs(morvalen_storage::Storage& storage,
                                                         std::string_view db,
                                                         std::string_view coll) {
  auto docs = storage.find_matching(db, coll, {});
  if (!docs) return std::unexpected(PgHandler::storage_err(kReadTypes, std::move(docs.error())));
  return std::move(*docs);
}

// max(first - 1 + N, M) + 1 over the listed OIDs; `first` with none.
template <typename Records>
int64_t next_after(const Records& records, int64_t first) {
  if (records.empty()) return first;
  // Takes the larger of the count and the highest OID. With first = 100, records at 100 and 105
  // give max(101, 105) + 1 = 106; three records whose OIDs all lie below 100 give 102 + 1 = 103.
  int64_t top = first - 1 + static_cast<int64_t>(records.size());
  for (const auto& r : records) top = std::max<int64_t>(top, std::get<1>(r));
  return top + 1;
}

}  // namespace

// The mutex is taken before leaving the transaction and held until `work` returns. It is not
// recursive, so `work` must not allocate another OID through these functions.
halvern::Result<int64_t> mint_oid_outside_transaction(
    morvalen_storage::Storage& storage, const std::function<halvern::Result<int64_t>()>& work) {
  std::lock_guard lock(oid_mint());
  return storage.outside_user_transaction(work);
}

halvern::Result<int64_t> mint_counter_oid(morvalen_storage::Storage& storage, std::string_view db,
                                          OidCounter counter) {
  const bool composite = counter == OidCounter::Composite;
  const std::string_view id = composite ? "composite_oid_counter" : "oid_counter";
  const int64_t first = composite ? kFirstCompositeOid : kFirstEnumOid;
  return mint_oid_outside_transaction(storage, [&]() -> halvern::Result<int64_t> {
    BsonDocument filter{{"_id", id}};
    auto found = storage.find_matching(db, kEnumMetaCollection, filter);
    if (!found)
      return std::unexpected(PgHandler::storage_err(kReadCounter, std::move(found.error())));
    // The counter's `next` is the value to hand out now, not the last one used. It is accepted as
    // either integer width.
    int64_t current = first;
    if (!found->empty()) {
      auto doc = morvalen_core::decode_document(found->front());
      if (!doc) return std::unexpected(PgHandler::storage_err(kDecodeCounter, doc.error()));
      if (const BsonValue* next = doc->get("next")) {
        if (next->is_int64())
          current = next->as_int64();
        else if (next->is_int32())
          current = next->as_int32();
      }
    } else {
      // With no counter yet, the start comes from the types already recorded, so the first OID
      // minted lies above theirs.
      auto docs = committed_docs(storage, db, composite ? kCompositesCollection : kEnumsCollection);
      if (!docs) return std::unexpected(std::move(docs.error()));
      current = composite ? next_after(composites(*docs), first) : next_after(enums(*docs), first);
    }
    if (auto gone = storage.delete_matching(db, kEnumMetaCollection, filter, 0, {}, nullptr); !gone)
      return std::unexpected(PgHandler::storage_err(kAdvanceCounter, std::move(gone.error())));
    // Replaces the counter removed above: if `next` was 7, this call returns 7 and stores 8. The
    // value is returned only after the insert has succeeded.
    BsonDocument next{{"_id", id}, {"next", current + 1}};
    if (auto put =
            storage.insert_one(db, kEnumMetaCollection, morvalen_core::encode_document(next));
        !put)
      return std::unexpected(PgHandler::storage_err(kAdvanceCounter, std::move(put.error())));
    return current;
  });
}

// Stores nothing itself: the result moves on once a new base-type record is visible to a read
// outside the transaction.
halvern::Result<int64_t> mint_base_type_oid(morvalen_storage::Storage& storage,
                                            std::string_view db) {
  return mint_oid_outside_transaction(storage, [&]() -> halvern::Result<int64_t> {
    auto docs = committed_docs(storage, db, kBaseTypesCollection);
    if (!docs) return std::unexpected(std::move(docs.error()));
    auto bases = base_types(*docs);
    if (bases.empty()) return kFirstBaseOid;
    // The same rule as next_after, written out because these records have a named oid member
    // instead of a tuple element.
    int64_t top = kFirstBaseOid - 1 + static_cast<int64_t>(bases.size());
    for (const auto& b : bases) top = std::max(top, b.oid);
    return top + 1;
  });
}

}  // namespace morvalen_pgserver
