// Cost of the quoted form on the answers of /create and of a missing /price.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "text/quote.hpp"

namespace {

using namespace std::string_view_literals;

// Called once after the timed loop, so the comparison is not measured; a mismatch marks the run as
// failed.
void checkResult(benchmark::State& state, std::string_view got, std::string_view want) {
  if (got != want) state.SkipWithError("quoted form differs from the expected one");
}

void runQuote(benchmark::State& state, std::string_view input, std::string_view want) {
  std::string result;
  for (auto _ : state) {
    // A new string is returned on each pass, so its construction is part of the cost, unlike in
    // the appending benchmark below.
    result = pricelist::quote(input);
    benchmark::DoNotOptimize(result);
  }
  checkResult(state, result, want);
  // The rate is per input byte; the added quotes and escapes are not counted.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_QuoteItemName(benchmark::State& state) { runQuote(state, "socks"sv, "\"socks\""sv); }

void BM_QuotePriceText(benchmark::State& state) { runQuote(state, "12.99"sv, "\"12.99\""sv); }

void BM_QuoteMixedUtf8(benchmark::State& state) {
  runQuote(state, "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\t\xc2\xa0\xff\"x\""sv,
           "\"Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\\t\\u00a0\\xff\\\"x\\\"\""sv);
}

// The way an answer line is built: both fields appended into one reused buffer.
void BM_AppendQuotedAnswerLine(benchmark::State& state) {
  std::string line;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later passes measure quoting and copying, not growth of the
    // string.
    line.clear();
    line += "item: ";
    pricelist::appendQuoted(line, "wool socks"sv);
    line += ", price: ";
    pricelist::appendQuoted(line, "5.00"sv);
    line += '\n';
    benchmark::DoNotOptimize(line);
  }
  checkResult(state, line, "item: \"wool socks\", price: \"5.00\"\n"sv);
}

BENCHMARK(BM_QuoteItemName);
BENCHMARK(BM_QuotePriceText);
BENCHMARK(BM_QuoteMixedUtf8);
BENCHMARK(BM_AppendQuotedAnswerLine);

}  // namespace
