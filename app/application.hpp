#pragma once
// The service as main and the tests run it: the seeded store, the list page
// template and the router with the three routes, owned together.

#include <memory>

#include "handlers/template.hpp"
#include "protocol/router.hpp"
#include "store/database.hpp"

namespace pricelist {

class application {
 public:
  // The routes refer to the store and the page, so the whole never moves.
  application(const application&) = delete;
  application& operator=(const application&) = delete;

  database& db() { return *db_; }
  http::router& routes() { return routes_; }

 private:
  friend std::unique_ptr<application> makeApplication();
  application() = default;

  std::unique_ptr<database> db_;
  pageTemplate page_;
  http::router routes_;
};

// Throws when the page template cannot be read.
std::unique_ptr<application> makeApplication();

}  // namespace pricelist
