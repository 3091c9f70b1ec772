/*
 * Checks how oplog entries become change stream events: resume tokens are built and parsed,
 * namespaces are split and matched to a stream's scope, entries are projected over a real store,
 * and oversized events are cut into fragments. Projection tests build entries by hand with a fixed
 * timestamp, wall time and UUID, then pass them to project with a scope, the two image modes and
 * the expanded flag. Pre-image tests first log their entries, because the image is stored with the
 * log and found again from there. Lists of field names are compared as well as values, since the
 * order of fields in an event is part of what is checked.
 */
#include "morvalen_storage/changestreams.h"

#include <gtest/gtest.h>

#include "morvalen_storage/catalog.h"
#include "morvalen_storage/records.h"
#include "../storage_support.h"

namespace morvalen_storage::changestreams {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonBinary;
using morvalen_core::BsonDateTime;
using morvalen_core::BsonDocument;
using morvalen_core::BsonNull;
using morvalen_core::BsonTimestamp;
using morvalen_core::BsonValue;

// Returns the field names in document order, which lets a test pin the order of an event's fields
// and not just their presence.
std::vector<std::string> keys(const BsonDocument& doc) {
  std::vector<std::string> out;
  for (const auto& [name, _] : doc) out.push_back(name);
  return out;
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, a byte from 0x80 up would be negative and the
  // shift below would index before the start of kDigits.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// Wraps any inner document as a token without going through make_resume_token, so tests can parse
// tokens with missing fields or fields of the wrong type.
BsonDocument token_of(const BsonDocument& inner) {
  return BsonDocument{{"_data", hex_of(morvalen_core::encode_document(inner))}};
}

// ---- Resume tokens -----------------------------------------------------

TEST(ResumeTokenTest, WorkedExampleByteForByte) {
  ResumeTokenData data{"shop.orders", BsonDocument{{"_id", int32_t{7}}}, 42, {100, 3}, false, 0};
  auto token = make_resume_token(data);
  ASSERT_TRUE(token);
  EXPECT_EQ(keys(*token), std::vector<std::string>{"_data"});
  // The literal pins the encoding itself. A round trip alone would still pass if building and
  // parsing changed together, although tokens already handed to clients would then stop working.
  EXPECT_EQ(token->get("_data")->as_string(),
            "3f0000001273002a000000000000001174000300000064000000026e000c00000073686f702e6f72646572"
            "7300036b000e000000105f696400070000000000");
  auto back = parse_resume_token(*token);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, data);
}

TEST(ResumeTokenTest, InvalidateAndFragmentElements) {
  ResumeTokenData data{"shop.orders", {}, 9, {5, 1}, true, 0};
  auto token = make_resume_token(data);
  ASSERT_TRUE(token);
  auto inner = morvalen_core::decode_document(*hex_decode(token->get("_data")->as_string()));
  ASSERT_TRUE(inner);
  // The first four fields are written in both cases here, with "i" added for a token from an
  // invalidate event and "f" for a fragment number other than 0. The worked example above has
  // neither, so its token stays as short as possible.
  EXPECT_EQ(keys(*inner), (std::vector<std::string>{"s", "t", "n", "k", "i"}));
  EXPECT_TRUE(parse_resume_token(*token)->from_invalidate);

  data = ResumeTokenData{"a.b", {}, 9, {5, 1}, false, 2};
  token = make_resume_token(data);
  inner = morvalen_core::decode_document(*hex_decode(token->get("_data")->as_string()));
  EXPECT_EQ(keys(*inner), (std::vector<std::string>{"s", "t", "n", "k", "f"}));
  EXPECT_EQ(*parse_resume_token(*token), data);

  // With "i" and "f" left out, parsing fills in false and 0, which matches what building leaves
  // out. The empty namespace and empty key are accepted as they stand.
  BsonDocument plain{
      {"s", int64_t{1}}, {"t", BsonTimestamp{1, 1}}, {"n", ""}, {"k", BsonDocument{}}};
  auto parsed = parse_resume_token(token_of(plain));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->from_invalidate);
  EXPECT_EQ(parsed->fragment, 0);
}

TEST(ResumeTokenTest, ParseFailures) {
  struct Case {
    BsonDocument token;
    std::string message;
  };
  // Here "t" is an int64 instead of a BSON timestamp. Unlike "s", which falls back to 0 when its
  // type is wrong, a wrong "t" makes the whole token fail.
  BsonDocument t_int64{{"s", int64_t{1}}, {"t", int64_t{5}}, {"n", "a.b"}, {"k", BsonDocument{}}};
  // A _data that isn't a string gets the same message as a missing one. The hex cases cover an odd
  // length, a digit out of range, a leading space and a minus sign, which a lenient number parser
  // might let through, and bytes outside ASCII, both alone and between valid digits.
  const Case cases[] = {
      {BsonDocument{{"_data", int32_t{5}}}, "resume token missing _data"},
      {BsonDocument{{"other", "00"}}, "resume token missing _data"},
      {BsonDocument{{"_data", "abc"}}, "resume token _data not hex"},
      {BsonDocument{{"_data", "0g"}}, "resume token _data not hex"},
      {BsonDocument{{"_data", " 1"}}, "resume token _data not hex"},
      {BsonDocument{{"_data", "-1"}}, "resume token _data not hex"},
      {BsonDocument{{"_data", "\xc3\xa9"}}, "resume token _data not hex"},
      {BsonDocument{{"_data",
                     "a\xc3\xa9"
                     "b"}},
       "resume token _data not hex"},
      {token_of(t_int64), "resume token has invalid timestamp"},
  };
  // Every one of these failures is reported as a Bson error, so the exact message is what
  // separates the cases.
  for (const auto& c : cases) {
    auto r = parse_resume_token(c.token);
    ASSERT_FALSE(r) << morvalen_core::debug_string(c.token);
    ASSERT_TRUE(r.error().is<StorageError::Bson>());
    EXPECT_EQ(r.error().get_if<StorageError::Bson>()->message, c.message)
        << morvalen_core::debug_string(c.token);
  }
  // Zero bytes are valid hex and fail in the BSON decoder.
  auto empty = parse_resume_token(BsonDocument{{"_data", ""}});
  ASSERT_FALSE(empty);
  ASSERT_TRUE(empty.error().is<StorageError::Bson>());
  EXPECT_NE(empty.error().get_if<StorageError::Bson>()->message, "resume token _data not hex");
}

