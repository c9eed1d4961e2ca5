/*
 * Times content sniffing on a short price line and on the opening of an HTML page, the two kinds
 * of body told apart here.
 */
#include <benchmark/benchmark.h>

#include <string_view>

#include "protocol/sniff.hpp"

namespace {

using pricelist::http::sniffContentType;

// Sniffs `body` in the timed loop, then fails the run unless the last result
// is `expected`.
void sniffBody(benchmark::State& state, std::string_view body, std::string_view expected) {
  std::string_view type;
  for (auto _ : state) {
    benchmark::DoNotOptimize(body);
    type = sniffContentType(body);
    benchmark::DoNotOptimize(type);
  }
  if (type != expected) state.SkipWithError("unexpected content type");
}

void BM_SniffPrice(benchmark::State& state) { sniffBody(state, "$5.00\n", "text/plain; charset=utf-8"); }
BENCHMARK(BM_SniffPrice);

void BM_SniffListPage(benchmark::State& state) {
  // The page opens with a line feed, so the sniffer has to pass over white space before it can
  // recognise the h1 tag.
  sniffBody(state,
            "\n<h1>Items</h1>\n<table>\n    <tr>\n        <th> Item </th>\n        <th> Price </th>\n    "
            "</tr>\n    ",
            "text/html; charset=utf-8");
}
BENCHMARK(BM_SniffListPage);

}  // namespace
