// COPY FROM STDIN data readers: text, CSV and binary, fed piece by piece.
#include "copy_text.h"

#include <cstring>

#include "morvalen_core/bson.h"
#include "morvalen_pgserver/encoding.h"
#include "morvalen_pgserver/setting_values.h"
#include "value_binary_internal.h"

namespace morvalen_pgserver {
namespace {

// Reads COPY FROM STDIN data that arrives in pieces cut at arbitrary points, and emits rows as
// they complete. In text form the bytes after the last complete line are kept and scanned again
// with the next piece. CSV runs as a state machine whose field, row and quote flags survive
// between feeds. The binary reader buffers until a whole tuple is there. The end marker or trailer
// sets ended_, and later feeds then return at once. finish() belongs after the last feed: it emits
// a last unterminated text or CSV row, or reports a binary stream without its trailer.
constexpr std::string_view kEndMarker = "\\.";
constexpr std::string_view kNullMarker = "\\N";
constexpr std::string_view kSignature("PGCOPY\n\xff\r\n\0", 11);
// The 11 signature bytes, 4 bytes of flags and the 4-byte extension length read at offset 15.
constexpr size_t kHeaderSize = 19;

halvern::HalvernError not_utf8() { return user_error("22021", std::string(kCopyNotUtf8)); }
halvern::HalvernError bad_binary() { return user_error("22P04", std::string(kInvalidBinaryCopy)); }

// The first of `a` or `b` in `s` from `at` on, or npos: a byte loop, where
// find_first_of looks each byte up in its set with a call.
size_t copy_text_first_of(std::string_view s, size_t at, char a, char b) {
  for (size_t i = at; i < s.size(); ++i)
    if (s[i] == a || s[i] == b) return i;
  return std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int16_t read_i16(const char* p) {
  // Going through uint8_t keeps a byte above 0x7F from being sign-extended into the high half;
  // 0xFF 0xFF then gives -1.
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return static_cast<int16_t>((u[0] << 8) | u[1]);
}

}  // namespace

std::string unescape_copy_text(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  bool high = false;  // an escape produced a byte above 0x7F
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A lone backslash at the end has nothing to escape and stands for itself.
    if (i + 1 == field.size()) {
      out.push_back('\\');
      break;
    }
    const char e = field[++i];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'x': {
        // One or two hex digits are taken, so \x41 gives A; with no digit after it, \x is just the
        // letter x.
        int v = i + 1 < field.size() ? hex_value(field[i + 1]) : -1;
        if (v < 0) {
          out.push_back('x');
          break;
        }
        ++i;
        if (i + 1 < field.size() && hex_value(field[i + 1]) >= 0)
          v = v * 16 + hex_value(field[++i]);
        high = high || v > 0x7F;
        out.push_back(static_cast<char>(v));
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0';
          // Up to two more octal digits: \101 goes 1, 8, 65, which is A. The mask below keeps the
          // low byte, so \777 (511) becomes 255.
          for (int k = 0;
               k < 2 && i + 1 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '7'; ++k)
            v = v * 8 + (field[++i] - '0');
          v &= 0xFF;
          high = high || v > 0x7F;
          out.push_back(static_cast<char>(v));
        } else {
          out.push_back(e);
        }
    }
  }
  // Only a byte made by an escape can break input that was valid UTF-8, so the check is skipped
  // without one. Escapes may also build a character together: \303\251 is the valid pair 0xC3 0xA9
  // and stays.
  if (high && !morvalen_core::is_valid_utf8(out))
    return encoding::decode(encoding::Kind::Utf8, out);
  return out;
}

CopyRow CopyRowSpares::take(size_t width) {
  CopyRow row;
  if (!rows_.empty()) {
    row = std::move(rows_.back());
    rows_.pop_back();
    // Destroys the old fields but keeps the vector's capacity, which is the point of the reuse.
    row.clear();
  }
  row.reserve(width);
  return row;
}

void CopyRowSpares::give(std::vector<CopyRow>& rows) {
  // The rows of the last batch only: what a batch held already, no more.
  if (rows_.size() < rows.size()) {
    // Tops the spares up to the size of this batch: with 2 held and 5 handed in, 3 are moved over
    // and the other 2 are freed by the clear() below.
    rows_.reserve(rows.size());
    for (CopyRow& row : rows)
      if (rows_.size() < rows.size()) rows_.push_back(std::move(row));
  }
  rows.clear();
}

// ---- Text and CSV -------------------------------------------------------

