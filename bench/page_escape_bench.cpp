// Cost of escaping one value of a list page row: the list handler calls this
// twice per row, into a buffer that it clears and reuses.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "text/page_escape.hpp"

namespace {

using namespace std::string_view_literals;

void escapeInto(benchmark::State& state, std::string_view name, std::string_view expected) {
  std::string out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    out.clear();
    pricelist::appendPageEscaped(out, name);
    benchmark::DoNotOptimize(out);
  }
  if (out != expected) state.SkipWithError("appendPageEscaped gave a wrong text");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * name.size()));
}

// Most names need no escape at all: one scan, one append.
BENCHMARK_CAPTURE(escapeInto, plain_name, "wool socks, size 42"sv, "wool socks, size 42"sv);
BENCHMARK_CAPTURE(escapeInto, amount, "$1234.50"sv, "$1234.50"sv);
// Every replaced character, and a NUL, among plain runs.
BENCHMARK_CAPTURE(escapeInto, with_escapes, "Tom & Jerry's <\"best\"> 1+1\0!"sv,
                  "Tom &amp; Jerry&#39;s &lt;&#34;best&#34;&gt; 1&#43;1\xEF\xBF\xBD!"sv);

}  // namespace
