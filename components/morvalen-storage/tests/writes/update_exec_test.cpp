// Update execution against an open store: counts, no-op updates, oplog
// entries with their pre-images and post-images, upserts, validation,
// unique keys, size limits, the chunked path and user transactions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvalen_core/diff.h"
#include "morvalen_storage/updates.h"
#include "../reads/reads_fixture.h"
#include "../shell_text.h"

namespace morvalen_storage::testing {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using morvalen_core::debug_string;

class UpdateExecTest : public ReadsTest {
 protected:
  // Writes documents in one statement, as an insert lays them out.
  void seed(std::string_view coll, const std::vector<BsonDocument>& docs) {
    {
      auto s = fresh();
      ensure_collection(s, coll);
    }
    auto op = store_->op_session();
    ASSERT_TRUE(op);
    auto r = store_->with_statement_txn(
        *op, [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
          auto descs = index_descs(s, db_, coll);
          if (!descs) return std::unexpected(descs.error());
          auto c = s.open_cursor(doc_table_for(db_, coll));
          if (!c) return std::unexpected(StorageError::from_wt(c.error()));
          for (const BsonDocument& d : docs) {
            auto bytes = encode_doc(d);
            if (!bytes) return std::unexpected(bytes.error());
            auto key = id_key(*d.get("_id"));
            if (!key) return std::unexpected(key.error());
            auto rid = write_nat_entry(store_->oplog_state(), s, db_, coll, *key);
            if (!rid) return std::unexpected(rid.error());
            c->set_key_ssq(db_, coll, *rid);
            c->set_value_u(frame_doc_value(*key, *bytes));
            if (auto w = c->insert(); !w) return std::unexpected(StorageError::from_wt(w.error()));
            if (auto w = write_index_entries(s, db_, coll, d, *descs, *rid); !w) return w;
          }
          return {};
        });
    ASSERT_TRUE(r) << r.error().debug();
  }

  // Documents {_id: i, n: i} for i in [1, count].
  void seed_numbered(std::string_view coll, int32_t count) {
    std::vector<BsonDocument> docs;
    for (int32_t i = 1; i <= count; ++i) docs.push_back(BsonDocument{{"_id", i}, {"n", i}});
    seed(coll, docs);
  }

  std::expected<UpdateOutcome, StorageError> update(std::string_view coll, std::string_view filter,
                                                    std::string_view update_text,
                                                    bool multi = false, bool upsert = false) {
    return store_->update_matching(db_, coll, doc(filter), doc(update_text), multi, upsert);
  }

  // The stored documents matching `filter`, as debug text.
  std::vector<std::string> texts(std::string_view coll, std::string_view filter = "{}") {
    std::vector<std::string> out;
    for (const auto& bytes : find(coll, filter)) {
      out.push_back(shell_text(*morvalen_core::decode_document(bytes)));
    }
    return out;
  }

  struct Entry {
    int64_t seq;
    BsonDocument doc;
  };
  // The document entries ("i", "u", "d") of the oplog, oldest first.
  std::vector<Entry> crud_entries() {
    std::vector<Entry> out;
    auto all = store_->read_oplog(1, 1000000);
    EXPECT_TRUE(all) << all.error().debug();
    if (!all) return out;
    for (const auto& [seq, bytes] : *all) {
      auto d = morvalen_core::decode_document(bytes);
      EXPECT_TRUE(d);
      const std::string& op = d->get("op")->as_string();
      if (op == "i" || op == "u" || op == "d") out.push_back({seq, std::move(*d)});
    }
    return out;
  }

  void set_options(std::string_view coll, std::string_view options) {
    auto s = fresh();
    ensure_collection(s, coll, options);
  }

  // The stored bytes themselves, which reads give back re-encoded.
  // `framed`: the whole records, the id key framing each document
  // included, as the engine holds them.
  std::vector<std::string> stored_bytes(const std::string& coll, bool framed = false) {
    std::vector<std::string> out;
    auto s = fresh();
    auto cur = s.open_cursor(doc_table_for(db_, coll));
    EXPECT_TRUE(cur);
    while (cur && *cur->next()) {
      auto key = cur->get_key_ssq();
      EXPECT_TRUE(key);
      if (std::get<0>(*key) != db_ || std::get<1>(*key) != coll) continue;
      auto value = cur->get_value_u();
      auto parts = unframe_doc_value(*value);
      EXPECT_TRUE(parts);
      out.emplace_back(framed ? std::string_view(*value) : parts->bson);
    }
    return out;
  }

  // What an update left of a collection, to compare two ways of writing
  // it: its answer, the stored bytes, the index entries, and the oplog
  // entries after the first `logged` with their pre-images.
  struct Side {
    std::string outcome;
    std::vector<std::string> stored;
    std::vector<std::string> records;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> log;
  };
  // A collection holding one case's document, as its text or its stored
  // bytes, with the case's options and extra index.
  template <typename Case>
  void seed_case(const std::string& coll, const Case& c) {
    if (c.images) set_options(coll, "{changeStreamPreAndPostImages: {enabled: true}}");
    if (c.index != nullptr) add_index(coll, "extra", c.index, c.index_options);
    if (c.raw) {
      insert_doc(coll, *morvalen_core::decode_document(c.stored));
      replace_stored_bytes(coll, c.stored);
    } else {
      insert(coll, c.stored);
    }
  }

  // `run(general, multi)` writes one case the direct way and the general
  // way, for a single update and a multi-document one on its chunked
  // path: each pair must leave the same.
  template <typename Run>
  void expect_same_sides(Run&& run, const std::string& label) {
    for (const bool multi : {false, true}) {
      const Side direct = run(false, multi);
      const Side general = run(true, multi);
      const std::string where = label + (multi ? " (multi)" : "");
      EXPECT_EQ(direct.outcome, general.outcome) << where;
      EXPECT_EQ(direct.stored, general.stored) << where;
      EXPECT_EQ(direct.records, general.records) << where;
      EXPECT_EQ(direct.entries, general.entries) << where;
      EXPECT_EQ(direct.log, general.log) << where;
    }
  }
  Side side_after(const std::string& coll, size_t logged,
                  const std::expected<UpdateOutcome, StorageError>& r) {
    Side side;
    side.outcome =
        r ? std::to_string(r->matched) + "/" + std::to_string(r->modified) : r.error().debug();
    side.stored = stored_bytes(coll);
    side.records = stored_bytes(coll, true);
    auto s = fresh();
    for (const StoredEntry& e : stored_entries(s, db_, coll)) {
      side.entries.emplace_back(e.index, e.escaped_key);
    }
    const auto entries = crud_entries();
    for (size_t i = logged; i < entries.size(); ++i) {
      const BsonDocument& e = entries[i].doc;
      for (const char* field : {"op", "o", "o2", "postImage"}) {
        const BsonValue* v = e.get(field);
        side.log.push_back(field + std::string(": ") + (v ? shell_text(*v) : "-"));
        if (v != nullptr && v->is_document()) {
          side.log.push_back(morvalen_core::encode_document(v->as_document()));
        }
      }
      auto image = store_->read_preimage(entries[i].seq);
      EXPECT_TRUE(image);
      side.log.push_back(image && *image ? **image : "no pre-image");
    }
    return side;
  }

