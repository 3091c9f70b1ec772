/*
 * Checks the replay of logged operations from its smallest part up: the time bound, one entry
 * applied to an open store, a list of entries, one store replayed into another, and restores that
 * build a new directory from a source directory or from archived segments. Tests of single entries
 * share a fixture that gives each its own empty store, and build their entries by hand. The
 * store-to-store and source-directory tests let a real store write its own log, then compare
 * documents or counts. Where a restore reads a directory, the store that wrote it has been
 * released or its process has exited first.
 */
#include "morvalen_storage/replay.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "morvalen_core/bson.h"
#include "morvalen_storage/pitr_archive.h"
#include "morvalen_storage/storage.h"
#include "../storage_support.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonTimestamp;
using morvalen_core::BsonValue;
using morvalen_wt::testing::TempDir;
using replay::apply_entry_with;
using replay::TsBound;
using testing::open_store;
using testing::test_options;

// Carries no `ns` and no `o`: the bound check is called on the entry directly, and only `ts`
// matters to the cases built from this.
BsonDocument entry_at(uint32_t secs, uint32_t ord) {
  return BsonDocument{{"op", "n"}, {"ts", BsonValue(BsonTimestamp{secs, ord})}};
}

// The ordinal decides only when the seconds are equal. So {99, 900} is within {100, 0} although
// 900 is greater than 0, and {101, 1} is outside {100, 5} although 1 is less than 5. The bound
// itself is included: {100, 5} passes {100, 5}.
TEST(WithinBound, ComparesSecondsThenOrdinal) {
  struct Case {
    BsonDocument entry;
    std::optional<TsBound> bound;
    bool within;
  };
  // The first two rows show how to bound by a whole second. Ordinal 0 shuts out all of second 100,
  // and 4294967295, the largest 32-bit value, lets all of it in.
  const std::vector<Case> cases = {
      {entry_at(100, 1), TsBound{100, 0}, false},  // ordinals start at 1
      {entry_at(100, 7), TsBound{100, 4294967295u}, true},
      {entry_at(99, 900), TsBound{100, 0}, true},
      {entry_at(101, 1), TsBound{100, 5}, false},
      {entry_at(100, 5), TsBound{100, 5}, true},
      {BsonDocument{{"op", "n"}, {"ts", 5}}, TsBound{0, 0}, true},  // no timestamp: passes
      {entry_at(1, 1), std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replay::within_bound(c.entry, c.bound, false, 0), c.within)
        << morvalen_core::encode_document(c.entry).size();
  }
  // The wall-clock limit is separate from the timestamp bound and applies only when its flag is
  // set. It is inclusive: a `wall` of 2000 passes a limit of 2000 and fails 1999. With the flag
  // off the same 1999 is ignored.
  BsonDocument walled{{"op", "n"}, {"wall", BsonValue(morvalen_core::BsonDateTime{2000})}};
  EXPECT_TRUE(replay::within_bound(walled, std::nullopt, true, 2000));
  EXPECT_FALSE(replay::within_bound(walled, std::nullopt, true, 1999));
  EXPECT_TRUE(replay::within_bound(walled, std::nullopt, false, 1999));
}

// GoogleTest builds a new fixture object for each test, so no documents, collections or indexes
// carry over from one test to another. Within a test the steps do share the store, and several
// depend on what earlier steps left there.
class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open_store(dir_.path(), test_options()); }

  // Returns the encoded bytes, so comparisons also see field order and value types. A failed read
  // gives an empty list but records a failure first, so a test that expects no documents cannot
  // pass because of it.
  std::vector<std::string> docs(const std::string& coll) {
    auto found = store_->find_matching("db", coll, BsonDocument{});
    EXPECT_TRUE(found) << found.error().debug();
    return found ? *found : std::vector<std::string>{};
  }

  // Writes straight to the store, not through replay, to set up state. The call can succeed while
  // a document is refused, so the list of refusals in `second` is checked too. A failed ASSERT
  // here leaves only this helper; the calling test goes on.
  void insert(const std::string& coll, const BsonDocument& doc) {
    auto r = store_->insert("db", coll, {morvalen_core::encode_document(doc)}, true);
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_TRUE(r->second.empty());
  }

  // Members are destroyed in reverse order, so the fixture lets go of the store before the
  // directory under it. Keep `dir_` declared first.
  TempDir dir_;
  std::shared_ptr<Storage> store_;
};

