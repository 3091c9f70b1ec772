// COPY FROM STDIN: the data, done and fail messages. Data is read as it
// arrives and written in batches inside the statement's transaction; the
// COPY answers "COPY n" itself at CopyDone.
#include "copy_in.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "copy_values.h"
#include "halvern/api/results.h"
#include "integrity/column_defaults.h"
#include "integrity/foreign_keys.h"
#include "integrity/row_checks.h"
#include "integrity/row_writes.h"
#include "integrity/sequences.h"
#include "integrity/unique_violations.h"
#include "morvalen_pgplan/stored_row.h"
#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/server.h"
#include "morvalen_pgserver/setting_values.h"
#include "morvalen_storage/records.h"
#include "morvalen_storage/storage.h"

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_pgplan::CopyFormat;

// Raw data gathered before a batch is read and written: large enough that
// the store sees few, big inserts, small enough to keep memory flat.
constexpr size_t kBatchBytes = size_t{1} << 20;

constexpr std::string_view kNoCopy = "COPY data arrived with no COPY in progress";
constexpr std::string_view kCopyFailed = "COPY from stdin failed: ";
constexpr std::string_view kCopyTag = "COPY";
constexpr std::string_view kCouldNotInsert = "could not insert COPY rows";
constexpr std::string_view kTransactionFailed = "transaction failed";

std::shared_ptr<CopyInState> current(PgHandler& s) {
  std::lock_guard lock(s.copy_in.mu);
  return s.copy_in.value;
}

std::shared_ptr<CopyInState> take(PgHandler& s) {
  std::lock_guard lock(s.copy_in.mu);
  return std::exchange(s.copy_in.value, nullptr);
}

halvern::HalvernError column_count(size_t expected, size_t got) {
  return user_error("22P04", fmt::format("extra or missing columns for COPY (expected {}, got {})",
                                         expected, got));
}

// The most bytes of a value an error's context shows, as PostgreSQL does.
constexpr size_t kContextValueBytes = 100;

std::string shown_value(std::string_view value) {
  if (value.size() <= kContextValueBytes) return std::string(value);
  size_t cut = kContextValueBytes;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return std::string(value.substr(0, cut)) + "...";
}

// Whether a CSV row took more than one line: a quoted field of it holds a
// line break.
bool spans_lines(const CopyRow& row) {
  for (const auto& field : row)
    if (field && field->find_first_of("\r\n") != std::string::npos) return true;
  return false;
}

// A value that did not convert, with the place it came from: the table,
// the line and the column, and the value as the data gave it.
halvern::HalvernError at_value(PgHandler& s, const CopyInState& st, size_t column,
                               std::string_view value, halvern::HalvernError e) {
  if (e.kind() != halvern::error::ErrorKind::UserError || st.lines_unsure) return e;
  std::string name = st.field_names[column];
  if (name == morvalen_pgcatalog::kPrimaryKeyField)
    if (auto def = s.lookup(st.table_name))
      for (const auto& c : def->columns)
        if (c.pk) name = c.name;
  auto info = std::move(e).into_error_info();
  info.where_context = fmt::format("COPY {}, line {}, column {}: \"{}\"", st.table_name, st.lines,
                                   name, shown_value(value));
  return halvern::HalvernError::user_error(std::move(info));
}

// Whether a row's fields may be appended as they come: each column is
// copied once and none is named like a companion field, so no field is
// set twice and no companion is left to remove. Then a row is built as
// append_row_field would build it, without a search of the row per field.
bool plain_appends(CopyInState& st) {
  if (st.plain_appends) return *st.plain_appends;
  bool plain = true;
  for (size_t i = 0; i < st.field_names.size() && plain; ++i) {
    if (st.field_names[i].starts_with(morvalen_pgplan::kCompanionPrefix)) plain = false;
    for (size_t j = 0; j < i && plain; ++j)
      if (st.field_names[j] == st.field_names[i]) plain = false;
  }
  st.plain_appends = plain;
  return plain;
}