  // Puts the very bytes `bson` in place of the re-encoding an insert
  // stored of the collection's one document.
  void replace_stored_bytes(const std::string& coll, const std::string& bson) {
    auto op = store_->op_session();
    ASSERT_TRUE(op);
    auto w = store_->with_statement_txn(
        *op, [&](morvalen_wt::Session& s) -> std::expected<void, StorageError> {
          auto cur = s.open_cursor(doc_table_for(db_, coll));
          if (!cur) return std::unexpected(StorageError::from_wt(cur.error()));
          while (*cur->next()) {
            auto key = cur->get_key_ssq();
            if (std::get<0>(*key) == db_ && std::get<1>(*key) == coll) break;
          }
          auto value = cur->get_value_u();
          auto parts = unframe_doc_value(*value);
          cur->set_value_u(frame_doc_value(std::string(parts->id_key), bson));
          if (auto r = cur->update(); !r) return std::unexpected(StorageError::from_wt(r.error()));
          return {};
        });
    ASSERT_TRUE(w) << w.error().debug();
    EXPECT_EQ(stored_bytes(coll), std::vector<std::string>{bson});
  }
};

// {_id: 1, a: 1, <name>: <array or document of the given bytes>, z: 1}:
// bytes an insert of a driver's own encoding may store.
std::string with_raw(char type, std::string_view name, std::string_view body) {
  std::string out(4, '\0');
  morvalen_core::append_element(out, "_id", BsonValue(int32_t{1}));
  morvalen_core::append_element(out, "a", BsonValue(int32_t{1}));
  out.push_back(type);
  out.append(name);
  out.push_back('\0');
  out.append(body);
  morvalen_core::append_element(out, "z", BsonValue(int32_t{1}));
  out.push_back('\0');
  put_le32(out, 0, static_cast<uint32_t>(out.size()));
  return out;
}

// A document's bytes with its fields in the order given, names repeated
// as given.
std::string raw_doc(std::initializer_list<std::pair<const char*, BsonValue>> fields) {
  std::string out(4, '\0');
  for (const auto& [name, value] : fields) morvalen_core::append_element(out, name, value);
  out.push_back('\0');
  put_le32(out, 0, static_cast<uint32_t>(out.size()));
  return out;
}

// Stored bytes whose field "a" comes twice, around "b".
std::string a_twice() {
  return raw_doc({{"_id", BsonValue(int32_t{1})},
                  {"a", BsonValue(int32_t{1})},
                  {"b", BsonValue(int32_t{2})},
                  {"a", BsonValue(int32_t{3})}});
}

TEST_F(UpdateExecTest, CountsMatchedAndModified) {
  insert("c", "{_id: 1, a: 1}");
  insert("c", "{_id: 2, a: 1}");
  insert("c", "{_id: 3, a: 2}");
  auto multi = update("c", "{a: 1}", "{$set: {b: 1}}", true);
  ASSERT_TRUE(multi) << multi.error().debug();
  EXPECT_EQ(multi->matched, 2u);
  EXPECT_EQ(multi->modified, 2u);
  EXPECT_FALSE(multi->upserted_id);

  // A single-document update stops at the first match, changed or not.
  auto single = update("c", "{a: 1}", "{$set: {b: 1}}");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->matched, 1u);
  EXPECT_EQ(single->modified, 0u);
  auto second = update("c", "{a: 1}", "{$inc: {b: 1}}");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->modified, 1u);
  EXPECT_EQ(texts("c"), (std::vector<std::string>{"{_id: 1, a: 1, b: 2}", "{_id: 2, a: 1, b: 1}",
                                                  "{_id: 3, a: 2}"}));

  auto none = update("c", "{a: 9}", "{$set: {b: 1}}", true);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->matched, 0u);
  EXPECT_EQ(none->modified, 0u);
}

TEST_F(UpdateExecTest, NoOpUpdatesWriteAndLogNothing) {
  add_index("c", "a_1", "{a: 1}");
  insert("c", "{_id: 1, a: 1, b: 'x'}");
  insert("c", "{_id: 2, a: 1, b: 'x'}");
  auto s = fresh();
  const auto entries_before = stored_entries(s, db_, "c");
  struct Case {
    const char* filter;
    const char* update;
    bool multi;
    uint64_t matched;
  };
  const Case cases[] = {
      {"{_id: 1}", "{$set: {a: 1}}", false, 1}, {"{a: 1}", "{$set: {b: 'x'}}", true, 2},
      {"{a: 1}", "{$unset: {zz: 1}}", true, 2}, {"{_id: 1}", "{_id: 1, a: 1, b: 'x'}", false, 1},
      {"{_id: 2}", "{a: 1, b: 'x'}", false, 1}, {"{a: 1}", "{$max: {a: 0}}", true, 2},
  };
  for (const Case& c : cases) {
    auto r = update("c", c.filter, c.update, c.multi);
    ASSERT_TRUE(r) << c.update << ": " << r.error().debug();
    EXPECT_EQ(r->matched, c.matched) << c.update;
    EXPECT_EQ(r->modified, 0u) << c.update;
  }
  EXPECT_EQ(stored_entries(s, db_, "c"), entries_before);
  EXPECT_TRUE(crud_entries().empty());
}

TEST_F(UpdateExecTest, UpdateEntriesCarryTheDescription) {
  insert("c", "{_id: 1, a: 1}");
  ASSERT_TRUE(update("c", "{_id: 1}", "{$set: {a: 2, b: 3}}"));
  ASSERT_TRUE(update("c", "{_id: 1}", "{_id: 1, r: 1}"));
  auto entries = crud_entries();
  ASSERT_GE(entries.size(), 2u);
  const BsonDocument& op_entry = entries[entries.size() - 2].doc;
  EXPECT_EQ(op_entry.get("op")->as_string(), "u");
  EXPECT_EQ(op_entry.get("ns")->as_string(), "test.c");
  ASSERT_TRUE(op_entry.contains("ui"));
  EXPECT_EQ(op_entry.get("ui")->as_binary().bytes.size(), 16u);
  const BsonDocument& o = op_entry.get("o")->as_document();
  EXPECT_EQ(shell_text(*o.get("$v")), "2");
  EXPECT_EQ(shell_text(o.get("diff")->as_document().get("updatedFields")->as_document()),
            "{a: 2, b: 3}");
  EXPECT_EQ(shell_text(op_entry.get("o2")->as_document()), "{_id: 1}");
  EXPECT_FALSE(op_entry.contains("postImage"));

  const BsonDocument& repl = entries.back().doc;
  EXPECT_EQ(repl.get("op")->as_string(), "u");
  EXPECT_EQ(shell_text(repl.get("o")->as_document()), "{_id: 1, r: 1}");
  EXPECT_FALSE(repl.contains("postImage"));
}

// Replaying a description lists new fields in byte order and cannot express
// a change of order alone; such entries carry the whole new document.
TEST_F(UpdateExecTest, EntriesThatDoNotReplayExactlyCarryThePostImage) {
  insert("c", "{_id: 1, a: 1, b: 2}");
  ASSERT_TRUE(update("c", "{_id: 1}", "{$set: {z: 1, m: 1}}"));
  // Taking a field out and putting it back with its value moves it last.
  const std::vector<BsonValue> move_a = {morvalen_core::testlit::val("{$unset: 'a'}"),
                                         morvalen_core::testlit::val("{$set: {a: 1}}")};
  auto r = store_->update_matching_pipeline(db_, "c", doc("{_id: 1}"), move_a, false, false, {},
                                            nullptr, nullptr, false, false);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->modified, 1u);

  auto entries = crud_entries();
  ASSERT_GE(entries.size(), 2u);
  const BsonDocument& added = entries[entries.size() - 2].doc;
  ASSERT_TRUE(added.contains("postImage"));
  // Right after "o2"; minting appends "ts" and "wall" after it.
  EXPECT_EQ(*added.index_of("postImage"), *added.index_of("o2") + 1);
  EXPECT_EQ(shell_text(added.get("postImage")->as_document()), "{_id: 1, a: 1, b: 2, z: 1, m: 1}");

  const BsonDocument& reordered = entries.back().doc;
  const BsonDocument& diff = reordered.get("o")->as_document().get("diff")->as_document();
  ASSERT_TRUE(reordered.contains("postImage"));
  EXPECT_EQ(shell_text(reordered.get("postImage")->as_document()),
            "{_id: 1, b: 2, z: 1, m: 1, a: 1}");
  // Replaying the description alone would not give the stored order.
  auto replayed = morvalen_core::diff::apply_update_description(
      morvalen_core::testlit::doc("{_id: 1, a: 1, b: 2, z: 1, m: 1}"), diff);
  ASSERT_TRUE(replayed);
  EXPECT_NE(shell_text(*replayed), "{_id: 1, b: 2, z: 1, m: 1, a: 1}");
  EXPECT_EQ(texts("c"), (std::vector<std::string>{"{_id: 1, b: 2, z: 1, m: 1, a: 1}"}));
}

