#include "protocol/exchange.hpp"

namespace pricelist::http {

exchangeFacts factsOf(const requestHead& h) {
  exchangeFacts f;
  f.http11 = h.atLeast11();
  f.headMethod = h.method == "HEAD";
  f.keepAlive10 = !f.http11 && h.connectionKeepAlive;
  f.body =
      h.chunked ? bodyKind::chunked : (h.contentLength.value_or(0) > 0 ? bodyKind::length : bodyKind::none);
  // Handlers never read bodies, so a client waiting for "100 Continue" would
  // wait forever: it gets the answer at once and the connection ends.
  bool awaitsContinue = f.http11 && h.expectContinue && f.body != bodyKind::none;
  f.noDrop = awaitsContinue || h.expectOther;
  // An HTTP/1.0 peer may not know chunked coding: a front end of that
  // version would frame these bytes otherwise than we do, and a request
  // hidden in what it takes for the body would reach us as the next one.
  // Answered, then the connection ends, whatever the head asked.
  const bool chunked10 = !f.http11 && h.chunked;
  f.close = (f.http11 && h.connectionClose) || awaitsContinue || chunked10;
  f.asterisk = h.target == "*";
  if (f.asterisk) {
    if (h.method == "OPTIONS") {
      f.dropAllowance += optionsBodyBytes;
    } else {
      f.close = true;
    }
  } else if (h.expectOther) {
    f.expectFailed = true;
    f.close = true;
  }
  return f;
}

}  // namespace pricelist::http
