/*
 * Times price parsing and dollar formatting on fixed inputs. Each run compares its last result
 * with the expected one after the loop, so a wrong answer shows as an error and the check costs no
 * measured time.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "store/dollars.hpp"
#include "text/parse_price.hpp"

namespace {

using pricelist::formatDollars;
using pricelist::parsePrice;

void parseText(benchmark::State& state, std::string_view text, float expected) {
  std::optional<float> result;
  for (auto _ : state) {
    // Keeps the compiler from treating the text as a known constant and folding the parse away.
    benchmark::DoNotOptimize(text);
    result = parsePrice(text);
    benchmark::DoNotOptimize(result);
  }
  if (!result || *result != expected) state.SkipWithError("parsePrice gave a wrong value");
}

void formatValue(benchmark::State& state, float value, std::string_view expected) {
  char text[pricelist::dollarsTextMax];
  std::size_t length = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    length = formatDollars(value, text);
    benchmark::DoNotOptimize(text);
  }
  if (std::string_view(text, length) != expected) state.SkipWithError("formatDollars gave a wrong text");
}

BENCHMARK_CAPTURE(parseText, short_7_5, "7.5", 7.5f);
BENCHMARK_CAPTURE(parseText, cents_49_99, "49.99", 49.99f);
BENCHMARK_CAPTURE(parseText, digits_30, "123456789012345678901234.567890", 123456789012345678901234.567890f);
// Hexadecimal 1.8 is 1.5, and p-2 divides it by 4, giving 0.375.
BENCHMARK_CAPTURE(parseText, hex, "0x1.8p-2", 0.375f);
BENCHMARK_CAPTURE(parseText, underscores, "1_000.5", 1000.5f);
BENCHMARK_CAPTURE(formatValue, five, 5.0f, "$5.00");
// A float holds 1234567.125 exactly, so this is a true tie between .12 and .13; the expected text
// takes the even digit.
BENCHMARK_CAPTURE(formatValue, millions, 1234567.125f, "$1234567.12");

}  // namespace
