#pragma once
// The one log of the process: whole lines on standard error.

#include <string>
#include <string_view>

namespace pricelist {

// Formats one log line: "YYYY/MM/DD HH:MM:SS " in local time, the message,
// and a line feed unless the message already ends with one.
std::string formatLogLine(std::string_view message);

// Writes formatLogLine(message) to standard error in one write, so lines from
// concurrent connections never interleave.
void logLine(std::string_view message);

// The calling thread's stack, a frame a line, for a log line about a fault;
// at most 64 frames and 64 KiB.
std::string currentTrace();

}  // namespace pricelist
