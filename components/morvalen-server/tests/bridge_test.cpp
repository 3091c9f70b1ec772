// A connection's body decoder, which keeps the last body and decodes only
// the elements that changed: every body it answers, and every error, is
// what a decode of the whole body answers.
#include "morvalen_server/bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvalen_server {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;
using morvalen_core::BsonValue;
using morvalen_core::decode_document;
using morvalen_core::encode_document;

// What a driver sends with a point find: the command, its filter, then the
// envelope of session id, cluster time with its signature, database and
// read preference.
BsonDocument driver_find(BsonValue id, BsonTimestamp time = {100, 1}) {
  return BsonDocument{
      {"find", "docs"},
      {"filter", BsonDocument{{"_id", std::move(id)}}},
      {"limit", int32_t{1}},
      {"singleBatch", true},
      {"lsid", BsonDocument{{"id", BsonBinary{4, std::string(16, '\x11')}}}},
      {"$clusterTime",
       BsonDocument{{"clusterTime", time},
                    {"signature", BsonDocument{{"hash", BsonBinary{0, std::string(20, '\0')}},
                                               {"keyId", int64_t{0}}}}}},
      {"$db", "bench"},
      {"$readPreference", BsonDocument{{"mode", "primaryPreferred"}}}};
}

std::string bytes_of(const BsonDocument& d) { return encode_document(d); }

// A document `levels` deep below its top: {d: {d: ... {}}}.
BsonDocument nested_doc(int levels) {
  BsonDocument inner;
  for (int i = 0; i < levels; ++i) inner = BsonDocument{{"d", std::move(inner)}};
  return inner;
}

// Feeds each body to one decoder, keeping each decoded body for the next
// as the connection does, and expects what decode_document answers.
void expect_decodes_like_whole(const std::vector<std::string>& bodies) {
  BodyDecoder decoder;
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE("body " + std::to_string(i));
    auto want = decode_document(bodies[i]);
    auto got = decoder.decode(bodies[i], 0);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().message, want.error().message);
      continue;
    }
    EXPECT_EQ(encode_document(*got), encode_document(*want));
    const size_t fields = got->size();
    decoder.keep(std::move(*got), fields);
  }
}

// Corrupts the first occurrence of `from` in `bytes` into `to` (the same
// length), to make bodies the encoder would never write.
std::string with_bytes(std::string bytes, std::string_view from, std::string_view to) {
  const size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos);
  bytes.replace(at, from.size(), to);
  return bytes;
}

