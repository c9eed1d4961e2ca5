/*
 * Times the two parsers that see a request's bytes first: the search for the end of the head with
 * the parse of its fields, and the chunked body decoder. Heads are tried small and browser-sized,
 * whole and arriving a byte at a time. Each benchmark keeps its last result and checks it after
 * the loop, so a parser that stops early cannot pass for a fast one.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/chunked.hpp"
#include "protocol/request_head.hpp"

namespace {

using namespace pricelist::http;

// What a load generator sends: the smallest head the service sees in bulk.
const std::string wrkHead = "GET /price?item=socks HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n";

// A browser's navigation request, about 500 bytes.
const std::string browserHead =
    "GET /list HTTP/1.1\r\n"
    "Host: 127.0.0.1:8000\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "\r\n";

void findAndParse(benchmark::State& state, const std::string& bytes, std::size_t fields) {
  requestHead head;
  std::size_t length = 0;
  headStatus status = headStatus::malformed;
  for (auto _ : state) {
    // Holds the progress of the search between calls, so it must return to 0 for each pass to scan
    // the head from its start.
    std::size_t scanned = 0;
    length = findHeadEnd(bytes, scanned);
    status = parseRequestHead(std::string_view(bytes).substr(0, length), head);
    benchmark::DoNotOptimize(head);
  }
  // The length must cover the whole input and the field count must match, so a head cut short or a
  // dropped field fails the run.
  if (length != bytes.size() || status != headStatus::complete || head.fields.size() != fields) {
    state.SkipWithError("unexpected parse result");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_HeadWrk(benchmark::State& state) { findAndParse(state, wrkHead, 1); }
BENCHMARK(BM_HeadWrk);

void BM_HeadBrowser(benchmark::State& state) {
  state.counters["headBytes"] = static_cast<double>(browserHead.size());
  // The head above has 12 field lines, from Host to Accept-Language; change this number with it.
  findAndParse(state, browserHead, 12);
}
BENCHMARK(BM_HeadBrowser);

// A client that sends its head one byte at a time: the total scan cost must
// grow linearly with the head, not with its square.
void BM_HeadEndByteAtATime(benchmark::State& state) {
  std::string bytes = "GET /";
  bytes.append(static_cast<std::size_t>(state.range(0)), 'a');
  bytes += " HTTP/1.1\r\nHost: a\r\n\r\n";
  std::size_t found = 0;
  for (auto _ : state) {
    std::size_t scanned = 0;
    found = 0;
    // Each call sees one byte more than the last, while `scanned` carries over so that bytes
    // already searched need not be searched again. Resetting it inside this loop would make the
    // total work quadratic.
    for (std::size_t k = 1; k <= bytes.size() && found == 0; ++k) {
      found = findHeadEnd(std::string_view(bytes).substr(0, k), scanned);
    }
    benchmark::DoNotOptimize(found);
  }
  if (found != bytes.size()) state.SkipWithError("head end not found");
  state.SetComplexityN(state.range(0));
}
// Runs with 1024, 4096, 16384 and 65536 path bytes and fits the times to a linear cost.
BENCHMARK(BM_HeadEndByteAtATime)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);

void BM_ChunkedBody(benchmark::State& state) {
  std::string body;
  // Chunk sizes are hexadecimal: 100 means the 256 bytes that follow. With its extension and line
  // ends each chunk takes 269 bytes, of which 256 are payload.
  for (int i = 0; i < 16; ++i) body += "100;ext=1\r\n" + std::string(256, 'x') + "\r\n";
  body += "0\r\nX-Trailer: y\r\n\r\n";
  chunkedDecoder::result r = chunkedDecoder::result::needMore;
  std::size_t consumed = 0;
  std::uint64_t payload = 0;
  for (auto _ : state) {
    // A decoder carries its state between feeds, so each pass needs a new one to begin at the
    // first chunk size.
    chunkedDecoder decoder;
    consumed = 0;
    payload = 0;
    r = decoder.feed(body, consumed, payload);
    benchmark::DoNotOptimize(payload);
  }
  // Consuming the whole body shows that the trailer was read too; the payload of 4096 bytes leaves
  // out all framing.
  if (r != chunkedDecoder::result::done || consumed != body.size() || payload != 16 * 256) {
    state.SkipWithError("unexpected decode result");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ChunkedBody);

}  // namespace