// The result has two layers: an error means that the replay must stop, while a value of false
// means that the entry was passed over. Everything listed here must land in the second group, or
// one such entry in a log would end the whole replay.
TEST_F(ReplayTest, EntriesThatChangeNothingGiveFalse) {
  const std::vector<BsonDocument> entries = {
      BsonDocument{{"op", "x"}, {"ns", "db.c"}},
      BsonDocument{{"op", "ab"}, {"ns", "db.c"}},
      BsonDocument{{"op", "n"}, {"ns", ""}},
      BsonDocument{{"ns", "db.c"}},
      BsonDocument{{"op", "u"}, {"ns", "db.c"}, {"o", BsonDocument{{"a", 1}}}},  // no o2
      BsonDocument{{"op", "d"}, {"ns", "db.c"}, {"o", BsonDocument{}}},          // no _id
      // An update description for a document that is gone.
      BsonDocument{{"op", "u"},
                   {"ns", "db.c"},
                   {"o", BsonDocument{{"$v", 2}, {"diff", BsonDocument{}}}},
                   {"o2", BsonDocument{{"_id", 9}}}},
  };
  for (const auto& e : entries) {
    auto r = apply_entry_with(*store_, e);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_FALSE(*r);
  }
}

// The line between skipped and refused is fine: an update without `o2` is skipped, as tested
// above, but one that has `o2` and lacks `o` is an error. The messages are compared in full, so
// rewording them breaks this test.
TEST_F(ReplayTest, MalformedEntriesAreRefused) {
  struct Case {
    BsonDocument entry;
    std::string message;
  };
  const std::vector<Case> cases = {
      {BsonDocument{{"op", "i"}, {"ns", "db.c"}}, "replay: insert entry missing o"},
      {BsonDocument{{"op", "u"}, {"ns", "db.c"}, {"o2", BsonDocument{{"_id", 1}}}},
       "replay: update entry missing o"},
  };
  for (const auto& c : cases) {
    auto r = apply_entry_with(*store_, c.entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // A diff that is not a document is an error, never a crash.
  insert("c", BsonDocument{{"_id", 1}});
  // Document 1 has to exist for this check. An update description aimed at a missing document is
  // passed over without an error, so the bad `diff` might never be looked at.
  auto r = apply_entry_with(*store_, BsonDocument{{"op", "u"},
                                                  {"ns", "db.c"},
                                                  {"o", BsonDocument{{"$v", 2}, {"diff", 5}}},
                                                  {"o2", BsonDocument{{"_id", 1}}}});
  EXPECT_FALSE(r);
}

// Follows one document through its life, each step relying on the one before: inserted, refused as
// a duplicate, updated, deleted.
TEST_F(ReplayTest, CrudEntriesApply) {
  auto ins = apply_entry_with(
      *store_,
      BsonDocument{{"op", "i"}, {"ns", "db.c"}, {"o", BsonDocument{{"_id", 1}, {"a", 1}}}});
  ASSERT_TRUE(ins) << ins.error().debug();
  EXPECT_TRUE(*ins);
  // The same `_id` with another value of `a` is reported to the caller as DuplicateId, neither
  // overwritten nor passed over with false.
  auto dup = apply_entry_with(
      *store_,
      BsonDocument{{"op", "i"}, {"ns", "db.c"}, {"o", BsonDocument{{"_id", 1}, {"a", 2}}}});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<StorageError::DuplicateId>()) << dup.error().debug();

  // This `o` holds update operators directly, with no `$v` or `diff`, and `o2` names the document
  // to change.
  auto set =
      apply_entry_with(*store_, BsonDocument{{"op", "u"},
                                             {"ns", "db.c"},
                                             {"o", BsonDocument{{"$set", BsonDocument{{"a", 5}}}}},
                                             {"o2", BsonDocument{{"_id", 1}}}});
  ASSERT_TRUE(set) << set.error().debug();
  EXPECT_EQ(docs("c"), std::vector<std::string>{
                           morvalen_core::encode_document(BsonDocument{{"_id", 1}, {"a", 5}})});

  // A delete names its document in `o` itself; there is no `o2`.
  auto del = apply_entry_with(
      *store_, BsonDocument{{"op", "d"}, {"ns", "db.c"}, {"o", BsonDocument{{"_id", 1}}}});
  ASSERT_TRUE(del) << del.error().debug();
  EXPECT_TRUE(docs("c").empty());
}

// A unique index is checked before `_id`: an insert replayed over the
// document it stored already meets its own unique key, and is the same
// document present, not a conflict (recovery would stop on it). Another
// document with that key is still a conflict.
TEST_F(ReplayTest, InsertReplayedOverItselfUnderAUniqueIndex) {
  ASSERT_TRUE(store_->create_index("db", "u", "tag_1", BsonDocument{{"tag", 1}},
                                   BsonDocument{{"unique", true}}));
  const BsonDocument entry{
      {"op", "i"}, {"ns", "db.u"}, {"o", BsonDocument{{"_id", 1}, {"tag", "x"}}}};
  auto first = apply_entry_with(*store_, entry);
  ASSERT_TRUE(first) << first.error().debug();
  auto again = apply_entry_with(*store_, entry);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<StorageError::DuplicateId>()) << again.error().debug();
  // `_id` 2 is new, but document 1 holds the tag "x". Only the `_id` tells this case from the one
  // above, and it must give the other error type, because a caller may pass over DuplicateId but
  // not a real conflict.
  auto other = apply_entry_with(
      *store_,
      BsonDocument{{"op", "i"}, {"ns", "db.u"}, {"o", BsonDocument{{"_id", 2}, {"tag", "x"}}}});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is<StorageError::DuplicateKey>()) << other.error().debug();
  EXPECT_EQ(docs("u").size(), 1u);
}