// Whether an entry carries the whole new document is decided without a
// replay when the description only replaces values that exist; either way
// the answer is the replay's: the post-image is there exactly when
// replaying the description onto the old document would not give the new
// one byte for byte.
TEST_F(UpdateExecTest, PostImageExactlyWhenTheReplayWouldDiffer) {
  struct Case {
    const char* stored;
    const char* update;
    bool post_image;
  };
  const Case cases[] = {
      {"{_id: 1, a: 1, b: 'x', t: [1, 2]}", "{$set: {a: 2}}", false},
      {"{_id: 1, a: 1, b: 'x'}", "{$set: {b: 'y', a: 2}}", false},
      {"{_id: 1, a: {x: 1, y: 2}, b: 1}", "{$set: {'a.y': 3, b: 2}}", false},
      {"{_id: 1, a: {b: {c: 1, d: 2}}, e: 1}", "{$set: {'a.b.c': 5}, $inc: {e: 1}}", false},
      {"{_id: 1, a: 1}", "{$set: {a: {k: 1}}}", false},
      {"{_id: 1, a: {k: 1}}", "{$set: {a: 7}}", false},
      {"{_id: 1, a: 1.0}", "{$set: {a: -0.0}}", false},
      // A whole subdocument set in another order: the description names
      // the changed field alone, or nothing at all.
      {"{_id: 1, a: {x: 1, y: 2}}", "{$set: {a: {y: 2, x: 5}}}", true},
      {"{_id: 1, a: {x: 1, y: 2}}", "{$set: {a: {y: 2, x: 1}}}", true},
      // New fields: appended in byte order by the replay.
      {"{_id: 1, a: 1}", "{$set: {b: 1}}", false},
      {"{_id: 1, a: {x: 1}}", "{$set: {'a.y': 1, 'a.x': 2}}", false},
      {"{_id: 1, a: 1}", "{$set: {z: 1, m: 1}}", true},
      // Through arrays and removals the replay itself decides.
      {"{_id: 1, arr: [1, 2, 3]}", "{$set: {'arr.1': 9}}", false},
      {"{_id: 1, arr: [{b: 1}, {b: 2}]}", "{$set: {'arr.1.b': 5}}", false},
      {"{_id: 1, a: 1, b: 2}", "{$set: {a: 3}, $unset: {b: 1}}", false},
  };
  int32_t n = 0;
  for (const Case& c : cases) {
    const std::string coll = "pi" + std::to_string(n++);
    insert(coll, c.stored);
    const BsonDocument old_doc = *morvalen_core::decode_document(find(coll, "{}").at(0));
    auto r = update(coll, "{_id: 1}", c.update);
    ASSERT_TRUE(r) << c.update << ": " << r.error().debug();
    ASSERT_EQ(r->modified, 1u) << c.stored << " " << c.update;
    const std::string stored = find(coll, "{}").at(0);
    const BsonDocument entry = crud_entries().back().doc;
    ASSERT_EQ(entry.get("op")->as_string(), "u");
    const BsonDocument& o = entry.get("o")->as_document();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.at(0).first, "$v");
    EXPECT_EQ(shell_text(o.at(0).second), "2");
    ASSERT_EQ(o.at(1).first, "diff");
    const BsonDocument& diff = o.at(1).second.as_document();
    auto replayed = morvalen_core::diff::apply_update_description(old_doc, diff);
    ASSERT_TRUE(replayed) << c.update;
    const bool replays = morvalen_core::encode_document(*replayed) == stored;
    EXPECT_EQ(entry.contains("postImage"), !replays) << c.stored << " " << c.update;
    EXPECT_EQ(entry.contains("postImage"), c.post_image) << c.stored << " " << c.update;
    if (const BsonValue* post = entry.get("postImage")) {
      EXPECT_EQ(morvalen_core::encode_document(post->as_document()), stored) << c.update;
    }
  }
}

// The entry's o2 is {_id: <the document's id>} byte for byte, whatever the
// kind of the id, on the one-transaction path and the chunked one alike.
TEST_F(UpdateExecTest, EntryO2HoldsTheIdOfEveryKind) {
  const char* stored[] = {
      "{_id: 7, a: 1}",
      "{_id: 'k', a: 1}",
      "{_id: -0.0, a: 1}",
      "{_id: {x: 1, y: [1, 'b']}, a: 1}",
      "{_id: null, a: 1}",
      "{_id: true, a: 1}",
  };
  int32_t n = 0;
  for (const char* text : stored) {
    for (const bool multi : {false, true}) {
      const std::string coll = "o2_" + std::to_string(n++);
      insert(coll, text);
      auto r = update(coll, "{a: 1}", "{$set: {a: 2}}", multi);
      ASSERT_TRUE(r) << text << ": " << r.error().debug();
      ASSERT_EQ(r->modified, 1u) << text;
      const BsonDocument doc = *morvalen_core::decode_document(find(coll, "{}").at(0));
      const BsonDocument entry = crud_entries().back().doc;
      ASSERT_EQ(entry.get("op")->as_string(), "u") << text;
      const BsonValue* o2 = entry.get("o2");
      ASSERT_TRUE(o2 != nullptr && o2->is_document()) << text;
      EXPECT_EQ(morvalen_core::encode_document(o2->as_document()),
                *encode_id_doc(*doc.get("_id")))
          << text << (multi ? " (multi)" : "");
    }
  }
}

TEST_F(UpdateExecTest, PreImagesOnlyWhenEnabled) {
  set_options("p", "{changeStreamPreAndPostImages: {enabled: true}}");
  insert("p", "{_id: 1, a: 1}");
  insert("c", "{_id: 1, a: 1}");
  ASSERT_TRUE(update("p", "{_id: 1}", "{$set: {a: 2}}"));
  ASSERT_TRUE(update("c", "{_id: 1}", "{$set: {a: 2}}"));
  ASSERT_TRUE(update("p", "{}", "{$set: {a: 3}}", true));
  auto entries = crud_entries();
  ASSERT_GE(entries.size(), 3u);
  auto image_of = [&](const Entry& e) -> std::string {
    auto image = store_->read_preimage(e.seq);
    EXPECT_TRUE(image);
    if (!image || !*image) return "none";
    return shell_text(*morvalen_core::decode_document(**image));
  };
  EXPECT_EQ(image_of(entries[entries.size() - 3]), "{_id: 1, a: 1}");
  EXPECT_EQ(image_of(entries[entries.size() - 2]), "none");
  EXPECT_EQ(image_of(entries.back()), "{_id: 1, a: 2}");
}

TEST_F(UpdateExecTest, UpsertBuildsFromTheFilter) {
  auto r = update("c", "{b: 2, a: 1, c: {$gt: 5}}", "{$set: {z: 1, c: 2}}", false, true);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->matched, 0u);
  EXPECT_EQ(r->modified, 0u);
  ASSERT_TRUE(r->upserted_id);
  ASSERT_EQ(r->upserted_id->type(), morvalen_core::BsonType::kObjectId);
  auto stored = find("c", "{}");
  ASSERT_EQ(stored.size(), 1u);
  auto d = *morvalen_core::decode_document(stored[0]);
  std::vector<std::string> names;
  for (const auto& f : d) names.push_back(f.first);
  EXPECT_EQ(names, (std::vector<std::string>{"_id", "a", "b", "c", "z"}));

  auto entries = crud_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().doc.get("op")->as_string(), "i");
  EXPECT_EQ(*entries.back().doc.get("o2")->as_document().get("_id"), *r->upserted_id);

  // A seed that an earlier, shorter seed blocks is left out; the filter's
  // _id is kept; a replacement keeps only its own fields.
  struct Case {
    const char* filter;
    const char* update;
    const char* stored;
  };
  const Case cases[] = {
      {"{_id: 10, a: 1, 'a.b': 2}", "{$set: {x: 1}}", "{_id: 10, a: 1, x: 1}"},
      {"{_id: 11, 'q.r': 1}", "{$inc: {n: 1}}", "{_id: 11, q: {r: 1}, n: 1}"},
      {"{_id: 12, a: 1}", "{y: 1}", "{_id: 12, y: 1}"},
      {"{_id: 13}", "{$setOnInsert: {s: 1}, $set: {t: 1}}", "{_id: 13, s: 1, t: 1}"},
  };
  for (const Case& c : cases) {
    auto u = update("u", c.filter, c.update, false, true);
    ASSERT_TRUE(u) << c.filter << ": " << u.error().debug();
    ASSERT_TRUE(u->upserted_id);
    auto got = texts("u", fmt::format("{{_id: {}}}", debug_string(*u->upserted_id)));
    EXPECT_EQ(got, (std::vector<std::string>{c.stored})) << c.filter;
  }

  auto twice = update("c", "{a: 5, $and: [{a: 6}]}", "{$set: {x: 1}}", false, true);
  ASSERT_FALSE(twice);
  const auto* q = twice.error().get_if<StorageError::QueryError>();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->code, 54);
  EXPECT_TRUE(q->exec);
  EXPECT_EQ(q->errmsg, "cannot infer query fields to set, path 'a' is matched twice");

  // An upserted _id that clashes with the filter's is refused.
  auto clash = update("c", "{_id: 20}", "{$set: {_id: 21}}", false, true);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is<StorageError::ImmutableField>());
}

