// ORDER BY over a stored table, its rows held encoded in one buffer.
#include "morvalen_pgserver/sorted_rows.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgserver/emulated_relations.h"
#include "morvalen_pgserver/result_columns.h"
#include "morvalen_pgserver/row_order.h"
#include "morvalen_pgserver/value_text.h"
#include "morvalen_storage/storage.h"
#include "rows/statement_memory.h"
#include "wire/value_binary_internal.h"

namespace morvalen_pgserver {
namespace {

using halvern::api::results::FieldFormat;
using halvern::api::results::FieldInfo;
using halvern::messages::data::DataRow;
using morvalen_core::BsonDocument;

constexpr std::string_view kSortedCouldNotRead = "could not read";
constexpr std::string_view kSortedCouldNotDecodeRow = "could not decode a row";
constexpr std::string_view kSortedRowsGrew = "rows to sort";
constexpr std::string_view kSortedSelectTag = "SELECT";
// Rows checked between two looks at the cancel flags.
constexpr uint64_t kSortedInterruptEvery = 4096;
// What a held row costs beside its bytes: its place in the buffer, its
// number in the order and the sort's cell for each key.
constexpr size_t kHeldRowOverhead = 16;
constexpr size_t kHeldKeyOverhead = 96;

// The held rows' bytes, in one block that doubles as it fills. A large
// block asks for huge pages: the rows are read back in sorted order, all
// over the block, and with small pages nearly every row would wait on an
// address translation.
class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { std::free(data_); }

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  void clear() { size_ = 0; }

  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (bytes.size() > capacity_ - size_) grow(size_ + bytes.size());
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;

