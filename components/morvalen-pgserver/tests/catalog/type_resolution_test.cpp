/*
 * Checks how user-defined types are resolved in both directions, name to wire descriptor and oid
 * to name, and how a name is classified or found to be taken. An in-memory catalog hands its
 * encoded documents to the resolver through a callback, so the lookups run without a store. The
 * fixture fills that catalog once per test with enums, ranges, base types and composites, and the
 * tables of cases build on those oids. A second resolver whose callback always fails shows what
 * each lookup does when the catalog can't be read.
 */
#include "morvalen_pgserver/type_resolution.h"

#include <gtest/gtest.h>

#include <map>

#include "morvalen_pgserver/lib.h"
#include "morvalen_pgserver/setting_values.h"

namespace morvalen_pgserver {
namespace {

using halvern::types::TypeKind;
using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;

// A database's type collections held in memory.
class Catalog {
 public:
  void add(std::string_view coll, const BsonDocument& d) {
    docs_[std::string(coll)].push_back(morvalen_core::encode_document(d));
  }
  // The callback captures this, so the Catalog must outlive the resolver it returns. A collection
  // that was never filled yields an empty list, which is a successful read; only fail makes the
  // callback return an error. Each call copies the documents into a new shared list.
  TypeResolver resolver(bool fail = false) const {
    return TypeResolver([this, fail](std::string_view coll) -> halvern::Result<TypeDocList> {
      if (fail) return std::unexpected(user_error("XX000", "could not read the catalog: boom"));
      auto it = docs_.find(std::string(coll));
      return std::make_shared<const std::vector<std::string>>(
          it == docs_.end() ? std::vector<std::string>{} : it->second);
    });
  }

 private:
  std::map<std::string, std::vector<std::string>> docs_;
};

class TypeResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cat_.add(kEnumsCollection, {{"_id", "mood"},
                                {"enum", "mood"},
                                {"schema", "public"},
                                {"labels", BsonArray{"sad"}},
                                {"oid", int64_t{65001}}});
    // The key carries the schema while the enum field holds the bare name, which is what lets the
    // cases below tell the two lookups apart.
    cat_.add(kEnumsCollection, {{"_id", "s.color"},
                                {"enum", "color"},
                                {"schema", "s"},
                                {"labels", BsonArray{}},
                                {"oid", int64_t{65002}}});
    cat_.add(kRangesCollection, {{"_id", "floatrange"},
                                 {"range", "floatrange"},
                                 {"schema", "public"},
                                 {"subtype", "float8"},
                                 {"oid", int64_t{69000}}});
    // No schema is stored here, and the resolved multirange is still expected in public.
    cat_.add(kRangesCollection,
             {{"_id", "span"}, {"range", "span"}, {"subtype", "int4"}, {"oid", int64_t{69001}}});
    // A shell has an oid but isn't defined: it resolves to no descriptor, yet it has a name and
    // counts as taken.
    cat_.add(kBaseTypesCollection, {{"_id", "shell"},
                                    {"base", "shell"},
                                    {"schema", "public"},
                                    {"oid", int64_t{71000}},
                                    {"defined", false}});
    cat_.add(kBaseTypesCollection, {{"_id", "full"},
                                    {"base", "full"},
                                    {"schema", "public"},
                                    {"oid", int64_t{71001}},
                                    {"defined", true}});
    cat_.add(kCompositesCollection, {{"_id", "comp"},
                                     {"composite", "comp"},
                                     {"schema", "public"},
                                     {"fields", BsonArray{BsonArray{"a", "int4"}}},
                                     {"oid", int64_t{67000}}});
    cat_.add(kCompositesCollection,
             {{"_id", "s.sc"}, {"composite", "sc"}, {"schema", "s"}, {"oid", int64_t{67001}}});
  }
  Catalog cat_;
};

