// Many clients at once against an in-process service for a few seconds:
// writers create and overwrite items, readers ask for prices, listers fetch
// the whole list. Every amount written encodes its item and a sequence
// number, so a reader can tell a stale, lost, foreign or torn amount from
// the right one, and the end state must hold every amount a 201 confirmed.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_server.hpp"

namespace pricelist::testing {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr auto soakTime = 6s;
constexpr int writers = 6;
constexpr int itemsPerWriter = 8;
constexpr int ownedItems = writers * itemsPerWriter;
constexpr int sharedItems = 4;
constexpr int readers = 4;
constexpr int listers = 2;
// Amounts are (slot * slotWidth + sequence) + 0.5, all exact in a float
// (below 2^23) and all distinct, so each names its item and its write.
constexpr int slotWidth = 20000;
constexpr int firstSharedSlot = ownedItems;
constexpr int perWriterShared = slotWidth / writers;  // sequence room of one writer on a shared item
constexpr int maxFreshItems = 5000;                   // per writer

std::string ownedName(int slot) {
  return "soak-" + std::to_string(slot / itemsPerWriter) + "-" + std::to_string(slot % itemsPerWriter);
}
std::string sharedName(int c) { return "shared-" + std::to_string(c); }
// Items made once and never overwritten: "fresh-<writer>-<n>" at n + 0.25.
std::string freshName(int w, int n) { return "fresh-" + std::to_string(w) + "-" + std::to_string(n); }

std::string amountText(int slot, int sequence) { return std::to_string(slot * slotWidth + sequence) + ".50"; }

// "$N.50" read back as the slot and sequence that N encodes.
struct written {
  int slot;
  int sequence;
};
std::optional<written> readAmount(std::string_view text) {
  if (text.size() < 5 || text.front() != '$' || text.substr(text.size() - 3) != ".50") return std::nullopt;
  long n = 0;
  for (char c : text.substr(1, text.size() - 4)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return written{static_cast<int>(n / slotWidth), static_cast<int>(n % slotWidth)};
}

struct ownedItem {
  std::atomic<int> acked{-1};  // last sequence a 201 confirmed
  std::atomic<int> sent{-1};   // last sequence sent
};

struct soakState {
  std::array<ownedItem, ownedItems> owned;
  std::array<std::atomic<int>, writers> freshAcked{};  // fresh items confirmed, per writer
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::atomic<int> reads{0};
  std::atomic<int> pages{0};
  std::mutex problemsMutex;
  std::vector<std::string> problems;

  void problem(std::string what) {
    std::lock_guard lock(problemsMutex);
    if (problems.size() < 20) problems.push_back(std::move(what));
    stop = true;
  }
};

// A keep-alive connection that is replaced every so often and whenever the
// service closed it.
class connection {
 public:
  explicit connection(unsigned short port) : port_(port) {}
  std::string ask(const std::string& target) {
    if (!client_ || ++uses_ % 64 == 0) client_ = std::make_unique<rawClient>(port_);
    client_->send("GET " + target + " HTTP/1.1\r\nHost: soak\r\n\r\n");
    return client_->readAnswer();
  }

 private:
  unsigned short port_;
  std::unique_ptr<rawClient> client_;
  int uses_ = 0;
};

void writeLoop(unsigned short port, soakState& s, int w, std::array<int, sharedItems>& lastSharedAck) {
  connection c(port);
  std::mt19937 random(static_cast<unsigned>(w));
  std::array<int, sharedItems> sharedSequence{};
  int fresh = 0;
  lastSharedAck.fill(-1);
  while (!s.stop) {
    int pick = static_cast<int>(random() % 10);
    std::string name;
    std::string amount;
    int slot = -1;
    int sequence = 0;
    if (pick < 6) {
      slot = w * itemsPerWriter + static_cast<int>(random() % itemsPerWriter);
      sequence = s.owned[slot].sent + 1;
      if (sequence >= slotWidth) continue;
      s.owned[slot].sent = sequence;
      name = ownedName(slot);
      amount = amountText(slot, sequence);
    } else if (pick < 8) {
      int shared = static_cast<int>(random() % sharedItems);
      if (sharedSequence[shared] >= perWriterShared) continue;
      sequence = w * perWriterShared + sharedSequence[shared]++;
      name = sharedName(shared);
      amount = amountText(firstSharedSlot + shared, sequence);
      slot = -2 - shared;
    } else {
      if (fresh >= maxFreshItems) continue;
      name = freshName(w, fresh);
      amount = std::to_string(fresh) + ".25";
    }
    std::string answer = c.ask("/create?item=" + name + "&price=" + amount);
    if (answerStatus(answer) != 201 ||
        answerBody(answer) != "item: \"" + name + "\", price: \"" + amount + "\"\n") {
      s.problem("create " + name + " " + amount + ": " + answer);
      return;
    }
    ++s.writes;
    if (slot >= 0) {
      s.owned[slot].acked = sequence;
    } else if (slot <= -2) {
      lastSharedAck[-2 - slot] = sequence;
    } else {
      s.freshAcked[w] = ++fresh;
    }
  }
}

void readLoop(unsigned short port, soakState& s, int r) {
  connection c(port);
  std::mt19937 random(static_cast<unsigned>(100 + r));
  while (!s.stop) {
    int slot = static_cast<int>(random() % ownedItems);
    int ackedBefore = s.owned[slot].acked;
    std::string answer = c.ask("/price?item=" + ownedName(slot));
    int sentAfter = s.owned[slot].sent;
    ++s.reads;
    int status = answerStatus(answer);
    if (status == 404 && ackedBefore < 0) continue;  // not made yet
    std::string body = answerBody(answer);
    auto got = body.size() > 1 ? readAmount(std::string_view(body).substr(0, body.size() - 1)) : std::nullopt;
    if (status != 200 || !got || got->slot != slot || got->sequence < ackedBefore ||
        got->sequence > sentAfter) {
      s.problem("price of " + ownedName(slot) + " after sequence " + std::to_string(ackedBefore) +
                " was confirmed: " + answer);
      return;
    }
  }
}

// One list page taken apart row by row; nullopt unless every byte is where
// the template puts it.
struct row {
  std::string name;
  std::string amount;
};
std::optional<std::vector<row>> parseListPage(std::string_view page) {
  constexpr std::string_view head =
      "\n<h1>Items</h1>\n<table>\n    <tr>\n        <th> Item </th>\n        <th> Price </th>\n    </tr>\n   "
      " ";
  constexpr std::string_view rowStart = "\n        <tr>\n            <td>";
  constexpr std::string_view between = "</td>\n            <td>";
  constexpr std::string_view rowEnd = "</td>\n        </tr>\n    ";
  constexpr std::string_view tail = "\n</table>\n";
  if (!page.starts_with(head) || !page.ends_with(tail)) return std::nullopt;
  page = page.substr(head.size(), page.size() - head.size() - tail.size());
  std::vector<row> rows;
  while (!page.empty()) {
    if (!page.starts_with(rowStart)) return std::nullopt;
    page.remove_prefix(rowStart.size());
    std::size_t mid = page.find(between);
    if (mid == std::string_view::npos) return std::nullopt;
    std::size_t end = page.find(rowEnd, mid);
    if (end == std::string_view::npos) return std::nullopt;
    rows.push_back({std::string(page.substr(0, mid)),
                    std::string(page.substr(mid + between.size(), end - mid - between.size()))});
    page.remove_prefix(end + rowEnd.size());
  }
  return rows;
}

// "<prefix>A-B" read as the two numbers A and B.
std::optional<std::pair<int, int>> numbersAfter(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  int a = 0;
  int b = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    a = a * 10 + (c - '0');
  }
  for (char c : name.substr(dash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    b = b * 10 + (c - '0');
  }
  return std::pair{a, b};
}

// What the rows of one list page must show, given what was confirmed before
// it was asked for: known names only, the amounts that were written to them
// and nothing older than confirmed, every confirmed item present.
std::string checkRows(const std::vector<row>& rows, const soakState& s,
                      const std::array<int, ownedItems>& ackedBefore,
                      const std::array<int, writers>& freshBefore) {
  std::vector<bool> ownedSeen(ownedItems);
  std::array<int, writers> freshSeen{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    const std::string where = "row " + r.name + " " + r.amount + ": ";
    if (i > 0 && !(rows[i - 1].name < r.name)) return where + "out of order";
    if (r.name == "shoes" || r.name == "socks") {
      if (r.amount != (r.name == "shoes" ? "$50.00" : "$5.00")) return where + "seed changed";
    } else if (auto owned = numbersAfter(r.name, "soak-")) {
      int slot = owned->first * itemsPerWriter + owned->second;
      auto got = readAmount(r.amount);
      if (owned->first >= writers || owned->second >= itemsPerWriter || ownedSeen[slot])
        return where + "bad name";
      ownedSeen[slot] = true;
      if (!got || got->slot != slot || got->sequence < ackedBefore[slot] ||
          got->sequence > s.owned[slot].sent) {
        return where + "stale, foreign or torn amount (confirmed sequence " +
               std::to_string(ackedBefore[slot]) + ")";
      }
    } else if (r.name.starts_with("shared-")) {
      auto got = readAmount(r.amount);
      if (!got || got->slot != firstSharedSlot + (r.name.back() - '0'))
        return where + "foreign or torn amount";
    } else if (auto fresh = numbersAfter(r.name, "fresh-")) {
      if (fresh->first >= writers || r.amount != "$" + std::to_string(fresh->second) + ".25") {
        return where + "wrong amount";
      }
      ++freshSeen[fresh->first];
    } else {
      return where + "unknown name";
    }
  }
  for (int slot = 0; slot < ownedItems; ++slot) {
    if (ackedBefore[slot] >= 0 && !ownedSeen[slot]) return "confirmed item missing: " + ownedName(slot);
  }
  for (int w = 0; w < writers; ++w) {
    if (freshSeen[w] < freshBefore[w])
      return "confirmed fresh items of writer " + std::to_string(w) + " missing";
  }
  return "";
}

void listLoop(unsigned short port, soakState& s) {
  connection c(port);
  while (!s.stop) {
    std::array<int, ownedItems> ackedBefore;
    for (int slot = 0; slot < ownedItems; ++slot) ackedBefore[slot] = s.owned[slot].acked;
    std::array<int, writers> freshBefore;
    for (int w = 0; w < writers; ++w) freshBefore[w] = s.freshAcked[w];
    std::string answer = c.ask("/list");
    auto rows = parseListPage(answerBody(answer));
    if (answerStatus(answer) != 200 || !rows) {
      s.problem("malformed list page: " + answer.substr(0, 300));
      return;
    }
    ++s.pages;
    if (std::string why = checkRows(*rows, s, ackedBefore, freshBefore); !why.empty()) {
      s.problem("list page: " + why);
      return;
    }
  }
}

TEST(Soak, ConcurrentWritersReadersAndListers) {
  testServer server(3);
  soakState s;
  std::array<std::array<int, sharedItems>, writers> lastSharedAck{};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] { writeLoop(server.port(), s, w, lastSharedAck[w]); });
  }
  for (int r = 0; r < readers; ++r) threads.emplace_back([&, r] { readLoop(server.port(), s, r); });
  for (int l = 0; l < listers; ++l) threads.emplace_back([&] { listLoop(server.port(), s); });
  // The soak's length: a pause while the threads work, cut short by the
  // first problem they find (s.stop), not a wait for any state to come.
  auto until = clock::now() + soakTime;
  while (!s.stop && clock::now() < until) std::this_thread::sleep_for(50ms);
  s.stop = true;
  for (auto& t : threads) t.join();

  for (const std::string& p : s.problems) ADD_FAILURE() << p;
  ASSERT_TRUE(s.problems.empty());
  // Enough traffic that the checks meant something, even under a sanitizer.
  EXPECT_GT(s.writes, 500);
  EXPECT_GT(s.reads, 200);
  EXPECT_GT(s.pages, 10);
  std::cout << "soak: " << s.writes << " writes, " << s.reads << " reads, " << s.pages << " list pages\n";

  // Every amount a 201 confirmed is there, on a fresh connection and in the store.
  for (int slot = 0; slot < ownedItems; ++slot) {
    int acked = s.owned[slot].acked;
    if (acked < 0) continue;
    ASSERT_EQ(acked, s.owned[slot].sent.load());
    std::string answer =
        exchangeOnce(server.port(), "GET /price?item=" + ownedName(slot) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answerBody(answer), "$" + amountText(slot, acked) + "\n") << ownedName(slot);
  }
  // And the list shows exactly those amounts: at the end, sent == confirmed.
  std::array<int, ownedItems> finalAcked;
  for (int slot = 0; slot < ownedItems; ++slot) finalAcked[slot] = s.owned[slot].acked;
  std::array<int, writers> finalFresh;
  for (int w = 0; w < writers; ++w) finalFresh[w] = s.freshAcked[w];
  std::string page = exchangeOnce(server.port(), "GET /list HTTP/1.0\r\n\r\n");
  auto rows = parseListPage(answerBody(page));
  ASSERT_TRUE(rows) << page.substr(0, 300);
  EXPECT_EQ(checkRows(*rows, s, finalAcked, finalFresh), "");
  for (int c = 0; c < sharedItems; ++c) {
    bool confirmed = false;
    for (int w = 0; w < writers; ++w) confirmed = confirmed || lastSharedAck[w][c] >= 0;
    auto stored = server.db().lookup(sharedName(c));
    if (!stored) {
      // Absent is right only for an item no writer got a 201 for.
      if (confirmed) ADD_FAILURE() << sharedName(c) << " is missing from the store though a 201 confirmed it";
      continue;
    }
    auto listed =
        std::find_if(rows->begin(), rows->end(), [&](const row& r) { return r.name == sharedName(c); });
    if (listed == rows->end()) {
      ADD_FAILURE() << sharedName(c) << " is in the store but missing from the list";
    } else {
      EXPECT_EQ(listed->amount, stored->String()) << sharedName(c) << " in the list and in the store";
    }
    // The last write of some writer: each writer's writes on it were in order.
    bool lastOfSomeWriter = false;
    for (int w = 0; w < writers; ++w) {
      int seq = lastSharedAck[w][c];
      if (seq >= 0 && stored->String() == "$" + amountText(firstSharedSlot + c, seq)) lastOfSomeWriter = true;
    }
    EXPECT_TRUE(lastOfSomeWriter) << sharedName(c) << " holds " << stored->String();
  }
  for (int w = 0; w < writers; ++w) {
    for (int n = 0; n < s.freshAcked[w]; ++n) {
      auto stored = server.db().lookup(freshName(w, n));
      ASSERT_TRUE(stored) << freshName(w, n);
      EXPECT_EQ(stored->String(), "$" + std::to_string(n) + ".25");
    }
  }
}

}  // namespace
}  // namespace pricelist::testing