// The commands run as one sequence on the same database, so moving or removing a step changes what
// later checks see. An entry's namespace gives only the database, as in `db.$cmd`; the collection
// is named inside `o`.
TEST_F(ReplayTest, CommandEntriesApply) {
  // Expects true from every command, the unknown one included. The inner check is guarded because
  // reading the value of a failed result is not allowed.
  auto cmd = [&](const std::string& db, BsonDocument o) {
    auto r = apply_entry_with(*store_, BsonDocument{{"op", "c"}, {"ns", db + ".$cmd"}, {"o", o}});
    EXPECT_TRUE(r) << r.error().debug();
    if (r) {
      EXPECT_TRUE(*r);
    }
  };
  // `capped` and `size` must end up in the collection's options, while `idIndex` has to be
  // filtered out of them.
  cmd("db", BsonDocument{{"create", "a"}, {"capped", true}, {"size", 4096}, {"idIndex", 1}});
  auto options = store_->get_collection_options("db", "a");
  ASSERT_TRUE(options);
  ASSERT_TRUE(options->get("capped") && options->get("size"));
  EXPECT_EQ(*options->get("size"), BsonValue(4096));
  EXPECT_FALSE(options->contains("idIndex"));

  cmd("db", BsonDocument{{"create", "b"}});
  insert("b", BsonDocument{{"_id", 1}});
  // A rename whose dropTarget holds false still drops the existing target.
  cmd("db", BsonDocument{{"renameCollection", "db.b"}, {"to", "db.a"}, {"dropTarget", false}});
  // `a` was created empty and `b` held one document, so a count of 1 here shows that the documents
  // came over with the name.
  EXPECT_EQ(docs("a").size(), 1u);
  EXPECT_FALSE(*store_->collection_exists("db", "b"));

  // The second element of `indexes`, the number 5, is not a document. It is ignored without
  // failing the command, so the count becomes 2: the `_id` index and `x_1`.
  cmd("db",
      BsonDocument{
          {"createIndexes", "a"},
          {"indexes", BsonArray{BsonValue(BsonDocument{
                                    {"v", 2}, {"key", BsonDocument{{"x", 1}}}, {"name", "x_1"}}),
                                BsonValue(5)}}});
  auto indexes = store_->list_indexes("db", "a");
  ASSERT_TRUE(indexes);
  EXPECT_EQ(indexes->size(), 2u);
  cmd("db", BsonDocument{{"dropIndexes", "a"}, {"index", "x_1"}});
  EXPECT_EQ(store_->list_indexes("db", "a")->size(), 1u);

  cmd("db", BsonDocument{{"someFutureCommand", "a"}});  // unknown: applied, nothing done
  cmd("db", BsonDocument{{"drop", "a"}});
  EXPECT_FALSE(*store_->collection_exists("db", "a"));
  // `a` has been dropped and `b` renamed away, so without `z` the database would already be empty
  // and the check after `dropDatabase` would prove nothing.
  cmd("db", BsonDocument{{"create", "z"}});
  cmd("db", BsonDocument{{"dropDatabase", 1}});
  EXPECT_TRUE(store_->list_collections("db")->empty());
}