halvern::Result<void> CopyTextReader::feed(std::string_view data, std::vector<CopyRow>& out) {
  if (ended_) return {};
  if (csv_) return csv_bytes(data, out);
  tail_.append(data);
  // A line ends at an LF that no backslash escapes.
  size_t start = 0;
  // `start` is where the current line begins, `at` where the scan goes on. They differ only after
  // an escape was skipped inside the line, and the fast path must not run then, as it would take
  // an escaped LF for the line's end.
  size_t at = 0;
  for (;;) {
    // The usual line holds no backslash: its LF ends it, found at once,
    // and its fields need no unescaping.
    if (at == start) {
      const char* line = tail_.data() + start;
      const auto* lf = static_cast<const char*>(std::memchr(line, '\n', tail_.size() - start));
      if (lf != nullptr && std::memchr(line, '\\', static_cast<size_t>(lf - line)) == nullptr) {
        const size_t length = static_cast<size_t>(lf - line);
        if (auto ok = text_line(std::string_view(line, length), out, true); !ok) return ok;
        start = at = start + length + 1;
        if (ended_) break;
        continue;
      }
    }
    const size_t j = copy_text_first_of(tail_, at, '\\', '\n');
    if (j == std::string::npos) break;
    if (tail_[j] == '\\') {
      // The whole line stays in tail_ and is scanned again from its start when more data comes.
      if (j + 1 == tail_.size()) break;  // the escaped byte has not arrived
      at = j + 2;
      continue;
    }
    if (auto ok = text_line(std::string_view(tail_).substr(start, j - start), out, false); !ok)
      return ok;
    start = at = j + 1;
    if (ended_) break;
  }
  tail_.erase(0, start);
  return {};
}

halvern::Result<void> CopyTextReader::text_line(std::string_view line, std::vector<CopyRow>& out,
                                                bool plain) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line == kEndMarker) {
    ended_ = true;
    return {};
  }
  // Checked once for the whole line: TAB and backslash are single-byte characters, so splitting at
  // them later cannot cut a character in two.
  if (!morvalen_core::is_valid_utf8(line)) return std::unexpected(not_utf8());
  CopyRow row = spares_.take(width_);
  if (plain) {
    // No backslash: no escapes and no NULL marker, every field as it is.
    for (size_t start = 0;;) {
      // An empty line yields one empty string field, not a row without fields.
      const auto* tab =
          static_cast<const char*>(std::memchr(line.data() + start, '\t', line.size() - start));
      const size_t end = tab != nullptr ? static_cast<size_t>(tab - line.data()) : line.size();
      row.emplace_back(std::string(line.substr(start, end - start)));
      if (tab == nullptr) break;
      start = end + 1;
    }
    width_ = row.size();
    out.push_back(std::move(row));
    return {};
  }
  size_t start = 0;
  size_t at = 0;
  for (;;) {
    // A field ends at a TAB that no backslash escapes.
    const size_t j = copy_text_first_of(line, at, '\\', '\t');
    if (j != std::string_view::npos && line[j] == '\\') {
      // May step past the end when the line closes with a lone backslash; the next search then
      // finds nothing and the rest of the line is the last field.
      at = j + 2;
      continue;
    }
    const std::string_view piece =
        line.substr(start, j == std::string_view::npos ? std::string_view::npos : j - start);
    // Compared before unescaping, so \\N in the input is the text \N and not NULL.
    if (piece == kNullMarker) {
      row.emplace_back();
    } else if (piece.find('\\') == std::string_view::npos) {
      row.emplace_back(std::string(piece));
    } else {
      row.emplace_back(unescape_copy_text(piece));
    }
    if (j == std::string_view::npos) break;
    start = at = j + 1;
  }
  width_ = row.size();
  out.push_back(std::move(row));
  return {};
}

halvern::Result<void> CopyTextReader::end_csv_field() {
  // Two commas in a row give NULL, while "" between them gives an empty string; quoted_ is all
  // that tells them apart.
  if (field_.empty() && !quoted_) {
    row_.emplace_back();
  } else {
    if (!morvalen_core::is_valid_utf8(field_)) return std::unexpected(not_utf8());
    row_.emplace_back(std::move(field_));
  }
  field_.clear();
  quoted_ = false;
  return {};
}

void CopyTextReader::end_csv_row(std::vector<CopyRow>& out) {
  const size_t width = row_.size();
  out.push_back(std::move(row_));
  // The finished row was moved away, so a new one is taken, with room for as many fields as the
  // last row had.
  row_ = spares_.take(width);
}

