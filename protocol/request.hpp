#pragma once
// What a handler sees of a request, and the form every handler has.

#include <functional>
#include <string>
#include <string_view>

#include "protocol/task.hpp"

namespace pricelist::http {

class responseWriter;

struct request {
  std::string_view method;
  std::string path;           // percent-decoded
  std::string_view rawQuery;  // undecoded; read parameters with queryValue
};

// A handler sets a status (optional, before any body byte) and writes the
// body through the writer; write errors are the writer's business.
using handler = std::function<task(responseWriter&, const request&)>;

}  // namespace pricelist::http
