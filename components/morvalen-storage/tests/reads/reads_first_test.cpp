// Reads that keep only their first documents (a sort or scan under a
// limit) against the whole answer cut afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <random>

#include "morvalen_storage/sort_docs.h"
#include "reads_fixture.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;
using testing::doc;

// Compares find_matching_first with the front part of what find_matching_with returns, over
// documents chosen to make ordering hard.
class ReadsFirstTest : public testing::ReadsTest {
 protected:
  // Mixed types and many ties on `a`, a few on `b`, some documents
  // without either, arrays in `m`.
  void fill(std::string_view coll, int n) {
    // The fixed seed makes each call with the same n produce the same documents, so collections c
    // and i differ in their index and not in their data.
    std::mt19937 rng(7);
    for (int i = 0; i < n; ++i) {
      BsonDocument d{{"_id", i}};
      // int32 and int64 both give 0 to 3 and so tie across types, doubles fall between them at 0.5
      // to 3.5, and the remaining cases give strings, nulls and documents without a.
      switch (rng() % 6) {
        case 0:
          d.append("a", static_cast<int32_t>(rng() % 4));
          break;
        case 1:
          d.append("a", static_cast<double>(rng() % 4) + 0.5);
          break;
        case 2:
          d.append("a", std::string(1, static_cast<char>('a' + rng() % 3)));
          break;
        case 3:
          d.append("a", morvalen_core::BsonNull{});
          break;
        case 4:
          break;
        default:
          d.append("a", static_cast<int64_t>(rng() % 4));
          break;
      }
      if (rng() % 3 != 0) d.append("b", static_cast<int32_t>(rng() % 3));
      morvalen_core::BsonArray m;
      // The condition draws a new random number on each pass, so arrays stay short: the first pass
      // goes on for 1 or 2, the second only for 2, and the third cannot, as no remainder exceeds
      // 2. The length is therefore 0, 1 or 2.
      for (uint32_t k = 0; k < rng() % 3; ++k)
        m.push_back(BsonValue(static_cast<int32_t>(rng() % 5)));
      d.append("m", std::move(m));
      insert_doc(coll, d);
    }
  }

  // Tries a limit of zero, some small ones, the exact size of the answer and one beyond it.
  // Comparing _id lists also fixes the order among ties, which must be the same with and without
  // the limit.
  void expect_first_equals_cut(std::string_view coll, std::string_view filter,
                               std::optional<std::string_view> sort,
                               std::optional<Hint> hint = {}) {
    std::optional<BsonDocument> s;
    if (sort) s = doc(*sort);
    auto all = store().find_matching_with(db_, coll, doc(filter), s, hint, nullptr, {});
    ASSERT_TRUE(all) << all.error().debug();
    for (size_t keep :
         {size_t{0}, size_t{1}, size_t{7}, size_t{40}, all->size(), all->size() + 3}) {
      auto first = store().find_matching_first(db_, coll, doc(filter), s, hint, nullptr, {}, keep);
      ASSERT_TRUE(first) << first.error().debug();
      // keep may exceed the answer's size, so it is clamped before the iterator is moved;
      // otherwise the range would run past the end.
      std::vector<std::string> cut(
          all->begin(), all->begin() + static_cast<ptrdiff_t>(std::min(keep, all->size())));
      EXPECT_EQ(ids_of(*first), ids_of(cut))
          << filter << " sort " << sort.value_or("-") << " keep " << keep;
    }
  }
};

TEST_F(ReadsFirstTest, FirstDocumentsAreTheFullAnswerCut) {
  fill("c", 120);
  // The index is registered before fill, since insert_doc writes entries only for the indexes it
  // finds at that moment.
  add_index("i", "b_1", "{b: 1}");
  fill("i", 120);
  for (std::string_view coll : {"c", "i"}) {
    for (const char* filter : {"{}", "{b: 1}", "{b: {$gte: 1}}", "{m: 3}"}) {
      for (std::optional<std::string_view> sort :
           {std::optional<std::string_view>{}, std::optional<std::string_view>{"{a: 1}"},
            std::optional<std::string_view>{"{a: -1}"},
            std::optional<std::string_view>{"{a: 1, b: -1}"},
            std::optional<std::string_view>{"{m: 1}"},
            std::optional<std::string_view>{"{m: -1, a: 1}"},
            std::optional<std::string_view>{"{b: 1}"}}) {
        expect_first_equals_cut(coll, filter, sort);
      }
    }
  }
  // Under a reverse natural hint, documents with equal a arrive in the opposite order, and the
  // limited read must keep the same ones among them. The case after it asks for b descending
  // through an ascending index.
  expect_first_equals_cut("c", "{}", "{a: 1}", Hint::by_pattern(doc("{$natural: -1}")));
  expect_first_equals_cut("i", "{}", "{b: -1}", Hint::by_name("b_1"));
}