TEST(ResumeTokenTest, LenientReading) {
  ResumeTokenData data{"x.y", BsonDocument{{"_id", "k"}}, 77, {8, 9}, false, 0};
  std::string hex = make_resume_token(data)->get("_data")->as_string();
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Hex digits are read in either case, although tokens are written in lower case.
  EXPECT_EQ(*parse_resume_token(BsonDocument{{"_data", upper}}), data);
  // A plus sign is taken as part of a pair, so "+f" reads as 0x0f and "0a" as 0x0a, while the "-1"
  // among the parse failures is refused.
  EXPECT_EQ(hex_decode("+f0a"), std::string("\x0f\x0a", 2));

  // Builds a token with just "s" and "t", so it also shows that "n" and "k" may be missing. The
  // -99 returned on a parse failure is a value that none of the checks below expect.
  auto seq_of = [](BsonValue s) {
    BsonDocument inner{{"s", std::move(s)}, {"t", BsonTimestamp{1, 2}}};
    auto r = parse_resume_token(token_of(inner));
    EXPECT_TRUE(r);
    return r ? r->seq : -99;
  };
  EXPECT_EQ(seq_of(int32_t{5}), 5);
  EXPECT_EQ(seq_of(int32_t{-5}), -5);
  // A double or a string in "s" is not an error: the position reads as 0, even though 2.0 is a
  // whole number.
  EXPECT_EQ(seq_of(2.0), 0);
  EXPECT_EQ(seq_of("7"), 0);
  // Other fields of the token beside _data are ignored.
  BsonDocument extra = make_resume_token(data).value();
  extra.append("more", 1);
  EXPECT_EQ(*parse_resume_token(extra), data);
}

// ---- Namespaces ----------------------------------------------------------

