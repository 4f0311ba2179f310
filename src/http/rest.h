// The REST interface's pieces that stand on their own: how a JSON value becomes an argument,
// how a URL names a command path, and how failures become answers.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace nelvar {

struct Response;

// A body member as a command argument: null gives "", an array its members joined by ",",
// a whole number in the signed 64-bit range its digits, any other number its shortest plain
// decimal form, booleans "true" and "false", a text itself, an object its compact JSON text.
std::string anyToStr(const nlohmann::ordered_json& v);

// The command path a request path under "/rest" names: "/rest" cut off, "/" trimmed from
// both ends, one "/" in front, percent escapes decoded once more (kept as they are when that
// fails). "/rest" and "/rest/" give "/".
std::string restPath(std::string_view requestPath);

// The error body {detail, error, message} with that status; detail only when not empty.
void restErr(Response& w, int status, const std::string& detail);

// The answer to a failed command of path p (as restPath gives it): 400 "no such command or
// directory (...)" for the engine's "no such command..." errors, 404 without detail for
// "no such item", 503 with Retry-After for a router that is not running (it may have left
// "running" after the request came in), 400 with the router's text for anything else.
void restCommandErr(Response& w, const std::string& err, const std::string& p);

}  // namespace nelvar
