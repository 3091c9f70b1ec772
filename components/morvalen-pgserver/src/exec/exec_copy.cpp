// COPY and CREATE TABLE AS.
//
// COPY FROM STDIN only starts here: the state goes to the session's slot
// and the CopyData hooks (copy_in.cpp) read and write the rows. COPY TO
// STDOUT answers with a stream that encodes one row per poll. CREATE TABLE
// AS runs a CREATE TABLE and an INSERT through the executor, as if the
// client had sent them.
#include <memory>
#include <utility>

#include "executor_internal.h"
#include "morvalen_pgplan/row_build.h"
#include "morvalen_pgserver/const_rows.h"
#include "morvalen_pgserver/result_columns.h"
#include "morvalen_pgserver/row_stream.h"
#include "morvalen_pgserver/select_rows.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_pgserver/value_binary.h"
#include "morvalen_storage/storage.h"
#include "wire/copy_in.h"
#include "wire/copy_out.h"

namespace morvalen_pgserver::exec {
namespace {

namespace results = halvern::api::results;
using halvern::api::results::FieldInfo;
using halvern::messages::data::DataRow;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgcatalog::Column;
using morvalen_pgcatalog::TableDef;
using morvalen_pgplan::CopyFormat;

constexpr std::string_view kQueryNotSupported = "COPY over this statement is not supported yet";
constexpr std::string_view kCouldNotRead = "could not read";
constexpr std::string_view kCouldNotDecode = "could not decode a row";
constexpr std::string_view kBlockEnded = "the transaction this COPY reads in has ended";
constexpr std::string_view kCreateTableAsTag = "CREATE TABLE AS";
constexpr std::string_view kSelectTag = "SELECT";

halvern::HalvernError undefined_table(const std::string& name) {
  return PgHandler::err(morvalen_pgplan::Error::undefined_table(name));
}

// The copied columns: all in definition order, or those listed, in list
// order.
halvern::Result<std::vector<const Column*>> copied_columns(const TableDef& def,
                                                           const std::vector<std::string>& names) {
  std::vector<const Column*> out;
  if (names.empty()) {
    for (const auto& c : def.columns) out.push_back(&c);
    return out;
  }
  for (const auto& name : names) {
    // A column listed twice would take one of its two values silently.
    for (const Column* seen : out)
      if (seen->name == name)
        return std::unexpected(
            user_error("42701", "column \"" + name + "\" specified more than once"));
    const Column* found = nullptr;
    for (const auto& c : def.columns)
      if (c.name == name) {
        found = &c;
        break;
      }
    if (found == nullptr)
      return std::unexpected(user_error(
          "42703", "column \"" + name + "\" of relation \"" + def.table + "\" does not exist"));
    out.push_back(found);
  }
  return out;
}

std::string field_of(const TableDef& def, const Column& c) {
  return def.field_of(c.name).value_or(c.name);
}

bool copyable_query(const St& query) {
  return std::holds_alternative<St::Select>(query.value) ||
         std::holds_alternative<St::ConstSelect>(query.value) ||
         std::holds_alternative<St::ConstRows>(query.value);
}

ExecResult copy_out(CopyFormat format, size_t columns, CopyRowSource rows,
                    std::shared_ptr<BackendEntry> backend) {
  halvern::api::copy::CopyResponse response;
  response.format = format == CopyFormat::Binary ? 1 : 0;
  response.columns = columns;
  response.data = copy_out_stream(std::move(rows), format, std::move(backend));
  Responses out;
  out.emplace_back(results::CopyOut{std::move(response)});
  return out;
}

// Documents a paged read takes at once: a page is about what one
// CopyData flush sends, so a COPY holds little more than that.
constexpr size_t kCopyPageDocs = 1024;
constexpr size_t kCopyPageBytes = 1 << 20;

bool in_transaction_now() { return morvalen_storage::ACTIVE_TXN_SESSION != nullptr; }

// Whether a COPY inside a transaction may read its rows in it as they go
// out, after the statement itself has returned: only when its data is
// sent before the session runs anything else (not so for a statement of
// a query string of several, whose responses go out after the last, nor
// when the transaction ends first), so that the transaction is still the
// COPY's own, as it was, at every read. The session outlives the stream.
bool streams_in_transaction(const PgHandler& session) {
  return in_transaction_now() && session.results_sent_at_once.load();
}

// The session whose transaction a streaming COPY reads in; none outside
// a transaction.
PgHandler* reading_block(PgHandler& session) {
  return streams_in_transaction(session) ? &session : nullptr;
}

// `read()` (a store result) inside the session's open transaction.
template <typename Read>
auto in_block(PgHandler& session, Read&& read) -> decltype(read()) {
  std::lock_guard lock(session.user_txn_mu);
  if (!session.user_txn || !session.user_txn->is_open())
    return std::unexpected(morvalen_storage::StorageError::internal(std::string(kBlockEnded)));
  return session.storage().with_user_transaction(*session.user_txn, read);
}

// The stored documents of a table, encoded over `schema` one per call:
// those given whole, or else those of `pages` one page at a time, read in
// `block`'s transaction when there is one.
struct TableRows {
  std::vector<std::string> docs;
  size_t next = 0;
  std::shared_ptr<morvalen_storage::CollectionPages> pages;
  PgHandler* block = nullptr;
  results::Schema schema;
  std::vector<std::string> fields;
  ValueFormat format;

