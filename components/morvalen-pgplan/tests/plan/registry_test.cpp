// Session type registries: installation replaces, lookups by name and OID,
// array OIDs, extension types, regtype and regclass output, and per-thread
// isolation.
#include "morvalen_pgplan/registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace morvalen_pgplan {
namespace {

// Installs the same registries before each test and empties them afterwards. They belong to the
// thread rather than to the fixture, so anything left behind would be seen by the next test.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two enums that differ only in case, so a lookup that folds too much or too little returns
    // the wrong OID.
    set_user_types({{"mood", 16400, {"sad", "ok", "happy"}}, {"Mood", 16401, {"x"}}});
    set_user_ranges({{"floatrange", "float8", 16410}});
    set_user_multiranges({{"floatmultirange", 16411, "floatrange"}});
    set_user_composites({{"Pair", 16420, {{"a", "int4"}, {"b", "text"}}}});
    set_user_base_types({{"hstore", 16430, true},
                         {"shelly", 16431, false},
                         {"app.Thing", 16432, true},
                         {"plainbase", 16433, true}});
    set_extension_types({"hstore"});
    // Two relations share the name t and differ in the flag, which is what a filtered lookup
    // selects on.
    set_user_relations({{"t", 16500, false}, {"t", 16501, true}, {"app.Items", 16502, false}});
  }
  void TearDown() override { clear_registries(); }
};

// Each lookup has its own rule for case and quotes, so one name can succeed in one and fail in
// another.
TEST_F(RegistryTest, NameMatching) {
  // Enums match exactly: a quoted mixed-case name only by its quoted form.
  EXPECT_EQ(user_type_oid("\"Mood\""), 16401);
  EXPECT_EQ(user_type_oid("mood"), 16400);
  EXPECT_EQ(user_type_oid("MOOD"), 16400);  // unquoted names fold first
  EXPECT_EQ(user_type_oid("\"MOOD\""), std::nullopt);
  // Composites and base types fold ASCII case unless the name is quoted.
  ASSERT_TRUE(user_composite("pair").has_value());
  EXPECT_EQ(user_composite("pair")->oid, 16420);
  EXPECT_EQ(user_composite("pair")->fields.size(), 2u);
  // Quoting turns folding off, and the stored name is Pair with a capital.
  EXPECT_FALSE(user_composite("\"pair\"").has_value());
  EXPECT_EQ(user_type_oid("HSTORE"), 16430);
  EXPECT_EQ(user_type_oid("floatrange"), 16410);
  // A public prefix is ignored when the name is looked up.
  EXPECT_EQ(user_type_oid("public.floatmultirange"), 16411);
  EXPECT_EQ(user_type_oid("pair"), std::nullopt);  // composites are not types here
  // The two lookups chain: floatmultirange leads to floatrange, which leads to float8.
  EXPECT_EQ(user_range_subtype("floatrange"), "float8");
  EXPECT_EQ(user_multirange_member("floatmultirange"), "floatrange");
}

// A type declared but not yet defined cannot be resolved from its name to an OID, yet its OID
// still prints as the name and its record can be read.
TEST_F(RegistryTest, ShellBaseType) {
  EXPECT_EQ(user_type_oid("shelly"), std::nullopt);
  EXPECT_EQ(user_type_name(16431), "shelly");
  ASSERT_TRUE(user_base_type("shelly").has_value());
  EXPECT_FALSE(user_base_type("shelly")->defined);
}

