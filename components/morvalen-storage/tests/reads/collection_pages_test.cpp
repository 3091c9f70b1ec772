// A collection read a page at a time: every document once, in record-id
// order, pages cut by count and by bytes, and every page from the
// snapshot of the first whatever is written between them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "reads_fixture.h"

namespace morvalen_storage {
namespace {

using morvalen_core::BsonDocument;
using morvalen_core::BsonValue;

class CollectionPagesTest : public testing::ReadsTest {
 protected:
  // The `_id`s of every page until the end, and the size of each page.
  struct Read {
    std::vector<int32_t> ids;
    std::vector<size_t> sizes;
  };
  static Read read_all(CollectionPages& pages, size_t max_docs, size_t max_bytes) {
    Read out;
    while (true) {
      auto page = pages.next_page(max_docs, max_bytes);
      EXPECT_TRUE(page) << page.error().debug();
      if (!page || page->empty()) break;
      out.sizes.push_back(page->size());
      for (const std::string& bytes : *page)
        out.ids.push_back(morvalen_core::decode_document(bytes)->get("_id")->as_int32());
    }
    return out;
  }
  void fill(std::string_view coll, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
      insert_doc(coll, BsonDocument{{"_id", i}, {"pad", std::string(100, 'p')}});
  }
  static std::vector<int32_t> upto(int32_t n) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
};

TEST_F(CollectionPagesTest, PagesCoverTheCollectionInOrder) {
  fill("c", 25);
  fill("other", 3);
  struct Case {
    const char* name;
    size_t max_docs;
    size_t max_bytes;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"by count", 10, 1 << 20, {10, 10, 5}},
      {"one page", 100, 1 << 20, {25}},
      // A page stops once its bytes reach the bound, one document at least.
      {"by bytes", 100, 300, {3, 3, 3, 3, 3, 3, 3, 3, 1}},
      {"tiny bound", 100, 1, std::vector<size_t>(25, 1)},
      {"zero count", 0, 1 << 20, std::vector<size_t>(25, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pages = store().read_in_pages(db_, "c");
    ASSERT_TRUE(pages) << pages.error().debug();
    Read read = read_all(**pages, c.max_docs, c.max_bytes);
    EXPECT_EQ(read.ids, upto(25));
    EXPECT_EQ(read.sizes, c.sizes);
    // Past the end stays at the end.
    EXPECT_TRUE((*pages)->next_page(10, 1 << 20)->empty());
  }
  auto none = store().read_in_pages(db_, "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(read_all(**none, 10, 1 << 20).ids.empty());
}

TEST_F(CollectionPagesTest, LaterPagesReadTheFirstPagesSnapshot) {
  fill("c", 30);
  auto pages = store().read_in_pages(db_, "c");
  ASSERT_TRUE(pages);
  auto first = (*pages)->next_page(10, 1 << 20);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 10u);
  // Written after the first page: a new document at the end and one
  // removed from the pages still to come.
  insert_doc("c", BsonDocument{{"_id", 30}});
  auto removed = store().delete_by_id(db_, "c", BsonValue(int32_t{25}));
  ASSERT_TRUE(removed) << removed.error().debug();
  Read rest = read_all(**pages, 10, 1 << 20);
  std::vector<int32_t> want;
  for (int32_t i = 10; i < 30; ++i) want.push_back(i);
  EXPECT_EQ(rest.ids, want);
  // A read begun now sees both writes.
  auto fresh = store().read_in_pages(db_, "c");
  ASSERT_TRUE(fresh);
  Read now = read_all(**fresh, 100, 1 << 20);
  EXPECT_EQ(now.ids.size(), 30u);
  EXPECT_EQ(now.ids.back(), 30);
}

TEST_F(CollectionPagesTest, PagesBegunInATransactionReadInIt) {
  fill("c", 30);
  auto txn = store().begin_user_transaction();
  ASSERT_TRUE(txn) << txn.error().debug();
  using Pages = std::unique_ptr<CollectionPages>;
  auto in_txn = [&](auto&& work) { return store().with_user_transaction(*txn, work); };
  // The transaction's own writes: one document removed, one added.
  auto wrote = in_txn([&]() -> std::expected<void, StorageError> {
    auto removed = store().delete_by_id(db_, "c", BsonValue(int32_t{3}));
    if (!removed) return std::unexpected(removed.error());
    auto bytes = morvalen_core::encode_document(BsonDocument{{"_id", int32_t{40}}});
    auto added = store().insert_one(db_, "c", bytes);
    if (!added) return std::unexpected(added.error());
    return {};
  });
  ASSERT_TRUE(wrote) << wrote.error().debug();
  auto pages = in_txn(
      [&]() -> std::expected<Pages, StorageError> { return store().read_in_pages(db_, "c"); });
  ASSERT_TRUE(pages) << pages.error().debug();
  // Outside its transaction a page is refused, and the read goes on after.
  EXPECT_FALSE((*pages)->next_page(10, 1 << 20));
  // Another client's commit between pages is not seen.
  insert_doc("c", BsonDocument{{"_id", 41}});
  std::vector<int32_t> ids;
  while (true) {
    auto page = in_txn([&] { return (*pages)->next_page(10, 1 << 20); });
    ASSERT_TRUE(page) << page.error().debug();
    if (page->empty()) break;
    for (const std::string& bytes : *page)
      ids.push_back(morvalen_core::decode_document(bytes)->get("_id")->as_int32());
  }
  std::vector<int32_t> want = upto(30);
  want.erase(want.begin() + 3);
  want.push_back(40);
  EXPECT_EQ(ids, want);
  ASSERT_TRUE(store().rollback_user_transaction(*txn));
}

// Documents visited where the engine holds them: a visit that stops ends
// its page after that document, and the next page goes on from there.
TEST_F(CollectionPagesTest, AVisitThatStopsLeavesTheRestToTheNextPage) {
  fill("c", 25);
  auto pages = store().read_in_pages(db_, "c");
  ASSERT_TRUE(pages);
  std::vector<int32_t> ids;
  std::vector<size_t> counts;
  // Each visit stops at the first `_id` that is a multiple of 7.
  while (true) {
    auto visited = (*pages)->visit_page(10, 1 << 20, [&](std::string_view bytes) {
      const int32_t id = morvalen_core::decode_document(bytes)->get("_id")->as_int32();
      ids.push_back(id);
      return id == 0 || id % 7 != 0;
    });
    ASSERT_TRUE(visited) << visited.error().debug();
    if (*visited == 0) break;
    counts.push_back(*visited);
  }
  EXPECT_EQ(ids, upto(25));
  EXPECT_EQ(counts, (std::vector<size_t>{8, 7, 7, 3}));
  EXPECT_EQ(*(*pages)->visit_page(10, 1 << 20, [](std::string_view) { return true; }), 0u);
}

}  // namespace
}  // namespace morvalen_storage