TEST(NamespaceTest, SplitAndNsDoc) {
  // The split is at the first dot, so later dots stay in the collection name. Without a dot the
  // whole text is the database and the collection is empty.
  EXPECT_EQ(split_ns("db.a.b"), (std::pair<std::string, std::string>{"db", "a.b"}));
  EXPECT_EQ(split_ns("nodot"), (std::pair<std::string, std::string>{"nodot", ""}));
  EXPECT_EQ(split_ns(""), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(ns_doc("db.a.b"), (BsonDocument{{"db", "db"}, {"coll", "a.b"}}));
  // The "coll" field is left out when there is no collection to name: with no dot, with nothing
  // after the dot, or for the "$cmd" namespace that command entries use.
  EXPECT_EQ(ns_doc("db"), (BsonDocument{{"db", "db"}}));
  EXPECT_EQ(ns_doc("db."), (BsonDocument{{"db", "db"}}));
  EXPECT_EQ(ns_doc("db.$cmd"), (BsonDocument{{"db", "db"}}));
}

TEST(NamespaceTest, ScopeMatches) {
  struct Case {
    std::string_view ns;
    Scope scope;
    bool matches;
  };
  // Names are compared whole. A database scope of "sho" or "shop" must not match by prefix, and
  // "shop.orders.x" belongs to the collection "orders.x", not to "orders".
  const Case cases[] = {
      {"shop.orders", ClusterScope{}, true},
      {"", ClusterScope{}, true},
      {"shop.orders", DatabaseScope{"shop"}, true},
      {"shop.orders", DatabaseScope{"sho"}, false},
      {"shopping.orders", DatabaseScope{"shop"}, false},
      {"shop.orders", CollectionScope{"shop", "orders"}, true},
      {"shop.orders", CollectionScope{"shop", "items"}, false},
      {"shop.orders.x", CollectionScope{"shop", "orders"}, false},
      {"shop.orders.x", CollectionScope{"shop", "orders.x"}, true},
      {"other.orders", CollectionScope{"shop", "orders"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_matches(c.ns, c.scope), c.matches) << c.ns;
}

// ---- Projection over a store ---------------------------------------------

const BsonTimestamp kTs{1700000000, 4};
const BsonValue kWall = BsonDateTime{1700000000123};
// Binary subtype 4 is the BSON type for UUIDs, which are 16 bytes long.
const BsonValue kUuid = BsonBinary{4, std::string(16, static_cast<char>(0xAB))};

// Builds an insert, update or delete entry. When no o2 is given the field is absent rather than
// null, which the tests use to see what an event does without a document key.
BsonDocument crud_entry(std::string op, std::string ns, BsonValue o,
                        std::optional<BsonValue> o2 = std::nullopt) {
  BsonDocument e;
  e.append("op", std::move(op));
  e.append("ns", std::move(ns));
  e.append("ui", kUuid);
  e.append("o", std::move(o));
  if (o2) e.append("o2", std::move(*o2));
  e.append("ts", kTs);
  e.append("wall", kWall);
  return e;
}

// Builds a command entry. The namespace is always the database's "$cmd", so the collection
// concerned appears only inside "o". There is no "ui" field, so events made from these entries
// have no UUID to show.
BsonDocument cmd_entry(std::string db, BsonDocument o, std::optional<BsonDocument> o2 = {}) {
  BsonDocument e;
  e.append("op", "c");
  e.append("ns", db + ".$cmd");
  e.append("o", std::move(o));
  if (o2) e.append("o2", std::move(*o2));
  e.append("ts", kTs);
  e.append("wall", kWall);
  return e;
}

BsonDocument id_doc(BsonValue id) { return BsonDocument{{"_id", std::move(id)}}; }

BsonDocument update_o(BsonDocument diff) {
  return BsonDocument{{"$v", int32_t{2}}, {"diff", std::move(diff)}};
}

// A diff with one changed field and no disambiguatedPaths; the tests that need those paths append
// them to it.
BsonDocument simple_diff() {
  return BsonDocument{{"updatedFields", BsonDocument{{"a", int32_t{2}}}},
                      {"removedFields", BsonArray{}},
                      {"truncatedArrays", BsonArray{}}};
}

// Gives each test its own store in a temporary directory, along with helpers that project an
// entry, store a document and log an entry.
class ChangeStreamStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::open_store(dir_.path(), testing::test_options());
    ASSERT_TRUE(store_);
  }

  // Calls project with defaults for a plain cluster-wide stream. The result has two layers: the
  // expected fails when the stream itself fails, and the optional inside it is empty when the
  // entry yields no event.
  Projection run(const BsonDocument& entry, const Scope& scope = ClusterScope{},
                 std::string_view fd = "default", std::string_view fdbc = "off",
                 bool expanded = false, int64_t seq = 5) {
    return project(seq, entry, *store_, fd, fdbc, scope, expanded);
  }

  // For entries that must yield an event. If none comes, the test is marked failed and an empty
  // document is returned, so the missing result is not dereferenced here. The default seq of 5 is
  // the one that tests later look for in the token.
  BsonDocument event(const BsonDocument& entry, const Scope& scope = ClusterScope{},
                     std::string_view fd = "default", std::string_view fdbc = "off",
                     bool expanded = false, int64_t seq = 5) {
    auto r = run(entry, scope, fd, fdbc, expanded, seq);
    EXPECT_TRUE(r) << r.error().debug();
    EXPECT_TRUE(r && *r) << morvalen_core::debug_string(entry);
    return r && *r ? (*r)->event : BsonDocument{};
  }

  // Stores a document the way a write does, in a collection created with
  // `options`.
  void put_doc(std::string db, std::string coll, const BsonDocument& doc,
               const BsonDocument& options = {}) {
    ASSERT_TRUE(store_->create_collection_with_options(db, coll, options));
    auto session = store_->conn().open_session();
    ASSERT_TRUE(session);
    auto key = id_key(*doc.get("_id"));
    ASSERT_TRUE(key);
    auto bytes = encode_doc(doc);
    ASSERT_TRUE(bytes);
    auto c = session->open_cursor(doc_table_for(db, coll));
    ASSERT_TRUE(c);
    // The increment comes first, so ids start at 1. The counter is shared by the collections of a
    // test, so no two of them use the same id.
    c->set_key_ssq(db, coll, ++record_id_);
    c->set_value_u(frame_doc_value(*key, *bytes));
    ASSERT_TRUE(c->insert());
    // The second row maps the document's id key to the record id used above. Both rows must carry
    // the same number, or a path from an _id to its document would lead to the wrong row or to
    // none.
    auto n = session->open_cursor(kNaturalSeqTable);
    ASSERT_TRUE(n);
    n->set_key_ssu(db, coll, *key);
    n->set_value_q(record_id_);
    ASSERT_TRUE(n->insert());
  }

  // Logs one entry with an optional pre-image; its sequence number.
  int64_t log_entry(const BsonDocument& entry, std::optional<BsonDocument> image = {}) {
    auto op = store_->op_session();
    EXPECT_TRUE(op);
    std::optional<std::string> bytes;
    if (image) bytes = morvalen_core::encode_document(*image);
    // The entry and its image go in as two lists of one element each, inside a single statement
    // transaction. Without an image the slot holds nullopt rather than being left out.
    auto seq = store_->with_statement_txn(*op, [&](morvalen_wt::Session& s) {
      return store_->emit_oplog(s, {OplogEntry{entry}}, {bytes});
    });
    EXPECT_TRUE(seq);
    // A failed write gives 0, which the pre-image test rules out by asserting that its first
    // sequence number is greater than 0.
    return seq.value_or(0);
  }

  morvalen_wt::testing::TempDir dir_;
  std::shared_ptr<Storage> store_;
  int64_t record_id_ = 0;
};

TEST_F(ChangeStreamStoreTest, InsertEventFieldOrder) {
  BsonDocument doc{{"_id", int32_t{1}}, {"x", "y"}};
  auto entry = crud_entry("i", "shop.orders", doc, id_doc(int32_t{1}));
  BsonDocument ev = event(entry, DatabaseScope{"shop"});
  EXPECT_EQ(keys(ev), (std::vector<std::string>{"_id", "operationType", "clusterTime", "wallTime",
                                                "fullDocument", "ns", "documentKey"}));
  EXPECT_EQ(ev.get("operationType")->as_string(), "insert");
  EXPECT_EQ(ev.get("clusterTime")->as_timestamp(), kTs);
  EXPECT_EQ(*ev.get("wallTime"), kWall);
  EXPECT_EQ(ev.get("fullDocument")->as_document(), doc);
  EXPECT_EQ(ev.get("ns")->as_document(), (BsonDocument{{"db", "shop"}, {"coll", "orders"}}));
  EXPECT_EQ(ev.get("documentKey")->as_document(), id_doc(int32_t{1}));
  auto token = parse_resume_token(ev.get("_id")->as_document());
  ASSERT_TRUE(token);
  // The token carries the entry's namespace, document key and timestamp together with the seq
  // passed to project, which is 5 by default. It marks neither an invalidate nor a fragment.
  EXPECT_EQ(*token, (ResumeTokenData{"shop.orders", id_doc(int32_t{1}), 5, kTs, false, 0}));

  BsonDocument expanded = event(entry, DatabaseScope{"shop"}, "default", "off", true);
  // Expanded events add collectionUUID, taken from the entry's "ui", between clusterTime and
  // wallTime; the other fields keep their order.
  EXPECT_EQ(keys(expanded),
            (std::vector<std::string>{"_id", "operationType", "clusterTime", "collectionUUID",
                                      "wallTime", "fullDocument", "ns", "documentKey"}));
  EXPECT_EQ(*expanded.get("collectionUUID"), kUuid);

  // fullDocument "off" leaves inserts without it.
  EXPECT_FALSE(event(entry, ClusterScope{}, "off").contains("fullDocument"));
}

TEST_F(ChangeStreamStoreTest, EntriesThatYieldNoEvent) {
  auto insert = crud_entry("i", "shop.orders", id_doc(1), id_doc(1));
  // An entry outside the scope is a success that holds no event, so the star opens the expected
  // and the check looks at the optional inside.
  EXPECT_FALSE(*run(insert, CollectionScope{"shop", "items"}));
  EXPECT_FALSE(*run(insert, DatabaseScope{"sho"}));

  std::vector<BsonDocument> malformed;
  BsonDocument noop{
      {"op", "n"}, {"ns", ""}, {"o", BsonDocument{{"msg", "periodic noop"}}}, {"ts", kTs}};
  malformed.push_back(noop);
  // The operation must be a string that matches exactly: "ii" is not read as "i", and a number, an
  // unknown letter or an empty text are passed over too. None of them fails the stream.
  for (BsonValue op : {BsonValue("x"), BsonValue("ii"), BsonValue(int32_t{1}), BsonValue("")}) {
    BsonDocument e = insert;
    e.set("op", op);
    malformed.push_back(e);
  }
  BsonDocument no_op = insert;
  no_op.remove("op");
  malformed.push_back(no_op);
  // A date is not accepted in place of a timestamp. Without a usable timestamp the entry is
  // skipped, just as when "ts" is missing.
  BsonDocument date_ts = insert;
  date_ts.set("ts", BsonDateTime{5});
  malformed.push_back(date_ts);
  BsonDocument no_ts = insert;
  no_ts.remove("ts");
  malformed.push_back(no_ts);
  for (const auto& e : malformed) {
    auto r = run(e);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << morvalen_core::debug_string(e);
  }
}

TEST_F(ChangeStreamStoreTest, UpdateReplaceAndDelete) {
  struct Case {
    BsonValue o;
    std::string type;
  };
  // A "u" entry is a replace when "o" is a document without "diff". With "diff" it is an update
  // even if "$v" is missing, and an "o" that isn't a document also counts as an update.
  const Case cases[] = {
      {update_o(simple_diff()), "update"},
      {BsonDocument{{"diff", simple_diff()}}, "update"},
      {BsonDocument{{"_id", int32_t{1}}, {"a", int32_t{2}}}, "replace"},
      {"not a document", "update"},
  };
  for (const auto& c : cases) {
    BsonDocument ev = event(crud_entry("u", "shop.orders", c.o, id_doc(int32_t{1})));
    EXPECT_EQ(ev.get("operationType")->as_string(), c.type);
  }

  BsonDocument update =
      event(crud_entry("u", "shop.orders", update_o(simple_diff()), id_doc(int32_t{1})));
  EXPECT_EQ(keys(update),
            (std::vector<std::string>{"_id", "operationType", "clusterTime", "wallTime", "ns",
                                      "documentKey", "updateDescription"}));
  EXPECT_EQ(update.get("updateDescription")->as_document(), simple_diff());

  // With no diff to read, the description still has its three fields, all of them empty, so
  // consumers can rely on its shape.
  BsonDocument stringy = event(crud_entry("u", "shop.orders", "x", id_doc(int32_t{1})));
  EXPECT_EQ(stringy.get("updateDescription")->as_document(),
            (BsonDocument{{"updatedFields", BsonDocument{}},
                          {"removedFields", BsonArray{}},
                          {"truncatedArrays", BsonArray{}}}));

  // The replacement carries the new document whatever the mode.
  BsonDocument replacement{{"_id", int32_t{1}}, {"b", int32_t{3}}};
  BsonDocument replace =
      event(crud_entry("u", "shop.orders", replacement, id_doc(int32_t{1})), ClusterScope{}, "off");
  EXPECT_EQ(replace.get("fullDocument")->as_document(), replacement);
  // A replace has fullDocument even though the mode is "off", and it has no updateDescription.
  EXPECT_EQ(keys(replace),
            (std::vector<std::string>{"_id", "operationType", "clusterTime", "wallTime",
                                      "fullDocument", "ns", "documentKey"}));

  // Here "o" does hold an _id of 1, yet the event's key comes out as {_id: null}: the document key
  // is read from "o2" and is not filled in from "o".
  BsonDocument without_o2 = crud_entry("d", "shop.orders", id_doc(int32_t{1}));
  BsonDocument del = event(without_o2);
  EXPECT_EQ(del.get("operationType")->as_string(), "delete");
  EXPECT_EQ(del.get("documentKey")->as_document(), id_doc(BsonNull{}));
}

TEST_F(ChangeStreamStoreTest, DisambiguatedPathsFollowExpandedEvents) {
  BsonDocument diff = simple_diff();
  diff.append("disambiguatedPaths", BsonDocument{{"a.0", BsonArray{"a", "0"}}});
  auto with = crud_entry("u", "s.c", update_o(diff), id_doc(1));
  // The paths are in the stored diff, but a plain stream takes them out of the description; the
  // expanded stream below returns the diff unchanged.
  EXPECT_FALSE(event(with).get("updateDescription")->as_document().contains("disambiguatedPaths"));
  EXPECT_EQ(
      event(with, ClusterScope{}, "default", "off", true).get("updateDescription")->as_document(),
      diff);
  // When the diff has no paths, an expanded stream adds an empty document for them, so the field
  // is there in both cases.
  auto without = crud_entry("u", "s.c", update_o(simple_diff()), id_doc(1));
  EXPECT_EQ(*event(without, ClusterScope{}, "default", "off", true)
                 .get("updateDescription")
                 ->as_document()
                 .get("disambiguatedPaths"),
            BsonValue(BsonDocument{}));
}

TEST_F(ChangeStreamStoreTest, StoredPostImageNeverShows) {
  BsonDocument entry = crud_entry("u", "s.c", update_o(simple_diff()), id_doc(int32_t{1}));
  // The document in postImage matches what the update would leave behind, so it could pass for
  // fullDocument. Neither name may show up in the event, whether it is expanded or not.
  entry.append("postImage", BsonDocument{{"_id", int32_t{1}}, {"a", int32_t{2}}});
  for (bool expanded : {false, true}) {
    BsonDocument ev = event(entry, ClusterScope{}, "default", "off", expanded);
    EXPECT_FALSE(ev.contains("postImage"));
    EXPECT_FALSE(ev.contains("fullDocument"));
  }
}

TEST_F(ChangeStreamStoreTest, CommandEvents) {
  struct Case {
    std::string name;
    BsonDocument entry;
    Scope scope;
    bool expanded;
    std::optional<std::string> type;  // none: no event
    bool invalidates = false;
  };
  auto drop = cmd_entry("shop", BsonDocument{{"drop", "orders"}});
  auto drop_db = cmd_entry("shop", BsonDocument{{"dropDatabase", int32_t{1}}});
  auto rename = cmd_entry("shop", BsonDocument{{"renameCollection", "shop.a"}, {"to", "shop.b"}});
  auto create =
      cmd_entry("shop", BsonDocument{{"create", "v"}, {"viewOn", "c"}, {"pipeline", BsonArray{}}});
  // The number under "drop" does not count as a collection name, so the entry is read by its next
  // command, the rename. This is the "numeric drop" case below.
  auto odd = cmd_entry(
      "shop", BsonDocument{{"drop", int32_t{3}}, {"renameCollection", "shop.a"}, {"to", "shop.b"}});
  auto none = cmd_entry("shop", BsonDocument{{"applyOps", BsonArray{}}});
  // A stream is invalidated when the thing it watches goes away: a collection stream by the drop
  // of its collection or a rename away from it, a database stream by dropDatabase. Wider scopes
  // see the same events and carry on. A collection stream gets no event for dropDatabase, nor for
  // a rename onto its name, and create shows only on expanded streams.
  const Case cases[] = {
      {"drop/coll", drop, CollectionScope{"shop", "orders"}, false, "drop", true},
      {"drop/db", drop, DatabaseScope{"shop"}, false, "drop", false},
      {"drop/other", drop, CollectionScope{"shop", "items"}, false, std::nullopt},
      {"drop/cluster", drop, ClusterScope{}, false, "drop", false},
      {"dropDatabase/cluster", drop_db, ClusterScope{}, false, "dropDatabase", false},
      {"dropDatabase/db", drop_db, DatabaseScope{"shop"}, false, "dropDatabase", true},
      {"dropDatabase/otherdb", drop_db, DatabaseScope{"other"}, false, std::nullopt},
      {"dropDatabase/coll", drop_db, CollectionScope{"shop", "orders"}, false, std::nullopt},
      {"rename/source", rename, CollectionScope{"shop", "a"}, false, "rename", true},
      {"rename/target", rename, CollectionScope{"shop", "b"}, false, std::nullopt},
      {"rename/db", rename, DatabaseScope{"shop"}, false, "rename", false},
      {"create/plain", create, ClusterScope{}, false, std::nullopt},
      {"create/expanded", create, ClusterScope{}, true, "create", false},
      {"numeric drop", odd, CollectionScope{"shop", "a"}, false, "rename", true},
      {"unknown", none, ClusterScope{}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = run(c.entry, c.scope, "default", "off", c.expanded);
    ASSERT_TRUE(r) << c.name;
    // Compares whether there is an event at all before looking inside it; cases that expect none
    // stop at the next line.
    ASSERT_EQ(r->has_value(), c.type.has_value()) << c.name;
    if (!c.type) continue;
    EXPECT_EQ((*r)->event.get("operationType")->as_string(), *c.type) << c.name;
    EXPECT_EQ((*r)->invalidates, c.invalidates) << c.name;
  }

  BsonDocument drop_ev = event(drop, CollectionScope{"shop", "orders"});
  EXPECT_EQ(keys(drop_ev),
            (std::vector<std::string>{"_id", "operationType", "clusterTime", "wallTime", "ns"}));
  EXPECT_EQ(drop_ev.get("ns")->as_document(), (BsonDocument{{"db", "shop"}, {"coll", "orders"}}));
  // The token names the dropped collection, put together from the database and the "drop" field,
  // rather than the entry's own "$cmd" namespace. A command has no document, so the key is empty.
  EXPECT_EQ(*parse_resume_token(drop_ev.get("_id")->as_document()),
            (ResumeTokenData{"shop.orders", {}, 5, kTs, false, 0}));

  EXPECT_EQ(event(drop_db).get("ns")->as_document(), (BsonDocument{{"db", "shop"}}));

  BsonDocument rename_ev = event(rename, ClusterScope{}, "default", "off", true);
  // In a rename event "to" comes before "_id", unlike the other events checked here, whose first
  // field is the token. Expanded streams repeat the target inside operationDescription.
  EXPECT_EQ(keys(rename_ev), (std::vector<std::string>{"to", "_id", "operationType", "clusterTime",
                                                       "wallTime", "ns", "operationDescription"}));
  EXPECT_EQ(rename_ev.get("to")->as_document(), (BsonDocument{{"db", "shop"}, {"coll", "b"}}));
  EXPECT_EQ(rename_ev.get("operationDescription")->as_document(),
            (BsonDocument{{"to", BsonDocument{{"db", "shop"}, {"coll", "b"}}}}));

  BsonDocument create_ev = event(create, ClusterScope{}, "default", "off", true);
  // The entry's viewOn field makes this a view. The description is the command without its leading
  // "create" field.
  EXPECT_EQ(create_ev.get("nsType")->as_string(), "view");
  EXPECT_EQ(create_ev.get("operationDescription")->as_document(),
            (BsonDocument{{"viewOn", "c"}, {"pipeline", BsonArray{}}}));
  EXPECT_EQ(keys(create_ev),
            (std::vector<std::string>{"_id", "operationType", "clusterTime", "wallTime", "ns",
                                      "operationDescription", "nsType"}));
}

TEST_F(ChangeStreamStoreTest, ExpandedCommandDescriptions) {
  // Wraps a command in an entry for database "d" and returns its expanded event, since
  // operationDescription is looked at in that form.
  auto describe = [&](BsonDocument o, std::optional<BsonDocument> o2 = {}) {
    BsonDocument ev =
        event(cmd_entry("d", std::move(o), std::move(o2)), ClusterScope{}, "default", "off", true);
    return ev;
  };
  BsonDocument spec1{{"key", BsonDocument{{"a", int32_t{1}}}}, {"name", "a_1"}};
  BsonDocument spec2{{"v", int32_t{1}}, {"key", BsonDocument{{"b", int32_t{1}}}}, {"name", "b_1"}};
  // Three specs go in and one comes out: the description lists just the first. That spec has no
  // "v", so version 2 is put in front of it, and the later ones, which do have a version, leave no
  // trace.
  BsonDocument ci =
      describe(BsonDocument{{"createIndexes", "c"}, {"indexes", BsonArray{spec1, spec2, spec2}}});
  EXPECT_EQ(
      ci.get("operationDescription")->as_document(),
      (BsonDocument{{"indexes", BsonArray{BsonDocument{{"v", int32_t{2}},
                                                       {"key", BsonDocument{{"a", int32_t{1}}}},
                                                       {"name", "a_1"}}}}}));
  EXPECT_EQ(describe(BsonDocument{{"createIndexes", "c"}, {"indexes", BsonArray{}}})
                .get("operationDescription")
                ->as_document(),
            (BsonDocument{{"indexes", BsonArray{}}}));

  // When the entry records the key of the dropped index, the description gives version, key and
  // name, as for a created index. Without the key it can give just the name, as in the check that
  // follows.
  BsonDocument di = describe(BsonDocument{
      {"dropIndexes", "c"}, {"index", "a_1"}, {"key", BsonDocument{{"a", int32_t{1}}}}});
  EXPECT_EQ(
      di.get("operationDescription")->as_document(),
      (BsonDocument{{"indexes", BsonArray{BsonDocument{{"v", int32_t{2}},
                                                       {"key", BsonDocument{{"a", int32_t{1}}}},
                                                       {"name", "a_1"}}}}}));
  EXPECT_EQ(describe(BsonDocument{{"dropIndexes", "c"}, {"index", "x"}})
                .get("operationDescription")
                ->as_document(),
            (BsonDocument{{"indexes", BsonArray{BsonDocument{{"name", "x"}}}}}));

  BsonDocument old{{"validator", BsonDocument{}}};
  // The new settings are in "o" and the old ones in "o2" under collectionOptions_old. The event
  // calls the operation "modify" and returns the old ones as stateBeforeChange.collectionOptions.
  BsonDocument mod = describe(BsonDocument{{"collMod", "c"}, {"validationLevel", "off"}},
                              BsonDocument{{"collectionOptions_old", old}});
  EXPECT_EQ(mod.get("operationType")->as_string(), "modify");
  EXPECT_EQ(mod.get("operationDescription")->as_document(),
            (BsonDocument{{"validationLevel", "off"}}));
  EXPECT_EQ(mod.get("stateBeforeChange")->as_document(),
            (BsonDocument{{"collectionOptions", old}}));
  // Without an "o2" there is no earlier state to show, and the field is left out rather than set
  // to null.
  EXPECT_FALSE(describe(BsonDocument{{"collMod", "c"}}).contains("stateBeforeChange"));
}

TEST_F(ChangeStreamStoreTest, InvalidateEvent) {
  auto drop = cmd_entry("shop", BsonDocument{{"drop", "orders"}});
  // The invalidate event is made from the same entry as the event before it, so its token has that
  // entry's namespace and time. What sets it apart is the from_invalidate flag, and here also the
  // seq passed in.
  auto ev = invalidate_event(11, drop);
  ASSERT_TRUE(ev);
  EXPECT_EQ(keys(*ev),
            (std::vector<std::string>{"_id", "operationType", "clusterTime", "wallTime"}));
  EXPECT_EQ(ev->get("operationType")->as_string(), "invalidate");
  EXPECT_EQ(*parse_resume_token(ev->get("_id")->as_document()),
            (ResumeTokenData{"shop.orders", {}, 11, kTs, true, 0}));

  // For a rename the token names the source, which is the namespace the stream was watching.
  auto rename = cmd_entry("shop", BsonDocument{{"renameCollection", "shop.a"}, {"to", "shop.b"}});
  EXPECT_EQ(parse_resume_token(invalidate_event(3, rename)->get("_id")->as_document())->ns,
            "shop.a");
  // An entry without times still gives an event: clusterTime falls back to zero, while wallTime is
  // left out.
  BsonDocument bare{{"op", "c"}};
  auto plain = invalidate_event(3, bare);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get("clusterTime")->as_timestamp(), (BsonTimestamp{0, 0}));
  EXPECT_FALSE(plain->contains("wallTime"));
}

TEST_F(ChangeStreamStoreTest, FullDocumentModes) {
  const BsonDocument images_on{{"changeStreamPreAndPostImages", BsonDocument{{"enabled", true}}}};
  BsonDocument current{{"_id", int32_t{1}}, {"a", int32_t{2}}};
  put_doc("s", "plain", current);
  put_doc("s", "imaged", current, images_on);
  // The flag is the number 1 instead of true. That does not switch images on, so the whenAvailable
  // check on this collection expects null.
  put_doc("s", "intflag", current,
          BsonDocument{{"changeStreamPreAndPostImages", BsonDocument{{"enabled", int32_t{1}}}}});

  auto update_on = [&](std::string coll, BsonValue id) {
    return crud_entry("u", "s." + coll, update_o(simple_diff()), id_doc(std::move(id)));
  };
  // updateLookup reads the current document, null once it is gone.
  EXPECT_EQ(
      *event(update_on("plain", int32_t{1}), ClusterScope{}, "updateLookup").get("fullDocument"),
      BsonValue(current));
  // No document with _id 2 was ever stored, which looks the same as one deleted since the update.
  EXPECT_TRUE(event(update_on("plain", int32_t{2}), ClusterScope{}, "updateLookup")
                  .get("fullDocument")
                  ->is_null());
  // Without "o2" there is no _id to look up; the lookup gives null instead of failing the stream.
  BsonDocument no_o2 = crud_entry("u", "s.plain", update_o(simple_diff()));
  EXPECT_TRUE(event(no_o2, ClusterScope{}, "updateLookup").get("fullDocument")->is_null());

  // whenAvailable: null without images, the document with them.
  EXPECT_TRUE(event(update_on("plain", int32_t{1}), ClusterScope{}, "whenAvailable")
                  .get("fullDocument")
                  ->is_null());
  EXPECT_TRUE(event(update_on("intflag", int32_t{1}), ClusterScope{}, "whenAvailable")
                  .get("fullDocument")
                  ->is_null());
  // With images switched on, whenAvailable finds the document stored by put_doc. The same update
  // on "plain" gave null, although that collection holds the same document, so the collection's
  // option decides it.
  EXPECT_EQ(
      *event(update_on("imaged", int32_t{1}), ClusterScope{}, "whenAvailable").get("fullDocument"),
      BsonValue(current));
  BsonDocument looked_up = event(update_on("imaged", int32_t{1}), ClusterScope{}, "required");
  // The post-image sits between wallTime and ns, in the place fullDocument has in an insert, and
  // updateDescription still ends the event.
  EXPECT_EQ(keys(looked_up),
            (std::vector<std::string>{"_id", "operationType", "clusterTime", "wallTime",
                                      "fullDocument", "ns", "documentKey", "updateDescription"}));

  // "default" and unknown texts add nothing to updates.
  for (std::string_view mode : {"default", "", "bogus"}) {
    EXPECT_FALSE(
        event(update_on("plain", int32_t{1}), ClusterScope{}, mode).contains("fullDocument"));
  }

  // required: the stream fails, naming the event.
  auto missing = run(update_on("plain", int32_t{1}), ClusterScope{}, "required");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<StorageError::ChangeStreamFatal>());
  EXPECT_EQ(missing.error().get_if<StorageError::ChangeStreamFatal>()->message,
            "Executor error during getMore :: caused by :: Change stream was configured to "
            "require a post-image for all update events, but the post-image was not found for "
            "event: {operationType: \"update\", ns: {db: \"s\", coll: \"plain\"}, clusterTime: "
            "Timestamp(1700000000, 4)}");
  // Switching images on is not enough: no document with _id 9 exists, so "required" fails here as
  // well.
  auto gone = run(update_on("imaged", int32_t{9}), ClusterScope{}, "required");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is<StorageError::ChangeStreamFatal>());
}

