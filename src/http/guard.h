// Which requests a router's web side takes at all. A browser sends the requests of any page
// it shows to whatever address that page names, so the peer's address alone does not tell a
// request of the user's from one that a foreign page makes in the user's browser.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace nelvar {

struct Web;

// Lets a request through when its Host names this router (an address of this PC or of a
// router in this process, "localhost", a hotspot's DNS name, a static DNS name of the router
// that points at one of those, the PC's own host name) and, for a call that changes
// something, its Origin is the router's own page. Otherwise answers 400 or 403 and returns
// false. A request that passed once is not looked at again when it is handed on to a lab
// router.
bool admitRequest(Web& web, Request& req, Response& w);

// Whether the browser says that the request comes from a page of the site it went to: its
// Origin names the scheme, host and port the request reached. False without an Origin, and
// for "null" (a sandboxed page, whose origin is no site at all).
bool fromOwnPage(Web& web, const Request& req);

// The host part of a Host header or origin authority, lower-cased without a final dot and
// IPv6 without brackets, and its port (0 when none is written); false when the text is not
// one.
bool splitAuthority(std::string_view text, std::string& host, int& port);

}  // namespace nelvar
