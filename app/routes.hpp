#pragma once
// The route table: three paths, bound in this order, to the operations of
// one store.

#include "handlers/template.hpp"
#include "protocol/router.hpp"
#include "store/database.hpp"

namespace pricelist {

// Binds "/list", "/price" and "/create" to `db`. The store and the page
// must outlive the router.
void bindRoutes(http::router& routes, database& db, const pageTemplate& page);

}  // namespace pricelist
