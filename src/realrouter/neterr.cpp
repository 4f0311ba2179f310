/*
 * Sorts a failed step into a state word by searching its lowercased message, and rests both the
 * network-failure test and the user's sentence on that word. The result therefore hangs on the
 * wording of the messages passed in.
 */
#include "realrouter/neterr.h"

#include "core/values.h"

namespace nelvar {

namespace {

bool has(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

}  // namespace

std::string netErrKind(const NetError& e) {
    if (!e.failed()) return "open";
    const std::string t = lowerASCII(e.Msg);
    // The order decides when several tests match: a text with "refused" gives "refused" even when
    // Timeout is set.
    if (has(t, "refused")) return "refused";
    if (has(t, "no route to host") || has(t, "unreachable") || has(t, "no such host"))
        return "unreachable";
    if (e.Timeout || has(t, "timeout") || has(t, "timed out") || has(t, "did not properly respond"))
        return "silent";
    return "error";
}

bool isNetErr(const NetError& e) {
    // A Trap is ruled out before its text is read, so a rejected login that says "refused" is not
    // taken for a network failure.
    if (!e.failed() || e.Trap) return false;
    const std::string kind = netErrKind(e);
    if (kind == "refused" || kind == "silent" || kind == "unreachable") return true;
    return has(lowerASCII(e.Msg), "connection reset") || has(e.Msg, "EOF");
}

std::string friendlyNetErr(const std::string& service, const std::string& addr, const NetError& e) {
    if (!e.failed()) return "";
    if (e.Trap) return service + " login to " + addr + " was refused by the router: " + e.Msg;
    const std::string kind = netErrKind(e);
    if (kind == "silent")
        return "no reply from " + addr + " (" + service +
               "): the packets are being dropped on the way or by the router";
    if (kind == "refused")
        return addr + " refused the connection (" + service +
               "): that service is off or on another port";
    if (kind == "unreachable")
        return addr + " cannot be reached from this PC (" + service + "): " + e.Msg;
    return service + " to " + addr + " failed: " + e.Msg;
}

}  // namespace nelvar
