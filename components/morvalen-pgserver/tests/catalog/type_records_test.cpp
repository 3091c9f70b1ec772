/*
 * Encodes hand-built catalog documents to BSON strings, runs them through the readers for enums,
 * composites, ranges, base types and extensions, and compares the resulting records. No store or
 * session takes part. Fields that are absent or of the wrong type are read as defaults or left out
 * instead of failing the whole list, and the enum and base type lists come back sorted, not in
 * input order.
 */
#include "morvalen_pgserver/type_records.h"

#include <gtest/gtest.h>

namespace morvalen_pgserver {
namespace {

using morvalen_core::BsonArray;
using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

std::string enc(const BsonDocument& d) { return morvalen_core::encode_document(d); }

TEST(TypeRecords, EnumReadingRulesAndOrder) {
  std::vector<std::string> docs = {
      enc({{"_id", "s2.mood"},
           {"enum", "mood"},
           {"schema", "s2"},
           {"labels", BsonArray{"b", int32_t{1}, "c"}},
           {"oid", int32_t{65003}}}),
      enc({{"_id", "mood"}, {"enum", "mood"}, {"labels", BsonArray{"a"}}, {"oid", int64_t{65001}}}),
      enc({{"_id", "bare"}}),
      "not bson",
  };
  // Schema sorts before name, so s2.mood comes last though it was given first. The document with
  // just an _id and the undecodable string each yield the same default record, the integer label
  // is dropped, and an oid may be int32 or int64.
  EXPECT_EQ(enums_with_schema(docs), (std::vector<EnumWithSchema>{
                                         {"public", "", 0, {}},
                                         {"public", "", 0, {}},
                                         {"public", "mood", 65001, {"a"}},
                                         {"s2", "mood", 65003, {"b", "c"}},
                                     }));
  // With no schema to tell them apart, both moods are kept and ordered by oid.
  EXPECT_EQ(enums(docs),
            (std::vector<EnumRecord>{
                {"", 0, {}}, {"", 0, {}}, {"mood", 65001, {"a"}}, {"mood", 65003, {"b", "c"}}}));
}

TEST(TypeRecords, CompositeFieldsAndKeys) {
  // Only arrays that start with two strings become fields; a third element such as "extra" is
  // ignored.
  BsonArray fields = {BsonArray{"a", "int4", "extra"}, BsonArray{"lonely"}, BsonValue("x"),
                      BsonArray{"b", int32_t{1}}, BsonArray{"c", "text"}};
  BsonDocument pub{{"_id", "pt"}, {"composite", "pt"}, {"fields", fields}, {"oid", int64_t{67000}}};
  BsonDocument other{
      {"_id", "s.pt"}, {"composite", "pt"}, {"schema", "s"}, {"oid", int64_t{67001}}};
  EXPECT_EQ(composite_fields(pub), (std::vector<CompositeField>{{"a", "int4"}, {"c", "text"}}));
  std::vector<std::string> docs = {enc(pub), enc(other)};
  struct Case {
    const char* key;
    std::optional<int64_t> oid;
  };
  // Keys match exactly, case included: a public type answers to its bare name, not to public.pt.
  for (const Case& c : {Case{"pt", 67000}, Case{"public.pt", std::nullopt}, Case{"s.pt", 67001},
                        Case{"PT", std::nullopt}}) {
    auto got = composite_with_schema_named(docs, c.key);
    EXPECT_EQ(got ? std::optional<int64_t>(std::get<2>(*got)) : std::nullopt, c.oid) << c.key;
  }
  EXPECT_EQ(composites(docs).front(),
            (CompositeRecord{"pt", 67000, {{"a", "int4"}, {"c", "text"}}}));
}

TEST(TypeRecords, RangesBaseTypesExtensions) {
  EXPECT_EQ(ranges({enc({{"range", "span"}, {"subtype", "int4"}, {"oid", int64_t{69000}}})}),
            (std::vector<RangeRecord>{{"span", 69000, "int4"}}));
  // Name and oid are equal here, so the input function decides the order; the integer output reads
  // as absent.
  auto bases = base_types(
      {enc({{"base", "b"},
            {"oid", int64_t{71001}},
            {"defined", true},
            {"input", "b_in"},
            {"output", "b_out"}}),
       enc({{"base", "b"}, {"oid", int64_t{71001}}, {"defined", true}, {"output", int32_t{3}}})});
  ASSERT_EQ(bases.size(), 2u);
  EXPECT_FALSE(bases[0].input);  // absent sorts first
  EXPECT_FALSE(bases[0].output);
  EXPECT_EQ(bases[1].input, "b_in");
  EXPECT_EQ(bases[1].schema, "public");

  // The built-in entry appears even for an empty collection and stays ahead of "aaa", which would
  // precede it alphabetically.
  EXPECT_EQ(extensions({}), (std::vector<ExtensionRecord>{{"plpgsql", "1.0", false}}));
  EXPECT_EQ(extensions({enc({{"_id", "aaa"}, {"version", "1.1"}, {"relocatable", true}}),
                        enc({{"_id", "hstore"}})}),
            (std::vector<ExtensionRecord>{
                {"plpgsql", "1.0", false}, {"aaa", "1.1", true}, {"hstore", "", false}}));
}

}  // namespace
}  // namespace morvalen_pgserver