TEST_F(TypeResolutionTest, NamesToDescriptors) {
  struct Case {
    const char* name;
    // An empty oid means that the name must not resolve; the remaining members are then left at
    // their defaults and not compared.
    std::optional<uint32_t> oid;
    TypeKind kind = TypeKind::Simple;
    const char* type_name = "";
    const char* schema = "";
  };
  // Derived oids are offsets from the stored one: 100000 for the array, 200000 for a range's
  // multirange and 300000 for the multirange's array, so floatrange at 69000 gives 169000, 269000
  // and 369000. Array descriptors are named with a leading underscore. A multirange name replaces
  // "range" with "multirange" where it occurs, as in floatmultirange, and otherwise appends
  // _multirange, as for span. Composites, unlike enums, are found by their key, so s.sc resolves
  // and sc doesn't.
  const Case cases[] = {
      {"mood", 65001, TypeKind::Enum, "mood", "public"},
      {"mood[]", 165001, TypeKind::Array, "_mood", "public"},
      {"color", 65002, TypeKind::Enum, "color", "public"},  // enums by bare name only
      {"s.color", std::nullopt},
      {"floatrange", 69000, TypeKind::Range, "floatrange", "public"},
      {"floatmultirange", 269000, TypeKind::Multirange, "floatmultirange", "public"},
      {"floatmultirange[]", 369000, TypeKind::Array, "_floatmultirange", "public"},
      {"floatrange[]", 169000, TypeKind::Array, "_floatrange", "public"},
      {"span_multirange", 269001, TypeKind::Multirange, "span_multirange", "public"},
      {"shell", std::nullopt},
      {"full", 71001, TypeKind::Simple, "full", "public"},
      {"full[]", 171001, TypeKind::Array, "_full", "public"},
      {"comp", 67000, TypeKind::Composite, "comp", "public"},
      {"comp[]", 167000, TypeKind::Array, "_comp", "public"},
      {"public.comp", std::nullopt},
      {"sc", std::nullopt},
      {"s.sc", 67001, TypeKind::Composite, "sc", "s"},
      {"s.sc[]", 167001, TypeKind::Array, "_sc", "s"},
      {"int4", std::nullopt},
      {"[]", std::nullopt},
  };
  auto r = cat_.resolver();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = r.user_wire_type(c.name);
    // Stops the test on a mismatch, since the checks below dereference both optionals.
    ASSERT_EQ(t.has_value(), c.oid.has_value());
    if (!t) continue;
    EXPECT_EQ(t->oid(), *c.oid);
    EXPECT_EQ(t->kind(), c.kind);
    EXPECT_EQ(t->name(), c.type_name);
    EXPECT_EQ(t->schema(), c.schema);
  }
  // A failed catalog read also gives no descriptor, even for a name that is stored.
  EXPECT_FALSE(cat_.resolver(true).user_wire_type("mood"));
}

TEST_F(TypeResolutionTest, OidsToNames) {
  // The reverse direction isn't a strict mirror of the one above: 65002 is named s.color, a
  // spelling that user_wire_type doesn't accept, and the shell's oid has a name although the shell
  // has no descriptor. Array oids come back with the [] suffix, not the underscore name. Oids that
  // no document accounts for give nothing.
  const std::pair<uint32_t, std::optional<std::string>> cases[] = {
      {65001, "mood"},
      {165001, "mood[]"},
      {65002, "s.color"},
      {69000, "floatrange"},
      {169000, "floatrange[]"},
      {269000, "floatmultirange"},
      {369000, "floatmultirange[]"},
      {269001, "span_multirange"},
      {71000, "shell"},
      {171001, "full[]"},
      {67001, "s.sc"},
      {167000, "comp[]"},
      {23, std::nullopt},
      {99999, std::nullopt},
  };
  auto r = cat_.resolver();
  for (const auto& [oid, want] : cases) EXPECT_EQ(r.user_type_name_for_oid(oid), want) << oid;
}

TEST_F(TypeResolutionTest, KindsAndTakenNames) {
  auto r = cat_.resolver();
  // Built-in names count as complete along with user types, and None is a successful answer for an
  // unknown name.
  const std::pair<const char*, TypeKindOfName> kinds[] = {
      {"record[]", TypeKindOfName::Complete}, {"int4", TypeKindOfName::Complete},
      {"shell", TypeKindOfName::Shell},       {"full", TypeKindOfName::Complete},
      {"mood", TypeKindOfName::Complete},     {"comp[]", TypeKindOfName::Complete},
      {"span", TypeKindOfName::Complete},     {"nowhere", TypeKindOfName::None},
  };
  for (const auto& [name, want] : kinds) {
    auto k = r.type_kind(name);
    // This checks that the catalog could be read; the answer itself is compared next.
    ASSERT_TRUE(k) << name;
    EXPECT_EQ(*k, want) << name;
  }
  // The check goes by bare type name across schemas: sc is taken although it lives in schema s,
  // while the qualified s.sc is not. A multirange name derived from a range doesn't count as taken
  // either.
  const std::pair<const char*, bool> taken[] = {
      {"shell", true}, {"comp", true}, {"sc", true}, {"int4", true}, {"span_multirange", false},
      {"s.sc", false}, {"free", false}};
  for (const auto& [name, want] : taken) {
    auto t = r.type_name_taken(name);
    ASSERT_TRUE(t) << name;
    EXPECT_EQ(*t, want) << name;
  }
  // With an unreadable catalog, an unknown name must give an error instead of None or false, or a
  // caller would take the name for free.
  auto failing = cat_.resolver(true);
  EXPECT_FALSE(failing.type_kind("nowhere"));
  EXPECT_FALSE(failing.type_name_taken("x"));
  EXPECT_FALSE(failing.user_type_name_for_oid(65001));
}

}  // namespace
}  // namespace morvalen_pgserver
