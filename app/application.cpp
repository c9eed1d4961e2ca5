/*
 * Builds the service in dependency order: the page and the seeded store exist before the routes
 * that refer to them.
 */
#include "app/application.hpp"

#include "app/routes.hpp"

namespace pricelist {

std::unique_ptr<application> makeApplication() {
  std::unique_ptr<application> app(new application);
  app->page_ = parseItemTable();
  app->db_ = database::seeded();
  bindRoutes(app->routes_, *app->db_, app->page_);
  return app;
}

}  // namespace pricelist
