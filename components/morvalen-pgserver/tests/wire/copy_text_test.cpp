// COPY data readers fed in pieces: the rows must not depend on where the
// client's CopyData messages cut the data.
#include "wire/copy_text.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "wire/copy_out.h"

namespace morvalen_pgserver {
namespace {

// Picks the reader: Text and Csv share CopyTextReader, told apart by its constructor flag, while
// Binary has a reader of its own. Tests feed bytes in, gather rows in a caller's vector, and call
// finish once the data has ended.
enum class Form { Text, Csv, Binary };

// Rows of the whole data, or the SQLSTATE of the failure, fed `piece`
// bytes at a time (0: all at once).
std::variant<std::vector<CopyRow>, std::string> read(Form form, std::string_view data,
                                                     size_t piece) {
  std::vector<CopyRow> rows;
  CopyTextReader text(form == Form::Csv);
  CopyBinaryReader binary;
  // Reads the SQLSTATE without a null check, so it relies on each failure here being a user error.
  auto failed = [](const halvern::HalvernError& e) { return e.user_info()->code; };
  // Piece 0 makes one step of the whole size, so the loop runs once; substr shortens the last
  // piece by itself.
  const size_t step = piece == 0 ? std::max<size_t>(data.size(), 1) : piece;
  for (size_t at = 0; at < data.size(); at += step) {
    auto chunk = data.substr(at, step);
    auto ok = form == Form::Binary ? binary.feed(chunk, rows) : text.feed(chunk, rows);
    if (!ok) return failed(ok.error());
  }
  // The end has to be announced: a last text line without a newline, such as "1,2", only becomes a
  // row here. The binary reader takes no rows, as finish can only find that the data broke off.
  auto done = form == Form::Binary ? binary.finish() : text.finish(rows);
  if (!done) return failed(done.error());
  return rows;
}

// NULL, which must stay distinct from s(""), the empty string.
const CopyField N = std::nullopt;
CopyField s(std::string v) { return v; }

struct Case {
  Form form;
  std::string data;
  std::variant<std::vector<CopyRow>, std::string> want;
};

std::string binary(std::string tuples) {
  // The signature ends in a NUL byte, so its length 11 is given outright. The 8 zero bytes after
  // it are the flags and the length of an empty header extension.
  return std::string("PGCOPY\n\xff\r\n\0", 11) + std::string(8, '\0') + tuples;
}

TEST(CopyReaders, SameRowsWhereverTheDataIsCut) {
  // In text, \x41 and \101 both give "A", \x4 gives byte 4, and \x without a hex digit is just
  // "x"; a lone backslash at the end is kept. A line of only \. ends the data, so "z" and "q" are
  // never read. In CSV an unquoted empty field is NULL, a quoted one is the empty string, and \N
  // is ordinary text. A binary tuple that is whole but has no closing \xff\xff still fails with
  // 22P04.
  const std::vector<Case> cases = {
      {Form::Text, "a\t\\N\t\n", std::vector<CopyRow>{{s("a"), N, s("")}}},
      {Form::Text, "\\x41\\x4\t\\xZ\tend\\",
       std::vector<CopyRow>{{s("A\x04"), s("xZ"), s("end\\")}}},
      {Form::Text, "\\\\N\t\\101\n", std::vector<CopyRow>{{s("\\N"), s("A")}}},
      {Form::Text, "a\\\tb\\\nc\n", std::vector<CopyRow>{{s("a\tb\nc")}}},
      {Form::Text, "x\r\n\ny\n\\.\nz\n", std::vector<CopyRow>{{s("x")}, {s("")}, {s("y")}}},
      {Form::Text, "a\xff\n", std::string("22021")},
      // Lines without a backslash beside lines with escapes and NULLs.
      {Form::Text, "a\tbb\tccc\n\\N\tx\\ty\tz\nlong-field-past-short-text\t\t\r\n\t\n",
       std::vector<CopyRow>{{s("a"), s("bb"), s("ccc")},
                            {N, s("x\ty"), s("z")},
                            {s("long-field-past-short-text"), s(""), s("")},
                            {s(""), s("")}}},
      {Form::Text, "ok\tb\xff\n", std::string("22021")},
      {Form::Csv, "\"a\"\"b\",,\"\"\n", std::vector<CopyRow>{{s("a\"b"), N, s("")}}},
      {Form::Csv, "\"x\ny\",z\r\n1,2", std::vector<CopyRow>{{s("x\ny"), s("z")}, {s("1"), s("2")}}},
      {Form::Csv, "\\N,\"\\N\"\n\na,",
       std::vector<CopyRow>{{s("\\N"), s("\\N")}, {N}, {s("a"), N}}},
      {Form::Csv, "ab\"cd\"e\n\\.\nq\n", std::vector<CopyRow>{{s("abcde")}}},
      {Form::Binary, binary("\xff\xff"), std::vector<CopyRow>{}},
      {Form::Binary, binary(std::string("\0\2\0\0\0\1x\xff\xff\xff\xfe\xff\xff", 13)),
       std::vector<CopyRow>{{s("x"), N}}},
      {Form::Binary, binary(std::string("\0\1\0\0\0\1x", 7)), std::string("22P04")},
      {Form::Binary, binary(std::string("\0\1\0\0\0\5x", 7)), std::string("22P04")},
      {Form::Binary, std::string("PGCOPX\n\xff\r\n\0", 11) + std::string(10, '\0'),
       std::string("22P04")},
  };
  // Pieces of one byte cut inside each escape, line end, multi-byte length and header, so a reader
  // that forgets its state between feeds fails here.
  for (size_t i = 0; i < cases.size(); ++i)
    for (size_t piece : {0, 1, 2, 3, 5}) {
      SCOPED_TRACE("case " + std::to_string(i) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(read(cases[i].form, cases[i].data, piece), cases[i].want);
    }
}

// Rows handed back after a batch give their room to the next batch's rows,
// which hold only their own fields: fewer of them, NULLs where values were.
TEST(CopyReaders, RowsHandedBackHoldOnlyTheNextRows) {
  // 40 characters, the same number as the length byte \x28 in the binary case below.
  const std::string long_text(40, 'w');
  struct Batches {
    Form form;
    std::string first;
    std::string second;
  };
  // The first batch has three filled fields a row, the second two with one NULL, so any value or
  // field left from a reused row would show. The second binary batch has no header because the
  // same reader goes on in the middle of its stream.
  const std::vector<Batches> cases = {
      {Form::Text, long_text + "\t1\tx\n" + long_text + "\t2\ty\n", "\\N\tq\nr\t\\N\n"},
      {Form::Csv, long_text + ",1,x\n" + long_text + ",2,y\n", ",q\nr,\n"},
      {Form::Binary,
       binary(std::string("\0\3\0\0\0\x28", 6) + long_text +
              std::string("\0\0\0\1"
                          "1\0\0\0\1x",
                          10)),
       std::string("\0\2\xff\xff\xff\xff\0\0\0\1q\0\2\0\0\0\1r\xff\xff\xff\xff", 22)},
  };
  const std::vector<CopyRow> want = {{N, s("q")}, {s("r"), N}};
  for (const Batches& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    CopyTextReader text(c.form == Form::Csv);
    CopyBinaryReader bin;
    auto feed = [&](std::string_view data, std::vector<CopyRow>& rows) {
      return c.form == Form::Binary ? bin.feed(data, rows) : text.feed(data, rows);
    };
    std::vector<CopyRow> rows;
    ASSERT_TRUE(feed(c.first, rows));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].size(), 3u);
    // Recycling must empty the vector, since feed adds to it and the next batch is compared as a
    // whole.
    if (c.form == Form::Binary) {
      bin.recycle(rows);
    } else {
      text.recycle(rows);
    }
    EXPECT_TRUE(rows.empty());
    ASSERT_TRUE(feed(c.second, rows));
    // The binary data stops without its closing marker, so finish would fail there; the text forms
    // have whole lines and can be finished.
    if (c.form != Form::Binary) ASSERT_TRUE(text.finish(rows));
    EXPECT_EQ(rows, want);
  }
}

TEST(CopyReaders, UnescapeDegradesWithoutFailing) {
  // Octal 777 is 511, which does not fit in a byte; its low eight bits are 0xFF, and the
  // replacement character U+FFFD takes its place.
  EXPECT_EQ(unescape_copy_text("\\777"), "\xEF\xBF\xBD");  // 0xFF alone is no UTF-8
  // Each byte alone would be invalid, so UTF-8 has to be judged after all the escapes are decoded,
  // not one by one.
  EXPECT_EQ(unescape_copy_text("\\303\\251"), "\xC3\xA9");
  // A backslash before a character with no special meaning is dropped. \N inside a longer field is
  // just "N", not NULL.
  EXPECT_EQ(unescape_copy_text("\\q\\.\\N"), "q.N");
}

TEST(CopyOut, TextAndCsvLines) {
  // Builds a row in wire form by hand: each value is a four-byte big-endian length and then its
  // bytes, with length -1 and no bytes for NULL.
  halvern::messages::data::DataRow row;
  row.column_count = 4;
  auto field = [&](std::optional<std::string> v) {
    const int32_t n = v ? static_cast<int32_t>(v->size()) : -1;
    for (int shift : {24, 16, 8, 0}) row.values.push_back(static_cast<char>((n >> shift) & 0xFF));
    if (v) row.values += *v;
  };
  field("a\tb\\c");
  field(std::nullopt);
  field("");
  field("x,\"y\"");
  // Tab and backslash are escaped and NULL is \N, while the empty string is nothing at all, hence
  // two tabs in a row. Commas and quotes need no care in this form.
  EXPECT_EQ(copy_text_line(row, false), "a\\tb\\\\c\t\\N\t\tx,\"y\"\n");
  // In CSV it is the other way round: NULL is nothing and the empty string is "". The tab and
  // backslash stay as they are, while a comma or quote puts the field in quotes with inner quotes
  // doubled.
  EXPECT_EQ(copy_text_line(row, true), "a\tb\\c,,\"\",\"x,\"\"y\"\"\"\n");
}

}  // namespace
}  // namespace morvalen_pgserver
