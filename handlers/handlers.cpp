#include "handlers/handlers.hpp"

#include "handlers/page_escape.hpp"
#include "service/http/query.hpp"
#include "store/parse_price.hpp"
#include "store/quote.hpp"

namespace pricelist {

asio::awaitable<void> price(database& db, http::responseWriter& w, const http::request& r) {
  std::string item = http::queryValue(r.rawQuery, "item");
  if (auto amount = db.lookup(item)) {
    char line[dollarsTextMax + 1];
    std::size_t n = formatDollars(amount->value, line);
    line[n++] = '\n';
    co_await w.write({line, n});
    co_return;
  }
  w.setStatus(404);
  std::string line = "no such item: ";
  appendQuoted(line, item);
  line.push_back('\n');
  co_await w.write(line);
}

asio::awaitable<void> createUpdate(database& db, http::responseWriter& w, const http::request& r) {
  std::string item = http::queryValue(r.rawQuery, "item");
  std::string priceText = http::queryValue(r.rawQuery, "price");
  int status = 400;
  if (!item.empty() && !priceText.empty()) {
    if (auto amount = parsePrice(priceText)) {
      // Stored before the status goes out, so a client that saw 201 finds
      // the new amount on its next request.
      db.set(item, dollars{*amount});
      status = 201;
    }
  }
  w.setStatus(status);
  std::string line = "item: ";
  appendQuoted(line, item);
  line.append(", price: ");
  appendQuoted(line, priceText);
  line.push_back('\n');
  co_await w.write(line);
}

asio::awaitable<void> list(const database& db, const pageTemplate& page, http::responseWriter& w,
                           const http::request&) {
  std::vector<priceEntry> entries = db.sortedEntries();
  // Pieces that fit the writer's buffer are copied without a suspension; a
  // page of many entries is mostly such pieces.
  if (!w.writeBuffered(page.head)) co_await w.write(page.head);
  std::string escaped;
  char money[dollarsTextMax];
  for (const priceEntry& e : entries) {
    for (const auto& piece : page.row) {
      if (!w.writeBuffered(piece.text)) co_await w.write(piece.text);
      escaped.clear();
      if (piece.inserted == pageTemplate::value::key) {
        appendPageEscaped(escaped, e.name);
      } else {
        appendPageEscaped(escaped, {money, formatDollars(e.price.value, money)});
      }
      if (!w.writeBuffered(escaped)) co_await w.write(escaped);
    }
    if (!w.writeBuffered(page.rowEnd)) co_await w.write(page.rowEnd);
    if (w.failed()) co_return;
  }
  if (!w.writeBuffered(page.tail)) co_await w.write(page.tail);
}

}  // namespace pricelist
