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
    for (int i = 0; i < 100000; ++i) db.set("item" + std::to_string(i * 7919 % 100000), pricelist::dollars{1.5f});
    db.snapshot();  // the sorted names are kept from here on
    return true;
  }();
  (void)filled;
  return db;
}

// A whole snapshot of 100,000 entries whose names are already sorted: the
// lock is held for the copy of the amounts inside it, so this bounds the
// wait of a /create behind a /list.
void snapshot100k(benchmark::State& state) {
  auto& db = bigStore();
  std::size_t size = 0;
  for (auto _ : state) {
    auto listing = db.snapshot();
    size = listing.size();
    benchmark::DoNotOptimize(listing);
  }
  if (size != 100000) state.SkipWithError("wrong listing size");
}
BENCHMARK(snapshot100k)->Unit(benchmark::kMicrosecond);

// A set() of an existing name: what /create does under the lock.
void setExisting(benchmark::State& state) {
  auto& db = bigStore();
  float v = 0;
  for (auto _ : state) db.set("item4242", pricelist::dollars{v += 1});
  if (db.lookup("item4242")->value != v) state.SkipWithError("set lost");
}
BENCHMARK(setExisting);

}  // namespace
