// /tool/fetch in the script language: the rules that turn its arguments into a request, its
// answers into the router's messages, and the tool itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "script/ros_http.h"
#include "script/ros_value.h"

namespace nelvar {

struct Router;

// The header entries of http-header-field: cut at each comma that a header name and a colon
// follow, so that a comma inside a value stays in it.
std::vector<std::string> splitHeaders(std::string_view text);
// "content-type" as "Content-Type".
std::string canonicalHeader(std::string_view name);

// The URL the arguments name (url, else mode, address, port and src-path), or the failure.
struct fetchTarget {
    std::string url;
    std::string err;
};
fetchTarget targetOf(const Args& args);

// The URL as the fetch log keeps it: without query and without user name and password.
std::string logURL(std::string_view url);

// The store path of a download: dst-path, else the last segment of the URL's path, else
// "index.html"; "" when dst-path names no file.
std::string downloadName(const std::string& dst, const urlParts& u);

// The URL's host, resolved to its first address when it is a name, and its port.
std::string hostPortOf(const urlParts& u);

// The standard reason phrase of a status code, "" for an unknown one.
std::string_view statusText(long code);

// The router's message for a failed exchange; a cancelled one is the interruption.
ScriptError fetchErr(const netError& e);

// The roots a checked fetch trusts: the host's store unless /certificate/settings refuses
// it, and the trusted certificates imported into /certificate. Takes the router lock.
trustRoots certPool(Router& r);

// Registers /tool/fetch with the interpreter.
void registerFetch();

}  // namespace nelvar
