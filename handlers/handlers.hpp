#pragma once
// The three operations of the store that serve the paths. Each takes the
// response writer and the request, reads only the query, sets a status when
// it is not 200 and writes a body; errors while writing are the writer's.

#include "handlers/template.hpp"
#include "protocol/request.hpp"
#include "protocol/writer.hpp"
#include "store/database.hpp"

namespace pricelist {

// "%s\n" of the amount of `item`, or 404 "no such item: %q\n".
http::task price(database& db, http::responseWriter& w, const http::request& r);

// Sets `item` to the parsed `price`: 201, or 400 for a missing parameter or a
// price text that is not accepted; the answer line "item: %q, price: %q\n"
// either way.
http::task createUpdate(database& db, http::responseWriter& w, const http::request& r);

// The page of every entry, sorted by name, rendered from `page` piece by
// piece into the writer. It walks a shared, immutable listing of the store
// (a new one is made only after a change), so a slow client never holds up
// the store and a stalled one costs no copy of it.
http::task list(const database& db, const pageTemplate& page, http::responseWriter& w,
                const http::request& r);

}  // namespace pricelist
