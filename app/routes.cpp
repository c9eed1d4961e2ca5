/*
 * Registers one small forwarding lambda per path. Each captures the store by reference, and the
 * list route the page too, so a request copies neither of them.
 */
#include "app/routes.hpp"

#include "handlers/handlers.hpp"

namespace pricelist {

void bindRoutes(http::router& routes, database& db, const pageTemplate& page) {
  routes.handle("/list", [&db, &page](http::responseWriter& w, const http::request& r) {
    return list(db, page, w, r);
  });
  routes.handle("/price", [&db](http::responseWriter& w, const http::request& r) { return price(db, w, r); });
  routes.handle("/create",
                [&db](http::responseWriter& w, const http::request& r) { return createUpdate(db, w, r); });
}

}  // namespace pricelist
