// Readers of COPY FROM STDIN data in its three forms, fed as CopyData
// arrives: each keeps only the unfinished tail of the input and hands out
// the rows completed so far, so memory stays bounded whatever the size of
// the COPY.
//
// Text form: one row per line (LF, with a CR before it dropped), fields
// split at TAB, "\N" (exactly, before unescaping) is NULL, backslash
// escapes decoded, a line "\." ends the data. CSV form: fields split at
// commas, double-quoted fields may hold commas, quotes and line breaks,
// an unquoted empty field is NULL. Binary form: the PGCOPY header, tuples
// of length-prefixed fields, the trailer -1.
//
// Thread safety: a reader belongs to one COPY; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/error.h"

namespace morvalen_pgserver {

// One field as received: absent is NULL. Text and CSV fields hold UTF-8
// text; binary fields hold the value's wire bytes.
using CopyField = std::optional<std::string>;
using CopyRow = std::vector<CopyField>;

inline constexpr std::string_view kCopyNotUtf8 = "COPY data is not valid UTF-8";
inline constexpr std::string_view kInvalidBinaryCopy = "invalid binary COPY data";

// The backslash escapes of one text-form field decoded; a byte sequence an
// escape made that is not UTF-8 becomes U+FFFD. Never fails.
std::string unescape_copy_text(std::string_view field);

// Rows handed back once read: the next rows take their room, so that a
// row does not cost an allocation and a free of its own. At most one
// batch's rows are kept.
class CopyRowSpares {
 public:
  // An empty row with room for `width` fields.
  CopyRow take(size_t width);
  // Keeps the rows' room for later rows; `rows` is left empty.
  void give(std::vector<CopyRow>& rows);

 private:
  std::vector<CopyRow> rows_;
};

class CopyTextReader {
 public:
  explicit CopyTextReader(bool csv) : csv_(csv) {}

  // Appends `data` and moves every row it completes to `out`, in order;
  // 22021 for data that is not UTF-8. After the end marker the rest of the
  // input is ignored.
  halvern::Result<void> feed(std::string_view data, std::vector<CopyRow>& out);
  // The end of the input: a last line without its line break is a row.
  halvern::Result<void> finish(std::vector<CopyRow>& out);
  // Rows read and done with, whose room later rows may take.
  void recycle(std::vector<CopyRow>& rows) { spares_.give(rows); }

 private:
  // `plain`: the line holds no backslash.
  halvern::Result<void> text_line(std::string_view line, std::vector<CopyRow>& out, bool plain);
  halvern::Result<void> csv_bytes(std::string_view data, std::vector<CopyRow>& out);
  halvern::Result<void> end_csv_field();
  void end_csv_row(std::vector<CopyRow>& out);

  bool csv_;
  bool ended_ = false;
  std::string tail_;  // text form: the bytes after the last LF
  size_t width_ = 0;  // text form: the fields of the last row, room for the next
  // CSV form: the field and row being read.
  std::string field_;
  CopyRow row_;
  bool in_quotes_ = false;
  bool quoted_ = false;
  bool quote_pending_ = false;  // a quote inside quotes, its meaning not known yet
  CopyRowSpares spares_;
};

class CopyBinaryReader {
 public:
  // Appends `data` and moves every complete tuple to `out`; 22P04 for a bad
  // header. Bytes after the trailer are ignored.
  halvern::Result<void> feed(std::string_view data, std::vector<CopyRow>& out);
  // 22P04 when the header or the trailer never arrived, or a tuple is cut.
  halvern::Result<void> finish() const;
  void recycle(std::vector<CopyRow>& rows) { spares_.give(rows); }

 private:
  CopyRowSpares spares_;
  std::string buf_;
  size_t pos_ = 0;
  bool header_done_ = false;
  bool ended_ = false;
};

}  // namespace morvalen_pgserver