TEST_F(ChangeStreamStoreTest, PreImageModes) {
  BsonDocument before{{"_id", int32_t{1}}, {"a", int32_t{1}}};
  // These entries go through the real log so that project can find their images. The update and
  // the delete get one, while the entry logged third has none.
  const int64_t with_image =
      log_entry(crud_entry("u", "s.c", update_o(simple_diff()), id_doc(int32_t{1})), before);
  const int64_t del_image = log_entry(crud_entry("d", "s.c", id_doc(1), id_doc(1)), before);
  const int64_t without = log_entry(crud_entry("u", "s.c", update_o(simple_diff()), id_doc(1)));
  ASSERT_GT(with_image, 0);

  // Reads an entry back as it was stored, including anything the write added to it. The projection
  // below also gets the entry's own seq, so entry and image stay together.
  auto stored = [&](int64_t seq) {
    auto entries = store_->read_oplog(seq, 1);
    EXPECT_TRUE(entries && entries->size() == 1);
    return *morvalen_core::decode_document(entries->front().second);
  };
  auto pre = [&](int64_t seq, std::string_view mode) {
    return run(stored(seq), ClusterScope{}, "default", mode, false, seq);
  };

  // A mode that isn't known still shows an image that exists. It differs from whenAvailable when
  // there is none: the checks below expect the field to be missing for "anything" and null for
  // whenAvailable.
  for (std::string_view mode : {"whenAvailable", "required", "anything"}) {
    for (int64_t seq : {with_image, del_image}) {
      auto r = pre(seq, mode);
      ASSERT_TRUE(r && *r) << mode;
      EXPECT_EQ(*(*r)->event.get("fullDocumentBeforeChange"), BsonValue(before)) << mode;
      // The pre-image is the last field of the event, after the update description where there is
      // one.
      EXPECT_EQ(keys((*r)->event).back(), "fullDocumentBeforeChange");
    }
  }
  for (std::string_view mode : {"off", "default", ""}) {
    EXPECT_FALSE((*pre(with_image, mode))->event.contains("fullDocumentBeforeChange"));
  }
  EXPECT_TRUE((*pre(without, "whenAvailable"))->event.get("fullDocumentBeforeChange")->is_null());
  EXPECT_FALSE((*pre(without, "anything"))->event.contains("fullDocumentBeforeChange"));
  auto required = pre(without, "required");
  ASSERT_FALSE(required);
  ASSERT_TRUE(required.error().is<StorageError::ChangeStreamFatal>());
  EXPECT_NE(required.error().get_if<StorageError::ChangeStreamFatal>()->message.find(
                "require a pre-image for all update, delete and replace events, but the "
                "pre-image was not found for event: {operationType: \"update\""),
            std::string::npos);

  // Inserts never have an image and never fail for it.
  const int64_t insert = log_entry(crud_entry("i", "s.c", id_doc(1), id_doc(1)));
  // So "required" leaves the field out of an insert, while whenAvailable still adds it as null.
  EXPECT_FALSE((*pre(insert, "required"))->event.contains("fullDocumentBeforeChange"));
  EXPECT_TRUE((*pre(insert, "whenAvailable"))->event.get("fullDocumentBeforeChange")->is_null());
}