TEST_F(ReadsFirstTest, ErrorsOfTheSortStillSurface) {
  // The offending document comes after the one kept.
  insert("e", "{_id: 0, a: [5]}");
  // In this document 'a.0' can mean the array's first element or the field '0' inside that
  // element. Document 0 alone would fill the limit of 1, yet the read must still fail, so keys
  // have to be built for the documents that are not kept as well.
  insert("e", "{_id: 1, a: [{'0': 1}, 2]}");
  auto r = store().find_matching_first(db_, "e", doc("{}"), doc("{'a.0': 1}"), {}, nullptr, {}, 1);
  ASSERT_FALSE(r);
  const auto* qe = r.error().get_if<StorageError::QueryError>();
  ASSERT_NE(qe, nullptr) << r.error().debug();
  EXPECT_EQ(qe->code, 16746);
}

TEST(SortCollectorTest, BoundedHeapKeepsArrivalOrderAmongTies) {
  // (key, tag) in arrival order; ties broken by arrival.
  const std::vector<std::pair<int, int>> items{{2, 0}, {1, 1}, {2, 2}, {1, 3}, {0, 4},
                                               {1, 5}, {2, 6}, {0, 7}, {1, 8}};
  // One counter covers both settings: its parity picks the direction and its half the limit, so n
  // runs from 0 to 21 and keep from 0 to 10, one more than the nine items. Ascending with keep 3
  // must give tags 4, 7, 1; descending with keep 2 must give 0, 2, because reversing the order
  // does not reverse ties.
  for (size_t n = 0; n < 2 * (items.size() + 2); ++n) {
    const SortSpec spec{{"k", n % 2 == 0 ? 1 : -1}};
    const size_t keep = n / 2;
    SortCollector bounded(spec, nullptr, keep);
    SortCollector full(spec, nullptr, std::numeric_limits<size_t>::max());
    for (auto [k, tag] : items) {
      const std::string bytes = morvalen_core::encode_document(BsonDocument{{"k", k}, {"t", tag}});
      ASSERT_TRUE(bounded.add(std::string_view(bytes)));
      ASSERT_TRUE(full.add(std::string_view(bytes)));
    }
    auto want = full.finish();
    ASSERT_TRUE(want);
    // Shrinks only: resizing to a larger keep would append empty strings to the expected list.
    if (want->size() > keep) want->resize(keep);
    auto got = bounded.finish();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *want) << keep << " direction " << spec.front().second;
  }
}