TEST(BodyDecoder, AnswersWhatTheWholeDecodeAnswers) {
  const std::string base = bytes_of(driver_find(int32_t{1}));
  BsonDocument limit_long = driver_find(int32_t{1});
  limit_long.set("limit", int64_t{1});
  BsonDocument limit_text = driver_find(int32_t{1});
  limit_text.set("limit", "one");
  BsonDocument renamed = driver_find(int32_t{1});
  renamed.remove("singleBatch");
  renamed.insert_at(3, "batchSize", int32_t{1});
  // Names of the same length as before, so that only their bytes differ.
  BsonDocument respelled = driver_find(int32_t{1});
  respelled.remove("limit");
  respelled.insert_at(2, "limiT", int32_t{1});
  BsonDocument respelled_nested = driver_find(int32_t{1});
  respelled_nested.set("filter", BsonDocument{{"_iD", int32_t{1}}});
  BsonDocument extra = driver_find(int32_t{1});
  extra.append("comment", "hi");
  BsonDocument fewer = driver_find(int32_t{1});
  fewer.remove("$readPreference");
  BsonDocument twice{{"a", int32_t{1}}, {"a", int32_t{2}}, {"b", BsonArray{int32_t{1}}}};
  BsonDocument twice_changed{{"a", int32_t{1}}, {"a", "two"}, {"b", BsonArray{int32_t{1}, 2.5}}};
  BsonDocument big = driver_find(int32_t{1});
  big.append("comment", std::string(20000, 'x'));
  BsonDocument big_changed = driver_find(int32_t{2});
  big_changed.append("comment", std::string(20000, 'y'));

  const struct {
    const char* name;
    std::vector<std::string> bodies;
  } cases[] = {
      {"the same body again", {base, base, base}},
      {"a filter value changes",
       {base, bytes_of(driver_find(int32_t{2})), bytes_of(driver_find(int32_t{3})), base}},
      {"a filter value changes kind and size",
       {base, bytes_of(driver_find(int64_t{7})), bytes_of(driver_find("seven")),
        bytes_of(driver_find(BsonDocument{{"$in", BsonArray{int32_t{1}, int32_t{2}}}})),
        bytes_of(driver_find(BsonValue())), base}},
      {"the cluster time advances",
       {base, bytes_of(driver_find(int32_t{1}, {100, 2})),
        bytes_of(driver_find(int32_t{5}, {101, 0}))}},
      {"a top-level field changes kind", {base, bytes_of(limit_long), bytes_of(limit_text), base}},
      {"a name is respelled at the same length, at the top and nested",
       {base, bytes_of(respelled), base, bytes_of(respelled_nested), bytes_of(driver_find(2)),
        bytes_of(respelled_nested)}},
      {"a field is renamed, added or dropped",
       {base, bytes_of(renamed), base, bytes_of(extra), bytes_of(fewer), base}},
      {"repeated names keep their places",
       {bytes_of(twice), bytes_of(twice_changed), bytes_of(twice)}},
      {"bodies too large to keep", {bytes_of(big), bytes_of(big_changed), bytes_of(big), base}},
      {"another body, then the first", {base, bytes_of(BsonDocument{{"ping", 1}}), base}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_decodes_like_whole(c.bodies);
  }
}

// A changed element that does not decode is refused with the whole
// decode's words, and the decoder goes on with the next body as if new.
TEST(BodyDecoder, RefusesAChangedElementAsTheWholeDecodeDoes) {
  const std::string base = bytes_of(driver_find("abc"));
  const std::string bad_utf8 =
      with_bytes(bytes_of(driver_find("abd")), "abd", std::string("a") + '\xff' + "d");
  const std::string bad_bool =
      with_bytes(bytes_of(driver_find(true)), std::string("\x08_id\0\x01", 6),
                 std::string("\x08_id\0\x02", 6));
  const std::string bad_length =
      with_bytes(bytes_of(driver_find("abd")), std::string("\x04\0\0\0abd", 7),
                 std::string("\x09\0\0\0abd", 7));
  std::string cut_short = base;
  cut_short.pop_back();
  std::string trailing = base;
  trailing.insert(trailing.size() - 1, std::string("\x10z\0\x01\0\0\0", 7));

  const struct {
    const char* name;
    std::string bad;
  } cases[] = {
      {"invalid UTF-8 in a changed nested string", bad_utf8},
      {"a boolean that is neither true nor false", bad_bool},
      {"a string length past its document", bad_length},
      {"a body cut short", cut_short},
      {"an element past the declared length", trailing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(decode_document(c.bad).has_value());
    expect_decodes_like_whole({base, c.bad, base, bytes_of(driver_find("abd")), c.bad});
  }
}

// A changed element deep in the envelope is decoded at its own depth, so
// nesting at the limit is refused exactly where the whole decode refuses
// it.
TEST(BodyDecoder, KeepsTheNestingLimitOfAChangedElement) {
  auto body = [](BsonValue deep) {
    return bytes_of(BsonDocument{
        {"find", "docs"}, {"filter", BsonDocument{{"x", int32_t{1}}, {"deep", std::move(deep)}}}});
  };
  const std::string shallow = body(int32_t{1});
  const int limit = morvalen_core::kMaxBsonDepth;
  for (int levels = limit - 4; levels <= limit + 1; ++levels) {
    SCOPED_TRACE(levels);
    // From a number to the nested document and back: the changed element
    // is decoded alone, not field by field.
    expect_decodes_like_whole({shallow, body(nested_doc(levels)), shallow,
                               body(nested_doc(levels - 1)), body(nested_doc(levels))});
  }
}

// The fields a command's sequences append are not kept; a body whose
// section field a sequence replaced is not kept at all.
TEST(BodyDecoder, KeepsOnlyTheSectionsFields) {
  const std::string base = bytes_of(driver_find(int32_t{1}));
  BodyDecoder decoder;
  auto first = decoder.decode(base, 1);
  ASSERT_TRUE(first.has_value());
  const size_t fields = first->size();
  first->append("updates", BsonArray{BsonDocument{{"q", BsonDocument{}}}});
  decoder.keep(std::move(*first), fields);
  auto second = decoder.decode(base, 0);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(encode_document(*second), base);

  second->set("filter", BsonArray{});
  decoder.keep(std::move(*second), 0);
  auto third = decoder.decode(base, 0);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(encode_document(*third), base);

  // Not handed back: the next body is decoded whole.
  auto fourth = decoder.decode(bytes_of(driver_find(int32_t{2})), 0);
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(encode_document(*fourth), bytes_of(driver_find(int32_t{2})));
}

// An OP_MSG as it arrives: its body section and its sequences, each
// document encoded.
struct ArrivingMsg {
  std::string section;
  std::vector<std::pair<std::string, std::vector<std::string>>> sequences;
};

morvalen_wire::OpMsg parsed_view(const ArrivingMsg& m) {
  morvalen_wire::OpMsg msg;
  msg.body = m.section;
  for (const auto& [identifier, docs] : m.sequences) {
    morvalen_wire::DocumentSequence seq{identifier, {}};
    for (const std::string& d : docs) seq.documents.emplace_back(d);
    msg.sequences.push_back(std::move(seq));
  }
  return msg;
}

// Merges each message through one connection's decoders, handing each
// body back as the connection does, and expects the merge without them.
void expect_merges_like_whole(const std::vector<ArrivingMsg>& msgs) {
  BodyDecoders decoders;
  for (size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const morvalen_wire::OpMsg msg = parsed_view(msgs[i]);
    auto want = merge_op_msg_body(msg);
    auto got = merge_op_msg_body(msg, &decoders);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error(), want.error());
      continue;
    }
    EXPECT_EQ(encode_document(got->body), encode_document(want->body));
    EXPECT_EQ(got->raw_documents, want->raw_documents);
    keep_merged(decoders, std::move(*got));
  }
}