TEST_F(ReplayTest, CreateIndexesKeepsTheIndexOptions) {
  auto cmd = [&](const std::string& db, BsonDocument o) {
    auto r = apply_entry_with(*store_, BsonDocument{{"op", "c"}, {"ns", db + ".$cmd"}, {"o", o}});
    ASSERT_TRUE(r) << r.error().debug();
  };
  cmd("db", BsonDocument{{"create", "t"}});
  // The partial filter makes the unique rule cover only documents with `x` above 0, which the
  // inserts at the end of the test rely on.
  BsonDocument spec{{"v", 2},
                    {"key", BsonDocument{{"x", 1}}},
                    {"name", "x_1"},
                    {"unique", true},
                    {"expireAfterSeconds", 60},
                    {"partialFilterExpression", BsonDocument{{"x", BsonDocument{{"$gt", 0}}}}}};
  cmd("db", BsonDocument{{"createIndexes", "t"}, {"indexes", BsonArray{BsonValue(spec)}}});
  auto indexes = store_->list_indexes("db", "t");
  ASSERT_TRUE(indexes);
  ASSERT_EQ(indexes->size(), 2u);
  // Position 1 is the replayed index, after the `_id` index. The size check above must stay an
  // ASSERT, since this access is not bounds-checked.
  const BsonDocument& got = (*indexes)[1];
  for (const char* field : {"unique", "expireAfterSeconds", "partialFilterExpression"}) {
    // Stops the test on a missing option, because the next line dereferences the pointer.
    ASSERT_NE(got.get(field), nullptr) << field << " in " << morvalen_core::debug_string(got);
    EXPECT_EQ(*got.get(field), *spec.get(field)) << field;
  }
  // The index enforces what it was created with.
  insert("t", BsonDocument{{"_id", 1}, {"x", 5}});
  // -5 lies outside the partial filter, so this document is stored without an entry in the unique
  // index.
  insert("t", BsonDocument{{"_id", 2}, {"x", -5}});
  // `_id` 3 is unused, so the refusal can only come from `x` 5, held by document 1. The call
  // itself succeeds and reports 0 documents stored and 1 refused.
  auto again =
      store_->insert("db", "t", {morvalen_core::encode_document({{"_id", 3}, {"x", 5}})}, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, 0u);
  EXPECT_EQ(again->second.size(), 1u);
}

