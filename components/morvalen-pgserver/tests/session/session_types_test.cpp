/*
 * Checks how stored type documents become names and oids the planner can look up, and when that
 * work is repeated. The fixture encodes documents per collection and serves them through a
 * counting reader; installing runs that reader and fills the planner's registries, which the tests
 * then query by name or oid. Those registries are shared by the tests, so each one starts by
 * emptying them, and nothing can be looked up until an install has run.
 */
#include "morvalen_pgserver/session_types.h"

#include <gtest/gtest.h>

#include <map>

#include "morvalen_pgplan/registry.h"
#include "morvalen_pgserver/setting_values.h"

namespace morvalen_pgserver {
namespace {

namespace plan = morvalen_pgplan;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;

std::vector<std::string> no_temp() { return {}; }

class SessionTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The remembered mark is dropped together with the registries; if it were kept, a later
    // install with an equal mark could be skipped and leave the lists empty.
    forget_installed_user_types();
    plan::clear_registries();
    add(kEnumsCollection, {{"_id", "mood"},
                           {"enum", "mood"},
                           {"schema", "public"},
                           {"labels", BsonArray{"sad", "ok"}},
                           {"oid", int64_t{65001}}});
    add(kEnumsCollection,
        {{"_id", "s.color"}, {"enum", "color"}, {"schema", "s"}, {"oid", int64_t{65002}}});
    // The _id differs from schema plus name on purpose: the lookup by oid must give "Public.e",
    // built from the two fields, and not "P.e".
    add(kEnumsCollection,
        {{"_id", "P.e"}, {"enum", "e"}, {"schema", "Public"}, {"oid", int64_t{65003}}});
    add(kRangesCollection, {{"_id", "s.span"},
                            {"range", "span"},
                            {"schema", "s"},
                            {"subtype", "int4"},
                            {"oid", int64_t{69000}}});
    add(kCompositesCollection, {{"_id", "pt"},
                                {"composite", "pt"},
                                {"schema", "public"},
                                {"fields", BsonArray{BsonArray{"x", "int4"}}},
                                {"oid", int64_t{67000}}});
    add(kCompositesCollection, {{"_id", "t"},
                                {"composite", "t"},
                                {"schema", "public"},
                                {"oid", int64_t{67001}},
                                {"relation", true}});
    // This entry and the next must not resolve as relations: one says so itself, the other carries
    // its oid as a string instead of an int64.
    add(kCompositesCollection,
        {{"_id", "notrel"}, {"composite", "notrel"}, {"oid", int64_t{67002}}, {"relation", false}});
    add(kCompositesCollection,
        {{"_id", "badoid"}, {"composite", "badoid"}, {"oid", "67003"}, {"relation", true}});
    add(kBaseTypesCollection, {{"_id", "hstore"},
                               {"base", "hstore"},
                               {"schema", "public"},
                               {"oid", int64_t{71000}},
                               {"defined", true},
                               {"extension", "hstore"}});
  }
  void add(std::string_view coll, const BsonDocument& d) {
    docs_[std::string(coll)].push_back(morvalen_core::encode_document(d));
  }
  // The reader captures this fixture, so it must not outlive the test. A collection without
  // documents yields an empty list, not an error; a failing one is still counted as a read.
  TypeDocSource source() {
    return [this](std::string_view coll) -> halvern::Result<TypeDocList> {
      ++reads_;
      if (failing_ == coll) return std::unexpected(user_error("XX000", "boom"));
      auto it = docs_.find(std::string(coll));
      return std::make_shared<const std::vector<std::string>>(
          it == docs_.end() ? std::vector<std::string>{} : it->second);
    };
  }

  std::map<std::string, std::vector<std::string>> docs_;
  std::string failing_;
  int reads_ = 0;
};

TEST_F(SessionTypesTest, ListsReachThePlanner) {
  install_type_lists(source(), [] { return std::vector<std::string>{"t"}; });
  EXPECT_EQ(plan::user_type_oid("mood"), 65001);
  EXPECT_EQ(plan::user_type_oid("s.color"), 65002);
  // A type outside public is found under its qualified name, not its bare one.
  EXPECT_FALSE(plan::user_type_oid("color"));
  EXPECT_EQ(plan::user_type_name(65003), "Public.e");  // not the public schema
  EXPECT_EQ(plan::user_range_subtype("s.span"), "int4");
  EXPECT_EQ(plan::user_multirange_member("s.span_multirange"), "s.span");
  // The multirange has no document of its own; its oid follows from the range's, 69000 + 200000 =
  // 269000.
  EXPECT_EQ(plan::user_type_oid("s.span_multirange"), 269000);
  auto pt = plan::user_composite("pt");
  ASSERT_TRUE(pt);
  EXPECT_EQ(pt->oid, 67000);
  EXPECT_EQ(plan::user_type_or_array_oid("pt"), 67000);
  EXPECT_EQ(plan::extension_type("hstore"), plan::ExtensionType::Hstore);
  // The name list passed at install makes "t" temporary, hence the true here; with an empty list
  // the same relation is found with false.
  EXPECT_EQ(plan::resolve_regclass("t", true), 67001);
  EXPECT_FALSE(plan::resolve_regclass("notrel", std::nullopt));
  EXPECT_FALSE(plan::resolve_regclass("badoid", std::nullopt));
}

// An unreadable enum collection empties only the enum entries.
TEST_F(SessionTypesTest, FailingReaderGivesEmptyList) {
  failing_ = kEnumsCollection;
  install_type_lists(source(), no_temp);
  EXPECT_FALSE(plan::user_type_oid("mood"));
  EXPECT_EQ(plan::user_range_subtype("s.span"), "int4");
  EXPECT_TRUE(plan::user_composite("pt"));
  EXPECT_EQ(plan::resolve_regclass("t", false), 67001);
}

TEST_F(SessionTypesTest, InstallsOncePerMark) {
  InstalledTypesMark mark{"app", 1, 3, 0};
  EXPECT_TRUE(install_user_types(source(), no_temp, mark, "alice", false));
  int after_first = reads_;
  EXPECT_FALSE(install_user_types(source(), no_temp, mark, "bob", false));
  // An equal mark returns before the reader is called at all.
  EXPECT_EQ(reads_, after_first);
  EXPECT_EQ(plan::session_user(), "bob");  // the user is set every time

  // Each entry differs from the first mark in exactly one field, so every field has to take part
  // in the comparison.
  const InstalledTypesMark changed[] = {
      {"app2", 1, 3, 0}, {"app", 2, 3, 0}, {"app", 1, 4, 0}, {"app", 1, 3, 7}};
  for (const auto& m : changed) {
    EXPECT_TRUE(install_user_types(source(), no_temp, m, "x", false));
    // Going back to the first mark installs again, since just the latest mark is remembered.
    EXPECT_TRUE(install_user_types(source(), no_temp, mark, "x", false));
  }
  // Lists built inside a user transaction are never reused.
  EXPECT_TRUE(install_user_types(source(), no_temp, {"app", 1, 9, 0}, "x", true));
  // With false as the last argument this repeat would be skipped, as the second install above was.
  EXPECT_TRUE(install_user_types(source(), no_temp, {"app", 1, 9, 0}, "x", true));
}

}  // namespace
}  // namespace morvalen_pgserver
