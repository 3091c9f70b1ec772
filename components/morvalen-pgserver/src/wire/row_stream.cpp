// The six result row streams over their owned, already computed items.
#include "morvalen_pgserver/row_stream.h"

#include <utility>

#include "character_text.h"
#include "morvalen_pgplan/stored_row.h"
#include "value_binary_internal.h"

namespace morvalen_pgserver {

// Turns computed rows, or documents pulled from a producer, into wire rows, one per poll. Each
// builder pairs its rows with an encode function inside a QueryResponse: ItemStream walks a
// vector, SourceStream calls a function for the next item, and both give each row a fresh encoder
// and return the finished row or the error. Cells go through encode_field_value, except in SHOW,
// which writes its one string directly. Projected rows can also be copied into a shared capture
// slot under its lock. row_fields goes the other way and splits an encoded row into views of its
// fields.
std::vector<std::optional<std::string_view>> row_fields(
    const halvern::messages::data::DataRow& row) {
  std::vector<std::optional<std::string_view>> out;
  // The returned views point into the row's own bytes, so they must not be used after those bytes
  // are gone.
  const std::string_view values = row.values;
  size_t at = 0;
  // Requiring four bytes for the length word keeps the read in bounds, and it also keeps the
  // subtraction below from wrapping, because the position is at most the size once the word is
  // passed.
  for (int16_t i = 0; i < row.column_count && at + 4 <= values.size(); ++i) {
    const int32_t length = wire_bytes::read_be32(values.data() + at);
    at += 4;
    // A length of -1 marks NULL and has no bytes after it, so the next length word follows
    // directly. A length beyond the remaining bytes also yields an empty entry.
    if (length < 0 || static_cast<size_t>(length) > values.size() - at) {
      out.emplace_back(std::nullopt);
      continue;
    }
    out.emplace_back(values.substr(at, static_cast<size_t>(length)));
    at += static_cast<size_t>(length);
  }
  return out;
}

namespace {

using halvern::Result;
using halvern::api::results::DataRowEncoder;
using halvern::api::results::Schema;
using halvern::messages::data::DataRow;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

using Poll = std::optional<Result<DataRow>>;

// Items consumed one per poll; `encode` writes one item's fields.
template <typename Item, typename Encode>
class ItemStream final : public RowStream {
 public:
  ItemStream(Schema schema, std::vector<Item> items, Encode encode)
      : schema_(std::move(schema)), items_(std::move(items)), encode_(std::move(encode)) {}

  Poll next() override {
    if (next_ >= items_.size()) return std::nullopt;
    // The index moves on before encoding, so an item that fails to encode is not tried again by a
    // later poll. The reference stays good because the vector is not changed after construction.
    const Item& item = items_[next_++];
    DataRowEncoder enc(schema_);
    auto ok = encode_(enc, *schema_, item);
    // The partly filled encoder is dropped here, so a failing row yields its error and no fields.
    if (!ok) return Result<DataRow>(std::unexpected(std::move(ok.error())));
    return Result<DataRow>(enc.finish());
  }

 private:
  Schema schema_;
  std::vector<Item> items_;
  size_t next_ = 0;
  Encode encode_;
};

// Items taken from a producer one per poll; its error ends the rows.
template <typename Item, typename Encode>
class SourceStream final : public RowStream {
 public:
  using Source = std::function<std::optional<Result<Item>>()>;
  SourceStream(Schema schema, Source source, Encode encode)
      : schema_(std::move(schema)), source_(std::move(source)), encode_(std::move(encode)) {}

  Poll next() override {
    if (done_) return std::nullopt;
    std::optional<Result<Item>> item = source_();
    // Both the end of the items and a producer error are recorded before returning, so the
    // producer is not called again after either. An encode error further down does not set the
    // flag.
    if (!item || !*item) done_ = true;
    if (!item) return std::nullopt;
    if (!*item) return Result<DataRow>(std::unexpected(std::move(item->error())));
    DataRowEncoder enc(schema_);
    auto ok = encode_(enc, *schema_, **item);
    if (!ok) return Result<DataRow>(std::unexpected(std::move(ok.error())));
    return Result<DataRow>(enc.finish());
  }