TEST_F(UpdateExecTest, ReturnNewDocument) {
  insert("c", "{_id: 1, a: 1}");
  const BsonDocument filter = doc("{_id: 1}");
  auto changed = store_->update_matching(db_, "c", filter, doc("{$set: {a: 2}}"), false, false, {},
                                         {}, nullptr, nullptr, true);
  ASSERT_TRUE(changed && changed->new_document);
  EXPECT_EQ(shell_text(*changed->new_document), "{_id: 1, a: 2}");
  auto same = store_->update_matching(db_, "c", filter, doc("{$set: {a: 2}}"), false, false, {}, {},
                                      nullptr, nullptr, true);
  ASSERT_TRUE(same && same->new_document);
  EXPECT_EQ(same->modified, 0u);
  auto not_asked = store_->update_matching(db_, "c", filter, doc("{$set: {a: 3}}"), false, false);
  ASSERT_TRUE(not_asked);
  EXPECT_FALSE(not_asked->new_document);

  // A multi-document upsert runs after the chunked scan and does not
  // return the document...
  auto multi_upsert = store_->update_matching(db_, "c", doc("{_id: 5}"), doc("{$set: {b: 1}}"),
                                              true, true, {}, {}, nullptr, nullptr, true);
  ASSERT_TRUE(multi_upsert) << multi_upsert.error().debug();
  EXPECT_TRUE(multi_upsert->upserted_id);
  EXPECT_FALSE(multi_upsert->new_document);
  // ... unless it runs inside a user transaction.
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  auto in_txn = store_->with_user_transaction(*txn, [&] {
    return store_->update_matching(db_, "c", doc("{_id: 6}"), doc("{$set: {b: 1}}"), true, true, {},
                                   {}, nullptr, nullptr, true);
  });
  ASSERT_TRUE(in_txn) << in_txn.error().debug();
  ASSERT_TRUE(in_txn->new_document);
  EXPECT_EQ(shell_text(*in_txn->new_document), "{_id: 6, b: 1}");
  ASSERT_TRUE(store_->commit_user_transaction(*txn));
  EXPECT_EQ(texts("c", "{_id: 6}"), (std::vector<std::string>{"{_id: 6, b: 1}"}));
}

TEST_F(UpdateExecTest, ValidatorFailsClosed) {
  insert("c", "{_id: 1, a: 1}");
  insert("c", "{_id: 2, a: -5}");
  const BsonDocument validator = doc("{a: {$gte: 0}}");
  auto leveled = [&](const char* filter, const char* u, bool moderate, bool upsert,
                     const BsonDocument& v) {
    return store_->update_matching_leveled(db_, "c", doc(filter), doc(u), false, upsert, {}, {},
                                           nullptr, &v, moderate, false);
  };
  auto bad = leveled("{_id: 1}", "{$set: {a: -1}}", false, false, validator);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<StorageError::DocumentValidationFailure>());
  EXPECT_TRUE(leveled("{_id: 1}", "{$set: {a: 3}}", false, false, validator));

  // A document that already failed may keep failing under "moderate" only.
  auto strict = leveled("{_id: 2}", "{$set: {a: -6}}", false, false, validator);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().is<StorageError::DocumentValidationFailure>());
  EXPECT_TRUE(leveled("{_id: 2}", "{$set: {a: -6}}", true, false, validator));
  EXPECT_FALSE(leveled("{_id: 1}", "{$set: {a: -6}}", true, false, validator));

  auto upsert_bad = leveled("{_id: 9}", "{$set: {a: -1}}", false, true, validator);
  ASSERT_FALSE(upsert_bad);
  EXPECT_TRUE(upsert_bad.error().is<StorageError::DocumentValidationFailure>());

  // A validator that cannot be evaluated refuses the document with its
  // error, for updates and upserts alike.
  const BsonDocument broken = doc("{$expr: {$divide: [1, 0]}}");
  for (const char* filter : {"{_id: 1}", "{_id: 10}"}) {
    auto r = leveled(filter, "{$set: {a: 7}}", false, true, broken);
    ASSERT_FALSE(r) << filter;
    EXPECT_FALSE(r.error().is<StorageError::DocumentValidationFailure>()) << r.error().debug();
    EXPECT_TRUE(r.error().is<StorageError::QueryError>() ||
                r.error().is<StorageError::QueryUnsupported>())
        << r.error().debug();
  }
  EXPECT_EQ(texts("c"), (std::vector<std::string>{"{_id: 1, a: 3}", "{_id: 2, a: -6}"}));
}

TEST_F(UpdateExecTest, UniqueClaimsFollowTheUpdate) {
  add_index("c", "u_1", "{u: 1}", "{entryFormat: 3, unique: true}");
  insert("c", "{_id: 1, u: 1}");
  insert("c", "{_id: 2, u: 2}");
  auto taken = update("c", "{_id: 2}", "{$set: {u: 1}}");
  ASSERT_FALSE(taken);
  ASSERT_TRUE(taken.error().is<StorageError::DuplicateKey>()) << taken.error().debug();
  EXPECT_EQ(taken.error().get_if<StorageError::DuplicateKey>()->conflict->index, "u_1");

  ASSERT_TRUE(update("c", "{_id: 1}", "{$set: {u: 3}}"));
  // The key 1 was released with the old version of _id 1.
  auto moved = update("c", "{_id: 2}", "{$set: {u: 1}}");
  ASSERT_TRUE(moved) << moved.error().debug();
  auto again = update("c", "{_id: 1}", "{$set: {u: 1}}");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<StorageError::DuplicateKey>());

  auto s = fresh();
  std::vector<std::string> claimed;
  for (const auto& claim : stored_claims(s)) claimed.push_back(claim.escaped_key);
  std::sort(claimed.begin(), claimed.end());
  std::vector<std::string> expected = {ekey("1"), ekey("3")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(claimed, expected);
  EXPECT_EQ(texts("c"), (std::vector<std::string>{"{_id: 1, u: 3}", "{_id: 2, u: 1}"}));

  // An upsert whose key is held fails.
  auto upsert = update("c", "{_id: 3}", "{$set: {u: 3}}", false, true);
  ASSERT_FALSE(upsert);
  EXPECT_TRUE(upsert.error().is<StorageError::DuplicateKey>());
}

TEST_F(UpdateExecTest, ImmutableIdAndCurrentDateErrorsLeaveTheDocument) {
  insert("c", "{_id: 1, a: 1}");
  for (const char* u : {"{$set: {_id: 2}}", "{$unset: {_id: 1}}", "{_id: 3}"}) {
    auto r = update("c", "{_id: 1}", u);
    ASSERT_FALSE(r) << u;
    EXPECT_TRUE(r.error().is<StorageError::ImmutableField>()) << u;
  }
  const std::vector<BsonValue> change_id = {morvalen_core::testlit::val("{$set: {_id: 4}}")};
  auto pipeline = store_->update_matching_pipeline(db_, "c", doc("{}"), change_id, false, false, {},
                                                   nullptr, nullptr, false, false);
  ASSERT_FALSE(pipeline);
  EXPECT_TRUE(pipeline.error().is<StorageError::ImmutableField>());

  auto bad_date = update("c", "{_id: 1}", "{$set: {a: 2}, $currentDate: {d: 5}}");
  ASSERT_FALSE(bad_date);
  ASSERT_TRUE(bad_date.error().is<StorageError::QueryError>());
  EXPECT_EQ(texts("c"), (std::vector<std::string>{"{_id: 1, a: 1}"}));

  auto dated = update("c", "{_id: 1}", "{$currentDate: {d: true, t: {$type: 'timestamp'}}}");
  ASSERT_TRUE(dated) << dated.error().debug();
  auto d = *morvalen_core::decode_document(find("c", "{}")[0]);
  EXPECT_EQ(d.get("d")->type(), morvalen_core::BsonType::kDateTime);
  EXPECT_EQ(d.get("t")->type(), morvalen_core::BsonType::kTimestamp);
  EXPECT_EQ(d.get("t")->as_timestamp().increment, 0u);
  EXPECT_EQ(d.get("t")->as_timestamp().seconds,
            static_cast<uint32_t>(d.get("d")->as_date_time().millis / 1000));
}

TEST_F(UpdateExecTest, TooLargeDocumentIsRefused) {
  insert("c", "{_id: 1, a: 1}");
  // A new field, and an existing one set in place.
  for (const char* field : {"s", "a"}) {
    BsonDocument u{{"$set", BsonDocument{{field, std::string(kMaxDocumentBytes, 'x')}}}};
    auto r = store_->update_matching(db_, "c", doc("{_id: 1}"), u, false, false);
    ASSERT_FALSE(r) << field;
    const auto* big = r.error().get_if<StorageError::DocumentTooLarge>();
    ASSERT_NE(big, nullptr) << r.error().debug();
    EXPECT_GT(big->size, kMaxDocumentBytes);
    EXPECT_EQ(texts("c"), (std::vector<std::string>{"{_id: 1, a: 1}"}));
  }
}