TEST(RequiredImageMessageTest, MissingFieldsReadAsEmpty) {
  // The flag picks the pre-image wording. An empty event still gives a complete message, with
  // empty names and a zero timestamp, so building the error can't fail on a malformed event.
  EXPECT_EQ(required_image_message(BsonDocument{}, true),
            "Executor error during getMore :: caused by :: Change stream was configured to "
            "require a pre-image for all update, delete and replace events, but the pre-image "
            "was not found for event: {operationType: \"\", ns: {db: \"\", coll: \"\"}, "
            "clusterTime: Timestamp(0, 0)}");
}

// ---- Splitting -----------------------------------------------------------

BsonDocument base_event() {
  // The token has seq 12 and no fragment number, so the split tests can tell whether it was
  // rewritten.
  auto token = make_resume_token(ResumeTokenData{"s.c", id_doc(int32_t{1}), 12, {3, 4}, false, 0});
  BsonDocument ev;
  ev.append("_id", *token);
  ev.append("operationType", "update");
  ev.append("clusterTime", BsonTimestamp{3, 4});
  ev.append("ns", BsonDocument{{"db", "s"}, {"coll", "c"}});
  ev.append("documentKey", id_doc(int32_t{1}));
  return ev;
}

// A document {big: <binary data>} of exactly `bytes` bytes.
BsonDocument string_doc(size_t bytes) {
  // The wrapping takes 15 bytes: 4 for the document length, 1 for the element type, 4 for "big"
  // and its NUL, 4 for the binary length, 1 for the subtype and 1 for the closing NUL. A size
  // below 15 would wrap around in the unsigned subtraction.
  return BsonDocument{{"big", BsonBinary{0, std::string(bytes - 15, 'x')}}};
}

