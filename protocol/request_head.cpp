#include "protocol/request_head.hpp"

#include <cstring>

#include "base/ascii.hpp"
#include "protocol/byte_classes.hpp"

namespace pricelist::http {
namespace {

using ascii::forEachElement;
using ascii::isOws;
using ascii::trimOws;

// `lower` is lower-case letters and "-" only; `s` holds only tchar, where
// OR-ing 0x20 folds exactly the upper-case letters onto the lower-case ones.
bool equalsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((s[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

// Content-Length = 1*DIGIT, below 2^63.
bool parseLength(std::string_view s, std::uint64_t& out) {
  constexpr std::uint64_t maxLength = (std::uint64_t{1} << 63) - 1;
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!ascii::isDigit(c)) return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (v > (maxLength - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

// The line whose LF is at `after - 1` is empty ("" or "\r").
bool lineBeforeIsEmpty(const char* data, std::size_t after) {
  std::size_t lineEnd = after - 1;  // index of the LF
  if (lineEnd == 0 || data[lineEnd - 1] == '\n') return true;
  return data[lineEnd - 1] == '\r' && (lineEnd == 1 || data[lineEnd - 2] == '\n');
}

// Skips empty lines (CRLF or LF) from `pos`, stopping before `end`.
std::size_t skipEmptyLines(const char* data, std::size_t pos, std::size_t end) {
  for (;;) {
    if (pos < end && data[pos] == '\n') {
      pos += 1;
    } else if (pos + 1 < end && data[pos] == '\r' && data[pos + 1] == '\n') {
      pos += 2;
    } else {
      return pos;
    }
  }
}

// Index of the first byte in [pos, end) that is a CTL other than HTAB (LF
// and CR included), or `end`.
std::size_t findControl(const char* data, std::size_t pos, std::size_t end) {
  for (;;) {
    pos = findControlOrTab(data, pos, end);
    if (pos == end || data[pos] != '\t') return pos;
    ++pos;
  }
}

bool hasBareCr(const char* data, std::size_t from, std::size_t to) {
  return from < to && std::memchr(data + from, '\r', to - from) != nullptr;
}

// One line from `pos`: its content, without the line end, is [pos, contentEnd);
// `next` is the index after its LF. False when no LF comes before `end`.
struct lineBounds {
  std::size_t contentEnd;
  std::size_t next;
};
bool findLine(const char* data, std::size_t pos, std::size_t end, lineBounds& line) {
  const void* lf = pos < end ? std::memchr(data + pos, '\n', end - pos) : nullptr;
  if (lf == nullptr) return false;
  std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
  line.next = at + 1;
  line.contentEnd = (at > pos && data[at - 1] == '\r') ? at - 1 : at;
  return true;
}

// request-line = method SP request-target SP HTTP-version
// method       = token
// HTTP-version = "HTTP/" DIGIT "." DIGIT
// Checked in the order method, version, target (non-empty, no SP).
headStatus parseRequestLine(std::string_view line, requestHead& head) {
  const void* firstSp = std::memchr(line.data(), ' ', line.size());
  if (firstSp == nullptr) return headStatus::malformed;
  std::size_t methodEnd = static_cast<std::size_t>(static_cast<const char*>(firstSp) - line.data());
  if (methodEnd == 0) return headStatus::malformed;
  for (std::size_t i = 0; i < methodEnd; ++i) {
    if (!isTchar(line[i])) return headStatus::malformed;
  }
  head.method = line.substr(0, methodEnd);

  constexpr std::size_t versionBytes = 8;  // "HTTP/1.1"
  if (line.size() < methodEnd + 1 + versionBytes) return headStatus::malformed;
  std::size_t versionAt = line.size() - versionBytes;
  std::string_view version = line.substr(versionAt);
  if (line[versionAt - 1] != ' ' || version.substr(0, 5) != "HTTP/" || !ascii::isDigit(version[5]) ||
      version[6] != '.' || !ascii::isDigit(version[7])) {
    return headStatus::malformed;
  }
  head.major = version[5] - '0';
  head.minor = version[7] - '0';

  // The target sits between the method's SP and the version's; when they are
  // the same SP it is empty.
  std::size_t targetAt = methodEnd + 1;
  std::size_t targetEnd = versionAt - 1;
  head.target = targetEnd > targetAt ? line.substr(targetAt, targetEnd - targetAt) : std::string_view();
  if (head.major != 1 && !(head.major == 2 && head.minor == 0 && head.http2Preface())) {
    return headStatus::badVersion;
  }
  if (head.target.empty() || head.target.find(' ') != std::string_view::npos) return headStatus::malformed;
  return headStatus::complete;
}

// What the framing and connection fields say, gathered while the field lines
// are read; their errors are reported only after every line has passed.
struct fieldFacts {
  unsigned hosts = 0;
  std::string_view host;
  bool transferEncoding = false;
  unsigned codings = 0;      // non-empty Transfer-Encoding elements
  bool otherCoding = false;  // any of them other than "chunked"
  bool contentLength = false;
  bool badLength = false;  // unparsable or conflicting
  std::uint64_t length = 0;
};

void noteField(std::string_view name, std::string_view value, requestHead& head, fieldFacts& facts) {
  switch (name.size()) {
    case 4:
      if (equalsLower(name, "host")) {
        ++facts.hosts;
        facts.host = value;
      }
      break;
    case 6:
      if (equalsLower(name, "expect")) {
        if (ascii::equalsIgnoringCase(value, "100-continue")) {
          head.expectContinue = true;
        } else {
          head.expectOther = true;
        }
      }
      break;
    case 10:
      if (equalsLower(name, "connection")) {
        forEachElement(value, [&](std::string_view option) {
          if (ascii::equalsIgnoringCase(option, "close")) head.connectionClose = true;
          if (ascii::equalsIgnoringCase(option, "keep-alive")) head.connectionKeepAlive = true;
        });
      }
      break;
    case 14:
      if (equalsLower(name, "content-length")) {
        forEachElement(value, [&](std::string_view element) {
          std::uint64_t length;
          if (!parseLength(element, length) || (facts.contentLength && length != facts.length)) {
            facts.badLength = true;
            return;
          }
          facts.contentLength = true;
          facts.length = length;
        });
        // A field that failed still counts as present for the TE+CL check.
        facts.contentLength = true;
      }
      break;
    case 17:
      if (equalsLower(name, "transfer-encoding")) {
        facts.transferEncoding = true;
        forEachElement(value, [&](std::string_view coding) {
          if (coding.empty()) return;
          ++facts.codings;
          if (!ascii::equalsIgnoringCase(coding, "chunked")) facts.otherCoding = true;
        });
      }
      break;
    default: break;
  }
}

// field-line = field-name ":" OWS field-value OWS
// field-name = token
// `pos` is the line's first byte; on success it moves past the line end.
headStatus parseFieldLine(const char* data, std::size_t& pos, std::size_t end, headerField& field) {
  // A CR anywhere in the line outranks what else is wrong with it.
  auto lineError = [&](std::size_t from, headStatus status) {
    lineBounds line;
    if (!findLine(data, from, end, line)) return headStatus::malformed;
    return hasBareCr(data, from, line.contentEnd) ? headStatus::malformed : status;
  };

  std::size_t start = pos;
  if (isOws(data[start])) return headStatus::malformed;  // obs-fold, or space before the first field
  // The head's last byte is an LF, which is no tchar, so the scan stops
  // without a bound check of its own.
  std::size_t colon = start;
  while (isTchar(data[colon])) ++colon;
  if (colon >= end) return headStatus::malformed;
  if (colon == start || data[colon] != ':') return lineError(start, headStatus::badHeaderName);

  std::size_t valueAt = colon + 1;
  std::size_t stop = findControl(data, valueAt, end);
  if (stop == end) return headStatus::malformed;
  std::size_t valueEnd = stop;
  if (data[stop] == '\r') {
    if (stop + 1 >= end || data[stop + 1] != '\n') return headStatus::malformed;
    pos = stop + 2;
  } else if (data[stop] == '\n') {
    pos = stop + 1;
  } else {
    return lineError(stop, headStatus::badHeaderValue);
  }
  field.name = std::string_view(data + start, colon - start);
  field.value = trimOws(std::string_view(data + valueAt, valueEnd - valueAt));
  return headStatus::complete;
}

}  // namespace

// Progress is kept in `scanned` alone, so it must be a position from which
// the scan can resume knowing only the bytes before it:
//   - 0: nothing seen;
//   - after an LF: a line has ended; if that line was empty we are still in
//     the leading empty lines (an empty line after the request line would
//     have ended the head);
//   - after any other byte: inside a non-empty line.
// The one ambiguous spot, a CR at a line start with nothing after it yet, is
// never stored: `scanned` stays at that line start and the CR is looked at
// again. After a head is found `scanned` is reset for the next one.
std::size_t findHeadEnd(std::string_view bytes, std::size_t& scanned) {
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t pos = scanned <= size ? scanned : 0;
  bool lineStart = pos == 0 || data[pos - 1] == '\n';
  bool leading = pos == 0 || (lineStart && lineBeforeIsEmpty(data, pos));

  for (;;) {
    if (lineStart) {
      if (pos == size) break;
      std::size_t emptyLine = 0;
      if (data[pos] == '\n') {
        emptyLine = 1;
      } else if (data[pos] == '\r') {
        if (pos + 1 == size) break;
        if (data[pos + 1] == '\n') emptyLine = 2;
      }
      if (emptyLine != 0) {
        pos += emptyLine;
        if (!leading) {
          scanned = 0;
          return pos;
        }
        continue;
      }
      leading = false;
    }
    const void* lf = std::memchr(data + pos, '\n', size - pos);
    if (lf == nullptr) {
      pos = size;
      break;
    }
    pos = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
    lineStart = true;
  }
  scanned = pos;
  return 0;
}

headStatus parseRequestHead(std::string_view bytes, requestHead& head) {
  head.method = {};
  head.target = {};
  head.major = 1;
  head.minor = 1;
  head.fields.clear();
  head.chunked = false;
  head.contentLength.reset();
  head.connectionClose = false;
  head.connectionKeepAlive = false;
  head.expectContinue = false;
  head.expectOther = false;

  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  if (size == 0 || data[size - 1] != '\n') return headStatus::malformed;
  // The final empty line is "\r\n" or "\n" and is not counted in the limit.
  const std::size_t end = size - ((size >= 2 && data[size - 2] == '\r') ? 2 : 1);
  if (end > maxHeadBytes) return headStatus::tooLarge;

  std::size_t pos = skipEmptyLines(data, 0, end);
  lineBounds line;
  if (!findLine(data, pos, end, line)) return headStatus::malformed;
  if (hasBareCr(data, pos, line.contentEnd)) return headStatus::malformed;
  headStatus status = parseRequestLine(std::string_view(data + pos, line.contentEnd - pos), head);
  if (status != headStatus::complete) return status;
  pos = line.next;

  fieldFacts facts;
  while (pos < end) {
    headerField field;
    status = parseFieldLine(data, pos, end, field);
    if (status != headStatus::complete) return status;
    head.fields.push_back(field);
    noteField(field.name, field.value, head, facts);
  }

  if (!head.http2Preface()) {
    if (facts.hosts == 0) {
      if (head.atLeast11() && head.method != "CONNECT") return headStatus::missingHost;
    } else if (facts.hosts > 1) {
      return headStatus::malformed;
    } else {
      for (char c : facts.host) {
        if (!isHostByte(c)) return headStatus::malformedHost;
      }
    }
  }
  if (facts.transferEncoding) {
    if (facts.codings != 1 || facts.otherCoding) return headStatus::badTransferCoding;
    if (facts.contentLength) return headStatus::malformed;
    head.chunked = true;
  }
  if (facts.badLength) return headStatus::malformed;
  if (facts.contentLength) head.contentLength = facts.length;
  return headStatus::complete;
}

}  // namespace pricelist::http
