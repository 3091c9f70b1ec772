// The type-document writers, the session's uncommitted type changes and
// the type installation driven by the session.
#include <gtest/gtest.h>

#include "catalog_test_support.h"
#include "morvalen_pgplan/registry.h"
#include "morvalen_pgserver/session_types.h"
#include "morvalen_pgserver/type_records.h"

namespace morvalen_pgserver {
namespace {

namespace plan = morvalen_pgplan;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using testing::kCatalogDb;

BsonDocument base_doc(std::string_view name, int64_t oid, bool defined) {
  BsonDocument d{
      {"_id", name}, {"base", name}, {"schema", "public"}, {"oid", oid}, {"defined", defined}};
  if (defined) {
    d.append("input", std::string(name) + "_in");
    d.append("output", std::string(name) + "_out");
  }
  return d;
}

BsonDocument enum_doc(std::string_view name, int64_t oid) {
  return {{"_id", name},
          {"enum", name},
          {"schema", "public"},
          {"labels", BsonArray{"sad", "ok"}},
          {"oid", oid}};
}

class TypeWritersTest : public testing::CatalogFixture {
 protected:
  std::vector<BaseType> bases(PgHandler& s) {
    auto docs = s.type_catalog_docs(kBaseTypesCollection);
    EXPECT_TRUE(docs);
    return docs ? base_types(**docs) : std::vector<BaseType>{};
  }
  size_t noted(PgHandler& s) {
    std::lock_guard lock(s.catalog.types.mu);
    return s.catalog.types.value.size();
  }
};

// A shell completed inside an open transaction: delete then insert under
// the same key. Only the session sees the complete type until commit.
TEST_F(TypeWritersTest, CompletingAShellIsPrivateUntilCommit) {
  put(kBaseTypesCollection, base_doc("t", 71000, false));
  auto open = begin(a_);
  in(open, [&] {
    ASSERT_TRUE(a_->delete_type_doc(kBaseTypesCollection, "t"));
    ASSERT_TRUE(a_->insert_type_doc(kBaseTypesCollection, "t", base_doc("t", 71000, true)));
  });
  a_->definitions_changed();
  auto mine = bases(*a_);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_TRUE(mine[0].defined);
  EXPECT_EQ(mine[0].input, "t_in");
  auto theirs = bases(*b_);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_FALSE(theirs[0].defined);
  end(open, true);
  EXPECT_EQ(noted(*a_), 0u);
  theirs = bases(*b_);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_TRUE(theirs[0].defined);
}

TEST_F(TypeWritersTest, RefusedInsertNotesNothing) {
  put(kBaseTypesCollection, base_doc("t", 71000, false));
  auto open = begin(a_);
  halvern::Result<void> r;
  in(open, [&] { r = a_->insert_type_doc(kBaseTypesCollection, "t", base_doc("t", 71001, true)); });
  auto info = testing::info_of(r);
  EXPECT_EQ(info.code, "XX000");
  EXPECT_TRUE(info.message.starts_with("could not record the catalog: ")) << info.message;
  EXPECT_EQ(noted(*a_), 0u);
  end(open, false);
  // Outside a transaction the same refusal is reported too.
  EXPECT_FALSE(a_->insert_type_doc(kBaseTypesCollection, "t", base_doc("t", 71001, true)));
}

TEST_F(TypeWritersTest, DeletingAMissingKeyStillRecordsTheDrop) {
  auto open = begin(a_);
  in(open, [&] { ASSERT_TRUE(a_->delete_type_doc(kExtensionsCollection, "nope")); });
  {
    std::lock_guard lock(a_->catalog.types.mu);
    auto it = a_->catalog.types.value.find({std::string(kExtensionsCollection), "nope"});
    ASSERT_NE(it, a_->catalog.types.value.end());
    EXPECT_FALSE(it->second);
  }
  end(open, true);
  EXPECT_EQ(store_->collection_exists(kCatalogDb, kExtensionsCollection), true);
}

TEST_F(TypeWritersTest, WritesOutsideATransactionNoteNothing) {
  ASSERT_TRUE(a_->insert_type_doc(kExtensionsCollection, "zzz",
                                  {{"_id", "zzz"}, {"version", "2.0"}, {"relocatable", true}}));
  ASSERT_TRUE(a_->insert_type_doc(kExtensionsCollection, "aaa", {{"_id", "aaa"}}));
  a_->note_uncommitted_type(kEnumsCollection, "mood", std::nullopt);
  EXPECT_EQ(noted(*a_), 0u);
  // Committed at once; the built-in entry stays first.
  a_->definitions_changed();
  auto docs = b_->type_catalog_docs(kExtensionsCollection);
  ASSERT_TRUE(docs);
  EXPECT_EQ(extensions(**docs),
            (std::vector<ExtensionRecord>{
                {"plpgsql", "1.0", false}, {"aaa", "", false}, {"zzz", "2.0", true}}));
}

class SessionInstallTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    forget_installed_user_types();
    plan::clear_registries();
  }
};