TEST_F(UpdateExecTest, MultiUpdatesCommitInChunks) {
  // Documents {_id: i, n: i} updated twice hold n = i + 2.
  auto committed_twice = [&] {
    uint64_t n = 0;
    for (const auto& bytes : find("c", "{}")) {
      auto d = *morvalen_core::decode_document(bytes);
      if (d.get("n")->as_int32() == d.get("_id")->as_int32() + 2) ++n;
    }
    return n;
  };
  seed_numbered("c", 2500);
  auto all = update("c", "{}", "{$inc: {n: 1}}", true);
  ASSERT_TRUE(all) << all.error().debug();
  EXPECT_EQ(all->matched, 2500u);
  EXPECT_EQ(all->modified, 2500u);
  EXPECT_EQ(crud_entries().size(), 2500u);

  // A failure in the second chunk leaves the first one committed.
  const BsonDocument validator = doc("{n: {$lt: 1200}}");
  auto failed = store_->update_matching_leveled(db_, "c", doc("{}"), doc("{$inc: {n: 1}}"), true,
                                                false, {}, {}, nullptr, &validator, false, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<StorageError::DocumentValidationFailure>());
  EXPECT_EQ(committed_twice(), 1000u);

  // Inside a user transaction the same update is all or nothing.
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  auto in_txn = store_->with_user_transaction(*txn, [&] {
    return store_->update_matching_leveled(db_, "c", doc("{}"), doc("{$inc: {n: 1}}"), true, false,
                                           {}, {}, nullptr, &validator, false, false);
  });
  ASSERT_FALSE(in_txn);
  ASSERT_TRUE(store_->rollback_user_transaction(*txn));
  EXPECT_EQ(committed_twice(), 1000u);
}

// Documents of just over 1 MiB: a chunk takes four of them, or two when
// their pre-images count too. The fourth document fails validation.
TEST_F(UpdateExecTest, ChunksEndAtFourMebibytes) {
  const std::string big(1 << 20, 'x');
  for (bool images : {false, true}) {
    const std::string coll = images ? "img" : "plain";
    if (images) set_options(coll, "{changeStreamPreAndPostImages: {enabled: true}}");
    std::vector<BsonDocument> docs;
    for (int32_t i = 1; i <= 5; ++i) docs.push_back(BsonDocument{{"_id", i}, {"s", big}});
    seed(coll, docs);
    const BsonDocument validator = doc("{_id: {$ne: 4}}");
    auto r = store_->update_matching_leveled(db_, coll, doc("{}"), doc("{$set: {t: 1}}"), true,
                                             false, {}, {}, nullptr, &validator, false, false);
    ASSERT_FALSE(r) << coll;
    EXPECT_EQ(store_->count_matching(db_, coll, doc("{t: 1}")).value_or(99), images ? 2u : 0u)
        << coll;
  }
  // The same bounds on the in-place write of an existing field, where the
  // fourth document grows past the size limit.
  for (bool images : {false, true}) {
    const std::string coll = images ? "img_in_place" : "plain_in_place";
    if (images) set_options(coll, "{changeStreamPreAndPostImages: {enabled: true}}");
    std::vector<BsonDocument> docs;
    for (int32_t i = 1; i <= 5; ++i) {
      const size_t size = i == 4 ? kMaxDocumentBytes - 100 : big.size();
      docs.push_back(BsonDocument{{"_id", i}, {"s", std::string(size, 'x')}, {"a", 1}});
    }
    seed(coll, docs);
    BsonDocument u{{"$set", BsonDocument{{"a", std::string(200, 'y')}}}};
    auto r = store_->update_matching(db_, coll, doc("{}"), u, true, false);
    ASSERT_FALSE(r) << coll;
    EXPECT_NE(r.error().get_if<StorageError::DocumentTooLarge>(), nullptr) << r.error().debug();
    EXPECT_EQ(store_->count_matching(db_, coll, doc("{a: {$type: 'string'}}")).value_or(99),
              images ? 2u : 0u)
        << coll;
  }
}

TEST_F(UpdateExecTest, UserTransactionUpdatesRollBack) {
  insert("c", "{_id: 1, a: 1}");
  insert("c", "{_id: 2, a: 1}");
  auto txn = store_->begin_user_transaction();
  ASSERT_TRUE(txn);
  auto r = store_->with_user_transaction(*txn,
                                         [&] { return update("c", "{}", "{$set: {a: 2}}", true); });
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->modified, 2u);
  ASSERT_TRUE(store_->rollback_user_transaction(*txn));
  EXPECT_EQ(texts("c"), (std::vector<std::string>{"{_id: 1, a: 1}", "{_id: 2, a: 1}"}));
}