// With the bound {10, 9}, entries 1 and 2 at {10, 1} and {10, 2} are taken and entry 3 at {11, 1}
// ends the run. The no-op counts as processed and is collected but not applied, hence 2 processed,
// 2 collected and 1 applied. `last_seq` is the last entry within the bound, not the one that
// stopped it.
TEST_F(ReplayTest, ReplayEntriesCountsAndStopsAtTheBound) {
  std::vector<std::pair<int64_t, BsonDocument>> entries = {
      {1, BsonDocument{{"op", "n"}, {"ns", ""}, {"ts", BsonValue(BsonTimestamp{10, 1})}}},
      {2, BsonDocument{{"op", "i"},
                       {"ns", "db.c"},
                       {"o", BsonDocument{{"_id", 1}}},
                       {"ts", BsonValue(BsonTimestamp{10, 2})}}},
      {3, BsonDocument{{"op", "i"},
                       {"ns", "db.c"},
                       {"o", BsonDocument{{"_id", 2}}},
                       {"ts", BsonValue(BsonTimestamp{11, 1})}}},
  };
  auto stats = replay::replay_entries(*store_, entries, TsBound{10, 9}, false, 0, true);
  ASSERT_TRUE(stats) << stats.error().debug();
  EXPECT_EQ(stats->applied, 1u);
  EXPECT_EQ(stats->processed, 2u);
  EXPECT_EQ(stats->last_seq, 2);
  EXPECT_EQ(stats->collected.size(), 2u);
  EXPECT_EQ(docs("c").size(), 1u);
}

// Every write of a source store replayed into a fresh store rebuilds the
// same documents, byte for byte, field order included.
TEST(ReplayExact, ReplayedDocumentsAreByteIdentical) {
  TempDir src_dir;
  TempDir dst_dir;
  auto src = open_store(src_dir.path(), test_options());
  auto dst = open_store(dst_dir.path(), test_options());
  ASSERT_TRUE(src && dst);
  auto insert = [&](BsonDocument d) {
    auto r = src->insert("db", "c", {morvalen_core::encode_document(d)}, true);
    ASSERT_TRUE(r) << r.error().debug();
  };
  auto update = [&](BsonDocument filter, BsonDocument u) {
    auto r = src->update_matching("db", "c", filter, u, false, false, {}, BsonDocument{}, nullptr,
                                  nullptr, false);
    ASSERT_TRUE(r) << r.error().debug();
  };
  insert(BsonDocument{{"_id", 1}, {"b", 1}, {"d", 1}});
  // `z` before `y`, and `q` before `p`, are out of byte order on purpose of the check: a replay
  // that sorted fields would give other bytes.
  insert(BsonDocument{{"_id", 2}, {"z", 1}, {"y", BsonDocument{{"q", 1}, {"p", 2}}}});
  insert(BsonDocument{{"_id", 3}, {"m", 1}, {"n", 2}});
  // New fields out of byte order, nested and top level.
  update(BsonDocument{{"_id", 1}}, BsonDocument{{"$set", BsonDocument{{"c", 1}, {"a", 2}}}});
  update(BsonDocument{{"_id", 2}}, BsonDocument{{"$set", BsonDocument{{"y.o", 3}, {"x", 4}}}});
  // A replacement that only changes the field order.
  update(BsonDocument{{"_id", 3}}, BsonDocument{{"n", 2}, {"m", 1}});
  // A rename moves a field to the end.
  update(BsonDocument{{"_id", 1}}, BsonDocument{{"$rename", BsonDocument{{"b", "e"}}}});

  // Both stores are open here: the log is read from one and applied to the other, with no bound.
  auto stats = replay::replay(*src, *dst, std::nullopt, false, 0, false);
  ASSERT_TRUE(stats) << stats.error().debug();
  auto want = src->find_matching("db", "c", BsonDocument{});
  auto got = dst->find_matching("db", "c", BsonDocument{});
  ASSERT_TRUE(want && got);
  // Compares the lists unsorted, so the documents must also come back in the same order.
  EXPECT_EQ(*got, *want);
}

// The source is opened with the same options as stores that do log, but nothing is written to it.
// A log without entries is refused, instead of yielding an empty target that looks like a good
// restore.
TEST(RestoreToTimestamp, RefusesASourceWithoutOplog) {
  TempDir src_dir;
  TempDir dst_dir;
  {
    // The inner block releases the store, so the restore does not meet a directory that this test
    // still holds open.
    auto src = open_store(src_dir.path(), test_options());
    ASSERT_TRUE(src);
  }
  auto r = replay::restore_to_timestamp(src_dir.path(), dst_dir.path() + "/t", std::nullopt, false,
                                        0, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "source has no oplog to replay (was it created with enable_oplog?)");
}