 private:
  Schema schema_;
  Source source_;
  Encode encode_;
  bool done_ = false;
};

template <typename Item, typename Encode>
QueryResponse response(std::string tag, Schema schema, std::vector<Item> items, Encode encode,
                       bool count = true) {
  QueryResponse r;
  r.tag = std::move(tag);
  // The schema is copied here first because the next statement moves it into the stream. The
  // response and its stream both need it.
  r.schema = schema;
  r.rows = std::make_unique<ItemStream<Item, Encode>>(std::move(schema), std::move(items),
                                                      std::move(encode));
  r.append_row_count = count;
  return r;
}

constexpr std::string_view kSelectTag = "SELECT";
constexpr std::string_view kShowTag = "SHOW";

}  // namespace

QueryResponse set_operation_rows(Schema schema, std::vector<OptionalValues> rows,
                                 ValueFormat format) {
  auto encode = [format = std::move(format)](DataRowEncoder& enc, const auto& fields,
                                             const OptionalValues& row) -> Result<void> {
    // The loop follows the schema, not the row: a short row or an empty entry passes a null
    // pointer for that column, and values beyond the last field are ignored. The field count thus
    // matches the schema.
    for (size_t i = 0; i < fields.size(); ++i) {
      const BsonValue* v = i < row.size() && row[i] ? &*row[i] : nullptr;
      if (auto ok = encode_field_value(enc, fields[i], v, format); !ok) return ok;
    }
    return {};
  };
  return response(std::string(kSelectTag), std::move(schema), std::move(rows), std::move(encode));
}

QueryResponse constant_rows(Schema schema, std::vector<Values> rows, ValueFormat format) {
  auto encode = [format = std::move(format)](DataRowEncoder& enc, const auto& fields,
                                             const Values& row) -> Result<void> {
    // As in set_operation_rows, missing trailing values become null pointers, but a present value
    // here has no empty state of its own.
    for (size_t i = 0; i < fields.size(); ++i) {
      const BsonValue* v = i < row.size() ? &row[i] : nullptr;
      if (auto ok = encode_field_value(enc, fields[i], v, format); !ok) return ok;
    }
    return {};
  };
  return response(std::string(kSelectTag), std::move(schema), std::move(rows), std::move(encode));
}

QueryResponse aggregate_rows(Schema schema, std::vector<AggregateOutput> outputs,
                             std::vector<GroupRow> groups, AggregateExprEval eval,
                             ValueFormat format) {
  auto encode = [outputs = std::move(outputs), eval = std::move(eval), format = std::move(format)](
                    DataRowEncoder& enc, const auto& fields,
                    const GroupRow& group) -> Result<void> {
    static const BsonValue kNull;
    // Output i fills field i, so outputs must be in column order. The position inside an output is
    // a separate index, into the group's keys or aggregates or handed to eval.
    for (size_t i = 0; i < fields.size() && i < outputs.size(); ++i) {
      const AggregateOutput& out = outputs[i];
      // Holds a value made for this column. It is declared outside the switch because v may point
      // into it until the field is encoded.
      std::optional<BsonValue> computed;
      // Starting from the null value means that a position out of range, or an empty group key, is
      // sent as NULL.
      const BsonValue* v = &kNull;
      switch (out.kind) {
        case AggregateOutput::Kind::GroupKey:
          if (out.position < group.keys.size() && group.keys[out.position])
            v = &*group.keys[out.position];
          break;
        case AggregateOutput::Kind::Aggregate:
          if (out.position < group.aggregates.size()) v = &group.aggregates[out.position];
          // Padding makes a new string, so the aggregate stored in the group stays as it was. A
          // pad_to of zero or a value that is not a string skips this.
          if (out.pad_to > 0 && v->is_string()) {
            computed = BsonValue(pad_chars(v->as_string(), out.pad_to));
            v = &*computed;
          }
          break;
        case AggregateOutput::Kind::Expression: {
          // A failing expression fails the statement, as any other
          // evaluation error does: NULL would pass for a real result.
          auto r = eval(out.position, group);
          if (!r) return std::unexpected(std::move(r.error()));
          computed = std::move(*r);
          v = &*computed;
          break;
        }
      }
      if (auto ok = encode_field_value(enc, fields[i], v, format); !ok) return ok;
    }
    return {};
  };
  return response(std::string(kSelectTag), std::move(schema), std::move(groups), std::move(encode));
}

namespace {

// The encoder of a projected row: each column's cell from the document,
// appended to the capture list while one is held.
auto projection(std::vector<ProjectedColumn> columns, morvalen_pgplan::TimeZoneSetting expr_zone,
                ValueFormat format, const CaptureSlot& capture) {
  CaptureSlot held;
  if (capture) {
    std::lock_guard lock(capture->mu);
    // Whether to capture is settled once, when the response is built: a slot that holds no list at
    // that time costs the rows no copying.
    if (capture->value) held = capture;
  }
  auto encode = [columns = std::move(columns), expr_zone = std::move(expr_zone),
                 format = std::move(format),
                 held = std::move(held)](DataRowEncoder& enc, const auto& fields,
                                         const BsonDocument& doc) -> Result<void> {
    // Gathers the cells of this row in column order and joins the shared list only after the last
    // column is encoded, so a row that fails midway leaves nothing in it.
    OptionalValues captured;
    for (size_t i = 0; i < fields.size() && i < columns.size(); ++i) {
      const ProjectedColumn& col = columns[i];
      std::optional<BsonValue> value;
      const uint32_t type_oid = fields[i].type.oid();
      if (!col.expr && type_oid != wire_bytes::oid::kTimestamp &&
          type_oid != wire_bytes::oid::kTimestamptz) {
        // The stored value goes out as it is, written from the document
        // itself; only a row kept for a cursor takes a copy.
        const BsonValue* stored = doc.get(col.name);
        if (auto ok = encode_field_value(enc, fields[i], stored, format); !ok) return ok;
        if (held) captured.push_back(stored ? std::optional<BsonValue>(*stored) : std::nullopt);
        continue;
      }
      if (col.expr) {
        // A whole-row expression receives the entire document, any other just its own field, with
        // a default value standing in when the document lacks that field.
        morvalen_pgplan::Result<BsonValue> r =
            col.expr->whole_row ? col.expr->eval(BsonValue(doc), expr_zone) : [&] {
              const BsonValue* field = doc.get(col.name);
              // A timestamp enters with its sub-millisecond companion.
              return col.expr->eval(
                  field ? morvalen_pgplan::whole_value(doc, col.name, *field) : BsonValue(),
                  expr_zone);
            }();
        if (!r) return std::unexpected(PgHandler::err(r.error()));
        value = std::move(*r);
      } else {
        // Timestamps keep their stored microseconds and follow the
        // session's DateStyle and zone, in either format.
        value = copy_reassemble(doc, col.name, fields[i].type);
      }
      if (auto ok = encode_field_value(enc, fields[i], value ? &*value : nullptr, format); !ok)
        return ok;
      // The move has to follow the encode call, which reads the same value through a pointer.
      if (held) captured.push_back(std::move(value));
    }
    if (held) {
      std::lock_guard lock(held->mu);
      // The list is looked up again under the lock, since its holder may have cleared it after
      // this stream was built. In that case the row is still sent but not kept.
      if (held->value) held->value->push_back(std::move(captured));
    }
    return {};
  };
  return encode;
}

}  // namespace

QueryResponse projected_rows(std::string tag, Schema schema, std::vector<ProjectedColumn> columns,
                             std::vector<BsonDocument> rows,
                             morvalen_pgplan::TimeZoneSetting expr_zone, ValueFormat format,
                             const CaptureSlot& capture) {
  return response(std::move(tag), std::move(schema), std::move(rows),
                  projection(std::move(columns), std::move(expr_zone), std::move(format), capture));
}

// Documents are pulled as the rows are polled instead of being held in a vector, so the producer
// must stay usable for as long as the stream is read.
QueryResponse projected_rows(std::string tag, Schema schema, std::vector<ProjectedColumn> columns,
                             DocSource docs, morvalen_pgplan::TimeZoneSetting expr_zone,
                             ValueFormat format, const CaptureSlot& capture) {
  auto encode = projection(std::move(columns), std::move(expr_zone), std::move(format), capture);
  QueryResponse r;
  r.tag = std::move(tag);
  r.schema = schema;
  r.rows = std::make_unique<SourceStream<BsonDocument, decltype(encode)>>(
      std::move(schema), std::move(docs), std::move(encode));
  r.append_row_count = true;
  return r;
}

QueryResponse show_rows(Schema schema, std::string value) {
  auto encode = [](DataRowEncoder& enc, const auto&, const std::string& v) -> Result<void> {
    return enc.encode_field(std::optional<std::string>(v));
  };
  // The value becomes a single row with a single field, and the final argument keeps a row count
  // from being appended to the tag.
  return response(std::string(kShowTag), std::move(schema),
                  std::vector<std::string>{std::move(value)}, std::move(encode), false);
}

}  // namespace morvalen_pgserver
