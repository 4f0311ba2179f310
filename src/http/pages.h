// The hotspot's page sets in the router's file store: which folder is active, which files
// the portal may serve, the check of a set before it goes live, and the helpers that the
// portal, the page preview and the file transfers share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "http/tpl.h"

namespace nelvar {

struct Router;

// The folder the portal's assets come from: the html directory of the first enabled server
// whose profile exists, else "hotspot". The caller holds the router lock.
std::string activeHotspotDir(Router& r);

// Whether a /file row may be served to anyone who asks: a file (not a folder, not a backup)
// inside a page set, a folder other than the root that holds a login.html. The rest of the
// store (backups, exported configurations, keys) is no business of a hotspot customer. The
// caller holds the router lock.
bool servablePageFile(Router& r, const Item& row);

// The MIME type of a stored file by the extension of its last element;
// "application/octet-stream" when none is known.
std::string contentType(std::string_view name);

// A byte count as the pages show it: "0 B", "512 B", "2.4 MiB"; text that is no number is 0.
std::string niceBytes(const std::string& text);
// Every byte as a backslash and three octal digits, as a page's script string takes it.
std::string octal(std::string_view bytes);

// The portal's fixed local names: the host name of a profile without a DNS name, and the
// page a browser goes to after login when it named none.
inline constexpr const char* kPortalHostName = "hotspot.nelvar.lan";
inline constexpr const char* kPortalDestination = "http://welcome.nelvar.lan/";

// The sample values of the page preview for a state ("error", "alogin", "logout",
// "status"; anything else adds nothing). The caller holds the router lock.
PageVars previewVars(Router& r, const std::string& state);

// One finding of the page-set check.
struct checkItem {
    std::string level;  // "ok", "info", "warn" or "error"
    std::string text;
    std::vector<std::string> hosts;  // only in the external-hosts finding
};

struct hsCheck {
    std::vector<checkItem> items;
    int64_t size = 0;
    std::vector<std::string> files;  // relative names, sorted
    bool anyFiles = false;           // false: the folder holds no file (files is null in JSON)
};

// The pre-flight check of a page folder ("" is the root). The caller holds the router lock.
hsCheck checkHotspotDir(Router& r, const std::string& folder);

}  // namespace nelvar
