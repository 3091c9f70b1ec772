// The oplog as the collection local.oplog.rs. Every call reads and decodes
// the whole visible oplog (the pruner bounds its length); a hint, limit,
// skip and projection belong to the caller or are ignored.
#include "morvalen_storage/find_oplog_rs.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "morvalen_storage/reads.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/sessions.h"
#include "morvalen_storage/storage.h"

namespace morvalen_storage {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

namespace {

// The direction a numeric "$natural" asks for; none for a non-number.
// Doubles are clamped to the 32-bit range and NaN counts as 0.
std::optional<int64_t> natural_direction(const BsonValue& v) {
  if (v.is_int32()) return v.as_int32();
  if (v.is_int64()) return v.as_int64();
  if (v.is_double()) {
    const double d = v.as_double();
    if (std::isnan(d)) return 0;
    return static_cast<int64_t>(
        std::clamp(d, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::string>, StorageError> Storage::find_oplog_rs(
    const BsonDocument& filter, const std::optional<BsonDocument>& sort,
    const morvalen_core::collation::Collation* collation, const BsonDocument& variables) {
  // Drained entries become visible only through the flush. With the
  // synchronous oplog every committed entry is visible already, and what
  // the flush would wait for are the ranges still in flight, among them
  // those of other sessions' open transactions, which may stay open for as
  // long as their clients like: the read answers at once with the gap-free
  // prefix instead. Inside a user transaction the flush would wait on the
  // transaction's own minted ranges; its entries are not visible to it
  // anyway.
  if (ACTIVE_TXN_SESSION == nullptr && async_oplog_) {
    if (auto flushed = flush_oplog(); !flushed) return std::unexpected(std::move(flushed.error()));
  }
  auto entries = read_oplog(0, std::numeric_limits<uint64_t>::max());
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> docs;
  docs.reserve(entries->size());
  for (auto& [seq, bytes] : *entries) {
    if (auto decoded = decode_doc(bytes); !decoded)
      return std::unexpected(std::move(decoded.error()));
    docs.push_back(std::move(bytes));
  }
  auto kept = filter_docs(std::move(docs), filter, variables, collation);
  if (!kept || !sort) return kept;
  if (const BsonValue* natural = sort->get("$natural")) {
    const auto dir = natural_direction(*natural);
    if (dir && *dir < 0) std::reverse(kept->begin(), kept->end());
    return kept;
  }
  const std::optional<SortSpec> spec = multi_sort_spec(&*sort);
  if (!spec) return kept;
  return sort_docs(std::move(*kept), *spec, collation);
}

}  // namespace morvalen_storage