TEST_F(UpdateExecTest, IndexEntriesFollowTheUpdate) {
  add_index("c", "a_1", "{a: 1}");
  insert("c", "{_id: 1, a: 1}");
  insert("c", "{_id: 2, a: 2}");
  ASSERT_TRUE(update("c", "{_id: 1}", "{$set: {a: [5, 6]}}"));
  EXPECT_EQ(ids_of(find("c", "{a: 5}")), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(find("c", "{a: 1}").empty());
  EXPECT_TRUE(store_->index_is_multikey(db_, "c", "a_1"));
  // The filter is planned through the index on the single path too.
  auto r = update("c", "{a: 2}", "{$set: {a: 3}}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->matched, 1u);
  EXPECT_EQ(ids_of(find("c", "{a: 3}")), (std::vector<std::string>{"2"}));
}

// A $set of existing top-level fields is written straight into the stored
// bytes when that is known to give what decoding, applying and encoding
// would. Each case runs twice, as a single update and as a multi-document
// one: once as it comes, and once with a validator every document passes,
// which always takes the general path. The answers,
// the stored bytes, the index entries, the update entry and its pre-image
// must be the same, whether or not the direct write applies.
TEST_F(UpdateExecTest, SetInPlaceAnswersAsTheGeneralPath) {
  const std::string one_two = raw_doc({{"0", BsonValue(int32_t{1})}, {"1", BsonValue(2.5)}});
  const std::string gapped = raw_doc({{"0", BsonValue(int32_t{1})}, {"5", BsonValue(2.5)}});
  const std::string twice = a_twice();
  const std::string regex_body = std::string("x\0si\0", 5);

  struct Case {
    std::string stored;  // shell text, or raw bytes when raw
    const char* update;
    const char* index = nullptr;  // key pattern of one more index
    const char* index_options = "{entryFormat: 3}";
    bool raw = false;
    bool array_filters = false;
    bool images = false;
  };
  const Case cases[] = {
      {"{_id: 1, a: 1, b: 'x'}", "{$set: {a: 2}}"},
      {"{_id: 1, a: 1, b: 'x'}", "{$set: {a: 1}}"},
      {"{_id: 1, a: 1, b: 'x'}", "{$set: {b: 'x', a: 1}}"},
      {"{_id: 1, a: 1}", "{$set: {a: 1.0}}"},
      {"{_id: 1, a: 1}", "{$set: {a: 1L}}"},
      {"{_id: 1, a: 1}", "{$set: {a: true}}"},
      {"{_id: 1, a: 0.0}", "{$set: {a: -0.0}}"},
      {"{_id: 1, a: NaN, b: 1}", "{$set: {b: 2, a: NaN}}"},
      {"{_id: 1, a: NaN}", "{$set: {a: NaN}}"},
      {"{_id: 1, a: 'x', b: 2, c: true}", "{$set: {c: false, a: 'a longer string', b: 3}}"},
      {"{_id: 1, c: 1, b: 2, a: 3}", "{$set: {a: 4, c: 5}}"},
      {"{_id: 1, a: 'a longer string', b: 2}", "{$set: {a: ''}}"},
      {"{_id: 1, a: 5L, b: null}",
       "{$set: {a: null, b: ObjectId('0123456789abcdef01234567')}}"},
      {"{_id: 1, a: Date(5), b: BinData(0, 'FF05')}",
       "{$set: {a: Date(-7), b: BinData(4, '00112233445566778899aabbccddeeff')}}"},
      // Fields left alone of every kind that keeps its bytes.
      {"{_id: 1, s: {x: [1, 2, [3, 'q']], y: {z: Timestamp(1, 2)}}, a: 1, "
       "t: BinData(0, 'FF05'), u: [], v: {}}",
       "{$set: {a: 2}}"},
      // Fields left alone that the general path writes or compares its own
      // way.
      {"{_id: 1, a: 1, arr: [{b: 1}, 2]}", "{$set: {a: 2}}"},
      {"{_id: 1, a: 1, r: /x/i, d: NumberDecimal('1.5')}", "{$set: {a: 2}}"},
      {"{_id: 1, a: 1, m: MinKey, n: MaxKey}", "{$set: {a: 2}}"},
      {"{_id: 1, a: 1, u: undefined}", "{$set: {a: 2}}"},
      // Set fields it does not write in place.
      {"{_id: 1, a: 1}", "{$set: {b: 1}}"},
      {"{_id: 1, a: 1, b: 1}", "{$set: {a: 2, c: 1}}"},
      {"{_id: 1, a: {x: 1}}", "{$set: {a: 7}}"},
      {"{_id: 1, a: [1]}", "{$set: {a: 7}}"},
      {"{_id: 1, a: 1}", "{$set: {a: {x: 1}}}"},
      {"{_id: 1, a: 1}", "{$set: {a: [1, 2]}}"},
      {"{_id: 1, a: 1}", "{$set: {a: Timestamp(0, 0)}}"},
      {"{_id: 1, a: Timestamp(3, 4)}", "{$set: {a: 1}}"},
      {"{_id: 1, a: 1, '7': 1}", "{$set: {'7': 2}}"},
      {"{_id: 1, a: {b: 1}}", "{$set: {'a.b': 2}}"},
      {"{_id: 1, a: 1}", "{$set: {_id: 1}}"},
      {"{_id: 1, a: 1}", "{$set: {_id: 2}}"},
      {"{_id: 1, a: 1}", "{$set: {a: 2}, $inc: {b: 1}}"},
      {"{_id: 1, a: 1}", "{$set: {}}"},
      // Ids of several kinds and places.
      {"{_id: 'k', a: 1}", "{$set: {a: 2}}"},
      {"{_id: {x: 1, y: [1, 'b']}, a: 1}", "{$set: {a: 2}}"},
      {"{_id: -0.0, a: 1}", "{$set: {a: 2}}"},
      {"{a: 1, _id: 3}", "{$set: {a: 2}}"},
      // Indexes: on a set field, on a field left alone, through a document.
      {"{_id: 1, a: 1, b: 5}", "{$set: {a: 2}}", "{a: 1}"},
      {"{_id: 1, a: 1, b: 5}", "{$set: {a: 2}}", "{b: -1, c: 1}"},
      {"{_id: 1, a: 1, b: 5}", "{$set: {a: 2}}", "{b: 'hashed'}"},
      {"{_id: 1, a: 1, s: {x: [1, 2]}}", "{$set: {a: 2}}", "{'s.x': 1}"},
      {"{_id: 1, a: 1, s: [1, 2]}", "{$set: {a: 2}}", "{s: 1}"},
      {"{_id: 1, a: 1, b: 5}", "{$set: {a: 2}}", "{b: 1}",
       "{entryFormat: 3, partialFilterExpression: {a: {$gt: 1}}}"},
      {"{_id: 1, a: 1, b: 5}", "{$set: {a: 2}}", "{b: 1}", "{entryFormat: 3, unique: true}"},
      // Bytes of the stored document's own.
      {with_raw('\x04', "arr", one_two), "{$set: {a: 2}}", nullptr, "{entryFormat: 3}", true},
      {with_raw('\x04', "arr", gapped), "{$set: {a: 2}}", nullptr, "{entryFormat: 3}", true},
      {with_raw('\x0b', "r", regex_body), "{$set: {a: 2}}", nullptr, "{entryFormat: 3}", true},
      {twice, "{$set: {a: 5}}", nullptr, "{entryFormat: 3}", true},
      {twice, "{$set: {b: 5}}", nullptr, "{entryFormat: 3}", true},
      // Unused array filters are an error; pre-images follow the write.
      {"{_id: 1, a: 1}", "{$set: {a: 2}}", nullptr, "{entryFormat: 3}", false, true},
      {"{_id: 1, a: 1}", "{$set: {a: 2}}", nullptr, "{entryFormat: 3}", false, false, true},
  };
  const BsonDocument every_document;
  int32_t n = 0;
  for (const Case& c : cases) {
    const std::string label = (c.raw ? std::string("(bytes)") : c.stored) + " " + c.update;
    auto run = [&](bool general, bool multi) {
      const std::string coll =
          std::string(general ? "g" : "f") + (multi ? "m" : "s") + std::to_string(n);
      seed_case(coll, c);
      const std::vector<BsonDocument> filters =
          c.array_filters ? std::vector<BsonDocument>{doc("{x: 1}")} : std::vector<BsonDocument>{};
      const size_t logged = crud_entries().size();
      auto r = store_->update_matching(db_, coll, doc("{}"), doc(c.update), multi, false, filters,
                                       {}, nullptr, general ? &every_document : nullptr);
      return side_after(coll, logged, r);
    };
    expect_same_sides(run, label);
    ++n;
  }
}

// A step that computes each new document (as a SQL UPDATE's does), with
// no update document: where it only replaced plain top-level values, the
// stored bytes take them in place, and everything the update leaves must
// be what the general path (forced by a validator every document passes)
// leaves.
TEST_F(UpdateExecTest, ComputedRowsInPlaceAnswerAsTheGeneralPath) {
  const std::string twice = a_twice();
  const std::string regex_body = std::string("x\0si\0", 5);
  struct Case {
    std::string stored;  // shell text, or raw bytes when raw
    const char* set;     // fields the step sets: replaced where they are, else appended
    std::vector<std::string> remove = {};
    const char* index = nullptr;  // key pattern of one more index
    const char* index_options = "{entryFormat: 3}";
    bool raw = false;
    bool images = false;
    bool move_first_last = false;  // the step also moves the first field to the end
  };
  const Case cases[] = {
      {"{_id: 1, aid: 7, abalance: 10, filler: '    '}", "{abalance: 15}"},
      {"{_id: 1, a: 1, b: 'x'}", "{a: 1}"},
      {"{_id: 1, a: 1, b: 'x'}", "{b: 'x', a: 1}"},
      {"{_id: 1, a: 1}", "{a: 1.0}"},
      {"{_id: 1, a: 1}", "{a: 1L}"},
      {"{_id: 1, a: 1}", "{a: null}"},
      {"{_id: 1, a: null}", "{a: 'now set'}"},
      {"{_id: 1, a: 0.0}", "{a: -0.0}"},
      {"{_id: 1, a: NaN, b: 1}", "{b: 2}"},
      {"{_id: 1, a: NaN}", "{a: NaN}"},
      {"{_id: 1, a: 'x', b: 2, c: true}", "{c: false, a: 'a longer string', b: 3}"},
      {"{_id: 1, c: 1, b: 2, a: 3}", "{a: 4, c: 5}"},
      {"{_id: 1, a: Date(5), b: BinData(0, 'FF05')}",
       "{a: Date(-7), b: BinData(4, '00112233445566778899aabbccddeeff')}"},
      // Fields left alone of every kind that keeps its bytes, and of kinds
      // the general path writes or compares its own way.
      {"{_id: 1, s: {x: [1, 2, [3, 'q']], y: {z: Timestamp(1, 2)}}, a: 1, u: [], v: {}}",
       "{a: 2}"},
      {"{_id: 1, a: 1, arr: [{b: 1}, 2]}", "{a: 2}"},
      {"{_id: 1, a: 1, r: /x/i, d: NumberDecimal('1.5')}", "{a: 2}"},
      {"{_id: 1, a: 1, m: MinKey, u: undefined}", "{a: 2}"},
      // Changes it leaves to the general path.
      {"{_id: 1, a: 1}", "{b: 1}"},
      {"{_id: 1, a: 1, b: 1}", "{a: 2}", {"b"}},
      {"{_id: 1, a: 1, b: 1}", "{a: 2}", {}, nullptr, "{entryFormat: 3}", false, false, true},
      {"{_id: 1, a: {x: 1}}", "{a: 7}"},
      {"{_id: 1, a: {x: 1}}", "{a: {x: 2}}"},
      {"{_id: 1, a: [1]}", "{a: [2]}"},
      {"{_id: 1, a: 1}", "{a: [1, 2]}"},
      {"{_id: 1, a: 1}", "{a: NumberDecimal('2')}"},
      {"{_id: 1, a: Timestamp(3, 4)}", "{a: 1}"},
      {"{_id: 1, a: 1, '7': 1}", "{'7': 2}"},
      {"{_id: 1, a: 1}", "{_id: 1}"},
      // Indexes: on a changed field, on one left alone, hashed, partial,
      // unique, through an array left alone.
      {"{_id: 1, a: 1, b: 5}", "{a: 2}", {}, "{a: 1}"},
      {"{_id: 1, a: 1, b: 5}", "{a: 2}", {}, "{b: -1, c: 1}"},
      {"{_id: 1, a: 1, b: 5}", "{a: 2}", {}, "{a: 'hashed'}"},
      {"{_id: 1, a: 1, b: 5}", "{a: 2}", {}, "{b: 1}",
       "{entryFormat: 3, partialFilterExpression: {a: {$gt: 1}}}"},
      {"{_id: 1, a: 1, b: 5}", "{a: 2}", {}, "{b: 1}", "{entryFormat: 3, unique: true}"},
      {"{_id: 1, a: 1, s: [1, 2]}", "{a: 2}", {}, "{s: 1}"},
      // Bytes of the stored document's own; pre-images follow the write.
      {with_raw('\x0b', "r", regex_body), "{a: 2}", {}, nullptr, "{entryFormat: 3}", true},
      {twice, "{b: 5}", {}, nullptr, "{entryFormat: 3}", true},
      {twice, "{a: 5}", {}, nullptr, "{entryFormat: 3}", true},
      {"{_id: 1, a: 1, b: 'x'}", "{a: 2}", {}, nullptr, "{entryFormat: 3}", false, true},
  };
  const BsonDocument every_document;
  const BsonDocument no_variables;
  const BsonDocument all = doc("{}");
  int32_t n = 0;
  for (const Case& c : cases) {
    const std::string label = (c.raw ? std::string("(bytes)") : c.stored) + " set " + c.set;
    const BsonDocument sets = doc(c.set);
    ApplyStep step = [&](const BsonDocument& old,
                         bool) -> std::expected<BsonDocument, StorageError> {
      BsonDocument row = old;
      for (const auto& [field, value] : sets) row.set(field, value);
      for (const auto& field : c.remove) row.remove(field);
      if (c.move_first_last) {
        auto first = row.at(0);
        row.remove(first.first);
        row.append(first.first, first.second);
      }
      return row;
    };
    auto run = [&](bool general, bool multi) {
      const std::string coll =
          std::string(general ? "cg" : "cf") + (multi ? "m" : "s") + std::to_string(n);
      seed_case(coll, c);
      const size_t logged = crud_entries().size();
      const UpdateRequest request{.db = db_,
                                  .coll = coll,
                                  .filter = &all,
                                  .variables = &no_variables,
                                  .multi = multi,
                                  .validator = general ? &every_document : nullptr};
      return side_after(coll, logged, store_->update_matching_core(request, step));
    };
    expect_same_sides(run, label);
    ++n;
  }
  // The change itself reaches the stored row and the entry.
  EXPECT_EQ(texts("cfs0"),
            std::vector<std::string>{"{_id: 1, aid: 7, abalance: 15, filler: \"    \"}"});
}

// A thread keeps what an update derives from a collection's names for its
// next updates: updates cycling over more collections than it keeps, the
// same name in two databases among them, each write and log their own
// collection on every path, and so does an update run from inside
// another's step.
TEST_F(UpdateExecTest, UpdatesCyclingOverCollectionsReachTheirOwn) {
  const std::pair<const char*, const char*> colls[] = {
      {"test", "c1"}, {"test", "c2"}, {"other", "c1"}, {"test", "c3"},
      {"other", "c4"}, {"test", "c5"}, {"other", "c2"},
  };
  for (const auto& [db, coll] : colls) {
    db_ = db;
    insert(coll, "{_id: 1, n: 0, m: 0}");
    insert(coll, "{_id: 2, n: 0, m: 0}");
  }
  const BsonDocument no_variables;
  const BsonDocument by_id = doc("{_id: 2}");
  ApplyStep add_to_m = [](const BsonDocument& old,
                          bool) -> std::expected<BsonDocument, StorageError> {
    BsonDocument row = old;
    row.set("m", BsonValue(old.get("m")->as_int32() + 1));
    return row;
  };
  constexpr int kRounds = 3;
  for (int round = 1; round <= kRounds; ++round) {
    for (const auto& [db, coll] : colls) {
      const size_t logged = crud_entries().size();
      // In place, on the general path, on the chunked path, computed.
      auto set = store_->update_matching(db, coll, doc("{_id: 1}"),
                                         doc("{$set: {n: " + std::to_string(round) + "}}"),
                                         false, false);
      auto inc = store_->update_matching(db, coll, doc("{_id: 1}"), doc("{$inc: {m: 1}}"),
                                         false, false);
      auto multi =
          store_->update_matching(db, coll, doc("{}"), doc("{$inc: {n: 0.5}}"), true, false);
      const UpdateRequest request{
          .db = db, .coll = coll, .filter = &by_id, .variables = &no_variables};
      auto computed = store_->update_matching_core(request, add_to_m);
      for (const auto* r : {&set, &inc, &multi, &computed}) {
        ASSERT_TRUE(*r) << db << "." << coll << ": " << (*r).error().debug();
      }
      EXPECT_EQ(multi->modified, 2u);
      const auto entries = crud_entries();
      ASSERT_EQ(entries.size(), logged + 5) << db << "." << coll;
      for (size_t i = logged; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].doc.get("ns")->as_string(), std::string(db) + "." + coll);
      }
    }
  }
  for (const auto& [db, coll] : colls) {
    db_ = db;
    EXPECT_EQ(texts(coll), (std::vector<std::string>{"{_id: 1, n: 3.5, m: 3}",
                                                     "{_id: 2, n: 1.5, m: 3}"}))
        << db << "." << coll;
  }

  // An update from inside another update's step, on a collection of its
  // own, leaves the outer one's names alone.
  db_ = "test";
  const BsonDocument first = doc("{_id: 1}");
  ApplyStep nested = [&](const BsonDocument& old,
                         bool) -> std::expected<BsonDocument, StorageError> {
    auto inner = store_->update_matching("other", "c1", doc("{_id: 1}"), doc("{$set: {m: 9}}"),
                                         false, false);
    if (!inner) return std::unexpected(inner.error());
    BsonDocument row = old;
    row.set("m", BsonValue(int32_t{8}));
    return row;
  };
  for (int i = 0; i < 2; ++i) {
    const UpdateRequest request{
        .db = "test", .coll = "c1", .filter = &first, .variables = &no_variables};
    auto r = store_->update_matching_core(request, nested);
    ASSERT_TRUE(r) << r.error().debug();
  }
  EXPECT_EQ(texts("c1"), (std::vector<std::string>{"{_id: 1, n: 3.5, m: 8}",
                                                   "{_id: 2, n: 1.5, m: 3}"}));
  db_ = "other";
  EXPECT_EQ(texts("c1"), (std::vector<std::string>{"{_id: 1, n: 3.5, m: 9}",
                                                   "{_id: 2, n: 1.5, m: 3}"}));
  const auto entries = crud_entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2].doc.get("ns")->as_string(), "other.c1");
  EXPECT_EQ(entries.back().doc.get("ns")->as_string(), "test.c1");
}

