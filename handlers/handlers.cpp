/*
 * Answers the three routes as coroutines that may suspend at each write. Price and create read
 * their parameters from the raw query and send one line; list streams a page from a snapshot of
 * the store. A status other than the default is set before the first write, since the head goes
 * out ahead of the body.
 */
#include "handlers/handlers.hpp"

#include <algorithm>
#include <span>

#include "protocol/query.hpp"
#include "text/page_escape.hpp"
#include "text/parse_price.hpp"
#include "text/quote.hpp"

namespace pricelist {

http::task price(database& db, http::responseWriter& w, const http::request& r) {
  std::string item = http::queryValue(r.rawQuery, "item");
  if (auto amount = db.lookup(item)) {
    // One byte beyond the longest amount leaves room for the line feed.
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

http::task createUpdate(database& db, http::responseWriter& w, const http::request& r) {
  std::string item = http::queryValue(r.rawQuery, "item");
  std::string priceText = http::queryValue(r.rawQuery, "price");
  // Stays 400 unless both parameters are non-empty and the price parses. The answer quotes both
  // values either way.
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

http::task list(const database& db, const pageTemplate& page, http::responseWriter& w, const http::request&) {
  // The shared pointer keeps this listing alive while writes suspend, so a /create in the meantime
  // does not disturb the loop.
  std::shared_ptr<const listing> entries = db.snapshot();
  std::size_t fixedRowBytes = page.rowEnd.size();
  for (const auto& piece : page.row) fixedRowBytes += piece.text.size();

  co_await w.write(page.head);
  std::string escaped;
  char money[dollarsTextMax];
  for (std::size_t i = 0; i < entries->size(); ++i) {
    priceEntry e = (*entries)[i];
    std::string_view moneyText(money, formatDollars(e.price.value, money));
    std::span<char> space = w.bufferSpace();
    // Tests against the longest possible escaped form, because the copy below has no bounds
    // checks. The name and the amount are counted once each, so the bound relies on a row
    // inserting each value once.
    if (space.size() >= fixedRowBytes + pageEscapedMaxBytes(e.name.size() + moneyText.size())) {
      // The whole row fits: writing it in place gives the same bytes as
      // writing its pieces one by one, none of which would leave the buffer.
      char* at = space.data();
      for (const auto& piece : page.row) {
        at = std::copy(piece.text.begin(), piece.text.end(), at);
        at += pageEscapeInto(at, piece.inserted == pageTemplate::value::key ? e.name : moneyText);
      }
      at = std::copy(page.rowEnd.begin(), page.rowEnd.end(), at);
      // The bytes count as written only from here; the length is what the row really took, often
      // less than the bound.
      w.commitBuffered(static_cast<std::size_t>(at - space.data()));
      continue;
    }
    // Too little room for the worst case: ordinary writes can drain the buffer between pieces, so
    // a row may be of any length.
    for (const auto& piece : page.row) {
      co_await w.write(piece.text);
      escaped.clear();
      appendPageEscaped(escaped, piece.inserted == pageTemplate::value::key ? e.name : moneyText);
      co_await w.write(escaped);
    }
    co_await w.write(page.rowEnd);
    // Stops formatting the remaining rows once the client can no longer be reached.
    if (w.failed()) co_return;
  }
  co_await w.write(page.tail);
}

}  // namespace pricelist
