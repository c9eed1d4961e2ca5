#include "protocol/router.hpp"

#include "protocol/target.hpp"

namespace pricelist::http {

namespace {

// Takes the clean path by value: the coroutine starts only when awaited,
// after the caller's copy is gone.
task redirect(responseWriter& w, const request& req, std::string cleanPath) {
  std::string target = escapePath(cleanPath);
  if (!req.rawQuery.empty()) {
    target.push_back('?');
    target.append(req.rawQuery);
  }
  w.setHeader("Location", locationValue(target));
  bool get = req.method == "GET";
  if (get || req.method == "HEAD") w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.setStatus(301);
  if (get) {
    std::string body = "<a href=\"";
    appendHtmlEscaped(body, target);
    body.append("\">Moved Permanently</a>.\n\n");
    co_await w.write(body);
  }
}

// "*" names the server, not a resource: only OPTIONS means anything by it.
task asterisk(responseWriter& w, const request& req) {
  if (req.method == "OPTIONS") {
    w.setHeader("Content-Length", "0");
  } else {
    w.setStatus(400);
    if (w.facts().http11) w.setHeader("Connection", "close");
  }
  co_return;
}

task expectationFailed(responseWriter& w) {
  w.setStatus(417);
  w.setHeader("Connection", "close");
  co_return;
}

task notFound(responseWriter& w) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setStatus(404);
  co_await w.write("404 page not found\n");
}

}  // namespace

void router::handle(std::string path, handler h) { routes_.emplace_back(std::move(path), std::move(h)); }

// Not a coroutine itself: it hands back the chosen answer's coroutine, which
// saves a frame and a resumption on every request.
task router::serve(responseWriter& w, const request& req) const {
  if (w.facts().asterisk) return asterisk(w, req);
  if (w.facts().expectFailed) return expectationFailed(w);
  // CONNECT names an authority, not a path; it is looked up as it came.
  if (req.method != "CONNECT" && !isCleanPath(req.path)) return redirect(w, req, cleanPath(req.path));
  for (const auto& [path, h] : routes_) {
    if (path == req.path) return h(w, req);
  }
  return notFound(w);
}

}  // namespace pricelist::http