TEST(RestoreToTimestamp, RebuildsAndPreservesTheOplog) {
  TempDir src_dir;
  TempDir dst_root;
  {
    auto src = open_store(src_dir.path(), test_options());
    ASSERT_TRUE(src);
    for (int i = 0; i < 3; ++i) {
      auto r =
          src->insert("db", "c", {morvalen_core::encode_document(BsonDocument{{"_id", i}})}, true);
      ASSERT_TRUE(r) << r.error().debug();
    }
  }
  const std::string target = dst_root.path() + "/a/b";  // parents created
  auto r = replay::restore_to_timestamp(src_dir.path(), target, std::nullopt, false, 0, true);
  ASSERT_TRUE(r) << r.error().debug();
  // A lower bound, since the log may hold more than the three inserts, such as an entry for the
  // new collection.
  EXPECT_GE(r->processed, 3u);
  auto dst = open_store(target, test_options());
  ASSERT_TRUE(dst);
  EXPECT_EQ(dst->find_matching("db", "c", BsonDocument{})->size(), 3u);
  auto oplog = dst->read_oplog(1, 100);
  ASSERT_TRUE(oplog);
  // The last argument of the restore asked for the log to be kept, so the target must hold at
  // least every entry that was replayed.
  EXPECT_GE(oplog->size(), r->processed);
}

// Every file under `dir` with its size, mode, modification time and
// bytes.
std::map<std::string, std::string> dir_state(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // The access time is left out, as merely reading a file can change it. The modification time
    // is kept to the nanosecond, so a file rewritten with the same bytes still shows up as
    // changed.
    struct stat st {};
    EXPECT_EQ(::stat(e.path().c_str(), &st), 0);
    std::string state =
        fmt::format("{} {} {}.{}", st.st_size, st.st_mode, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // Directories have no bytes to read, but their modification time changes when a file is added
    // or removed in them.
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      state += std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Paths relative to `dir` in a sorted map make two states comparable whatever order the
    // directory is listed in.
    out.emplace(fs::relative(e.path(), dir).string(), std::move(state));
  }
  return out;
}

// The assignment replaces the whole configuration string of the test options, so every setting
// needed must be listed here. The engine's log is what lets a store that was never closed get its
// writes back at the next open.
StorageOptions logged_options() {
  StorageOptions o = test_options();
  o.config = "create,cache_size=64M,log=(enabled=true,file_max=128MB,prealloc=false)";
  return o;
}

// A store opened read-only reads as it is and changes no file of its
// directory, at open, on reads or at close; its writes fail.
TEST(ReadOnlyStore, ChangesNothingInItsDirectory) {
  TempDir dir;
  {
    auto store = open_store(dir.path(), logged_options());
    ASSERT_TRUE(store);
    auto r =
        store->insert("db", "c", {morvalen_core::encode_document(BsonDocument{{"_id", 1}})}, true);
    ASSERT_TRUE(r) << r.error().debug();
  }
  // Taken only after the block above has released the store, because closing may itself write
  // files.
  const auto before = dir_state(dir.path());
  {
    StorageOptions o = logged_options();
    o.read_only = true;
    o.pruner = false;
    auto store = open_store(dir.path(), o);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->find_matching("db", "c", BsonDocument{})->size(), 1u);
    auto oplog = store->read_oplog(1, 100);
    ASSERT_TRUE(oplog) << oplog.error().debug();
    EXPECT_FALSE(oplog->empty());
    // The call as a whole must fail here, unlike a duplicate, which is reported in the list of
    // refusals of a successful call.
    EXPECT_FALSE(
        store->insert("db", "c", {morvalen_core::encode_document(BsonDocument{{"_id", 2}})}, true));
  }
  // Compared after the read-only store is gone, so that anything written at close is caught too.
  EXPECT_EQ(dir_state(dir.path()), before);
}

