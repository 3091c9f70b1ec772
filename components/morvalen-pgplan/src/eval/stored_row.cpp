// The stored row format: companion fields of sub-millisecond timestamps and
// the one writer of INSERT rows and UPDATE set documents.
#include "morvalen_pgplan/stored_row.h"

#include "morvalen_pgcatalog/table_def.h"
#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/datetime.h"

namespace morvalen_pgplan {

using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

// Splits a timestamp with a sub-millisecond remainder into two row fields, the millisecond date
// under the column's own name and the remainder under a prefixed companion name, and joins them
// again on reading. insert_row casts each value and hands it down to carry_subms, which does the
// split; set_stored_value uses the same split for updates and also lists companions to unset.
// with_companion, whole_value and stored_timestamp_micros go the other way. Writers and readers
// both get the companion's name from companion_name, so the two sides must change together.
std::string companion_name(std::string_view field) {
  std::string name(kCompanionPrefix);
  name += field;
  return name;
}

// Writes or removes only the companion in target and returns what belongs under the field itself;
// the caller still has to set that.
BsonValue carry_subms(BsonDocument& target, std::string_view field, BsonValue value) {
  const std::string companion = companion_name(field);
  if (field == morvalen_pgcatalog::kPrimaryKeyField) {
    // A primary key gets no companion: a split timestamp stays one whole document there, a form
    // stored_timestamp_micros also reads.
    target.remove(companion);
    return value;
  }
  if (BsonDocument* d = value.get_if<BsonDocument>()) {
    BsonValue* millis = d->get("__subms_d");
    const BsonValue* part = d->get("__subms_u");
    if (millis != nullptr && part != nullptr) {
      if (part->is_int32() && part->as_int32() != 0) {
        target.set(companion, BsonValue(part->as_int32()));
      } else {
        // A zero remainder is held as no companion at all, and an earlier one must go or it would
        // be added to the new date.
        target.remove(companion);
      }
      return std::move(*millis);
    }
  }
  target.remove(companion);
  return value;
}

void set_stored_value(BsonDocument& set, std::vector<std::string>& unset, std::string column,
                      BsonValue value) {
  // Only a document (a timestamp with its sub-millisecond part) carries a
  // companion; any other value clears the one the row may hold.
  if (!value.is_document()) {
    unset.push_back(companion_name(column));
    set.set(column, std::move(value));
    return;
  }
  // The split runs against an empty document, so a companion found in it afterwards is the new
  // one, and none found means the row's old one must be unset.
  BsonDocument scratch;
  BsonValue stored = carry_subms(scratch, column, std::move(value));
  std::string companion = companion_name(column);
  if (const BsonValue* part = scratch.get(companion)) {
    set.set(companion, *part);
  } else {
    unset.push_back(std::move(companion));
  }
  set.set(column, std::move(stored));
}

BsonValue stored_column_value(std::string_view type, BsonValue value) {
  // Trailing spaces are dropped from bpchar text, so "ab  " is held as "ab" and a text of spaces
  // alone becomes empty.
  if (type == "bpchar" && value.is_string()) {
    std::string& s = value.as_string();
    while (!s.empty() && s.back() == ' ') s.pop_back();
  }
  return value;
}

void append_row_field(BsonDocument& row, std::string_view field, BsonValue value) {
  BsonValue stored = carry_subms(row, field, std::move(value));
  row.set(field, std::move(stored));
}

Result<BsonDocument> insert_row(std::span<RowColumn> columns, const FieldOf& field_of) {
  BsonDocument row;
  row.reserve(columns.size());
  for (RowColumn& c : columns) {
    std::optional<std::string> field = field_of(c.column);
    if (!field) return std::unexpected(Error::undefined_column(c.column));
    // The cast moves the value out of the caller's column, so the span's values are used up even
    // when a later column fails.
    auto cast = cast_value(std::move(c.value), c.type);
    if (!cast) return std::unexpected(std::move(cast.error()));
    append_row_field(row, *field, stored_column_value(c.type, std::move(*cast)));
  }
  return row;
}

std::optional<BsonValue> with_companion(const BsonDocument& row, std::string_view field,
                                        const BsonValue& value) {
  if (value.get_if<BsonDateTime>() == nullptr) return std::nullopt;
  return with_companion_value(value, row.get(companion_name(field)));
}

BsonValue whole_value(const BsonDocument& row, std::string_view field, const BsonValue& value) {
  auto whole = with_companion(row, field, value);
  return whole ? std::move(*whole) : value;
}

std::optional<BsonValue> with_companion_value(const BsonValue& value, const BsonValue* c) {
  if (c == nullptr || value.get_if<BsonDateTime>() == nullptr) return std::nullopt;
  const int64_t part = c->is_int32() ? c->as_int32() : c->is_int64() ? c->as_int64() : 0;
  // Only 1 to 999 microseconds can lie inside one millisecond; with anything else the date stands
  // alone.
  if (part < 1 || part > 999) return std::nullopt;
  BsonDocument d;
  d.append("__subms_d", value);
  d.append("__subms_u", BsonValue(static_cast<int32_t>(part)));
  return BsonValue(std::move(d));
}

std::optional<int64_t> stored_timestamp_micros(const BsonDocument& row, std::string_view field) {
  const BsonValue* v = row.get(field);
  if (v != nullptr && v->is_document() && v->as_document().contains("__subms_d"))
    return instant_micros(*v);
  if (v == nullptr || v->get_if<BsonDateTime>() == nullptr) return std::nullopt;
  int64_t part = 0;
  if (const BsonValue* c = row.get(companion_name(field))) {
    const int64_t p = c->is_int32() ? c->as_int32() : c->is_int64() ? c->as_int64() : 0;
    if (p >= 1 && p <= 999) part = p;
  }
  // The remainder counts forward from the millisecond, before 1970 too: -1 ms with part 999 gives
  // -1000 + 999 = -1 microsecond.
  return v->as_date_time().millis * 1000 + part;
}

}  // namespace morvalen_pgplan