// A point update reads the record an earlier update of the same id found
// without the natural-order search; each way that record may have gone
// since, or been taken by another document, still finds the document the
// id names now.
TEST_F(UpdateExecTest, PointUpdatesFindTheDocumentTheIdNamesNow) {
  insert("c", "{_id: 1, n: 0}");
  insert("c", "{_id: 2, n: 0}");
  auto bump = [&](const char* filter, bool upsert = false) {
    auto r = store_->update_matching(db_, "c", doc(filter), doc("{$inc: {n: 1}}"), false, upsert);
    EXPECT_TRUE(r) << filter << ": " << r.error().debug();
    return r ? std::to_string(r->matched) + "/" + std::to_string(r->modified) +
                   (r->upserted_id ? " upserted" : "")
             : std::string("failed");
  };
  auto remove = [&](const char* filter) {
    auto r = store_->delete_matching(db_, "c", doc(filter), 1, {}, nullptr);
    ASSERT_TRUE(r) << r.error().debug();
  };
  EXPECT_EQ(bump("{_id: 1}"), "1/1");
  // The same id in each form a point lookup takes.
  for (const char* filter : {"{_id: 1}", "{_id: 1.0}", "{_id: 1L}", "{_id: {$eq: 1}}"}) {
    EXPECT_EQ(bump(filter), "1/1") << filter;
  }
  EXPECT_EQ(texts("c"), (std::vector<std::string>{"{_id: 1, n: 5}", "{_id: 2, n: 0}"}));

  // Removed, then written again under a new record.
  remove("{_id: 1}");
  EXPECT_EQ(bump("{_id: 1}"), "0/0");
  EXPECT_EQ(bump("{_id: 1}", true), "0/0 upserted");
  EXPECT_EQ(bump("{_id: 1}"), "1/1");
  remove("{_id: 1}");
  insert("c", "{_id: 1, n: 10}");
  EXPECT_EQ(bump("{_id: 1}"), "1/1");
  EXPECT_EQ(texts("c"), (std::vector<std::string>{"{_id: 2, n: 0}", "{_id: 1, n: 11}"}));

  // The collection dropped and made again.
  ASSERT_TRUE(store_->drop_collection(db_, "c"));
  EXPECT_EQ(bump("{_id: 1}"), "0/0");
  insert("c", "{_id: 2, n: 20}");
  insert("c", "{_id: 1, n: 30}");
  EXPECT_EQ(bump("{_id: 1}"), "1/1");
  EXPECT_EQ(bump("{_id: 2}"), "1/1");
  EXPECT_EQ(texts("c"), (std::vector<std::string>{"{_id: 2, n: 21}", "{_id: 1, n: 31}"}));
}