// The pending data read into rows of fields; at the end of the data the
// reader's last line and its end checks too.
halvern::Result<std::vector<CopyRow>> feed_rows(CopyInState& st, bool final) {
  std::vector<CopyRow> rows;
  auto fed = std::visit([&](auto& reader) { return reader.feed(st.pending, rows); }, st.reader);
  st.pending.clear();
  if (!fed) return std::unexpected(std::move(fed.error()));
  if (final) {
    auto* text = std::get_if<CopyTextReader>(&st.reader);
    auto done =
        text != nullptr ? text->finish(rows) : std::get<CopyBinaryReader>(st.reader).finish();
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return rows;
}

std::vector<CopyTextKind> text_kinds(const CopyInState& st) {
  std::vector<CopyTextKind> kinds;
  if (st.format == CopyFormat::Binary) return kinds;
  kinds.reserve(st.type_names.size());
  for (const std::string& type : st.type_names) kinds.push_back(copy_text_kind(type));
  return kinds;
}

// A text or CSV row: counted, and its width checked.
halvern::Result<void> count_text_row(CopyInState& st, const CopyRow& row) {
  ++st.lines;
  if (st.format == CopyFormat::Csv && spans_lines(row)) st.lines_unsure = true;
  if (row.size() != st.field_names.size())
    return std::unexpected(column_count(st.field_names.size(), row.size()));
  return {};
}

// The rows' documents, as the general path completes and checks them.
halvern::Result<std::vector<BsonDocument>> row_documents(PgHandler& s, CopyInState& st,
                                                         std::vector<CopyRow>& rows) {
  const auto zone = s.session_timezone();
  const bool binary = st.format == CopyFormat::Binary;
  const size_t width = st.field_names.size();
  const bool appends = plain_appends(st);
  const std::vector<CopyTextKind> kinds = text_kinds(st);
  std::vector<BsonDocument> docs;
  docs.reserve(rows.size());
  for (auto& row : rows) {
    if (!binary) {
      if (auto counted = count_text_row(st, row); !counted) return std::unexpected(counted.error());
    } else if (row.size() != width) {
      return std::unexpected(column_count(width, row.size()));
    }
    BsonDocument doc;
    if (!st.spare_docs.empty()) {
      doc = std::move(st.spare_docs.back());
      st.spare_docs.pop_back();
    }
    // Room for a key the insert adds (a serial default) without a move.
    doc.reserve(width + 1);
    for (size_t i = 0; i < width; ++i) {
      if (!row[i]) {
        if (appends)
          doc.append(st.field_names[i], BsonValue());
        else
          morvalen_pgplan::append_row_field(doc, st.field_names[i], BsonValue());
        continue;
      }
      // A text field is the value as it stands: the field's own string
      // moves into it, where a copy cost an allocation for all but short
      // text.
      auto value = binary ? copy_binary_value(*row[i], st.type_names[i], zone)
                   : kinds[i] == CopyTextKind::Text
                       ? halvern::Result<BsonValue>(BsonValue(std::move(*row[i])))
                       : copy_text_value(*row[i], kinds[i], st.type_names[i], zone);
      if (!value) {
        if (binary) return std::unexpected(std::move(value.error()));
        return std::unexpected(at_value(s, st, i, *row[i], std::move(value.error())));
      }
      BsonValue stored = morvalen_pgplan::stored_column_value(st.type_names[i], std::move(*value));
      // A timestamp with a sub-millisecond part comes as a document the
      // general path splits into its stored field and companion.
      if (appends && !stored.is_document())
        doc.append(st.field_names[i], std::move(stored));
      else
        morvalen_pgplan::append_row_field(doc, st.field_names[i], std::move(stored));
    }
    docs.push_back(std::move(doc));
  }
  std::visit([&](auto& reader) { reader.recycle(rows); }, st.reader);
  return docs;
}

// The batch's documents, emptied, for the next batch's rows.
void keep_spare_docs(CopyInState& st, std::vector<BsonDocument>& docs) {
  st.spare_docs.clear();
  st.spare_docs.reserve(docs.size());
  for (BsonDocument& doc : docs) {
    doc.clear();
    st.spare_docs.push_back(std::move(doc));
  }
  docs.clear();
}

// Where a batch's rows go to the store as bytes built straight from their
// fields, with no row document between them: text or CSV data, each
// column appended plainly as a scalar, into a table that completes nothing
// (a column with a sequence or a default is copied, and none has a type
// modifier) and checks nothing but NOT NULL (no CHECK, no foreign key).
// Then the rows are the bytes the general path stores, and only a NOT NULL
// column is looked at: the copy position of each, and of the primary key
// (none: the rows take a new ObjectId).
struct DirectColumns {
  std::vector<size_t> not_null;
  std::optional<size_t> key;
};

std::optional<DirectColumns> direct_columns(CopyInState& st,
                                            const morvalen_pgcatalog::TableDef& def,
                                            const std::vector<CopyTextKind>& kinds) {
  if (st.format == CopyFormat::Binary || !plain_appends(st)) return std::nullopt;
  if (!def.check_constraints.empty() || !def.foreign_keys.empty()) return std::nullopt;
  for (CopyTextKind kind : kinds)
    if (kind == CopyTextKind::Cast) return std::nullopt;
  auto position = [&](std::string_view field) -> std::optional<size_t> {
    for (size_t i = 0; i < st.field_names.size(); ++i)
      if (st.field_names[i] == field) return i;
    return std::nullopt;
  };
  DirectColumns out;
  size_t keys = 0;
  for (const auto& c : def.columns) {
    if (c.typmod >= 0) return std::nullopt;
    if (c.pk) ++keys;
    const bool completed = c.sequence || c.default_;
    if (c.nullable && !c.pk && !completed) continue;
    // A NOT NULL column the COPY leaves out fails on the general path; a
    // column with a sequence or a default is completed there.
    auto at = position(c.pk ? morvalen_pgcatalog::kPrimaryKeyField : std::string_view(c.name));
    if (!at) return std::nullopt;
    if (!c.nullable || c.pk) out.not_null.push_back(*at);
  }
  if (keys > 1) return std::nullopt;
  out.key = position(morvalen_pgcatalog::kPrimaryKeyField);
  return out;
}

// The rows' bytes, `_id` first, as encode_stored_rows gives the general
// path's row documents; none when a row's NOT NULL column is null, which
// the general path reports with the row. A value that does not convert
// fails here as it does there: the first in row and column order.
halvern::Result<std::optional<StoredRows>> direct_rows(PgHandler& s, CopyInState& st,
                                                       const DirectColumns& columns,
                                                       const std::vector<CopyTextKind>& kinds,
                                                       std::vector<CopyRow>& rows) {
  for (const CopyRow& row : rows)
    for (size_t at : columns.not_null)
      if (at < row.size() && !row[at]) return std::optional<StoredRows>();
  const auto zone = s.session_timezone();
  const size_t width = st.field_names.size();
  StoredRows out;
  std::vector<BsonValue> values(width);
  for (auto& row : rows) {
    if (auto counted = count_text_row(st, row); !counted) return std::unexpected(counted.error());
    for (size_t i = 0; i < width; ++i) {
      if (!row[i]) {
        values[i] = BsonValue();
        continue;
      }
      auto value = kinds[i] == CopyTextKind::Text
                       ? halvern::Result<BsonValue>(BsonValue(std::move(*row[i])))
                       : copy_text_value(*row[i], kinds[i], st.type_names[i], zone);
      if (!value) return std::unexpected(at_value(s, st, i, *row[i], std::move(value.error())));
      values[i] = morvalen_pgplan::stored_column_value(st.type_names[i], std::move(*value));
    }
    const size_t start = out.bytes.size();
    out.bytes.append(4, '\0');
    morvalen_core::append_element(
        out.bytes, morvalen_pgcatalog::kPrimaryKeyField,
        columns.key ? values[*columns.key] : BsonValue(morvalen_storage::new_object_id()));
    for (size_t i = 0; i < width; ++i)
      if (i != columns.key) morvalen_core::append_element(out.bytes, st.field_names[i], values[i]);
    out.bytes.push_back('\0');
    const auto size = static_cast<uint32_t>(out.bytes.size() - start);
    for (size_t k = 0; k < 4; ++k)
      out.bytes[start + k] = static_cast<char>((size >> (8 * k)) & 0xFF);
    if (start == 0 && rows.size() > 1) reserve_stored_rows(out, rows.size());
  }
  view_stored_rows(out);
  std::visit([&](auto& reader) { reader.recycle(rows); }, st.reader);
  return std::optional<StoredRows>(std::move(out));
}

bool transaction_open(PgHandler& s) {
  if (s.in_transaction.load() || s.extended_group.load()) return true;
  std::lock_guard lock(s.user_txn_mu);
  return s.user_txn && s.user_txn->is_open();
}

// Completes, checks and inserts one batch as INSERT would, in the open
// transaction; outside any, in the implicit one the COPY opens now.
// Inserts a batch's rows; any row the store refuses fails the batch.
halvern::Result<void> insert_encoded(PgHandler& s, const CopyInState& st,
                                     const morvalen_pgcatalog::TableDef& def,
                                     const StoredRows& encoded) {
  auto put = s.storage().insert_views(s.current_database(), s.collection_of(st.table_name),
                                      encoded.views, true);
  if (!put) return std::unexpected(PgHandler::storage_err(kCouldNotInsert, std::move(put.error())));
  if (!put->second.empty())
    return std::unexpected(write_error(st.table_name, def, put->second.front()));
  if (put->first != encoded.views.size())
    return std::unexpected(PgHandler::storage_err(
        kCouldNotInsert, fmt::format("{} of {} rows stored", put->first, encoded.views.size())));
  return {};
}

// Runs `body`, which writes `count` rows, in the open transaction; outside
// any, in the implicit one the COPY opens now.
halvern::Result<void> in_copy_transaction(PgHandler& s, CopyInState& st, size_t count,
                                          const std::function<halvern::Result<void>()>& body);

// Completes, checks and inserts one batch as INSERT would.
halvern::Result<void> write_batch(PgHandler& s, CopyInState& st, std::vector<BsonDocument>& docs) {
  if (docs.empty()) return {};
  auto def = s.lookup(st.table_name);
  if (!def)
    return std::unexpected(PgHandler::err(morvalen_pgplan::Error::undefined_table(st.table_name)));
  return in_copy_transaction(s, st, docs.size(), [&]() -> halvern::Result<void> {
    if (auto ok = apply_serial_defaults(s, *def, docs); !ok) return ok;
    apply_column_defaults(*def, docs);
    const morvalen_pgplan::TimeZoneSetting zone = s.session_timezone();
    for (auto& row : docs) {
      if (auto ok = fit_type_modifiers(*def, row); !ok) return ok;
      if (auto ok = check_row_constraints(*def, row, &zone); !ok) return ok;
    }
    if (auto ok = check_inserted_references(s, *def, docs); !ok) return ok;
    return insert_encoded(s, st, *def, encode_stored_rows(docs, false));
  });
}

halvern::Result<void> in_copy_transaction(PgHandler& s, CopyInState& st, size_t count,
                                          const std::function<halvern::Result<void>()>& body) {
  if (!st.owns_transaction && !transaction_open(s)) {
    if (auto begun = s.begin_implicit(); !begun) return begun;
    st.owns_transaction = true;
  }
  std::lock_guard lock(s.user_txn_mu);
  if (!s.user_txn)
    return std::unexpected(PgHandler::storage_err(kTransactionFailed, "no open transaction"));
  auto ran = s.storage().with_user_transaction(
      *s.user_txn, [&]() -> std::expected<halvern::Result<void>, morvalen_storage::StorageError> {
        return body();
      });
  if (!ran)
    return std::unexpected(PgHandler::storage_err(kTransactionFailed, std::move(ran.error())));
  if (!*ran) return std::move(*ran);
  st.rows += count;
  return {};
}

// Reads and writes what is pending; on the blocking pool.
halvern::Result<void> run_batch(PgHandler& s, CopyInState& st, bool final) {
  s.install_user_types();
  auto rows = feed_rows(st, final);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return {};
  if (auto def = s.lookup(st.table_name)) {
    const std::vector<CopyTextKind> kinds = text_kinds(st);
    if (auto columns = direct_columns(st, *def, kinds)) {
      auto encoded = direct_rows(s, st, *columns, kinds, *rows);
      if (!encoded) return std::unexpected(std::move(encoded.error()));
      if (*encoded)
        return in_copy_transaction(s, st, (*encoded)->views.size(), [&]() -> halvern::Result<void> {
          // Every row holds its sequences' columns: each sequence is still
          // read, so one that is gone fails as on the general path.
          std::vector<BsonDocument> none;
          if (auto ok = apply_serial_defaults(s, *def, none); !ok) return ok;
          return insert_encoded(s, st, *def, **encoded);
        });
    }
  }
  auto docs = row_documents(s, st, *rows);
  if (!docs) return std::unexpected(std::move(docs.error()));
  auto written = write_batch(s, st, *docs);
  if (written && !final) keep_spare_docs(st, *docs);
  return written;
}

// A failed COPY stores nothing: its own transaction is rolled back, an
// enclosing block or group is marked failed.
void abandon(PgHandler& s, CopyInState& st) {
  if (st.owns_transaction) {
    st.owns_transaction = false;
    (void)s.rollback_implicit();
  } else {
    s.mark_failed();
  }
}

}  // namespace