halvern::Result<void> CopyTextReader::csv_bytes(std::string_view data, std::vector<CopyRow>& out) {
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    // The byte after a quote inside quotes decides its meaning, and it may only arrive with the
    // next feed. In "a""b", the second of the middle quotes makes a literal quote and the field
    // goes on. After the last quote another byte, such as a comma, closes the quoting and is then
    // handled below as ordinary input.
    if (quote_pending_) {
      quote_pending_ = false;
      if (c == '"') {
        field_.push_back('"');
        continue;
      }
      in_quotes_ = false;
    }
    if (in_quotes_) {
      // Copy the run up to the next quote at once.
      const size_t q = data.find('"', i);
      if (q == std::string_view::npos) {
        field_.append(data.substr(i));
        break;
      }
      field_.append(data.substr(i, q - i));
      // Leaves i on the quote, and the loop's increment steps past it.
      i = q;
      quote_pending_ = true;
      continue;
    }
    switch (c) {
      case '\n':
        // Only an unquoted \. alone on its line ends the data; quoted, it is a value, which
        // matches what quote_csv writes.
        if (row_.empty() && !quoted_ && field_ == kEndMarker) {
          ended_ = true;
          return {};
        }
        if (auto ok = end_csv_field(); !ok) return ok;
        end_csv_row(out);
        break;
      case '\r':
        break;
      case '"':
        in_quotes_ = true;
        quoted_ = true;
        break;
      case ',':
        if (auto ok = end_csv_field(); !ok) return ok;
        break;
      default:
        field_.push_back(c);
    }
  }
  return {};
}

halvern::Result<void> CopyTextReader::finish(std::vector<CopyRow>& out) {
  if (ended_) return {};
  if (!csv_) {
    if (tail_.empty()) return {};
    std::string line = std::move(tail_);
    tail_.clear();
    return text_line(line, out, false);
  }
  if (quote_pending_) {
    // No byte can follow, so the pending quote was the closing one.
    quote_pending_ = false;
    in_quotes_ = false;
  }
  if (row_.empty() && !quoted_ && field_ == kEndMarker) return {};
  if (!field_.empty() || quoted_) {
    if (auto ok = end_csv_field(); !ok) return ok;
    end_csv_row(out);
  } else if (!row_.empty()) {
    // Input that stops right after a comma, as in "a,", still has a last field, and it is NULL.
    row_.emplace_back();
    end_csv_row(out);
  }
  return {};
}

// ---- Binary ------------------------------------------------------------

halvern::Result<void> CopyBinaryReader::feed(std::string_view data, std::vector<CopyRow>& out) {
  if (ended_) return {};
  buf_.append(data);
  if (!header_done_) {
    // Even a partial header is compared with the signature, so input that is not binary COPY fails
    // at once and does not wait for 19 bytes.
    if (buf_.size() < kHeaderSize) {
      if (std::memcmp(buf_.data(), kSignature.data(), std::min(buf_.size(), kSignature.size())) !=
          0)
        return std::unexpected(bad_binary());
      return {};
    }
    if (std::string_view(buf_).substr(0, kSignature.size()) != kSignature)
      return std::unexpected(bad_binary());
    // The flags are not examined: a stream announcing OIDs carries none here.
    const int32_t extension = std::max<int32_t>(wire_bytes::read_be32(buf_.data() + 15), 0);
    // The extension may be split over pieces. Until it is complete header_done_ stays false, and
    // the next feed reads the header again from the buffer's start.
    if (buf_.size() < kHeaderSize + static_cast<size_t>(extension)) return {};
    pos_ = kHeaderSize + static_cast<size_t>(extension);
    header_done_ = true;
  }
  for (;;) {
    // `at` runs ahead through the tuple, while pos_ moves only once the tuple is whole. A cut
    // tuple drops its partial row and is read again from its field count with the next feed.
    size_t at = pos_;
    if (buf_.size() - at < 2) break;
    const int16_t count = read_i16(buf_.data() + at);
    at += 2;
    if (count < 0) {
      ended_ = true;
      buf_.clear();
      pos_ = 0;
      return {};
    }
    CopyRow row = spares_.take(static_cast<size_t>(count));
    bool complete = true;
    for (int16_t f = 0; f < count; ++f) {
      if (buf_.size() - at < 4) {
        complete = false;
        break;
      }
      const int32_t length = wire_bytes::read_be32(buf_.data() + at);
      at += 4;
      // A negative length is NULL; length 0 is an empty value.
      if (length < 0) {
        row.emplace_back();
        continue;
      }
      if (buf_.size() - at < static_cast<size_t>(length)) {
        complete = false;
        break;
      }
      row.emplace_back(buf_.substr(at, static_cast<size_t>(length)));
      at += static_cast<size_t>(length);
    }
    if (!complete) break;
    out.push_back(std::move(row));
    pos_ = at;
  }
  // Keep only the unfinished tuple.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return {};
}

halvern::Result<void> CopyBinaryReader::finish() const {
  if (!ended_) return std::unexpected(bad_binary());
  return {};
}

}  // namespace morvalen_pgserver
