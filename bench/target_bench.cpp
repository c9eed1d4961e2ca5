/*
 * Times the steps that turn a request target into a path and its parameters: splitting off the
 * query, cleaning the path and extracting one decoded value. Inputs come in an easy and a harder
 * form, and the last result is checked outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "protocol/query.hpp"
#include "protocol/target.hpp"

namespace {

using namespace pricelist::http;

void check(bool ok, const char* what, benchmark::State& state) {
  if (!ok) state.SkipWithError(what);
}

// The common request: an already-clean origin-form target.
void BM_ParseAndCleanTarget(benchmark::State& state) {
  std::string_view target = "/price?item=socks";
  std::string clean;
  std::string_view query;
  for (auto _ : state) {
    auto parsed = parseTarget(target, false);
    clean = cleanPath(parsed->path);
    query = parsed->rawQuery;
    benchmark::DoNotOptimize(clean.data());
  }
  check(clean == "/price" && query == "item=socks", "wrong split", state);
}
BENCHMARK(BM_ParseAndCleanTarget);

void BM_CleanDirtyPath(benchmark::State& state) {
  // Doubled slashes collapse, "." goes, and ".." removes "b" and later "x". What remains is
  // /a/list/, with its trailing slash kept.
  std::string_view path = "//a/./b/../list//x/../";
  std::string clean;
  for (auto _ : state) {
    clean = cleanPath(path);
    benchmark::DoNotOptimize(clean.data());
  }
  check(clean == "/a/list/", "wrong clean form", state);
}
BENCHMARK(BM_CleanDirtyPath);

void BM_QueryValueSingle(benchmark::State& state) {
  std::string_view query = "item=socks";
  std::string value;
  for (auto _ : state) {
    value = queryValue(query, "item");
    benchmark::DoNotOptimize(value.data());
  }
  check(value == "socks", "wrong value", state);
}
BENCHMARK(BM_QueryValueSingle);

void BM_QueryValueFivePieces(benchmark::State& state) {
  // The wanted name stands last, behind four other pairs, and its %20 must be decoded to a space.
  std::string_view query = "a=1&color=dark+blue&size=%34%32&x=y&item=wool%20socks";
  std::string value;
  for (auto _ : state) {
    value = queryValue(query, "item");
    benchmark::DoNotOptimize(value.data());
  }
  check(value == "wool socks", "wrong value", state);
}
BENCHMARK(BM_QueryValueFivePieces);

}  // namespace
