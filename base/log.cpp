/*
 * Builds each log line in full before handing it to the unbuffered write(2), and renders the stack
 * as text for such a line.
 */
#include "base/log.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace pricelist {

std::string formatLogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r need not set the time zone itself; main calls tzset() before anything logs.
  localtime_r(&now, &local);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<std::size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(message);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // Interrupted before any byte went out, so the same bytes are tried again; other failures drop
    // the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string currentTrace() {
  constexpr std::size_t maxTraceBytes = 65536;
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string trace;
  if (char** names = backtrace_symbols(frames, n)) {
    // The size is tested before each append, so the last name can overshoot; the resize below cuts
    // it.
    for (int i = 0; i < n && trace.size() < maxTraceBytes; ++i) {
      trace.append(names[i]);
      trace.push_back('\n');
    }
    // One block holds the array and its strings, so names are never freed singly.
    std::free(names);
  }
  if (trace.size() > maxTraceBytes) trace.resize(maxTraceBytes);
  return trace;
}

}  // namespace pricelist
