#pragma once
// Which handler a request reaches: exact, case-sensitive paths on the clean
// form of the decoded path, with redirects to the clean form and a not-found
// answer for the rest. The answers that need no handler ("*", an unmet
// Expect, the redirect, not found) are all made here.

#include <string>
#include <utility>
#include <vector>

#include "protocol/request.hpp"
#include "protocol/writer.hpp"

namespace pricelist::http {

class router {
 public:
  // Binds `path` (matched byte for byte) to `h`. Routes are bound before
  // serving starts and never change afterwards.
  void handle(std::string path, handler h);

  // Serves a request. A "*" target (whose path is left empty: it is no path)
  // gets 200 for OPTIONS and 400 otherwise; an Expect other than
  // 100-continue gets 417, both with an empty body. Methods other than
  // CONNECT are redirected (301) when their path is not clean; the method
  // never selects a handler.
  task serve(responseWriter& w, const request& req) const;

 private:
  std::vector<std::pair<std::string, handler>> routes_;
};

}  // namespace pricelist::http
