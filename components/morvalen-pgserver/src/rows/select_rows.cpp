// Row production of a planned one-relation SELECT.
#include "morvalen_pgserver/select_rows.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morvalen_core/query.h"
#include "morvalen_pgplan/column_expr.h"
#include "morvalen_pgplan/join_plan.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgserver/emulated_relations.h"
#include "morvalen_pgserver/join_rows.h"
#include "morvalen_pgserver/row_order.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_storage/storage.h"
#include "rows/statement_memory.h"
#include "wire/value_binary_internal.h"

namespace morvalen_pgserver {
namespace {

using halvern::Result;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgplan::DistinctSpec;
using morvalen_pgplan::Select;
using morvalen_pgplan::Series;
using morvalen_pgplan::Statement;

constexpr std::string_view kCouldNotRead = "could not read";
constexpr std::string_view kCouldNotDecodeRow = "could not decode a row";
constexpr std::string_view kEmulatedRows = "reading rows of this catalog relation";
constexpr std::string_view kThisWhere = "this WHERE clause";
constexpr std::string_view kCouldNotMatch = "could not match a row";
constexpr std::string_view kGenerateSeries = "generate_series";
constexpr std::string_view kInt4 = "int4";
constexpr std::string_view kInt8 = "int8";
// Series values produced between two looks at the cancel flags.
constexpr uint64_t kInterruptEvery = 4096;
constexpr std::string_view kSortRowsGrew = "rows to sort";
constexpr std::string_view kDistinctRowsGrew = "rows compared for DISTINCT";
constexpr std::string_view kNegativeLimitCode = "2201W";
constexpr std::string_view kNegativeLimit = "LIMIT must not be negative";
constexpr std::string_view kNegativeOffsetCode = "2201X";
constexpr std::string_view kNegativeOffset = "OFFSET must not be negative";

halvern::HalvernError not_supported(std::string_view what) {
  return user_error("0A000", std::string(what) + " is not supported yet");
}

Result<void> interrupted(const BackendEntry* entry) {
  if (entry == nullptr) return {};
  if (entry->terminate_requested.load()) return std::unexpected(PgHandler::admin_shutdown());
  if (entry->cancel_requested.load()) return std::unexpected(PgHandler::query_canceled());
  return {};
}

bool fits_int4(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Whether a row the store returned passes the WHERE conjuncts left to the
// rows (those the store's order cannot answer).
Result<bool> row_passes(const Select& plan, const BsonDocument& row) {
  if (!plan.row_filter) return true;
  auto keep = morvalen_pgplan::row_filter_keeps(*plan.row_filter, row);
  if (!keep) return std::unexpected(PgHandler::err(keep.error()));
  return *keep;
}

// The stored fields a plan's rows are made of, when nothing but its plain
// columns reads them: a row filter, an expression, an order or DISTINCT
// may read any field, and the rows then hold the whole document. None for
// those plans.
std::optional<std::vector<std::string_view>> plain_column_fields(const Select& plan) {
  if (plan.row_filter || !plan.order.empty() || plan.distinct.kind != DistinctSpec::Kind::None)
    return std::nullopt;
  std::vector<std::string_view> fields;
  fields.reserve(plan.columns.size());
  for (size_t i = 0; i < plan.columns.size(); ++i) {
    if (i < plan.column_exprs.size() && plan.column_exprs[i]) return std::nullopt;
    fields.push_back(plan.columns[i].second);
  }
  return fields;
}

// The document of stored bytes with only `fields` and their timestamp
// companions, in their stored order; the other elements are stepped over
// (their framing checked, their values not decoded).
std::expected<BsonDocument, morvalen_core::BsonError> decode_shown_fields(
    std::string_view bytes, std::span<const std::string_view> fields) {
  auto raw = morvalen_core::RawDocument::from(bytes);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto shown = [&fields](std::string_view name) {
    return std::find(fields.begin(), fields.end(), name) != fields.end();
  };
  BsonDocument out;
  morvalen_core::RawElement e;
  for (auto it = raw->iter();;) {
    if (!it.next(e)) {
      if (it.error()) return std::unexpected(*it.error());
      return out;
    }
    const bool companion = e.name.starts_with(morvalen_pgplan::kCompanionPrefix) &&
                           shown(e.name.substr(morvalen_pgplan::kCompanionPrefix.size()));
    if (!companion && !shown(e.name)) continue;
    auto value = e.to_value();
    if (!value) return std::unexpected(std::move(value.error()));
    out.append(std::string(e.name), std::move(*value));
  }
}

// The documents of a stored table that match the filter, in store order,
// decoded from the store's buffer as they are read (only the fields the
// rows show, when that is all they read); the read comes before the
// definition lookup.
Result<SelectedDocs> stored_table_docs(PgHandler& session, const Select& plan) {
  // One place for what the store's callbacks touch: each then holds a
  // single reference, small enough to need no allocation of its own.
  struct Read {
    PgHandler& session;
    const Select& plan;
    const std::optional<std::vector<std::string_view>> fields;
    SelectedDocs out;
    uint64_t decoded = 0;
    std::optional<halvern::HalvernError> failed;

    bool take(std::string_view bytes) {
      if (++decoded % kInterruptEvery == 0)
        if (auto ok = check_interrupts(session); !ok) {
          failed = std::move(ok.error());
          return false;
        }
      auto doc =
          fields ? decode_shown_fields(bytes, *fields) : morvalen_core::decode_document(bytes);
      if (!doc) {
        failed = PgHandler::storage_err(kCouldNotDecodeRow, std::move(doc.error()));
        return false;
      }
      auto keep = row_passes(plan, *doc);
      if (!keep) {
        failed = std::move(keep.error());
        return false;
      }
      if (*keep) out.docs.push_back(std::move(*doc));
      return true;
    }
  } r{session, plan, plain_column_fields(plan), {}, 0, std::nullopt};
  auto read = session.storage().visit_matching(
      session.current_database(), session.collection_of(plan.table), plan.filter, std::nullopt,
      nullptr, BsonDocument{},
      [&r] {
        r.out.docs.clear();
        r.decoded = 0;
        r.failed.reset();
      },
      [&r](std::string_view bytes) { return r.take(bytes); });
  if (!read) return std::unexpected(PgHandler::storage_err(kCouldNotRead, std::move(read.error())));
  if (r.failed) return std::unexpected(std::move(*r.failed));
  r.out.source = session.lookup_shared(plan.table);
  if (!r.out.source)
    return std::unexpected(PgHandler::err(morvalen_pgplan::Error::undefined_table(plan.table)));
  return std::move(r.out);
}

// The definition a series' rows come from: one nullable column named
// after the series, int4 unless its bounds need int8 (as PostgreSQL types
// generate_series by its arguments).
morvalen_pgcatalog::TableDef series_table(const Series& series) {
  morvalen_pgcatalog::TableDef def;
  def.table = std::string(kGenerateSeries);
  morvalen_pgcatalog::Column c;
  c.name = series.name;
  c.type = std::string(fits_int4(series.start) && fits_int4(series.stop) ? kInt4 : kInt8);
  def.columns.push_back(std::move(c));
  return def;
}

// A filter clause the matcher could not decide fails the statement: a row
// silently dropped would pass for a row that does not match.
halvern::HalvernError match_error(const morvalen_core::fallback::Fallback& f) {
  if (f.is_bare()) return not_supported(kThisWhere);
  return user_error("XX000", std::string(kCouldNotMatch) + ": " + std::string(f.message()));
}

// A series' values in its order or its reverse, stepped in 128 bits so
// that no step past the type's bounds overflows; the interrupt flags are
// looked at as values go by.
class SeriesSteps {
 public:
  SeriesSteps(const Series& series, bool reversed, std::shared_ptr<BackendEntry> backend)
      : backend_(std::move(backend)) {
    using I128 = __int128;
    const I128 diff = I128(series.stop) - I128(series.start);
    if (series.step == 0 || (diff != 0 && (diff > 0) != (series.step > 0))) return;
    const I128 last_index = diff / series.step;  // both of one sign: a floor
    left_ = static_cast<unsigned __int128>(last_index) + 1;
    cur_ = reversed ? I128(series.start) + last_index * series.step : I128(series.start);
    delta_ = reversed ? -I128(series.step) : I128(series.step);
  }

  // The next value, nothing after the last, or the interrupt that ends them.
  std::optional<Result<int64_t>> next() {
    if (left_ == 0) return std::nullopt;
    if ((++produced_ % kInterruptEvery) == 0)
      if (auto ok = interrupted(backend_.get()); !ok) {
        left_ = 0;
        return Result<int64_t>(std::unexpected(std::move(ok.error())));
      }
    const auto v = static_cast<int64_t>(cur_);
    --left_;
    cur_ += delta_;
    return Result<int64_t>(v);
  }

  // No more values: an error met on one ends the rows.
  void stop() { left_ = 0; }

 private:
  std::shared_ptr<BackendEntry> backend_;
  __int128 cur_ = 0;
  __int128 delta_ = 0;
  unsigned __int128 left_ = 0;
  uint64_t produced_ = 0;
};

// The rows of a series that pass every filter clause, one at a time, in
// the series' order or its reverse. A clause that raises an error ends
// the rows with it; the interrupt flags are looked at as values go by.
class SeriesCursor {
 public:
  SeriesCursor(const Series& series, const BsonDocument& filter, bool reversed, bool int4,
               std::shared_ptr<BackendEntry> backend)
      : name_(series.name),
        filter_(filter),
        int4_(int4),
        steps_(series, reversed, std::move(backend)) {}

  std::optional<Result<BsonDocument>> next() {
    const BsonDocument no_variables;
    while (auto step = steps_.next()) {
      if (!*step) return Result<BsonDocument>(std::unexpected(std::move(step->error())));
      const int64_t v = **step;
      BsonDocument doc;
      doc.append(name_, int4_ ? BsonValue(static_cast<int32_t>(v)) : BsonValue(v));
      bool keep = true;
      for (const auto& [key, value] : filter_) {
        auto m = morvalen_core::query::match_clause(doc, key, value, no_variables, nullptr);
        if (!m) {
          steps_.stop();
          return Result<BsonDocument>(std::unexpected(match_error(m.error())));
        }
        if (!*m) {
          keep = false;
          break;
        }
      }
      if (keep) return Result<BsonDocument>(std::move(doc));
    }
    return std::nullopt;
  }

 private:
  std::string name_;
  BsonDocument filter_;
  bool int4_;
  SeriesSteps steps_;
};

// The rows of a series whose every output column shows the series value
// itself and whose WHERE left nothing to test: each row is encoded
// straight from the integer, with no document or value made for it. The
// values are stepped as SeriesCursor steps them, OFFSET values are stepped
// over, and the interrupt flags are looked at as values go by; an error
// ends the rows.
class SeriesValueRows final : public RowStream {
 public:
  SeriesValueRows(halvern::api::results::Schema schema, const Series& series, bool reversed,
                  uint64_t skip, std::optional<uint64_t> left, ValueFormat format,
                  std::shared_ptr<BackendEntry> backend)
      : schema_(std::move(schema)),
        int4_(fits_int4(series.start) && fits_int4(series.stop)),
        skip_(skip),
        left_rows_(left),
        format_(std::move(format)),
        steps_(series, reversed, std::move(backend)) {
    direct_ = schema_->size() <= static_cast<size_t>(INT16_MAX);
    for (const halvern::api::results::FieldInfo& field : *schema_)
      if (field.type.oid() != (int4_ ? wire_bytes::oid::kInt4 : wire_bytes::oid::kInt8))
        direct_ = false;
  }

  std::optional<Result<halvern::messages::data::DataRow>> next() override {
    using Row = halvern::messages::data::DataRow;
    if (left_rows_ && *left_rows_ == 0) return std::nullopt;
    for (; skip_ > 0; --skip_) {
      auto v = steps_.next();
      if (!v) return std::nullopt;
      if (!*v) return Result<Row>(std::unexpected(std::move(v->error())));
    }
    auto v = steps_.next();
    if (!v) return std::nullopt;
    if (!*v) return Result<Row>(std::unexpected(std::move(v->error())));
    if (left_rows_) --*left_rows_;
    if (direct_) return Result<Row>(direct_row(**v));
    halvern::api::results::DataRowEncoder enc(schema_);
    for (const halvern::api::results::FieldInfo& field : *schema_)
      if (auto ok = put(enc, field, **v); !ok) {
        steps_.stop();
        return Result<Row>(std::unexpected(std::move(ok.error())));
      }
    return Result<Row>(enc.finish());
  }

 private:
  // Every column is the series' own integer type: the row's fields are
  // written as the protocol lays them out (a length, then the digits or
  // the big-endian integer).
  halvern::messages::data::DataRow direct_row(int64_t v) const {
    halvern::messages::data::DataRow row;
    row.column_count = static_cast<int16_t>(schema_->size());
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    const std::string_view text(digits, static_cast<size_t>(end - digits));
    row.values.reserve(schema_->size() * (4 + text.size()));
    for (const halvern::api::results::FieldInfo& field : *schema_) {
      if (field.format != halvern::api::results::FieldFormat::Binary) {
        wire_bytes::put_be32(row.values, static_cast<uint32_t>(text.size()));
        row.values += text;
      } else if (int4_) {
        wire_bytes::put_be32(row.values, 4);
        wire_bytes::put_be32(row.values, static_cast<uint32_t>(static_cast<int32_t>(v)));
      } else {
        wire_bytes::put_be32(row.values, 8);
        wire_bytes::put_be64(row.values, static_cast<uint64_t>(v));
      }
    }
    return row;
  }

  // An integer column's field written directly; any other type (a user
  // type of the same name) goes through the general value writer.
  Result<void> put(halvern::api::results::DataRowEncoder& enc,
                   const halvern::api::results::FieldInfo& field, int64_t v) const {
    const uint32_t oid = field.type.oid();
    if (oid == wire_bytes::oid::kInt4 || oid == wire_bytes::oid::kInt8) {
      if (field.format == halvern::api::results::FieldFormat::Binary) {
        if (oid == wire_bytes::oid::kInt8) return enc.encode_field(std::optional<int64_t>(v));
        if (int4_) return enc.encode_field(std::optional<int32_t>(static_cast<int32_t>(v)));
        return put_value(enc, field, v);
      }
      char digits[24];
      const auto r = std::to_chars(digits, digits + sizeof digits, v);
      return enc.encode_field_bytes(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
    }
    return put_value(enc, field, v);
  }

  Result<void> put_value(halvern::api::results::DataRowEncoder& enc,
                         const halvern::api::results::FieldInfo& field, int64_t v) const {
    const BsonValue value = int4_ ? BsonValue(static_cast<int32_t>(v)) : BsonValue(v);
    return encode_field_value(enc, field, &value, format_);
  }

  halvern::api::results::Schema schema_;
  bool int4_;
  // Whether every column is written by direct_row.
  bool direct_ = false;
  uint64_t skip_;
  std::optional<uint64_t> left_rows_;
  ValueFormat format_;
  SeriesSteps steps_;
};

// A stored table's documents that pass the filter, decoded a page at a
// time as they are pulled. The interrupt flags are looked at before each
// page: a filter that passes few rows reads many pages in one pull.
class PagedTableRows {
 public:
  PagedTableRows(std::unique_ptr<morvalen_storage::CollectionPages> pages, BsonDocument filter,
                 std::shared_ptr<BackendEntry> backend)
      : pages_(std::move(pages)), filter_(std::move(filter)), backend_(std::move(backend)) {}

  std::optional<Result<BsonDocument>> next() {
    static const BsonDocument kNoVariables;
    while (true) {
      if (next_ == page_.size()) {
        if (!pages_) return std::nullopt;
        if (auto ok = interrupted(backend_.get()); !ok) return stop(std::move(ok.error()));
        auto page = pages_->next_page(kPagedRowsAtOnce, kPagedBytesAtOnce);
        if (!page) return stop(PgHandler::storage_err(kCouldNotRead, std::move(page.error())));
        if (page->empty()) {
          pages_.reset();
          return std::nullopt;
        }
        page_ = std::move(*page);
        next_ = 0;
      }
      auto doc = morvalen_core::decode_document(page_[next_++]);
      if (!doc) return stop(PgHandler::storage_err(kCouldNotDecodeRow, std::move(doc.error())));
      bool keep = true;
      for (const auto& [key, value] : filter_) {
        auto m = morvalen_core::query::match_clause(*doc, key, value, kNoVariables, nullptr);
        if (!m) return stop(match_error(m.error()));
        if (!*m) {
          keep = false;
          break;
        }
      }
      if (keep) return Result<BsonDocument>(std::move(*doc));
    }
  }

 private:
  static constexpr size_t kPagedRowsAtOnce = 1024;
  static constexpr size_t kPagedBytesAtOnce = 1 << 20;

  std::optional<Result<BsonDocument>> stop(halvern::HalvernError e) {
    pages_.reset();
    page_.clear();
    next_ = 0;
    return Result<BsonDocument>(std::unexpected(std::move(e)));
  }

  std::unique_ptr<morvalen_storage::CollectionPages> pages_;
  BsonDocument filter_;
  std::shared_ptr<BackendEntry> backend_;
  std::vector<std::string> page_;
  size_t next_ = 0;
};

bool is_int4(const morvalen_pgcatalog::TableDef& def) { return def.columns.front().type == kInt4; }

// The series rows in their own order, gathered whole for the steps that
// need them all; `enough` stops once that many are kept (the rest could
// only be cut away), so a vast series under a LIMIT is never produced.
Result<SelectedDocs> series_docs(PgHandler& session, const Select& plan, const Series& series,
                                 std::optional<uint64_t> enough) {
  SelectedDocs out{{}, std::make_shared<const morvalen_pgcatalog::TableDef>(series_table(series))};
  SeriesCursor cursor(series, plan.filter, false, is_int4(*out.source), session.backend());
  while (!enough || out.docs.size() < *enough) {
    auto doc = cursor.next();
    if (!doc) break;
    if (!*doc) return std::unexpected(std::move(doc->error()));
    out.docs.push_back(std::move(**doc));
  }
  return out;
}

// Negative counts are refused before any row is read, OFFSET first, as
// PostgreSQL does, rather than read as 0.
Result<void> check_counts(const Select& plan) { return check_row_counts(plan.offset, plan.limit); }

// How many rows of the source can survive OFFSET, LIMIT and the row cap
// when nothing reorders or merges them; nothing when all may be needed.
std::optional<uint64_t> rows_needed(const Select& plan, uint64_t row_cap) {
  if (!plan.order.empty() || plan.distinct.kind != DistinctSpec::Kind::None) return std::nullopt;
  std::optional<uint64_t> keep;
  if (plan.limit) keep = static_cast<uint64_t>(std::max<int64_t>(*plan.limit, 0));
  if (row_cap > 0) keep = keep ? std::min(*keep, row_cap) : row_cap;
  if (!keep) return std::nullopt;
  const uint64_t offset = static_cast<uint64_t>(std::max<int64_t>(plan.offset, 0));
  return *keep > UINT64_MAX - offset ? UINT64_MAX : *keep + offset;
}

Result<SelectedDocs> join_source_docs(PgHandler& session, const morvalen_pgplan::JoinSelect& join,
                                      std::optional<uint64_t> enough) {
  auto docs = join_docs_with(session, join, nullptr, nullptr, enough);
  if (!docs) return std::unexpected(std::move(docs.error()));
  auto def = morvalen_pgplan::join_output_def(
      join, [&session](std::string_view t) { return session.lookup(t); });
  if (!def) return std::unexpected(PgHandler::err(def.error()));
  return SelectedDocs{std::move(*docs),
                      std::make_shared<const morvalen_pgcatalog::TableDef>(std::move(*def))};
}

Result<SelectedDocs> source_docs(PgHandler& session, const Select& plan, uint64_t row_cap) {
  if (plan.join) return join_source_docs(session, *plan.join, rows_needed(plan, row_cap));
  if (plan.series) return series_docs(session, plan, *plan.series, rows_needed(plan, row_cap));
  if (auto def = virtual_table(plan.table)) {
    auto rows = session.virtual_rows(plan.table, plan.filter);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!*rows) return std::unexpected(not_supported(kEmulatedRows));
    SelectedDocs out{{}, std::make_shared<const morvalen_pgcatalog::TableDef>(std::move(*def))};
    for (BsonDocument& row : **rows) {
      auto keep = row_passes(plan, row);
      if (!keep) return std::unexpected(std::move(keep.error()));
      if (*keep) out.docs.push_back(std::move(row));
    }
    return out;
  }
  return stored_table_docs(session, plan);
}

constexpr int64_t kJsonbOid = 3802;

// A DISTINCT key value: a missing field and a stored null are the one
// NULL, as every NULL is the same for DISTINCT in SQL.
void append_distinct(std::string& key, const BsonValue* cell) {
  static const BsonValue kNull;
  append_identity(key, cell ? cell : &kNull);
}

// Keeps the first document of each key, in order.
template <typename KeyOf>
Result<void> keep_first_of_each(std::vector<BsonDocument>& docs, KeyOf key_of) {
  std::unordered_set<std::string> seen;
  std::vector<BsonDocument> kept;
  for (BsonDocument& doc : docs) {
    Result<std::string> key = key_of(doc);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!seen.insert(std::move(*key)).second) continue;
    kept.push_back(std::move(doc));
  }
  docs = std::move(kept);
  return {};
}

Result<void> distinct_rows(PgHandler& session, const Select& plan, SelectedDocs& sel) {
  auto fields = row_schema(session, sel.source->columns, plan.columns, plan.column_exprs);
  const morvalen_pgplan::TimeZoneSetting zone = session.session_timezone();
  return keep_first_of_each(sel.docs, [&](const BsonDocument& doc) -> Result<std::string> {
    std::string key;
    for (size_t i = 0; i < plan.columns.size(); ++i) {
      const morvalen_pgplan::ColumnExpr* expr =
          i < plan.column_exprs.size() && plan.column_exprs[i] ? &*plan.column_exprs[i] : nullptr;
      auto cell = resolve_cell(doc, plan.columns[i].second, expr, fields[i], zone);
      if (!cell) return std::unexpected(std::move(cell.error()));
      // jsonb values equal by value (1.0 and 1) are one row.
      if (*cell && (*cell)->is_string() && fields[i].type.oid() == kJsonbOid)
        if (auto same = morvalen_pgplan::jsonb_identity_text((*cell)->as_string()))
          **cell = BsonValue(std::move(*same));
      append_distinct(key, *cell ? &**cell : nullptr);
    }
    return key;
  });
}

Result<void> distinct_on_rows(const std::vector<std::string>& on, std::vector<BsonDocument>& docs) {
  return keep_first_of_each(docs, [&](const BsonDocument& doc) -> Result<std::string> {
    std::string key;
    for (const std::string& field : on) {
      const BsonValue* v = doc.get(field);
      // Timestamps of one millisecond differ by their companions.
      std::optional<BsonValue> whole =
          v != nullptr ? morvalen_pgplan::with_companion(doc, field, *v) : std::nullopt;
      append_distinct(key, whole ? &*whole : v);
    }
    return key;
  });
}

// OFFSET, LIMIT, then the row cap, each cutting the list in place.
void cut(std::vector<BsonDocument>& docs, int64_t offset, std::optional<int64_t> limit,
         uint64_t row_cap) {
  if (offset > 0) {
    const size_t drop = std::min<uint64_t>(static_cast<uint64_t>(offset), docs.size());
    docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (limit && static_cast<uint64_t>(std::max<int64_t>(*limit, 0)) < docs.size())
    docs.resize(static_cast<size_t>(std::max<int64_t>(*limit, 0)));
  if (row_cap > 0 && row_cap < docs.size()) docs.resize(static_cast<size_t>(row_cap));
}

// Rows that a sort or DISTINCT needs all at once stay within the
// statement's memory budget while they are held. A large list is measured
// on a sample of its rows, which costs little beside the sort it precedes.
Result<void> within_budget(PgHandler& session, const Select& plan,
                           const std::vector<BsonDocument>& docs,
                           std::optional<StatementMemory>& memory) {
  if (plan.order.empty() && plan.distinct.kind == DistinctSpec::Kind::None) return {};
  memory.emplace(session, plan.order.empty() ? kDistinctRowsGrew : kSortRowsGrew);
  return memory->add_rows(docs);
}

}  // namespace

thread_local bool PAGED_TABLE_READS = false;

Result<void> check_interrupts(const PgHandler& session) {
  return interrupted(session.backend().get());
}

Result<SelectedDocs> select_docs(PgHandler& session, const Select& plan, uint64_t row_cap) {
  if (auto ok = check_counts(plan); !ok) return std::unexpected(std::move(ok.error()));
  Result<SelectedDocs> sel = source_docs(session, plan, row_cap);
  if (!sel) return sel;
  if (auto ok = check_interrupts(session); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<StatementMemory> memory;
  if (auto ok = within_budget(session, plan, sel->docs, memory); !ok)
    return std::unexpected(std::move(ok.error()));
  if (plan.distinct.kind == DistinctSpec::Kind::All)
    if (auto ok = distinct_rows(session, plan, *sel); !ok)
      return std::unexpected(std::move(ok.error()));
  if (!plan.order.empty()) {
    // A cancel ends the sort early (its order is then of no use), and is
    // reported once it has.
    auto backend = session.backend();
    sort_rows(sel->docs, plan.order, key_enum_orders(*sel->source, plan.order),
              backend ? &backend->cancel_requested : nullptr);
    if (auto ok = check_interrupts(session); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (plan.distinct.kind == DistinctSpec::Kind::On)
    if (auto ok = distinct_on_rows(plan.distinct.on, sel->docs); !ok)
      return std::unexpected(std::move(ok.error()));
  cut(sel->docs, plan.offset, plan.limit, row_cap);
  return sel;
}

Result<std::optional<DocStream>> streamed_docs(PgHandler& session, const Select& plan,
                                               uint64_t row_cap) {
  if (plan.distinct.kind != DistinctSpec::Kind::None) return std::nullopt;
  DocStream out;
  if (plan.series) {
    const Series& series = *plan.series;
    // Every key names the series column, so the rows come in the series'
    // order or in its reverse.
    for (const morvalen_pgplan::OrderKey& key : plan.order)
      if (key.field != series.name) return std::nullopt;
    if (auto ok = check_counts(plan); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_interrupts(session); !ok) return std::unexpected(std::move(ok.error()));
    const bool reversed = !plan.order.empty() && plan.order.front().ascending != (series.step > 0);
    out.source = series_table(series);
    auto cursor = std::make_shared<SeriesCursor>(series, plan.filter, reversed, is_int4(out.source),
                                                 session.backend());
    out.next = [cursor]() { return cursor->next(); };
  } else if (plan.join && plan.order.empty() && !plan.join->order_key) {
    // A join in its own pair order: each pair is formed as it is pulled.
    if (auto ok = check_counts(plan); !ok) return std::unexpected(std::move(ok.error()));
    auto rows = join_rows_stream(session, *plan.join, rows_needed(plan, row_cap));
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto def = morvalen_pgplan::join_output_def(
        *plan.join, [&session](std::string_view t) { return session.lookup(t); });
    if (!def) return std::unexpected(PgHandler::err(def.error()));
    out.source = std::move(*def);
    out.next = std::move(*rows);
  } else if (PAGED_TABLE_READS && plan.order.empty() && !virtual_table(plan.table)) {
    if (auto ok = check_counts(plan); !ok) return std::unexpected(std::move(ok.error()));
    auto pages = session.storage().read_in_pages(session.current_database(),
                                                 session.collection_of(plan.table));
    if (!pages)
      return std::unexpected(PgHandler::storage_err(kCouldNotRead, std::move(pages.error())));
    std::optional<morvalen_pgcatalog::TableDef> def = session.lookup(plan.table);
    if (!def)
      return std::unexpected(PgHandler::err(morvalen_pgplan::Error::undefined_table(plan.table)));
    out.source = std::move(*def);
    auto reader =
        std::make_shared<PagedTableRows>(std::move(*pages), plan.filter, session.backend());
    out.next = [reader]() { return reader->next(); };
  } else {
    return std::nullopt;
  }
  if (plan.row_filter) {
    // The stream may outlive the plan (a cursor's rows): it keeps a copy.
    out.next = [source = std::move(out.next),
                filter = std::make_shared<const morvalen_pgplan::ColumnExpr>(
                    *plan.row_filter)]() -> std::optional<Result<BsonDocument>> {
      while (true) {
        auto doc = source();
        if (!doc || !*doc) return doc;
        auto keep = morvalen_pgplan::row_filter_keeps(*filter, **doc);
        if (!keep) return Result<BsonDocument>(std::unexpected(PgHandler::err(keep.error())));
        if (*keep) return doc;
      }
    };
  }
  uint64_t skip = static_cast<uint64_t>(plan.offset);
  std::optional<uint64_t> left;
  if (plan.limit) left = static_cast<uint64_t>(*plan.limit);
  if (row_cap > 0) left = left ? std::min(*left, row_cap) : row_cap;
  out.next = [source = std::move(out.next), skip,
              left]() mutable -> std::optional<Result<BsonDocument>> {
    if (left && *left == 0) return std::nullopt;
    for (; skip > 0; --skip) {
      auto dropped = source();
      if (!dropped || !*dropped) return dropped;
    }
    auto doc = source();
    if (doc && *doc && left) --*left;
    return doc;
  };
  return std::optional<DocStream>(std::move(out));
}

Result<std::optional<QueryResponse>> series_value_rows(PgHandler& session, const Select& plan,
                                                       uint64_t row_cap,
                                                       const ValueFormat& format) {
  if (!plan.series || plan.distinct.kind != DistinctSpec::Kind::None || !plan.filter.empty() ||
      plan.row_filter || plan.columns.empty())
    return std::nullopt;
  const Series& series = *plan.series;
  for (const morvalen_pgplan::OrderKey& key : plan.order)
    if (key.field != series.name) return std::nullopt;
  for (size_t i = 0; i < plan.columns.size(); ++i)
    if (plan.columns[i].second != series.name ||
        (i < plan.column_exprs.size() && plan.column_exprs[i]))
      return std::nullopt;
  // Rows a DECLARE CURSOR captures go through the general projection.
  if (const CaptureSlot& capture = session.cursor_capture) {
    std::lock_guard lock(capture->mu);
    if (capture->value) return std::nullopt;
  }
  if (auto ok = check_counts(plan); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_interrupts(session); !ok) return std::unexpected(std::move(ok.error()));
  const bool reversed = !plan.order.empty() && plan.order.front().ascending != (series.step > 0);
  const morvalen_pgcatalog::TableDef source = series_table(series);
  auto schema = std::make_shared<const std::vector<halvern::api::results::FieldInfo>>(
      row_schema(session, source.columns, plan.columns, plan.column_exprs));
  std::optional<uint64_t> left;
  if (plan.limit) left = static_cast<uint64_t>(*plan.limit);
  if (row_cap > 0) left = left ? std::min(*left, row_cap) : row_cap;
  QueryResponse r;
  r.tag = "SELECT";
  r.schema = schema;
  r.rows = std::make_unique<SeriesValueRows>(std::move(schema), series, reversed,
                                             static_cast<uint64_t>(plan.offset), left, format,
                                             session.backend());
  r.append_row_count = true;
  return std::optional<QueryResponse>(std::move(r));
}

Result<std::vector<ResultRow>> query_rows(PgHandler& session, const Statement& statement) {
  if (const auto* r = std::get_if<Statement::ConstRows>(&statement.value)) {
    if (auto ok = check_row_counts(r->offset, r->limit); !ok)
      return std::unexpected(std::move(ok.error()));
    std::vector<ResultRow> rows;
    rows.reserve(r->rows.size());
    for (const auto& row : r->rows) rows.emplace_back(row.begin(), row.end());
    return rows;
  }
  auto described = rows_with_schema(session, statement);
  if (!described) return std::unexpected(std::move(described.error()));
  return std::move(described->rows);
}

Result<morvalen_pgcatalog::TableDef> select_source_def(PgHandler& session, const Select& plan) {
  if (plan.join) {
    auto def = morvalen_pgplan::join_output_def(
        *plan.join, [&session](std::string_view t) { return session.lookup(t); });
    if (!def) return std::unexpected(PgHandler::err(def.error()));
    return std::move(*def);
  }
  if (plan.series) return series_table(*plan.series);
  std::optional<morvalen_pgcatalog::TableDef> def = session.lookup(plan.table);
  if (!def)
    return std::unexpected(PgHandler::err(morvalen_pgplan::Error::undefined_table(plan.table)));
  return std::move(*def);
}

Result<void> check_row_counts(int64_t offset, std::optional<int64_t> limit) {
  if (offset < 0)
    return std::unexpected(user_error(kNegativeOffsetCode, std::string(kNegativeOffset)));
  if (limit && *limit < 0)
    return std::unexpected(user_error(kNegativeLimitCode, std::string(kNegativeLimit)));
  return {};
}

DocSource series_rows(PgHandler& session, const Series& series, const BsonDocument& filter) {
  auto cursor = std::make_shared<SeriesCursor>(series, filter, false, is_int4(series_table(series)),
                                               session.backend());
  return [cursor]() { return cursor->next(); };
}

}  // namespace morvalen_pgserver