ArrivingMsg driver_update(BsonValue id, BsonValue score, int64_t txn) {
  BsonDocument section{{"update", "docs"},
                       {"ordered", true},
                       {"lsid", BsonDocument{{"id", BsonBinary{4, std::string(16, '\x22')}}}},
                       {"txnNumber", txn},
                       {"$db", "bench"}};
  BsonDocument statement{{"q", BsonDocument{{"_id", std::move(id)}}},
                         {"u", BsonDocument{{"$set", BsonDocument{{"score", std::move(score)}}}}},
                         {"multi", false},
                         {"upsert", false}};
  return {bytes_of(section), {{"updates", {bytes_of(statement)}}}};
}

// Through the merge: the statement of a one-statement sequence changes in
// its values from one command to the next; other sequences, and a
// sequence that replaces a field of the section, are merged as before.
TEST(BodyDecoder, MergesLikeTheWholeDecode) {
  ArrivingMsg two_statements = driver_update(int32_t{1}, int32_t{1}, 9);
  two_statements.sequences[0].second.push_back(two_statements.sequences[0].second[0]);
  ArrivingMsg replacing{
      bytes_of(BsonDocument{{"update", "docs"}, {"updates", BsonArray{}}, {"$db", "test"}}),
      {{"updates", {bytes_of(BsonDocument{{"q", BsonDocument{}}})}}}};
  ArrivingMsg insert{bytes_of(BsonDocument{{"insert", "docs"}, {"$db", "test"}}),
                     {{"documents", {bytes_of(BsonDocument{{"_id", 1}})}}}};
  ArrivingMsg bad_statement = driver_update(int32_t{1}, "ab", 10);
  bad_statement.sequences[0].second[0] =
      with_bytes(bad_statement.sequences[0].second[0], "ab", "\xc0\xaf");

  const struct {
    const char* name;
    std::vector<ArrivingMsg> msgs;
  } cases[] = {
      {"a statement's values change",
       {driver_update(int32_t{1}, int32_t{1}, 1), driver_update(int32_t{2}, int32_t{7}, 2),
        driver_update(int64_t{3}, "seven", 3), driver_update(int32_t{2}, int32_t{7}, 4)}},
      {"one statement, then two, then one",
       {driver_update(int32_t{1}, int32_t{1}, 1), two_statements,
        driver_update(int32_t{1}, int32_t{2}, 2)}},
      {"a sequence that replaces a section field",
       {replacing, replacing, driver_update(int32_t{1}, int32_t{1}, 1), replacing}},
      {"an insert's documents between updates",
       {driver_update(int32_t{1}, int32_t{1}, 1), insert,
        driver_update(int32_t{1}, int32_t{2}, 2)}},
      {"a statement that does not decode",
       {driver_update(int32_t{1}, "ab", 1), bad_statement, driver_update(int32_t{1}, "ab", 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_merges_like_whole(c.msgs);
  }
}

}  // namespace
}  // namespace morvalen_server
