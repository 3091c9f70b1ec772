// COPY TO STDOUT payloads.
#include "copy_out.h"

#include <cstdint>
#include <utility>

#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/row_stream.h"

namespace morvalen_pgserver {
namespace {

using halvern::Bytes;
using halvern::messages::data::DataRow;
using morvalen_pgplan::CopyFormat;

// Turns result rows into COPY TO STDOUT payloads, one per call to next(). Each poll pulls a row
// from the row source, looks at the backend's cancel flags, and then encodes the row, through
// copy_text_line for text and CSV or as a field count plus the row's encoded values for binary.
// The binary form keeps state between polls: the header travels in front of the first payload and
// the trailer in the last one. The end of the rows, a cancel or a row error sets ended_, after
// which the stream yields nothing more.
constexpr std::string_view kBinaryHeader("PGCOPY\n\xff\r\n\0\0\0\0\0\0\0\0\0", 19);
// Reads as a 16-bit field count of -1, which no tuple can have. Both constants give their length
// explicitly, since the header holds NUL bytes that would cut it short.
constexpr std::string_view kBinaryTrailer("\xff\xff", 2);

// TAB and LF separate fields and rows, so they must not appear raw. Doubling the backslash also
// keeps a value of the two characters \N apart from NULL: it is written as \\N.
void escape_text(std::string& out, std::string_view field) {
  for (char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
}

// Quoted when empty (so it differs from NULL), when it holds a comma, a
// quote or a line break, or when it is the whole line and would read as
// the end marker.
void quote_csv(std::string& out, std::string_view field, bool whole_line) {
  const bool quote = field.empty() || (whole_line && field == "\\.") ||
                     field.find_first_of(",\"\n\r") != std::string_view::npos;
  if (!quote) {
    out += field;
    return;
  }
  out.push_back('"');
  for (char c : field) {
    // An inner quote is doubled: a"b is written as "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

class CopyOutStream final : public halvern::api::copy::CopyStream {
 public:
  CopyOutStream(CopyRowSource rows, CopyFormat format, std::shared_ptr<BackendEntry> backend)
      : rows_(std::move(rows)), format_(format), backend_(std::move(backend)) {}

  asio::awaitable<std::optional<halvern::Result<Bytes>>> next() override { co_return poll(); }

 private:
  std::optional<halvern::Result<Bytes>> poll() {
    if (ended_) return std::nullopt;
    auto row = rows_();
    if (!row) {
      ended_ = true;
      if (format_ != CopyFormat::Binary) return std::nullopt;
      // With no rows the header has not been sent, so it goes out together with the trailer, 19 +
      // 2 = 21 bytes.
      std::string payload = header_sent_ ? std::string() : std::string(kBinaryHeader);
      payload += kBinaryTrailer;
      return Bytes::copy_from(payload);
    }
    // Looked at after the end-of-rows check, so a cancel that comes once the rows are exhausted
    // does not fail the COPY. The row just pulled is dropped, and a cancel wins over an error that
    // row carries.
    if (backend_ && backend_->cancel_requested.load()) {
      ended_ = true;
      if (backend_->terminate_requested.load())
        return halvern::Result<Bytes>(std::unexpected(PgHandler::admin_shutdown()));
      backend_->cancel_hit_stream.store(true);
      return halvern::Result<Bytes>(std::unexpected(PgHandler::query_canceled()));
    }
    if (!*row) {
      ended_ = true;
      return halvern::Result<Bytes>(std::unexpected(std::move(row->error())));
    }
    const DataRow& data = **row;
    if (format_ != CopyFormat::Binary)
      return Bytes::copy_from(copy_text_line(data, format_ == CopyFormat::Csv));
    std::string payload;
    payload.reserve(kBinaryHeader.size() + 2 + data.values.size());
    if (!header_sent_) {
      payload += kBinaryHeader;
      header_sent_ = true;
    }
    // The count goes out high byte first: 300 columns give 0x01 0x2C.
    const auto count = static_cast<uint16_t>(data.column_count);
    payload.push_back(static_cast<char>(count >> 8));
    payload.push_back(static_cast<char>(count & 0xFF));
    payload += data.values;
    return Bytes::copy_from(payload);
  }

  CopyRowSource rows_;
  CopyFormat format_;
  std::shared_ptr<BackendEntry> backend_;
  bool header_sent_ = false;
  bool ended_ = false;
};

}  // namespace

std::string copy_text_line(const DataRow& row, bool csv) {
  std::string out;
  out.reserve(row.values.size() + 8);
  const auto fields = row_fields(row);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(csv ? ',' : '\t');
    // NULL leaves nothing between the separators in CSV, while quote_csv writes an empty string as
    // "".
    if (!fields[i]) {
      if (!csv) out += "\\N";
      continue;
    }
    if (csv)
      quote_csv(out, *fields[i], row.column_count == 1);
    else
      escape_text(out, *fields[i]);
  }
  out.push_back('\n');
  return out;
}

std::unique_ptr<halvern::api::copy::CopyStream> copy_out_stream(
    CopyRowSource rows, CopyFormat format, std::shared_ptr<BackendEntry> backend) {
  return std::make_unique<CopyOutStream>(std::move(rows), format, std::move(backend));
}

}  // namespace morvalen_pgserver