asio::awaitable<halvern::Result<void>> PgHandler::on_copy_data(
    FramedSocket&, const halvern::messages::copy::CopyData& message) {
  auto state = current(*this);
  if (!state) co_return std::unexpected(user_error("57014", std::string(kNoCopy)));
  state->pending.append(message.data.view());
  if (state->pending.size() < kBatchBytes) co_return halvern::Result<void>{};
  auto call = server::on_pool<halvern::Result<void>>([this, st = state.get()] {
    auto ran = run_batch(*this, *st, false);
    if (!ran) abandon(*this, *st);
    return ran;
  });
  auto ran = co_await std::move(call);
  if (!ran) {
    std::lock_guard lock(copy_in.mu);
    if (copy_in.value == state) copy_in.value = nullptr;
  }
  co_return ran;
}

asio::awaitable<halvern::Result<void>> PgHandler::on_copy_done(
    FramedSocket& socket, const halvern::messages::copy::CopyDone&) {
  auto state = take(*this);
  if (!state) co_return halvern::Result<void>{};
  auto call =
      server::on_pool<halvern::Result<void>>([this, st = state.get()]() -> halvern::Result<void> {
        auto ran = run_batch(*this, *st, true);
        if (!ran) {
          abandon(*this, *st);
          return ran;
        }
        if (st->owns_transaction) {
          st->owns_transaction = false;
          return commit_implicit();
        }
        return {};
      });
  if (auto ran = co_await std::move(call); !ran) co_return ran;
  if (auto sent = co_await flush_notices(socket); !sent) co_return sent;
  const halvern::messages::HalvernBackendMessage complete{
      halvern::api::results::Tag(std::string(kCopyTag))
          .with_rows(state->rows)
          .into_command_complete()};
  co_return co_await socket.send(complete);
}

asio::awaitable<halvern::HalvernError> PgHandler::on_copy_fail(
    FramedSocket&, const halvern::messages::copy::CopyFail& message) {
  if (auto state = take(*this)) {
    auto call =
        server::on_pool<halvern::Result<void>>([this, st = state.get()]() -> halvern::Result<void> {
          abandon(*this, *st);
          return {};
        });
    (void)co_await std::move(call);
  }
  co_return user_error("57014", std::string(kCopyFailed) + message.message);
}

}  // namespace morvalen_pgserver
