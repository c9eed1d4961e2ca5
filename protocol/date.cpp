/*
 * Lays out a UTC time as fixed-width text by writing each part at its own offset, and keeps the
 * last result per thread, reformatting when the clock's second differs.
 */
#include "protocol/date.hpp"

#include <cstddef>
#include <cstring>

namespace pricelist::http {

namespace {

// `v` must be 0 to 99: 6 gives "06", while 100 would give a first character past '9'.
void twoDigits(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void formatHttpDate(std::time_t t, char* out) {
  static constexpr char days[] = "SunMonTueWedThuFriSat";
  static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm utc{};
  gmtime_r(&t, &utc);
  // Names are three bytes each, so tm_wday 2 copies from offset 6, "Tue".
  std::memcpy(out, days + std::ptrdiff_t{3} * utc.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  twoDigits(out + 5, utc.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, months + std::ptrdiff_t{3} * utc.tm_mon, 3);
  out[11] = ' ';
  int year = utc.tm_year + 1900;
  // 1994 is written as 19, then 94.
  twoDigits(out + 12, year / 100 % 100);
  twoDigits(out + 14, year % 100);
  out[16] = ' ';
  twoDigits(out + 17, utc.tm_hour);
  out[19] = ':';
  twoDigits(out + 20, utc.tm_min);
  out[22] = ':';
  twoDigits(out + 23, utc.tm_sec);
  // Fills bytes 25 to 28; no NUL follows.
  std::memcpy(out + 25, " GMT", 4);
}

std::string_view currentHttpDate() {
  // -1 matches no present-day clock reading, so a thread's first call fills `cached`.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[httpDateBytes];
  timespec now{};
  // The coarse clock is a plain memory read; a date is only shown to the second.
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cachedSecond) {
    formatHttpDate(now.tv_sec, cached);
    cachedSecond = now.tv_sec;
  }
  return {cached, httpDateBytes};
}

}  // namespace pricelist::http