// The collector reads top-level keys straight from the stored bytes; its
// order must be the stable order of the keys built from decoded documents,
// for every kind of value, missing fields, arrays, duplicate names and
// dotted paths alike.
TEST(SortCollectorTest, KeysFromBytesOrderAsDecodedKeys) {
  using morvalen_core::BsonArray;
  // Equal numbers of different types, NaN, negative zero, strings differing only in case, and
  // empty or nested arrays are the values where a key read from raw bytes could most easily stray
  // from one built after decoding.
  std::vector<BsonValue> values{
      BsonValue(int32_t{3}),
      BsonValue(int64_t{-2}),
      BsonValue(int64_t{3}),
      BsonValue(2.5),
      BsonValue(std::numeric_limits<double>::quiet_NaN()),
      BsonValue(-0.0),
      BsonValue(std::string("b")),
      BsonValue(std::string("B")),
      BsonValue(std::string("a long string well past any small buffer")),
      BsonValue(morvalen_core::BsonNull{}),
      BsonValue(morvalen_core::BsonUndefined{}),
      BsonValue(true),
      BsonValue(morvalen_core::BsonDateTime{-5}),
      BsonValue(morvalen_core::BsonMinKey{}),
      BsonValue(morvalen_core::BsonMaxKey{}),
      BsonValue(BsonDocument{{"x", 1}}),
      BsonValue(BsonArray{}),
      BsonValue(BsonArray{BsonValue(4), BsonValue(-1)}),
      BsonValue(BsonArray{BsonValue(BsonDocument{{"y", 2}})}),
  };
  std::vector<std::string> docs;
  int tag = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    // The 19 values of k meet every third value for j, seven in all, giving 133 documents. One
    // document with neither field follows each group, so missing keys are spread through the
    // arrival order. The growing t makes each of these documents distinct, so a swapped tie shows
    // in the comparison.
    for (size_t j = 0; j < values.size(); j += 3) {
      BsonDocument d{{"t", tag++}};
      d.append("k", values[i]);
      d.append("j", values[j]);
      docs.push_back(morvalen_core::encode_document(d));
    }
    docs.push_back(morvalen_core::encode_document(BsonDocument{{"t", tag++}}));
  }
  {
    // A repeated name takes the decoded path, whatever it settles.
    std::string body;
    morvalen_core::append_element(body, "k", BsonValue(1));
    morvalen_core::append_element(body, "k", BsonValue(-1));
    // A BSON document is a four-byte length, the elements and a closing zero byte, and the length
    // counts itself and the zero, hence the 5. Each int32 element named k takes 7 bytes, so the
    // body is 14 and the length 19. The length is copied in the host's byte order, which must be
    // little-endian to match BSON.
    const auto len = static_cast<int32_t>(body.size() + 5);
    std::string dup(reinterpret_cast<const char*>(&len), 4);
    dup += body;
    dup.push_back('\0');
    docs.push_back(dup);
  }
  // Strength 2 ignores case, so "b" and "B" tie under this collation and must keep their arrival
  // order, while without a collation they differ.
  auto ci = morvalen_core::collation::parse(doc("{locale: 'en', strength: 2}"));
  ASSERT_TRUE(ci);
  const std::vector<SortSpec> specs{{{"k", 1}},
                                    {{"k", -1}},
                                    {{"k", 1}, {"j", -1}},
                                    {{"j", -1}, {"k", 1}},
                                    {{"k.y", 1}},
                                    {{"k", 1}, {"k.y", -1}}};
  const std::vector<const morvalen_core::collation::Collation*> collations{nullptr, &*ci};
  for (const morvalen_core::collation::Collation* coll : collations) {
    for (const SortSpec& spec : specs) {
      // The reference: keys of the decoded documents, stably sorted.
      std::vector<std::pair<std::vector<std::string>, size_t>> keyed;
      // Some specs may have no valid key for some document. The reference then stops early and the
      // collector must have refused a document too; there is no order left to compare, so the spec
      // is skipped.
      bool refused = false;
      for (size_t i = 0; i < docs.size(); ++i) {
        auto decoded = morvalen_core::decode_document(docs[i]);
        ASSERT_TRUE(decoded);
        auto key = sort_key(*decoded, spec, coll);
        if (!key) {
          refused = true;
          break;
        }
        keyed.emplace_back(std::move(*key), i);
      }
      SortCollector full(spec, coll, std::numeric_limits<size_t>::max());
      bool collector_refused = false;
      // The |= does not short-circuit, so add runs for all documents even after a refusal, and the
      // collector holds the full set when finish is called.
      for (const std::string& d : docs) collector_refused |= !full.add(std::string_view(d));
      EXPECT_EQ(collector_refused, refused) << spec.front().first;
      if (refused) continue;
      // The sort has to be stable: documents with equal keys stay in arrival order, which is the
      // order the collector promises.
      std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        return sort_keys_less(a.first, b.first, spec);
      });
      std::vector<std::string> want;
      for (const auto& [_, i] : keyed) want.push_back(docs[i]);
      auto got = full.finish();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want) << spec.front().first << " collation " << (coll != nullptr);
      // All three limits are below the number of documents, so want.begin() + keep stays within
      // the list.
      for (size_t keep : {size_t{1}, size_t{5}, size_t{17}}) {
        SortCollector bounded(spec, coll, keep);
        for (const std::string& d : docs) ASSERT_TRUE(bounded.add(std::string_view(d)));
        auto first = bounded.finish();
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, std::vector<std::string>(want.begin(), want.begin() + keep))
            << spec.front().first << " keep " << keep;
      }
    }
  }
}

