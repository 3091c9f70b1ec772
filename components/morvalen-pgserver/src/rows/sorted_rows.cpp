// ORDER BY over a stored table, its rows held encoded in one buffer.
#include "morvalen_pgserver/sorted_rows.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgserver/emulated_relations.h"
#include "morvalen_pgserver/row_order.h"
#include "morvalen_storage/storage.h"
#include "rows/statement_memory.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;

constexpr std::string_view kSortedCouldNotRead = "could not read";
constexpr std::string_view kSortedCouldNotDecodeRow = "could not decode a row";
constexpr std::string_view kSortedRowsGrew = "rows to sort";
// Rows checked between two looks at the cancel flags.
constexpr uint64_t kSortedInterruptEvery = 4096;
// What a held row costs beside its bytes: its place in the buffer, its
// number in the order and the sort's cell for each key.
constexpr size_t kHeldRowOverhead = 16;
constexpr size_t kHeldKeyOverhead = 96;

// The sorted rows, handed out one at a time: each decoded from the buffer
// when pulled.
struct SortedRows {
  std::string bytes;
  std::vector<size_t> starts;  // in store order, and the end of the last
  std::vector<uint32_t> order;
  size_t next = 0;
  size_t end = 0;

  std::string_view row(size_t i) const {
    return std::string_view(bytes).substr(starts[i], starts[i + 1] - starts[i]);
  }

  std::optional<halvern::Result<BsonDocument>> pull() {
    if (next >= end) return std::nullopt;
    auto doc = morvalen_core::decode_document(row(order[next++]));
    if (!doc) {
      next = end;
      return halvern::Result<BsonDocument>(
          std::unexpected(PgHandler::storage_err(kSortedCouldNotDecodeRow, std::move(doc.error()))));
    }
    return halvern::Result<BsonDocument>(std::move(*doc));
  }
};

// Every row checked as decoding it would check it, so that a bad row fails
// the statement before the sort, as it did when rows were decoded whole;
// false for a row that the WHERE conjuncts left to the rows (those the
// store's order cannot answer) turn away, which needs the row decoded.
halvern::Result<bool> check_row(std::string_view bytes, const morvalen_pgplan::Select& plan) {
  if (plan.row_filter) {
    auto doc = morvalen_core::decode_document(bytes);
    if (!doc)
      return std::unexpected(
          PgHandler::storage_err(kSortedCouldNotDecodeRow, std::move(doc.error())));
    auto keep = morvalen_pgplan::row_filter_keeps(*plan.row_filter, *doc);
    if (!keep) return std::unexpected(PgHandler::err(keep.error()));
    return *keep;
  }
  if (morvalen_core::plainly_valid_document(bytes)) return true;
  if (auto ok = morvalen_core::validate_document(bytes); !ok)
    return std::unexpected(PgHandler::storage_err(kSortedCouldNotDecodeRow, std::move(ok.error())));
  return true;
}

}  // namespace

halvern::Result<std::optional<DocStream>> sorted_table_docs(PgHandler& session,
                                                            const morvalen_pgplan::Select& plan,
                                                            uint64_t row_cap) {
  if (plan.order.empty() || plan.join || plan.series ||
      plan.distinct.kind != morvalen_pgplan::DistinctSpec::Kind::None || virtual_table(plan.table))
    return std::nullopt;
  if (auto ok = check_row_counts(plan.offset, plan.limit); !ok)
    return std::unexpected(std::move(ok.error()));
  auto raw = session.storage().find_matching(session.current_database(),
                                             session.collection_of(plan.table), plan.filter);
  if (!raw)
    return std::unexpected(PgHandler::storage_err(kSortedCouldNotRead, std::move(raw.error())));
  std::optional<morvalen_pgcatalog::TableDef> def = session.lookup(plan.table);
  if (!def)
    return std::unexpected(PgHandler::err(morvalen_pgplan::Error::undefined_table(plan.table)));

  // The rows move into one buffer in the order the store gave them, each
  // string freed as soon as it is copied.
  auto rows = std::make_shared<SortedRows>();
  size_t total = 0;
  for (const std::string& bytes : *raw) total += bytes.size();
  rows->bytes.reserve(total);
  rows->starts.reserve(raw->size() + 1);
  uint64_t checked = 0;
  for (std::string& bytes : *raw) {
    if (++checked % kSortedInterruptEvery == 0)
      if (auto ok = check_interrupts(session); !ok) return std::unexpected(std::move(ok.error()));
    auto keep = check_row(bytes, plan);
    if (!keep) return std::unexpected(std::move(keep.error()));
    if (!*keep) {
      std::string().swap(bytes);
      continue;
    }
    rows->starts.push_back(rows->bytes.size());
    rows->bytes.append(bytes);
    std::string().swap(bytes);
  }
  rows->starts.push_back(rows->bytes.size());
  raw->clear();
  raw->shrink_to_fit();
  if (auto ok = check_interrupts(session); !ok) return std::unexpected(std::move(ok.error()));

  const size_t n = rows->starts.size() - 1;
  {
    // Counted while the rows are sorted, as a sort of decoded rows was.
    StatementMemory memory(session, kSortedRowsGrew);
    const size_t held = rows->bytes.size();
    if (auto ok = memory.add(held + n * (kHeldRowOverhead + kHeldKeyOverhead * plan.order.size()));
        !ok)
      return std::unexpected(std::move(ok.error()));
    std::vector<std::string_view> views;
    views.reserve(n);
    for (size_t i = 0; i < n; ++i) views.push_back(rows->row(i));
    // A cancel ends the sort early (its order is then of no use), and is
    // reported once it has.
    auto backend = session.backend();
    rows->order = sort_encoded_rows(views, plan.order, key_enum_orders(*def, plan.order),
                                    backend ? &backend->cancel_requested : nullptr);
    if (auto ok = check_interrupts(session); !ok) return std::unexpected(std::move(ok.error()));
  }

  // OFFSET, LIMIT, then the row cap, each cutting what is left.
  const uint64_t offset = std::min<uint64_t>(static_cast<uint64_t>(plan.offset), n);
  uint64_t left = n - offset;
  if (plan.limit) left = std::min<uint64_t>(left, static_cast<uint64_t>(*plan.limit));
  if (row_cap > 0) left = std::min(left, row_cap);
  rows->next = offset;
  rows->end = offset + left;
  DocStream out;
  out.source = std::move(*def);
  out.next = [rows]() { return rows->pull(); };
  return std::optional<DocStream>(std::move(out));
}

}  // namespace morvalen_pgserver