// The record an update found in one store is another document's in the
// next store opened on the thread: the update there finds its own.
TEST_F(UpdateExecTest, PointUpdatesInAnotherStoreFindItsOwnDocuments) {
  insert("c", "{_id: 1, n: 0}");
  auto bump = [&](const char* filter) {
    auto r = store_->update_matching(db_, "c", doc(filter), doc("{$inc: {n: 1}}"), false, false);
    ASSERT_TRUE(r) << filter << ": " << r.error().debug();
    EXPECT_EQ(r->matched, 1u) << filter;
  };
  bump("{_id: 1}");
  bump("{_id: 1}");
  store_.reset();
  morvalen_wt::testing::TempDir dir;
  store_ = open_store(dir.path(), test_options());
  ASSERT_TRUE(store_);
  // The same record ids, in the same order, for other documents first.
  insert("c", "{_id: 2, n: 0}");
  insert("c", "{_id: 1, n: 0}");
  bump("{_id: 1}");
  EXPECT_EQ(texts("c"), (std::vector<std::string>{"{_id: 2, n: 0}", "{_id: 1, n: 1}"}));
  store_.reset();
}

// A read by `_id` after a point update of it reads the document the id
// names now, whatever became of the record the update found.
TEST_F(UpdateExecTest, PointReadsAfterPointUpdatesReadTheDocumentTheIdNamesNow) {
  insert("c", "{_id: 1, n: 0}");
  insert("c", "{_id: 2, n: 0}");
  insert("d", "{_id: 1, n: 100}");
  auto bump = [&](const char* coll, const char* filter) {
    auto r = store_->update_matching(db_, coll, doc(filter), doc("{$inc: {n: 1}}"), false, false);
    EXPECT_TRUE(r) << filter << ": " << r.error().debug();
    return r ? r->matched : 99;
  };
  auto remove = [&](const char* filter) {
    auto r = store_->delete_matching(db_, "c", doc(filter), 1, {}, nullptr);
    ASSERT_TRUE(r) << r.error().debug();
  };
  using Texts = std::vector<std::string>;

  EXPECT_EQ(bump("c", "{_id: 1}"), 1u);
  // The same id in each form a point read takes, and a filter it fails.
  for (const char* filter : {"{_id: 1}", "{_id: 1.0}", "{_id: 1L}", "{_id: {$eq: 1}}"}) {
    EXPECT_EQ(texts("c", filter), Texts{"{_id: 1, n: 1}"}) << filter;
  }
  EXPECT_EQ(texts("c", "{_id: {$in: [1]}}"), Texts{"{_id: 1, n: 1}"});
  // Another collection's document of the same id.
  EXPECT_EQ(texts("d", "{_id: 1}"), Texts{"{_id: 1, n: 100}"});
  EXPECT_EQ(bump("d", "{_id: 1}"), 1u);
  EXPECT_EQ(texts("c", "{_id: 1}"), Texts{"{_id: 1, n: 1}"});
  EXPECT_EQ(texts("d", "{_id: 1}"), Texts{"{_id: 1, n: 101}"});

  // Removed, then written again under a new record.
  remove("{_id: 1}");
  EXPECT_EQ(texts("c", "{_id: 1}"), Texts{});
  insert("c", "{_id: 1, n: 10}");
  EXPECT_EQ(texts("c", "{_id: 1}"), Texts{"{_id: 1, n: 10}"});
  EXPECT_EQ(bump("c", "{_id: 1}"), 1u);
  EXPECT_EQ(texts("c", "{_id: 1}"), Texts{"{_id: 1, n: 11}"});

  // The collection dropped and made again, its records in another order.
  ASSERT_TRUE(store_->drop_collection(db_, "c"));
  EXPECT_EQ(texts("c", "{_id: 1}"), Texts{});
  insert("c", "{_id: 2, n: 20}");
  insert("c", "{_id: 1, n: 30}");
  EXPECT_EQ(texts("c", "{_id: 1}"), Texts{"{_id: 1, n: 30}"});
  EXPECT_EQ(texts("c", "{_id: 2}"), Texts{"{_id: 2, n: 20}"});
  EXPECT_EQ(texts("c", "{_id: 3}"), Texts{});
}

// The record an update found in one store may hold another document in
// the next store opened on the thread, or none.
TEST_F(UpdateExecTest, PointReadsInAnotherStoreReadItsOwnDocuments) {
  insert("c", "{_id: 1, n: 0}");
  insert("c", "{_id: 2, n: 0}");
  for (const char* filter : {"{_id: 1}", "{_id: 2}"}) {
    auto r = store_->update_matching(db_, "c", doc(filter), doc("{$inc: {n: 1}}"), false, false);
    ASSERT_TRUE(r) << filter << ": " << r.error().debug();
  }
  store_.reset();
  morvalen_wt::testing::TempDir dir;
  store_ = open_store(dir.path(), test_options());
  ASSERT_TRUE(store_);
  EXPECT_EQ(texts("c", "{_id: 1}"), std::vector<std::string>{});
  // The same record ids, in the same order, for other documents.
  insert("c", "{_id: 2, n: 5}");
  insert("c", "{_id: 1, n: 6}");
  EXPECT_EQ(texts("c", "{_id: 1}"), std::vector<std::string>{"{_id: 1, n: 6}"});
  EXPECT_EQ(texts("c", "{_id: 2}"), std::vector<std::string>{"{_id: 2, n: 5}"});
  store_.reset();
}

// A transaction reads by `_id` what its snapshot and its own writes hold,
// whatever record a later update outside found for the id.
TEST_F(UpdateExecTest, PointReadsInTransactionsReadTheirSnapshot) {
  using Texts = std::vector<std::string>;
  insert("c", "{_id: 1, n: 0}");
  auto bump = [&] {
    auto r = store_->update_matching(db_, "c", doc("{_id: 1}"), doc("{$inc: {n: 1}}"), false,
                                     false);
    EXPECT_TRUE(r) << r.error().debug();
  };
  auto rewrite = [&](const char* text) {
    auto r = store_->delete_matching(db_, "c", doc("{_id: 1}"), 1, {}, nullptr);
    ASSERT_TRUE(r) << r.error().debug();
    auto bytes = encode_doc(doc(text));
    ASSERT_TRUE(bytes);
    auto w = store_->insert(db_, "c", {*bytes}, true);
    ASSERT_TRUE(w) << w.error().debug();
    ASSERT_EQ(w->first, 1u);
  };
  auto read_in = [&](UserTransactionHandle& txn) {
    auto r = store_->with_user_transaction(
        txn, [&]() -> std::expected<Texts, StorageError> { return texts("c", "{_id: 1}"); });
    EXPECT_TRUE(r) << r.error().debug();
    return r ? *r : Texts{"failed"};
  };
  bump();
  auto older = store_->begin_user_transaction();
  ASSERT_TRUE(older);
  EXPECT_EQ(read_in(*older), Texts{"{_id: 1, n: 1}"});
  // Written again under a new record outside, which an update then finds.
  rewrite("{_id: 1, n: 10}");
  bump();
  EXPECT_EQ(texts("c", "{_id: 1}"), Texts{"{_id: 1, n: 11}"});
  EXPECT_EQ(read_in(*older), Texts{"{_id: 1, n: 1}"});
  ASSERT_TRUE(store_->commit_user_transaction(*older));

  // Its own rewrite and update, which no one else sees, and none of it
  // once rolled back.
  auto own = store_->begin_user_transaction();
  ASSERT_TRUE(own);
  auto wrote = store_->with_user_transaction(*own, [&]() -> std::expected<void, StorageError> {
    rewrite("{_id: 1, n: 20}");
    bump();
    return {};
  });
  ASSERT_TRUE(wrote) << wrote.error().debug();
  EXPECT_EQ(read_in(*own), Texts{"{_id: 1, n: 21}"});
  ASSERT_TRUE(store_->rollback_user_transaction(*own));
  EXPECT_EQ(texts("c", "{_id: 1}"), Texts{"{_id: 1, n: 11}"});
}

TEST_F(UpdateExecTest, AsynchronousOplogLogsAfterCommit) {
  store_.reset();
  morvalen_wt::testing::TempDir dir;
  store_ = open_store(dir.path(), test_options(true));
  ASSERT_TRUE(store_);
  insert("c", "{_id: 1, a: 1}");
  ASSERT_TRUE(update("c", "{_id: 1}", "{$set: {a: 2}}"));
  ASSERT_TRUE(update("c", "{}", "{$set: {a: 3}}", true));
  ASSERT_TRUE(store_->flush_oplog());
  auto entries = crud_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].doc.get("op")->as_string(), "u");
  store_.reset();
}

}  // namespace
}  // namespace morvalen_storage::testing
