/*
 * Hands out OIDs for the four kinds of user-defined types, keeping each kind's next value in a
 * small stored document. mint_counter_oid picks the kind's settings and passes its read, compute
 * and rewrite steps to mint_oid_outside_transaction, which runs them under one process-wide lock.
 * The OID comes from the stored counter, from the types already recorded, or from the larger of
 * the two, depending on the kind. A storage or decoding failure on the way ends the mint with an
 * error and no OID.
 */
#include "morvalen_pgserver/oids.h"

#include <algorithm>
#include <mutex>
#include <optional>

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
constexpr std::string_view kReadTypes = "could not read the type catalog";

// Serialises every OID allocation of the process. It
// guards no memory, only the read-modify-write of the stored state.
std::mutex& oid_mint() {
  // A function-local static is initialised once even when several threads make the first call.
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

// One counter kind: its document `_id`, first OID, the collection its
// types live in, and whether the types in use also bound it from below.
struct CounterSpec {
  std::string_view id;
  int64_t first;
  std::string_view collection;
  bool above_types_in_use;
};

const CounterSpec& spec_of(OidCounter counter) {
  // The rows are indexed by the enumerator's numeric value, so they must stand in the order
  // OidCounter declares its kinds; a row out of place would mint from another kind's counter.
  static const CounterSpec kSpecs[] = {
      {"oid_counter", kFirstEnumOid, kEnumsCollection, false},
      {"composite_oid_counter", kFirstCompositeOid, kCompositesCollection, false},
      {"range_oid_counter", kFirstRangeOid, kRangesCollection, true},
      {"base_type_oid_counter", kFirstBaseOid, kBaseTypesCollection, true},
  };
  return kSpecs[static_cast<size_t>(counter)];
}

std::vector<int64_t> listed_oids(OidCounter counter, const std::vector<std::string>& docs) {
  std::vector<int64_t> out;
  auto take = [&](const auto& records) {
    // Enum, composite and range records are tuple-like with the OID in second place; base types
    // are structs and are read by field below.
    for (const auto& r : records) out.push_back(std::get<1>(r));
  };
  switch (counter) {
    case OidCounter::Enum:
      take(enums(docs));
      break;
    case OidCounter::Composite:
      take(composites(docs));
      break;
    case OidCounter::Range:
      take(ranges(docs));
      break;
    case OidCounter::BaseType:
      for (const auto& b : base_types(docs)) out.push_back(b.oid);
      break;
  }
  return out;
}

// max(first - 1 + N, M) + 1 over the listed OIDs; `first` with none.
int64_t next_after(const std::vector<int64_t>& oids, int64_t first) {
  if (oids.empty()) return first;
  // The count guards against listed OIDs that lie low or repeat. With first 100, the OIDs 100 and
  // 105 give max(101, 105) + 1 = 106, while 100, 101 and 101 give max(102, 101) + 1 = 103.
  int64_t top = first - 1 + static_cast<int64_t>(oids.size());
  for (int64_t oid : oids) top = std::max(top, oid);
  return top + 1;
}

}  // namespace

halvern::Result<int64_t> mint_oid_outside_transaction(
    morvalen_storage::Storage& storage, const std::function<halvern::Result<int64_t>()>& work) {
  // Held until the work returns. The mutex is not recursive, so the work must not mint another OID
  // itself.
  std::lock_guard lock(oid_mint());
  return storage.outside_user_transaction(work);
}

halvern::Result<int64_t> mint_counter_oid(morvalen_storage::Storage& storage, std::string_view db,
                                          OidCounter counter) {
  const CounterSpec& spec = spec_of(counter);
  return mint_oid_outside_transaction(storage, [&]() -> halvern::Result<int64_t> {
    BsonDocument filter{{"_id", spec.id}};
    auto found = storage.find_matching(db, kEnumMetaCollection, filter);
    if (!found)
      return std::unexpected(PgHandler::storage_err(kReadCounter, std::move(found.error())));
    std::optional<int64_t> stored;
    if (!found->empty()) {
      auto doc = morvalen_core::decode_document(found->front());
      if (!doc) return std::unexpected(PgHandler::storage_err(kDecodeCounter, doc.error()));
      // A `next` of another type counts as the kind's first OID.
      stored = spec.first;
      if (const BsonValue* next = doc->get("next")) {
        if (next->is_int64())
          stored = next->as_int64();
        else if (next->is_int32())
          stored = next->as_int32();
      }
    }
    int64_t current = 0;
    // Without a stored counter the recorded types decide. With one, enums and composites trust it
    // alone, while ranges and base types also read their collection: a stored 50 beside a highest
    // OID of 60 yields 61.
    if (!stored || spec.above_types_in_use) {
      auto docs = committed_docs(storage, db, spec.collection);
      if (!docs) return std::unexpected(std::move(docs.error()));
      current = next_after(listed_oids(counter, *docs), spec.first);
      if (stored) current = std::max(current, *stored);
    } else {
      current = *stored;
    }
    // The old counter goes first because the new document bears the same _id.
    if (auto gone = storage.delete_matching(db, kEnumMetaCollection, filter, 0, {}, nullptr); !gone)
      return std::unexpected(PgHandler::storage_err(kAdvanceCounter, std::move(gone.error())));
    // The document holds the next OID to give, not the last one given: handing out 61 stores 62.
    BsonDocument next{{"_id", spec.id}, {"next", current + 1}};
    if (auto put =
            storage.insert_one(db, kEnumMetaCollection, morvalen_core::encode_document(next));
        !put)
      return std::unexpected(PgHandler::storage_err(kAdvanceCounter, std::move(put.error())));
    return current;
  });
}

}  // namespace morvalen_pgserver