  std::optional<halvern::Result<DataRow>> operator()() {
    if (next == docs.size() && pages) {
      auto read = [this] { return pages->next_page(kCopyPageDocs, kCopyPageBytes); };
      auto page = block != nullptr ? in_block(*block, read) : read();
      if (!page) {
        pages.reset();
        return halvern::Result<DataRow>(
            std::unexpected(PgHandler::storage_err(kCouldNotRead, std::move(page.error()))));
      }
      if (page->empty()) pages.reset();
      docs = std::move(*page);
      next = 0;
    }
    if (next == docs.size()) return std::nullopt;
    std::string raw = std::move(docs[next++]);
    auto doc = morvalen_core::decode_document(raw);
    if (!doc)
      return halvern::Result<DataRow>(
          std::unexpected(PgHandler::storage_err(kCouldNotDecode, std::move(doc.error()))));
    results::DataRowEncoder encoder(schema);
    for (size_t i = 0; i < fields.size(); ++i) {
      const FieldInfo& field = (*schema)[i];
      auto value = copy_reassemble(*doc, fields[i], field.type);
      auto ok = encode_field_value(encoder, field, value ? &*value : nullptr, format);
      if (!ok) return halvern::Result<DataRow>(std::unexpected(std::move(ok.error())));
    }
    return halvern::Result<DataRow>(encoder.finish());
  }
};

// A query's result as a COPY: the query runs as a client's would, its
// columns in the COPY's format.
ExecResult copy_query(ExecContext& cx, const St& query, CopyFormat format) {
  if (!copyable_query(query))
    return std::unexpected(user_error("0A000", std::string(kQueryNotSupported)));
  PgHandler& session = cx.session;
  const bool streams = !in_transaction_now() || streams_in_transaction(session);
  const bool saved = session.binary_results.exchange(format == CopyFormat::Binary);
  const bool paged = std::exchange(PAGED_TABLE_READS, streams);
  auto ran = session.execute(query.clone(), 0);
  PAGED_TABLE_READS = paged;
  session.binary_results.store(saved);
  if (!ran) return std::unexpected(std::move(ran.error()));
  auto* rows = ran->empty() ? nullptr : ran->front().get<results::QueryResponse>();
  if (rows == nullptr) return std::unexpected(user_error("0A000", std::string(kQueryNotSupported)));
  const size_t columns = rows->schema ? rows->schema->size() : 0;
  if (!streams && rows->rows) {
    // Rows made as they are pulled are made now, inside the transaction
    // they belong to.
    std::vector<DataRow> made;
    while (auto item = rows->rows->next()) {
      if (!*item) return std::unexpected(std::move(item->error()));
      made.push_back(std::move(**item));
    }
    rows->rows = std::make_unique<EncodedRows>(std::move(made));
  }
  std::shared_ptr<results::RowStream> stream(std::move(rows->rows));
  // Rows made as they are pulled (a table read a page at a time, a join)
  // read in the transaction the COPY began in, as they would have inside
  // the statement.
  CopyRowSource source =
      [stream, block = reading_block(session)]() -> std::optional<halvern::Result<DataRow>> {
    if (!stream) return std::nullopt;
    if (block == nullptr) return stream->next();
    using Pulled = std::optional<halvern::Result<DataRow>>;
    auto pulled = in_block(*block, [&]() -> std::expected<Pulled, morvalen_storage::StorageError> {
      return stream->next();
    });
    if (!pulled)
      return halvern::Result<DataRow>(
          std::unexpected(PgHandler::storage_err(kCouldNotRead, std::move(pulled.error()))));
    return std::move(*pulled);
  };
  return copy_out(format, columns, std::move(source), session.backend());
}

}  // namespace

ExecResult branch(ExecContext& cx, St::CopyFrom&& s) {
  PgHandler& session = cx.session;
  auto def = session.lookup(s.table);
  if (!def) return std::unexpected(undefined_table(s.table));
  auto columns = copied_columns(*def, s.columns);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto state = std::make_shared<CopyInState>();
  state->table_name = s.table;
  for (const Column* c : *columns) {
    state->field_names.push_back(field_of(*def, *c));
    state->type_names.push_back(c->type);
  }
  state->format = s.format;
  if (s.format == CopyFormat::Binary)
    state->reader = CopyBinaryReader();
  else
    state->reader = CopyTextReader(s.format == CopyFormat::Csv);
  {
    std::lock_guard lock(session.copy_in.mu);
    session.copy_in.value = state;
  }
  halvern::api::copy::CopyResponse response;
  response.format = s.format == CopyFormat::Binary ? 1 : 0;
  response.columns = columns->size();
  Responses out;
  out.emplace_back(results::CopyIn{std::move(response)});
  return out;
}

ExecResult branch(ExecContext& cx, St::CopyTo&& s) {
  if (s.query) return copy_query(cx, **s.query, s.format);
  PgHandler& session = cx.session;
  auto def = session.lookup(s.table);
  if (!def) return std::unexpected(undefined_table(s.table));
  auto columns = copied_columns(*def, s.columns);
  if (!columns) return std::unexpected(std::move(columns.error()));
  const bool binary = s.format == CopyFormat::Binary;
  auto fields = std::make_shared<std::vector<FieldInfo>>();
  TableRows rows;
  for (const Column* c : *columns) {
    WireType type = type_for_name(c->type);
    const auto format = binary && binary_encodable(type) ? results::FieldFormat::Binary
                                                         : results::FieldFormat::Text;
    FieldInfo field(c->name, std::nullopt, std::nullopt, std::move(type), format);
    field.type_modifier = c->typmod;
    fields->push_back(std::move(field));
    rows.fields.push_back(field_of(*def, *c));
  }
  // An emulated catalog relation's rows are made now; a table's stored
  // documents are decoded one per poll.
  auto emulated = session.virtual_rows(s.table, BsonDocument{});
  if (!emulated) return std::unexpected(std::move(emulated.error()));
  if (*emulated) {
    for (const auto& doc : **emulated) rows.docs.push_back(morvalen_core::encode_document(doc));
  } else if (!in_transaction_now() || streams_in_transaction(session)) {
    // The rows are read as they go out, a page at a time: outside a
    // transaction all from the snapshot of the first page, inside one in
    // that transaction, which sees its own writes.
    auto pages = session.storage().read_in_pages(session.current_database(),
                                                 session.collection_of(s.table));
    if (!pages)
      return std::unexpected(PgHandler::storage_err(kCouldNotRead, std::move(pages.error())));
    rows.pages = std::move(*pages);
    rows.block = reading_block(session);
  } else {
    // Else inside a transaction they are read now, while it is the
    // COPY's own.
    auto docs =
        session.storage().find_matching(session.current_database(),
                                        session.collection_of(s.table), BsonDocument{});
    if (!docs)
      return std::unexpected(PgHandler::storage_err(kCouldNotRead, std::move(docs.error())));
    rows.docs = std::move(*docs);
  }
  rows.schema = std::move(fields);
  rows.format = cx.format;
  const size_t count = rows.fields.size();
  return copy_out(s.format, count, std::move(rows), session.backend());
}

ExecResult branch(ExecContext& cx, St::CreateTableAs&& s) {
  PgHandler& session = cx.session;
  if (session.lookup(s.table)) {
    if (s.if_not_exists) return completed(results::Tag(std::string(kCreateTableAsTag)));
    return std::unexpected(user_error("42P07", "relation \"" + s.table + "\" already exists"));
  }
  const St& query = *s.query;
  if (!copyable_query(query))
    return std::unexpected(user_error("0A000", std::string(kQueryNotSupported)));

  // The result's descriptions, and its rows unless WITH NO DATA.
  std::vector<FieldInfo> fields;
  std::vector<ResultRow> result;
  const auto* select = std::get_if<St::Select>(&query.value);
  if (const auto* cs = std::get_if<St::ConstSelect>(&query.value)) {
    for (const auto& c : cs->columns)
      fields.push_back(field_sourced(session, c.name, wire_type(c.type), c.typmod, std::nullopt));
    if (s.with_data) {
      auto rows = const_rows(session, *cs);
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (auto& row : *rows) {
        ResultRow r;
        for (auto& v : row) r.emplace_back(std::move(v));
        result.push_back(std::move(r));
      }
    }
  } else if (!s.with_data && select != nullptr) {
    // WITH NO DATA never runs the query: a failure in it (a division by
    // zero) must not stop the table from being created.
    auto source = select_source_def(session, *select);
    if (!source) return std::unexpected(std::move(source.error()));
    fields = row_schema(session, source->columns, select->columns, select->column_exprs);
  } else {
    auto described = rows_with_schema(session, query);
    if (!described) return std::unexpected(std::move(described.error()));
    fields = std::move(described->fields);
    if (s.with_data) result = std::move(described->rows);
  }

  if (s.column_names.size() > fields.size())
    return std::unexpected(user_error("42601", "too many column names were specified"));
  TableDef def;
  def.table = s.table;
  def.temp = s.temporary;
  std::vector<std::string> names;
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string name = i < s.column_names.size() ? s.column_names[i] : fields[i].name;
    for (const auto& seen : names)
      if (seen == name)
        return std::unexpected(
            user_error("42701", "column \"" + name + "\" specified more than once"));
    auto type = internal_type_name(fields[i].type);
    if (!type)
      return std::unexpected(user_error("0A000", "CREATE TABLE AS over a column of type " +
                                                     std::string(fields[i].type.name()) +
                                                     " is not supported yet"));
    Column column;
    column.name = name;
    column.type = std::move(*type);
    def.columns.push_back(std::move(column));
    names.push_back(std::move(name));
  }

  std::vector<BsonDocument> docs;
  docs.reserve(result.size());
  for (auto& row : result) {
    std::vector<BsonValue> values;
    values.reserve(row.size());
    for (auto& v : row) values.push_back(v ? std::move(*v) : BsonValue());
    auto doc = morvalen_pgplan::insert_row(def, names, false, std::move(values));
    if (!doc) return std::unexpected(PgHandler::err(doc.error()));
    docs.push_back(std::move(*doc));
  }

  if (auto created = session.execute(St(St::CreateTable{def.clone(), false}), cx.row_limit);
      !created)
    return std::unexpected(std::move(created.error()));
  if (!s.with_data) return completed(results::Tag(std::string(kCreateTableAsTag)));
  const uint64_t count = docs.size();
  if (count > 0) {
    St::Insert insert;
    insert.table = s.table;
    insert.rows = std::move(docs);
    insert.columns = names;
    if (auto inserted = session.execute(St(std::move(insert)), cx.row_limit); !inserted)
      return std::unexpected(std::move(inserted.error()));
  }
  return completed(results::Tag(std::string(kSelectTag)).with_rows(count));
}

}  // namespace morvalen_pgserver::exec