TEST(SplitEventTest, SmallEventIsStampedOnce) {
  auto out = stamp_split_event(base_event());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(keys(out->front()).back(), "splitEvent");
  EXPECT_EQ(out->front().get("splitEvent")->as_document(),
            (BsonDocument{{"fragment", int32_t{1}}, {"of", int32_t{1}}}));
  // With a single fragment the token stays as it was, so the event resumes at the same place as an
  // unsplit one.
  EXPECT_EQ(*out->front().get("_id"), *base_event().get("_id"));
}

TEST(SplitEventTest, LargeFieldsTravelInTheirOwnFragments) {
  BsonDocument ev = base_event();
  // Two fields of 9 MiB make 18 MiB, more than the 16 MiB a BSON document may have, while each of
  // them fits alone beside the small fields.
  const size_t nine_mib = 9 * 1024 * 1024;
  ev.append("fullDocument", string_doc(nine_mib));
  ev.append("updateDescription", BsonDocument{{"updatedFields", BsonDocument{}}});
  ev.append("fullDocumentBeforeChange", string_doc(nine_mib));
  auto out = stamp_split_event(ev);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  const std::vector<std::string> small{"_id", "operationType", "clusterTime",
                                       "ns",  "documentKey",   "updateDescription"};
  // Every fragment repeats all the small fields, then has one large field and ends with
  // splitEvent. The updateDescription was appended between the two large fields but still counts
  // as small, so it is in both fragments.
  auto expect_keys = [&](const BsonDocument& piece, std::string large) {
    auto want = small;
    want.push_back(std::move(large));
    want.push_back("splitEvent");
    EXPECT_EQ(keys(piece), want);
  };
  expect_keys((*out)[0], "fullDocument");
  expect_keys((*out)[1], "fullDocumentBeforeChange");
  EXPECT_EQ((*out)[1].get("splitEvent")->as_document(),
            (BsonDocument{{"fragment", int32_t{2}}, {"of", int32_t{2}}}));
  // Each fragment names its own position: the event's, plus its number.
  for (int32_t i = 0; i < 2; ++i) {
    auto token = parse_resume_token((*out)[i].get("_id")->as_document());
    ASSERT_TRUE(token);
    EXPECT_EQ(token->seq, 12);
    EXPECT_EQ(token->fragment, i + 1);
  }
}

