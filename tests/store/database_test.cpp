#include "store/database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pricelist {
namespace {

TEST(Database, SeededHoldsShoesAndSocksOnly) {
  auto db = database::seeded();
  ASSERT_TRUE(db->lookup("shoes"));
  EXPECT_EQ(db->lookup("shoes")->value, 50.0f);
  ASSERT_TRUE(db->lookup("socks"));
  EXPECT_EQ(db->lookup("socks")->value, 5.0f);
  EXPECT_FALSE(db->lookup(""));
  EXPECT_FALSE(db->lookup("Shoes"));
  auto all = db->snapshot();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "shoes");
  EXPECT_EQ((*all)[1].name, "socks");
}

TEST(Database, SetOverwritesWithoutDuplicating) {
  auto db = database::seeded();
  db->set("shoes", dollars{49.99f});
  EXPECT_EQ(db->lookup("shoes")->value, 49.99f);
  EXPECT_EQ(db->snapshot()->size(), 2u);
}

TEST(Database, NamesAreBytesCaseAndInvalidUtf8Distinct) {
  database db;
  const std::vector<std::string> names = {"a",
                                          "A",
                                          std::string("\xff", 1),
                                          std::string("\xfe", 1),
                                          std::string("a\0b", 3),
                                          std::string("a\0c", 3),
                                          "ab",
                                          "a"};
  float price = 1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    db.set(names[i], dollars{price++});
    if (i == 3) db.snapshot();  // later names merge into a kept order
  }
  auto snapshot = db.snapshot();
  const listing& all = *snapshot;
  ASSERT_EQ(all.size(), 7u);  // "a" twice
  EXPECT_EQ(db.lookup("a")->value, 8.0f);
  EXPECT_EQ(db.lookup(std::string("a\0c", 3))->value, 6.0f);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].name, all[i].name);
  // Byte order: upper case before lower case, a prefix before what extends it.
  EXPECT_EQ(all[0].name, "A");
  EXPECT_EQ(all[1].name, "a");
  EXPECT_EQ(all[2].name, std::string("a\0b", 3));
  EXPECT_EQ(all[all.size() - 1].name, std::string("\xff", 1));
}

TEST(Database, SpecialAmountsAreKept) {
  database db;
  db.set("nz", dollars{-0.0f});
  db.set("inf", dollars{INFINITY});
  db.set("nan", dollars{NAN});
  EXPECT_TRUE(std::signbit(db.lookup("nz")->value));
  EXPECT_TRUE(std::isinf(db.lookup("inf")->value));
  EXPECT_TRUE(std::isnan(db.lookup("nan")->value));
}

TEST(Database, ListingAfterNewNamesIsResorted) {
  database db;
  db.set("m", dollars{1});
  db.set("c", dollars{1});
  ASSERT_EQ((*db.snapshot())[0].name, "c");  // builds and keeps an order
  db.set("a", dollars{2});
  db.set("c", dollars{3});
  auto snapshot = db.snapshot();
  const listing& all = *snapshot;
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "a");
  EXPECT_EQ(all[1].name, "c");
  EXPECT_EQ(all[1].price.value, 3.0f);  // a cached order still shows fresh amounts
  EXPECT_EQ(all[2].name, "m");
}

// Writers and listers at once: every listing is sorted, complete for the
// names known before it began, and shows only amounts that were written.
TEST(Database, ConcurrentListingsSeeWholeValues) {
  database db;
  for (int i = 0; i < 200; ++i) db.set("item" + std::to_string(i), dollars{1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&db, t] {
      for (int i = 0; i < 2000; ++i) {
        db.set("item" + std::to_string(i % 200), dollars{i % 2 ? 1.0f : 2.0f});
        if (i % 50 == 0) db.set("new" + std::to_string(t) + "_" + std::to_string(i), dollars{2});
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    auto snapshot = db.snapshot();
    const listing& all = *snapshot;
    ASSERT_GE(all.size(), 200u);
    for (std::size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1].name, all[i].name);
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_TRUE(all[i].price.value == 1.0f || all[i].price.value == 2.0f);
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(db.snapshot()->size(), 200u + 2 * 40);
}

using rowList = std::vector<std::pair<std::string, float>>;

rowList rowsOf(const listing& all) {
  rowList rows;
  for (std::size_t i = 0; i < all.size(); ++i) rows.emplace_back(all[i].name, all[i].price.value);
  return rows;
}

// Listings of an unchanged store are one object; each change makes the next
// listing a new one, and a listing already handed out keeps what it showed
// even after the store has let go of it.
TEST(Database, ListingsAreSharedUntilTheStoreChanges) {
  auto db = database::seeded();
  auto first = db->snapshot();
  EXPECT_EQ(db->snapshot(), first);
  db->lookup("shoes");
  EXPECT_EQ(db->snapshot(), first) << "a lookup is no change";

  db->set("shoes", dollars{40});
  auto afterSet = db->snapshot();
  EXPECT_NE(afterSet, first);
  EXPECT_EQ(rowsOf(*afterSet), (rowList{{"shoes", 40}, {"socks", 5}}));
  EXPECT_EQ(db->snapshot(), afterSet);

  db->set("hats", dollars{7});
  auto afterCreate = db->snapshot();
  EXPECT_NE(afterCreate, afterSet);
  EXPECT_EQ(rowsOf(*afterCreate), (rowList{{"hats", 7}, {"shoes", 40}, {"socks", 5}}));

  // The store holds only its newest listing now; these two live on through
  // their holders alone.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(afterSet.use_count(), 1);
  EXPECT_EQ(rowsOf(*first), (rowList{{"shoes", 50}, {"socks", 5}}));
  EXPECT_EQ(rowsOf(*afterSet), (rowList{{"shoes", 40}, {"socks", 5}}));
}

// Readers that arrive together after a change, as a crowd of /list clients
// does, end up sharing one listing although several of them may build one.
TEST(Database, ListingsTakenTogetherAfterAChangeAreOne) {
  database db;
  for (int i = 0; i < 5000; ++i) db.set("item" + std::to_string(i * 7 % 5000), dollars{1});
  for (int round = 0; round < 20; ++round) {
    db.set("item" + std::to_string(round), dollars{static_cast<float>(round)});
    if (round % 4 == 0) db.set("new" + std::to_string(round), dollars{2});
    std::vector<std::shared_ptr<const listing>> got(4);
    std::vector<std::thread> readers;
    for (auto& g : got) readers.emplace_back([&db, &g] { g = db.snapshot(); });
    for (auto& t : readers) t.join();
    for (const auto& g : got) ASSERT_EQ(g, got[0]) << "round " << round;
    ASSERT_EQ(got[0]->size(), 5000u + round / 4 + 1);
    rowList rows = rowsOf(*got[0]);
    auto changed = std::find_if(rows.begin(), rows.end(),
                                [&](const auto& r) { return r.first == "item" + std::to_string(round); });
    ASSERT_NE(changed, rows.end());
    EXPECT_EQ(changed->second, static_cast<float>(round)) << "a listing after a set shows it";
  }
}

}  // namespace
}  // namespace pricelist