// Array types are not installed; their OID is the element's plus 100000, so mood at 16400 gives
// 116400. Both spellings work, with brackets or a leading underscore, and spaces around the parts
// are ignored. A composite has an array OID here too, although user_type_oid does not find the
// composite itself.
TEST_F(RegistryTest, ArrayOids) {
  struct Case {
    const char* name;
    std::optional<int64_t> oid;
  } cases[] = {
      {"mood[]", 116400},        {"_mood", 116400},  {"mood", 16400},
      {" mood [] ", 116400},     {"pair[]", 116420}, {"nosuch", std::nullopt},
      {"_nosuch", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(user_type_or_array_oid(c.name), c.oid) << c.name;
}

// Being an installed base type is not enough: the name must also be in the list of extension
// types. An array answers with the type of its element.
TEST_F(RegistryTest, ExtensionTypes) {
  EXPECT_EQ(extension_type("hstore"), ExtensionType::Hstore);
  EXPECT_EQ(extension_type("hstore[]"), ExtensionType::Hstore);
  EXPECT_EQ(extension_type("public.hstore"), ExtensionType::Hstore);
  EXPECT_EQ(extension_type("plainbase"), ExtensionType::None);  // not an extension's type
  EXPECT_EQ(extension_type("shelly"), ExtensionType::None);
  // Only the list is emptied. The base type is still installed, yet it no longer counts as an
  // extension's.
  set_extension_types({});
  EXPECT_EQ(extension_type("hstore"), ExtensionType::None);
}

// Built-in types print their SQL names, and user types print quoted where the name has capitals.
// An array OID is taken back to its element, as 116420 to 16420, and gets brackets. An unknown OID
// prints as its digits.
TEST_F(RegistryTest, RegtypeText) {
  struct Case {
    int64_t oid;
    const char* text;
  } cases[] = {
      {23, "integer"},          {1007, "integer[]"}, {1184, "timestamp with time zone"},
      {199, "json[]"},          {16400, "mood"},     {116400, "mood[]"},
      {16432, "app.\"Thing\""}, {16420, "\"Pair\""}, {116420, "\"Pair\"[]"},
      {16431, "shelly"},        {99999, "99999"},
  };
  for (const Case& c : cases) EXPECT_EQ(regtype_text(c.oid), c.text) << c.oid;
}

TEST_F(RegistryTest, RegclassText) {
  EXPECT_EQ(regclass_text(0), "-");
  EXPECT_EQ(regclass_text(1259), "pg_class");
  EXPECT_EQ(regclass_text(16500), "t");
  EXPECT_EQ(regclass_text(16502), "app.\"Items\"");
  EXPECT_EQ(regclass_text(4242), "4242");
  // An installed relation wins over the built-in name for the same OID.
  set_user_relations({{"shadow", 1259, false}});
  EXPECT_EQ(regclass_text(1259), "shadow");
}

// Without a filter either entry named t would do, and 16500 is returned; with one, the flag must
// match. Names are compared as written, so T finds nothing.
TEST_F(RegistryTest, RelationLookup) {
  EXPECT_EQ(resolve_regclass("t", std::nullopt), 16500);
  EXPECT_EQ(resolve_regclass("t", true), 16501);
  EXPECT_EQ(resolve_regclass("t", false), 16500);
  EXPECT_EQ(resolve_regclass("T", std::nullopt), std::nullopt);
}

// A worker thread serves many sessions: installing B must leave nothing of A.
TEST_F(RegistryTest, InstallReplacesAndClearEmpties) {
  // Set so that the clearing below can be seen to reset the user as well as the registries.
  set_session_user("alice");
  set_user_types({{"colour", 17000, {"red"}}});
  set_user_relations({{"b_table", 17001, false}});
  EXPECT_EQ(user_type_oid("mood"), std::nullopt);
  EXPECT_EQ(user_type_oid("colour"), 17000);
  EXPECT_EQ(resolve_regclass("t", std::nullopt), std::nullopt);
  EXPECT_EQ(regtype_text(16400), "16400");

  clear_registries();
  EXPECT_EQ(session_user(), std::nullopt);
  EXPECT_EQ(user_type_oid("colour"), std::nullopt);
  // Nothing above replaced the base types or the extension list, so only the clearing can have
  // removed them.
  EXPECT_EQ(user_type_oid("hstore"), std::nullopt);
  EXPECT_EQ(extension_type("hstore"), ExtensionType::None);
  EXPECT_FALSE(user_composite("pair").has_value());
  EXPECT_EQ(resolve_regclass("b_table", std::nullopt), std::nullopt);
}

TEST_F(RegistryTest, OtherThreadsSeeNothing) {
  set_session_user("alice");
  // Both start with a value that the lookups should not return, so finding them empty proves that
  // the thread wrote to them.
  std::optional<int64_t> seen_type = 0;
  std::optional<std::string> seen_user = "x";
  std::thread([&] {
    seen_type = user_type_oid("mood");
    seen_user = session_user();
  }).join();
  // The join comes first, so reading what the thread wrote is not a race.
  EXPECT_EQ(seen_type, std::nullopt);
  EXPECT_EQ(seen_user, std::nullopt);
  EXPECT_EQ(session_user(), "alice");
}

// Needs no registries, so it stands outside the fixture. The scope object puts the earlier zone
// back when its block ends.
TEST(PlanContext, TimezoneScopeRestores) {
  EXPECT_EQ(plan_timezone().kind(), TimeZoneSetting::Kind::Utc);
  {
    PlanTimezoneScope scope(TimeZoneSetting::fixed(7200));
    EXPECT_EQ(plan_timezone().fixed_offset(), 7200);
  }
  EXPECT_EQ(plan_timezone().kind(), TimeZoneSetting::Kind::Utc);
}

}  // namespace
}  // namespace morvalen_pgplan