TEST(SplitEventTest, FieldSizeBoundary) {
  // Sixteen fields of exactly 1 MiB each and the small ones: over 16 MiB,
  // none large.
  BsonDocument ev = base_event();
  for (int i = 0; i < 16; ++i) {
    // Wrapping the value in a document of its own adds 10 bytes: 4 for the length, 1 for the type,
    // 4 for a name such as "f00" with its NUL, and 1 for the closing NUL. The value is therefore
    // made 10 bytes short of 1 MiB.
    BsonDocument one{{fmt::format("f{:02}", i), string_doc(1048576 - 10)}};
    ASSERT_EQ(morvalen_core::encode_document(one).size(), 1048576u);
    ev.append(one.at(0).first, one.at(0).second);
  }
  auto whole = stamp_split_event(ev);
  ASSERT_TRUE(whole);
  // A field of exactly 1 MiB is not large, so there is nothing to move out. The event stays in one
  // piece although it is over 16 MiB, and gains just the splitEvent field.
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ(whole->front().size(), ev.size() + 1);

  // One byte more makes that field large: one fragment, token unchanged.
  ev.set("f03", string_doc(1048576 - 9));
  auto split = stamp_split_event(ev);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 1u);
  // Being large moves f03 from the middle of the event to the place just before splitEvent, which
  // is how the test can tell that it was treated as large.
  EXPECT_EQ(keys(split->front())[split->front().size() - 2], "f03");
  EXPECT_EQ(*split->front().get("_id"), *base_event().get("_id"));
  EXPECT_EQ(split->front().get("splitEvent")->as_document(),
            (BsonDocument{{"fragment", int32_t{1}}, {"of", int32_t{1}}}));
}

}  // namespace
}  // namespace morvalen_storage::changestreams