// A source that stopped without closing needs a recovery, which the engine
// cannot do read-only: the restore recovers a copy, and the source's files
// stay as they were. Restoring twice gives the same documents.
TEST(RestoreToTimestamp, LeavesItsSourceUntouched) {
  TempDir src_dir;
  TempDir dst_root;
  // The store lives only in the child, which can then end without closing it while the parent
  // carries on. The child uses exit codes 2, 3 and 4 instead of assertions, since a failure
  // recorded in its copy of the test would never reach the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto src = Storage::open_with_options(src_dir.path(), logged_options());
    if (!src) ::_exit(2);
    for (int i = 0; i < 3; ++i) {
      auto r = (*src)->insert("db", "c", {morvalen_core::encode_document(BsonDocument{{"_id", i}})},
                              true);
      if (!r) ::_exit(3);
    }
    // Without this the inserts might still be only in the child's memory and be lost with it.
    // `_exit` then runs no destructors, neither the store's nor those of the temporary
    // directories, which the parent still needs.
    if (!(*src)->flush_journal()) ::_exit(4);
    ::_exit(0);  // no close: the engine needs a recovery at its next open
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal fails the first half of the test. The number printed is the raw
  // wait status: on Linux, exit code 3 shows as 768, which is 3 times 256.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const auto before = dir_state(src_dir.path());
  // The second round starts from the source as the first one left it, so a restore that had
  // quietly recovered the source in place would be noticed.
  for (const char* name : {"/a", "/b"}) {
    SCOPED_TRACE(name);
    const std::string target = dst_root.path() + name;
    auto r = replay::restore_to_timestamp(src_dir.path(), target, std::nullopt, false, 0, false);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(dir_state(src_dir.path()), before);
    auto dst = open_store(target, test_options());
    ASSERT_TRUE(dst);
    EXPECT_EQ(dst->find_matching("db", "c", BsonDocument{})->size(), 3u);
  }
}

// Sequence 3 is in neither segment, and there is no base snapshot to supply it. The three restores
// share the archive but write to separate targets, and differ only in the time asked for.
TEST(RestoreFromArchive, GapBeforeTheTargetIsRefused) {
  TempDir archive;
  TempDir target_root;
  auto entry = [](int id, uint32_t secs) {
    return BsonDocument{{"op", "i"},
                        {"ns", "db.c"},
                        {"o", BsonDocument{{"_id", id}}},
                        {"ts", BsonValue(BsonTimestamp{secs, 1})}};
  };
  std::vector<ArchivedEntry> first = {{1, entry(1, 10), std::nullopt},
                                      {2, entry(2, 11), std::nullopt}};
  std::vector<ArchivedEntry> later = {{4, entry(4, 13), std::nullopt}};
  ASSERT_TRUE(pitr_archive::write_segment(archive.path(), first));
  ASSERT_TRUE(pitr_archive::write_segment(archive.path(), later));
  // Segments alone are enough for the directory to count as an archive.
  ASSERT_TRUE(pitr_archive::is_archive_dir(archive.path()));

  // Without a target the restore ends at the hole.
  auto whole = pitr_archive::restore_from_archive_dir(archive.path(), target_root.path() + "/a",
                                                      std::nullopt, false, 0, false);
  ASSERT_TRUE(whole) << whole.error().debug();
  EXPECT_EQ(whole->last_seq, 2);
  EXPECT_EQ(whole->applied, 2u);
  // A target before the hole is reached.
  auto early = pitr_archive::restore_from_archive_dir(archive.path(), target_root.path() + "/b",
                                                      TsBound{10, 5}, false, 0, false);
  // {10, 5} takes in entry 1 at {10, 1} and ends before entry 2 at {11, 1}, so the hole is never
  // reached.
  ASSERT_TRUE(early) << early.error().debug();
  EXPECT_EQ(early->last_seq, 1);
  // A target past the hole cannot be reached.
  auto late = pitr_archive::restore_from_archive_dir(archive.path(), target_root.path() + "/c",
                                                     TsBound{20, 0}, false, 0, false);
  // Entry 4 at {13, 1} lies within {20, 0}, but entry 3 is absent. The restore must fail here, not
  // hand back the state at entry 2 as if it were the time requested.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "archived oplog has a gap after seq 2: cannot reach the requested recovery time "
            "\xE2\x80\x94 take more frequent base snapshots");
}

}  // namespace
}  // namespace morvalen_storage