  void grow(size_t need) {
    size_t want = std::max<size_t>({need, capacity_ * 2, 4096});
    char* block = nullptr;
    if (want >= kHugePage) {
      want = (want + kHugePage - 1) / kHugePage * kHugePage;
      block = static_cast<char*>(std::aligned_alloc(kHugePage, want));
      // Only a hint: without huge pages the block works as it is.
      if (block != nullptr) (void)madvise(block, want, MADV_HUGEPAGE);
    } else {
      block = static_cast<char*>(std::malloc(want));
    }
    if (block == nullptr) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(block, data_, size_);
    std::free(data_);
    data_ = block;
    capacity_ = want;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The sorted rows, handed out one at a time: each decoded from the buffer
// when pulled.
struct SortedRows {
  HeldBytes bytes;
  std::vector<size_t> starts;  // in store order, and the end of the last
  // The rows to hand out, in order: where each one's bytes start in
  // `bytes`, and how many there are.
  std::vector<std::pair<size_t, size_t>> out;
  size_t next = 0;

  std::string_view row(size_t i) const {
    return bytes.view().substr(starts[i], starts[i + 1] - starts[i]);
  }

  bool done() const { return next >= out.size(); }

  // The next row to hand out, `next` moved past it. Rows leave the buffer
  // in sorted order, far apart in it: the row a few pulls ahead is asked
  // of memory now, so that each pull finds its bytes in cache instead of
  // waiting on them.
  std::string_view take() {
    constexpr size_t kAhead = 16;
    if (next + kAhead < out.size()) {
      const auto [at, size] = out[next + kAhead];
      __builtin_prefetch(bytes.data() + at);
      __builtin_prefetch(bytes.data() + at + size - 1);
    }
    const auto [at, size] = out[next++];
    return bytes.view().substr(at, size);
  }

  std::optional<halvern::Result<BsonDocument>> pull() {
    if (done()) return std::nullopt;
    auto doc = morvalen_core::decode_document(take());
    if (!doc) {
      next = out.size();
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

// The rows read, checked, sorted and cut, with the definition of their
// table; nothing for a plan this path does not take.
struct SortedTable {
  std::shared_ptr<SortedRows> rows;
  morvalen_pgcatalog::TableDef def;
};

halvern::Result<std::optional<SortedTable>> sort_table(PgHandler& session,
                                                      const morvalen_pgplan::Select& plan,
                                                      uint64_t row_cap) {
  if (plan.order.empty() || plan.join || plan.series ||
      plan.distinct.kind != morvalen_pgplan::DistinctSpec::Kind::None || virtual_table(plan.table))
    return std::nullopt;
  if (auto ok = check_row_counts(plan.offset, plan.limit); !ok)
    return std::unexpected(std::move(ok.error()));
  // The rows go into one buffer as the store reads them, in its order,
  // none of them held on its own; a read that starts over drops what the
  // earlier one gave.
  auto rows = std::make_shared<SortedRows>();
  std::optional<halvern::HalvernError> failed;
  uint64_t checked = 0;
  const auto restart = [&] {
    rows->bytes.clear();
    rows->starts.clear();
    failed.reset();
    checked = 0;
  };
  const auto visit = [&](std::string_view bytes) {
    if (++checked % kSortedInterruptEvery == 0)
      if (auto ok = check_interrupts(session); !ok) {
        failed = std::move(ok.error());
        return false;
      }
    auto keep = check_row(bytes, plan);
    if (!keep) {
      failed = std::move(keep.error());
      return false;
    }
    if (*keep) {
      rows->starts.push_back(rows->bytes.size());
      rows->bytes.append(bytes);
    }
    return true;
  };
  auto read = session.storage().visit_matching(
      session.current_database(), session.collection_of(plan.table), plan.filter, std::nullopt,
      nullptr, morvalen_core::BsonDocument{}, restart, visit);
  if (!read)
    return std::unexpected(PgHandler::storage_err(kSortedCouldNotRead, std::move(read.error())));
  if (failed) return std::unexpected(std::move(*failed));
  std::optional<morvalen_pgcatalog::TableDef> def = session.lookup(plan.table);
  if (!def)
    return std::unexpected(PgHandler::err(morvalen_pgplan::Error::undefined_table(plan.table)));
  rows->starts.push_back(rows->bytes.size());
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
    std::vector<uint32_t> order =
        sort_encoded_rows(views, plan.order, key_enum_orders(*def, plan.order),
                          backend ? &backend->cancel_requested : nullptr);
    if (auto ok = check_interrupts(session); !ok) return std::unexpected(std::move(ok.error()));

    // OFFSET, LIMIT, then the row cap, each cutting what is left; the
    // rows kept are listed by where they sit, in order.
    const uint64_t offset = std::min<uint64_t>(static_cast<uint64_t>(plan.offset), n);
    uint64_t left = n - offset;
    if (plan.limit) left = std::min<uint64_t>(left, static_cast<uint64_t>(*plan.limit));
    if (row_cap > 0) left = std::min(left, row_cap);
    rows->out.reserve(left);
    for (uint64_t k = offset; k < offset + left; ++k) {
      const uint32_t i = order[k];
      rows->out.emplace_back(rows->starts[i], rows->starts[i + 1] - rows->starts[i]);
    }
    std::vector<size_t>().swap(rows->starts);
  }
  return std::optional<SortedTable>(SortedTable{std::move(rows), std::move(*def)});
}

// Whether every output column shows its stored field as it is, so that a
// row's cells can be written from its encoded form: no expression, no
// timestamp (whose microseconds sit in a second field) and no cursor
// capturing the rows as they go.
bool writes_from_encoded(PgHandler& session, const morvalen_pgplan::Select& plan,
                         std::span<const FieldInfo> fields) {
  for (const auto& e : plan.column_exprs)
    if (e) return false;
  for (const FieldInfo& f : fields) {
    const uint32_t oid = f.type.oid();
    if (oid == wire_bytes::oid::kTimestamp || oid == wire_bytes::oid::kTimestamptz) return false;
  }
  if (const auto& capture = session.cursor_capture) {
    std::lock_guard lock(capture->mu);
    if (capture->value) return false;
  }
  return fields.size() == plan.columns.size();
}

// The sorted rows as DataRows, each written from the row's encoded fields
// without decoding the row: a field the row lacks is NULL, any other is
// read as its value alone and written as the decoded row's would be.
class EncodedSortedRows final : public halvern::api::results::RowStream {
 public:
  EncodedSortedRows(std::shared_ptr<SortedRows> rows, halvern::api::results::Schema schema,
                    std::vector<std::string> fields, ValueFormat format)
      : rows_(std::move(rows)),
        schema_(schema),
        fields_(std::move(fields)),
        format_(std::move(format)),
        enc_(std::move(schema)) {
    const bool converts = format_.encoding == encoding::Kind::Latin1 ||
                          format_.encoding == encoding::Kind::Latin9;
    const bool iso = format_.style.style == morvalen_pgplan::DateStyle::Style::Iso;
    for (const FieldInfo& f : *schema_)
      plain_date_.push_back(!converts && iso && f.format == FieldFormat::Text &&
                            f.type.oid() == wire_bytes::oid::kDate);
  }

  std::optional<halvern::Result<DataRow>> next() override {
    if (rows_->done()) return std::nullopt;
    auto ok = write(rows_->take());
    if (!ok) {
      rows_->next = rows_->out.size();
      (void)enc_.finish();
      return halvern::Result<DataRow>(std::unexpected(std::move(ok.error())));
    }
    return halvern::Result<DataRow>(enc_.finish());
  }

 private:
  halvern::Result<void> write(std::string_view bytes) {
    auto doc = morvalen_core::RawDocument::from(bytes);
    if (!doc) return std::unexpected(decode_failed(std::move(doc.error())));
    const std::vector<FieldInfo>& described = *schema_;
    for (size_t i = 0; i < described.size(); ++i) {
      auto found = doc->find(fields_[i]);
      if (!found) return std::unexpected(decode_failed(std::move(found.error())));
      if (!*found) {
        if (auto ok = encode_field_value(enc_, described[i], nullptr, format_); !ok) return ok;
        continue;
      }
      // A date held as ISO text is its own ISO output.
      if (plain_date_[i] && (*found)->type == morvalen_core::BsonType::kString) {
        if (auto ok = enc_.encode_field_bytes((*found)->as_string()); !ok) return ok;
        continue;
      }
      auto value = (*found)->to_value();
      if (!value) return std::unexpected(decode_failed(std::move(value.error())));
      if (auto ok = encode_field_value(enc_, described[i], &*value, format_); !ok) return ok;
    }
    return {};
  }

  static halvern::HalvernError decode_failed(morvalen_core::BsonError e) {
    return PgHandler::storage_err(kSortedCouldNotDecodeRow, std::move(e));
  }

  std::shared_ptr<SortedRows> rows_;
  halvern::api::results::Schema schema_;
  std::vector<std::string> fields_;
  ValueFormat format_;
  std::vector<bool> plain_date_;
  halvern::api::results::DataRowEncoder enc_;
};

}  // namespace

halvern::Result<std::optional<DocStream>> sorted_table_docs(PgHandler& session,
                                                            const morvalen_pgplan::Select& plan,
                                                            uint64_t row_cap) {
  auto sorted = sort_table(session, plan, row_cap);
  if (!sorted) return std::unexpected(std::move(sorted.error()));
  if (!*sorted) return std::nullopt;
  DocStream out;
  out.source = std::move((*sorted)->def);
  out.next = [rows = std::move((*sorted)->rows)]() { return rows->pull(); };
  return std::optional<DocStream>(std::move(out));
}

halvern::Result<std::optional<QueryResponse>> sorted_table_rows(PgHandler& session,
                                                               const morvalen_pgplan::Select& plan,
                                                               uint64_t row_cap,
                                                               ValueFormat format) {
  auto sorted = sort_table(session, plan, row_cap);
  if (!sorted) return std::unexpected(std::move(sorted.error()));
  if (!*sorted) return std::nullopt;
  std::shared_ptr<SortedRows> rows = std::move((*sorted)->rows);
  const std::vector<morvalen_pgcatalog::Column>& source = (*sorted)->def.columns;
  std::vector<FieldInfo> fields = row_schema(session, source, plan.columns, plan.column_exprs);
  if (!writes_from_encoded(session, plan, fields))
    return std::optional<QueryResponse>(project_rows(session, [rows]() { return rows->pull(); },
                                                     source, plan.columns, plan.column_exprs,
                                                     std::move(format)));
  std::vector<std::string> stored;
  stored.reserve(plan.columns.size());
  for (const auto& [name, field] : plan.columns) stored.push_back(field);
  auto schema = std::make_shared<const std::vector<FieldInfo>>(std::move(fields));
  QueryResponse r;
  r.tag = std::string(kSortedSelectTag);
  r.schema = schema;
  r.rows = std::make_unique<EncodedSortedRows>(std::move(rows), schema, std::move(stored),
                                               std::move(format));
  r.append_row_count = true;
  return std::optional<QueryResponse>(std::move(r));
}

}  // namespace morvalen_pgserver
