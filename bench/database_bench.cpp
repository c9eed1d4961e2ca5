// What a listing of a large store costs, and how long it holds the store's
// lock: a /create waits at most that long behind a /list.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "store/database.hpp"

namespace {

pricelist::database& bigStore() {
  static pricelist::database db;
  static bool filled = [] {
    for (int i = 0; i < 100000; ++i)
      db.set("item" + std::to_string(i * 7919 % 100000), pricelist::dollars{1.5f});
    db.snapshot();  // the sorted names are kept from here on
    return true;
  }();
  (void)filled;
  return db;
}

// A listing of 100,000 entries after a change, whose names are already
// sorted: the lock is held for the copy of the amounts inside it, so this
// bounds the wait of a /create behind a /list. The set() is 15 ns of it.
void snapshotAfterSet100k(benchmark::State& state) {
  auto& db = bigStore();
  std::size_t size = 0;
  float v = 0;
  for (auto _ : state) {
    db.set("item4242", pricelist::dollars{v += 1});
    auto listing = db.snapshot();
    size = listing->size();
    benchmark::DoNotOptimize(listing);
  }
  if (size != 100000) state.SkipWithError("wrong listing size");
}
BENCHMARK(snapshotAfterSet100k)->Unit(benchmark::kMicrosecond);

// A listing of 100,000 entries when nothing changed since the last: what
// each of many /list clients costs while the store stands still.
void snapshotUnchanged100k(benchmark::State& state) {
  auto& db = bigStore();
  auto first = db.snapshot();
  bool shared = true;
  for (auto _ : state) {
    auto listing = db.snapshot();
    shared = shared && listing == first;
    benchmark::DoNotOptimize(listing);
  }
  if (!shared || first->size() != 100000) state.SkipWithError("listing not shared");
}
BENCHMARK(snapshotUnchanged100k);

// A set() of an existing name: what /create does under the lock.
void setExisting(benchmark::State& state) {
  auto& db = bigStore();
  float v = 0;
  for (auto _ : state) db.set("item4242", pricelist::dollars{v += 1});
  if (db.lookup("item4242")->value != v) state.SkipWithError("set lost");
}
BENCHMARK(setExisting);

}  // namespace
