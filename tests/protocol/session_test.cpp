// The connection core in memory: byte streams fed whole, split at every byte
// and byte by byte, against the exact bytes it hands back to send and what
// it says comes next. The harness plays the socket shell.

#include "protocol/session.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/router.hpp"
#include "protocol/writer.hpp"

namespace pricelist::http {
namespace {

constexpr std::size_t bigAnswerBytes = 100000;

const router& testRoutes() {
  static const router routes = [] {
    router r;
    r.handle("/hello", [](responseWriter& w, const request&) -> task { co_await w.write("hello\n"); });
    // Method, path and raw query, read after the answer may have waited.
    r.handle("/echo", [](responseWriter& w, const request& req) -> task {
      co_await w.write(std::string(req.method) + " " + req.path + " " + std::string(req.rawQuery) + "\n");
    });
    r.handle("/big", [](responseWriter& w, const request&) -> task {
      const std::string piece(1000, 'x');
      for (std::size_t i = 0; i < bigAnswerBytes / piece.size(); ++i) co_await w.write(piece);
    });
    r.handle("/throw", [](responseWriter& w, const request&) -> task {
      co_await w.write("partial");
      throw std::runtime_error("boom");
    });
    return r;
  }();
  return routes;
}

// Every answer of these sessions carries this date, so expected bytes are
// exact, "Date" field included.
std::string_view fixedDate() { return "Sun, 06 Nov 1994 08:49:37 GMT"; }
const std::string dateField = "Date: " + std::string(fixedDate()) + "\r\n";

// The lines the sessions logged, in order, since the last clear().
std::vector<std::string>& logged() {
  static std::vector<std::string> lines;
  return lines;
}
void captureLog(std::string_view line) { logged().emplace_back(line); }

struct outcome {
  std::string sent;
  session::ending end = session::ending::none;
  bool faulted = false;
  bool idle = false;
  std::vector<std::string> logged;
  // Output changed or moved while a late socket still had to read it.
  std::vector<std::string> outputMoved;
};

// How the harness's socket takes output. At once, at most `window` bytes a
// time (0: all); or late, as a completion engine does: output handed over
// is read only after the next arrival has been fed, from where it was when
// it was handed over, so a session that changes or frees it meanwhile is
// caught (under AddressSanitizer, freed output is a report of its own).
struct socketKind {
  std::size_t window = 0;
  bool late = false;
};

std::string describe(socketKind k) { return k.late ? "late socket" : "window " + std::to_string(k.window); }

const socketKind socketKinds[] = {{0, false}, {7, false}, {0, true}};

// Plays the shell: feeds each chunk after the bytes the session left, sends
// through a socket of kind `socket`, and hands the session the requests it
// held back once their turn comes. As the shell does, bytes that arrive
// while output is out are fed at once.
outcome play(const std::vector<std::string_view>& chunks, bool endOfInput, socketKind socket = {}) {
  sessionContext context(testRoutes(), fixedDate, captureLog);
  session s(context);
  logged().clear();
  outcome o;
  std::string held;
  // What a late socket was handed and has not read yet.
  struct handed {
    const char* at = nullptr;
    std::string bytes;
  } flight;
  auto feedHeld = [&] {
    std::size_t took = s.feed(held);
    held.erase(0, took);
    return took;
  };
  // A late socket reads what it was handed, from where it was handed.
  auto complete = [&] {
    if (!flight.at) return;
    std::string_view now(flight.at, flight.bytes.size());
    if (s.output().data() != flight.at || s.output().size() != flight.bytes.size() || now != flight.bytes) {
      o.outputMoved.push_back(flight.bytes.substr(0, 40));
    }
    o.sent.append(flight.bytes);
    flight = {};
    s.sent(now.size());
  };
  auto pump = [&] {
    for (;;) {
      if (socket.late) {
        if (flight.at) return;
        if (!s.output().empty()) {
          flight = {s.output().data(), std::string(s.output())};
          return;
        }
      }
      while (!s.output().empty()) {
        std::string_view out = s.output();
        std::size_t n = socket.window ? std::min(socket.window, out.size()) : out.size();
        o.sent.append(out.substr(0, n));
        s.sent(n);
      }
      if (s.takeFault()) o.faulted = true;
      if (held.empty() || s.partialHead()) return;
      if (feedHeld() == 0) return;
    }
  };
  for (std::string_view chunk : chunks) {
    if (s.afterOutput() != session::ending::none) break;
    held.append(chunk);
    if (s.afterOutput() == session::ending::none) feedHeld();
    // The output handed over before this arrival goes only now; what the
    // session held back behind it is fed once it went, as the shell does.
    if (flight.at) {
      complete();
      if (s.takeFault()) o.faulted = true;
      if (!held.empty()) feedHeld();
    }
    pump();
  }
  // The rest goes out, a late send at a time.
  while (flight.at) {
    complete();
    if (s.takeFault()) o.faulted = true;
    if (!held.empty()) feedHeld();
    pump();
  }
  if (endOfInput && s.afterOutput() == session::ending::none) {
    s.receivedEnd();
    pump();
    while (flight.at) {
      complete();
      pump();
    }
  }
  o.end = s.afterOutput();
  o.idle = s.idle();
  o.logged = std::move(logged());
  logged().clear();
  return o;
}

// The ways a stream can arrive: whole, in two pieces split at every byte
// (only for short streams) and byte by byte.
std::vector<std::vector<std::string_view>> arrivals(std::string_view stream) {
  std::vector<std::vector<std::string_view>> ways{{stream}};
  if (stream.size() <= 4096) {
    for (std::size_t i = 1; i < stream.size(); ++i) ways.push_back({stream.substr(0, i), stream.substr(i)});
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
  ways.push_back(std::move(bytes));
  return ways;
}

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n" + std::string(extra) + "\r\n";
}

// A plain-text answer whose body fits the buffer; `fields` come after the type.
std::string plain(std::string_view body, std::string_view fields = "",
                  std::string_view version = "HTTP/1.1") {
  return std::string(version) + " 200 OK\r\n" + dateField + "Content-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n" + std::string(fields) + "\r\n" + std::string(body);
}

const std::string hello = plain("hello\n");
const std::string closing = "Connection: close\r\n";

struct streamCase {
  const char* name;
  std::string stream;
  bool endOfInput;
  std::string answers;
  session::ending end;
  bool faulted = false;
};

std::vector<streamCase> streamCases() {
  const std::string bodyOverAllowance(262145, 'b');
  return {
      {"one request", get("/hello"), false, hello, session::ending::none},
      {"pipelined requests answered in order", get("/hello") + get("/echo?a=1&b") + get("/hello"), false,
       hello + plain("GET /echo a=1&b\n") + hello, session::ending::none},
      {"HEAD gets the GET's fields and no body", "HEAD /hello HTTP/1.1\r\nHost: a\r\n\r\n" + get("/hello"),
       false,
       "HTTP/1.1 200 OK\r\n" + dateField +
           "Content-Length: 6\r\nContent-Type: text/plain; "
           "charset=utf-8\r\n\r\n" +
           hello,
       session::ending::none},
      {"HTTP/1.0 closes after its answer", "GET /hello HTTP/1.0\r\n\r\n" + get("/hello"), false,
       plain("hello\n", "", "HTTP/1.0"), session::ending::close},
      {"HTTP/1.0 with a chunked body closes whatever it asked",
       "POST /hello HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           get("/hello"),
       false, plain("hello\n", "", "HTTP/1.0"), session::ending::close},
      {"end of input between requests", get("/hello"), true, hello, session::ending::close},
      {"end of input mid-head", get("/hello") + "GET /hello HTTP/1.1\r\nHo", true,
       hello +
           "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
           "400 Bad Request",
       session::ending::close},
      {"a head that cannot be read", "GET /hello HTTP/1.1\r\n\r\n" + get("/hello"), false,
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header",
       session::ending::close},
      {"a body with a length is dropped",
       "POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabcde" + get("/echo?q"), false,
       hello + plain("GET /echo q\n"), session::ending::none},
      {"a body behind an answer is dropped once the answer went",
       get("/hello") + "POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabcde" + get("/echo?q"),
       false, hello + hello + plain("GET /echo q\n"), session::ending::none},
      {"a chunked body behind an answer",
       get("/echo?first") +
           "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
           get("/hello"),
       false, plain("GET /echo first\n") + hello + hello, session::ending::none},
      {"a chunked body is dropped",
       "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nabcde\r\n0\r\nT: "
       "v\r\n\r\n" +
           get("/hello"),
       false, hello + hello, session::ending::none},
      {"a body cut short by end of input", "POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc",
       true, plain("hello\n", closing), session::ending::close},
      {"a chunked body cut short by end of input",
       "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
       plain("hello\n", closing), session::ending::close},
      {"a declared body over the allowance is not read",
       "POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\n" + get("/hello"), false,
       plain("hello\n", closing), session::ending::linger},
      {"a chunked body over the allowance",
       "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n40001\r\n" + bodyOverAllowance +
           get("/hello"),
       false, plain("hello\n", closing), session::ending::linger},
      {"a malformed chunked body",
       "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       plain("hello\n", closing), session::ending::linger},
      {"Expect 100-continue: the body is never read",
       "POST /hello HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false,
       plain("hello\n", closing), session::ending::close},
      {"an unmet Expect is answered 417", get("/hello", "Expect: other\r\n") + get("/hello"), false,
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n" + dateField + "Content-Length: 0\r\n\r\n",
       session::ending::close},
      {"a handler that throws ends the connection after earlier answers",
       get("/hello") + get("/throw") + get("/hello"), false, hello, session::ending::close, true},
      {"a head over the limit", "GET /hello HTTP/1.1\r\nX: " + std::string(maxHeadBytes, 'x'), false,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n431 Request Header Fields Too Large",
       session::ending::linger},
  };
}

TEST(Session, AnswersEveryArrivalOfAStreamAlike) {
  for (const streamCase& c : streamCases()) {
    for (socketKind socket : socketKinds) {
      for (const auto& chunks : arrivals(c.stream)) {
        outcome o = play(chunks, c.endOfInput, socket);
        ASSERT_EQ(o.sent, c.answers) << c.name << ", " << chunks.size() << " pieces, " << describe(socket);
        ASSERT_EQ(o.outputMoved, std::vector<std::string>{}) << c.name << ", " << chunks.size() << " pieces";
        ASSERT_EQ(o.end, c.end) << c.name << ", " << chunks.size() << " pieces";
        ASSERT_EQ(o.faulted, c.faulted) << c.name;
        // A session that goes on holds nothing between requests.
        if (c.end == session::ending::none) {
          ASSERT_TRUE(o.idle) << c.name;
        }
      }
    }
  }
}

// The warning about ';' in a query goes to the context's log once for each
// request whose raw query holds one, however its bytes arrive and whatever
// its answer waits for; a request whose handler never runs gets none.
TEST(Session, WarnsOncePerRequestWithASemicolonInItsQuery) {
  struct row {
    const char* name;
    std::string stream;
    std::size_t warnings;
  };
  const row rows[] = {
      {"in the query", get("/echo?a=1;b=2"), 1},
      {"none", get("/echo?a=1&b=2"), 0},
      {"encoded", get("/echo?a=%3B"), 0},
      {"in the path only", get("/echo;x?a"), 0},
      {"a path with no route", get("/nowhere?a;b"), 1},
      {"an answer that waits for the socket", get("/big?a;b"), 1},
      {"a request body dropped first", "POST /echo?a;b HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabcde",
       1},
      {"an unmet Expect runs no handler", get("/echo?a;b", "Expect: other\r\n"), 0},
      {"pipelined requests, each its own", get("/echo?a;b") + get("/hello") + get("/echo?;"), 2},
  };
  for (const row& r : rows) {
    for (socketKind socket : socketKinds) {
      for (const auto& chunks : arrivals(r.stream)) {
        outcome o = play(chunks, false, socket);
        ASSERT_EQ(o.logged.size(), r.warnings)
            << r.name << ", " << chunks.size() << " pieces, " << describe(socket);
        for (const std::string& line : o.logged) {
          ASSERT_TRUE(line.starts_with("http: URL query contains semicolon")) << r.name << ": " << line;
        }
      }
    }
  }
}

// A writer that filled the output waits until it is told the output went;
// the request behind it waits too, and is answered after it.
TEST(Session, WriterWaitsForTheOutputToDrain) {
  sessionContext context(testRoutes(), fixedDate, captureLog);
  session s(context);
  const std::string first = get("/big");
  const std::string bytes = first + get("/hello");

  std::size_t took = s.feed(bytes);
  EXPECT_EQ(took, first.size()) << "the second request waits behind the first answer";
  EXPECT_FALSE(s.wantsInput());
  EXPECT_EQ(s.feed(std::string_view(bytes).substr(took)), 0u) << "nothing is taken while the answer waits";
  EXPECT_GE(s.output().size(), coalescedSendBytes);
  EXPECT_LT(s.output().size(), bigAnswerBytes);

  std::string sent;
  // Part of the output taken: the writer still waits, adding nothing.
  std::size_t before = s.output().size();
  sent.append(s.output().substr(0, 100));
  s.sent(100);
  EXPECT_EQ(s.output().size(), before - 100);

  while (!s.wantsInput()) {
    ASSERT_FALSE(s.output().empty()) << "a session that waits has something to send";
    sent.append(s.output());
    s.sent(s.output().size());
  }
  EXPECT_EQ(s.feed(std::string_view(bytes).substr(took)), bytes.size() - took);
  sent.append(s.output());
  s.sent(s.output().size());

  std::string body;
  for (std::size_t i = 0; i < bigAnswerBytes / 2048; ++i) body += "800\r\n" + std::string(2048, 'x') + "\r\n";
  std::size_t rest = bigAnswerBytes % 2048;
  char size[16];
  std::snprintf(size, sizeof size, "%zx", rest);
  body += std::string(size) + "\r\n" + std::string(rest, 'x') + "\r\n0\r\n\r\n";
  EXPECT_EQ(sent, "HTTP/1.1 200 OK\r\n" + dateField +
                      "Content-Type: text/plain; charset=utf-8\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n" +
                      body + hello);
  EXPECT_TRUE(s.idle());
  EXPECT_EQ(context.pool.kept(), 1u) << "the state went back";
}

// The peer leaving while the writer waits for room ends the answer and the
// session, and the state goes back with the handler destroyed.
TEST(Session, PeerGoneWhileTheWriterWaits) {
  sessionContext context(testRoutes(), fixedDate, captureLog);
  session s(context);
  s.feed(get("/big"));
  ASSERT_FALSE(s.output().empty());
  s.sendFailed();
  EXPECT_EQ(s.afterOutput(), session::ending::close);
  EXPECT_TRUE(s.output().empty());
  EXPECT_EQ(context.pool.kept(), 1u);
}

// Stopping a session whose handler waits destroys the handler and gives the
// state back; the state serves the next session.
TEST(Session, StopGivesTheStateBack) {
  sessionContext context(testRoutes(), fixedDate, captureLog);
  {
    session s(context);
    s.feed(get("/big"));
    EXPECT_EQ(context.pool.kept(), 0u);
  }
  EXPECT_EQ(context.pool.kept(), 1u);
  session next(context);
  next.feed(get("/hello"));
  EXPECT_EQ(next.output(), hello);
}

TEST(Session, PanicLineNamesPeerFaultAndTrace) {
  std::exception_ptr fault = std::make_exception_ptr(std::runtime_error("boom"));
  EXPECT_EQ(panicLine("127.0.0.1:5000", fault, "frame\n"),
            "http: panic serving 127.0.0.1:5000: boom\nframe\n");
  EXPECT_EQ(panicLine("127.0.0.1:5000", std::make_exception_ptr(7), ""),
            "http: panic serving 127.0.0.1:5000: unknown exception\n");
}

}  // namespace
}  // namespace pricelist::http