TEST_F(SessionInstallTest, TwoStatementsOnOneThreadInstallOnce) {
  put(kEnumsCollection, enum_doc("mood", 65001));
  a_->set_session_user("alice");
  EXPECT_TRUE(a_->install_user_types());
  EXPECT_EQ(plan::user_type_oid("mood"), 65001);
  b_->set_session_user("bob");
  EXPECT_FALSE(b_->install_user_types());  // same store, database, generation
  EXPECT_EQ(plan::session_user(), "bob");
  a_->definitions_changed();
  EXPECT_TRUE(a_->install_user_types());
  EXPECT_FALSE(a_->install_user_types());
  // The lists are kept, but the names are always the installing session's,
  // also after the same session's user changed or the thread's cells were
  // set by something else.
  a_->set_session_user("carol");
  EXPECT_FALSE(a_->install_user_types());
  EXPECT_EQ(plan::session_user(), "carol");
  const auto database = plan::current_database();
  ASSERT_TRUE(database);
  plan::set_session_user(std::nullopt);
  plan::set_current_database("elsewhere");
  EXPECT_FALSE(a_->install_user_types());
  EXPECT_EQ(plan::session_user(), "carol");
  EXPECT_EQ(plan::current_database(), database);
  EXPECT_EQ(plan::user_type_oid("mood"), 65001);
}

TEST_F(SessionInstallTest, UncommittedTypesStayWithTheirSession) {
  put(kCompositesCollection, testing::row_type_doc(a_->temporary_store_name("tmp"), 67000));
  put(kCatalogCollection,
      testing::table_named(a_->temporary_store_name("tmp"), 1, true).to_document());
  a_->claim_temporary_table("tmp");
  auto open = begin(a_);
  in(open, [&] {
    auto doc = enum_doc("mood", 65001);
    ASSERT_TRUE(store_->insert_one(kCatalogDb, kEnumsCollection, encode_document(doc)));
    a_->note_uncommitted_type(kEnumsCollection, "mood", encode_document(doc));
  });
  EXPECT_TRUE(a_->install_user_types());
  EXPECT_EQ(plan::user_type_oid("mood"), 65001);
  EXPECT_EQ(plan::resolve_regclass("tmp", true), 67000);  // temporary relation
  EXPECT_TRUE(b_->install_user_types());
  EXPECT_FALSE(plan::user_type_oid("mood"));
  EXPECT_FALSE(plan::resolve_regclass("tmp", true));  // another session's row type
  EXPECT_TRUE(a_->install_user_types());  // never reuses another session's lists
  end(open, false);
}

// A temporary table's row type is its session's alone, also once nothing
// else is uncommitted: the lists built for it are never another session's,
// and its row type stands in for a permanent one of the same name.
TEST_F(SessionInstallTest, TemporaryRowTypesStayWithTheirSession) {
  put(kCompositesCollection, testing::row_type_doc("t", 67001));
  put(kCompositesCollection, testing::row_type_doc(a_->temporary_store_name("t"), 67002));
  // Under the session's number but never made by it: left by an ended
  // process, nobody's.
  put(kCompositesCollection, testing::row_type_doc(a_->temporary_store_name("ghost"), 67003));
  put(kCatalogCollection, testing::table_named("t", 1).to_document());
  put(kCatalogCollection,
      testing::table_named(a_->temporary_store_name("t"), 1, true).to_document());
  a_->claim_temporary_table("t");
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(a_->install_user_types());
    EXPECT_EQ(plan::resolve_regclass("t", std::nullopt), 67002);
    EXPECT_FALSE(plan::resolve_regclass("ghost", std::nullopt));
    EXPECT_FALSE(plan::resolve_regclass(a_->temporary_store_name("t"), std::nullopt));
    EXPECT_TRUE(b_->install_user_types());
    EXPECT_EQ(plan::resolve_regclass("t", std::nullopt), 67001);
    EXPECT_FALSE(plan::resolve_regclass(a_->temporary_store_name("t"), std::nullopt));
  }
}

TEST_F(SessionInstallTest, ResolverSeesTheSessionsTypes) {
  put(kEnumsCollection, enum_doc("mood", 65001));
  put(kRangesCollection, {{"_id", "span"}, {"range", "span"}, {"subtype", "int4"}, {"oid", 69000}});
  auto r = a_->type_resolver();
  auto mood = r.user_wire_type("mood[]");
  ASSERT_TRUE(mood);
  EXPECT_EQ(mood->oid(), 165001u);
  auto multi = r.user_wire_type("span_multirange");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->oid(), 269000u);
  EXPECT_EQ(r.user_type_name_for_oid(369000), "span_multirange[]");
}

}  // namespace
}  // namespace morvalen_pgserver