TEST(SortCollectorTest, SpilledRunsMergeIntoTheHeldOrder) {
  const SortSpec spec{{"k", 1}, {"j", -1}};
  // The runs go to a subdirectory that does not exist yet, so a sort that needs them has to create
  // it.
  morvalen_wt::testing::TempDir dir;
  const std::string spill_dir = dir.path() + "/spill";
  std::mt19937 rng(5);
  std::vector<std::string> docs;
  for (int i = 0; i < 300; ++i) {
    // Few distinct keys, so that ties cross run boundaries.
    docs.push_back(morvalen_core::encode_document(BsonDocument{
        {"k", static_cast<int32_t>(rng() % 5)}, {"j", static_cast<int32_t>(rng() % 3)}, {"t", i}}));
  }
  // The reference collector has no budget and keeps all documents in memory. Five values of k and
  // three of j give at most 15 distinct keys for 300 documents, and t tells the tied ones apart.
  SortCollector held(spec, nullptr, std::numeric_limits<size_t>::max());
  for (const std::string& d : docs) ASSERT_TRUE(held.add(std::string_view(d)));
  auto want = held.finish();
  ASSERT_TRUE(want);
  // Each document encodes to 26 bytes, a four-byte length, three 7-byte elements and a closing
  // zero, so the 300 come to 7800 bytes. The budgets 0, 700 and 5000 are too small for that and
  // must spill, while 1 << 30 must not, which is what the bytes < 100000 check expects.
  for (size_t bytes : {size_t{0}, size_t{700}, size_t{5000}, size_t{1} << 30}) {
    const morvalen_core::spill::Budget budget{spill_dir, bytes};
    {
      // The collector receives a pointer to budget, which is declared outside this block and so
      // outlives it. The block ends before the directory is checked, so the check comes after the
      // collector has been destroyed.
      SortCollector spilled(spec, nullptr, std::numeric_limits<size_t>::max(), &budget);
      for (const std::string& d : docs) ASSERT_TRUE(spilled.add(std::string_view(d)));
      EXPECT_EQ(spilled.runs_spilled() > 0, bytes < 100000) << bytes;
      auto got = spilled.finish();
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, *want) << bytes;
    }
    // With the largest budget the directory may never have been created, and is_empty throws on a
    // missing path, so existence is tested first.
    EXPECT_TRUE(!std::filesystem::exists(spill_dir) || std::filesystem::is_empty(spill_dir))
        << bytes;
  }
}

// A store whose unbounded sorts spill after a few documents answers as one
// that holds them, and keeps no spill file.
TEST_F(ReadsFirstTest, SpilledSortAnswersAsHeldSort) {
  fill("c", 200);
  auto held =
      store().find_matching_with(db_, "c", doc("{}"), doc("{a: 1, b: -1}"), {}, nullptr, {});
  ASSERT_TRUE(held) << held.error().debug();
  // The first answer is an owned list of strings and survives closing the store. The macro is
  // needed because an ASSERT inside the helper only returns from the helper, and the test would
  // otherwise go on with a store that failed to open.
  ASSERT_NO_FATAL_FAILURE(reopen_with_spill_budget(2000));
  const std::string spill_dir = store().spill_budget().dir;
  auto spilled =
      store().find_matching_with(db_, "c", doc("{}"), doc("{a: 1, b: -1}"), {}, nullptr, {});
  ASSERT_TRUE(spilled) << spilled.error().debug();
  EXPECT_EQ(ids_of(*spilled), ids_of(*held));
  EXPECT_TRUE(std::filesystem::exists(spill_dir));
  EXPECT_TRUE(std::filesystem::is_empty(spill_dir));
}

}  // namespace
}  // namespace morvalen_storage
