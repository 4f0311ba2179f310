/*
 * Prints a duration in nanoseconds as clock text and reads both time forms back. parseROSTime
 * trims the text, takes off a minus sign and tries clockForm, then unitForm. Both read numbers
 * with digits and add them up with addScaled, which turn overflow into a failed parse instead of a
 * wrong time. Printing goes down to milliseconds, so finer parts of a duration do not survive a
 * round trip.
 */
#include "script/ros_time.h"

#include <cstdio>

#include "core/values.h"

namespace nelvar {

namespace {

constexpr int64_t kMS = 1000000;
constexpr int64_t kSec = 1000000000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits as a number; false on overflow or when there is none.
bool digits(std::string_view s, size_t& i, int64_t& out, size_t maxLen = 64) {
    size_t start = i;
    int64_t v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < maxLen) {
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, s[i] - '0', &v))
            return false;
        i++;
    }
    out = v;
    return i > start;
}

// sum += n * unit, false on overflow.
bool addScaled(int64_t& sum, int64_t n, int64_t unit) {
    int64_t part;
    return !__builtin_mul_overflow(n, unit, &part) && !__builtin_add_overflow(sum, part, &sum);
}

// [Nw][Nd]H:MM:SS[.fff]
bool clockForm(std::string_view s, int64_t& ns) {
    size_t i = 0;
    int64_t sum = 0, n;
    // mark is where the next part starts. Each try reads digits and goes back to mark when its
    // unit is missing: in "1d02:00:00" the 1 is first tried as weeks and then read again as days.
    size_t mark = i;
    if (digits(s, i, n) && i < s.size() && s[i] == 'w') {
        if (!addScaled(sum, n, 604800 * kSec)) return false;
        mark = ++i;
    }
    i = mark;
    if (digits(s, i, n) && i < s.size() && s[i] == 'd') {
        if (!addScaled(sum, n, 86400 * kSec)) return false;
        mark = ++i;
    }
    i = mark;
    int64_t h, m, sec;
    // The hours may have one digit or two; minutes and seconds need exactly two, which the
    // comparisons with start check.
    if (!digits(s, i, h, 2) || i >= s.size() || s[i++] != ':') return false;
    size_t start = i;
    if (!digits(s, i, m, 2) || i - start != 2) return false;
    if (i >= s.size() || s[i++] != ':') return false;
    start = i;
    if (!digits(s, i, sec, 2) || i - start != 2) return false;
    int64_t ms = 0;
    if (i < s.size() && s[i] == '.') {
        start = ++i;
        if (!digits(s, i, ms, 3)) return false;
        // The fraction is scaled up to milliseconds: ".5" reads 5 and becomes 500. A fourth digit
        // stays unread and fails the check for the end below.
        for (size_t k = i - start; k < 3; k++) ms *= 10;
    }
    if (i != s.size()) return false;
    if (!addScaled(sum, h, 3600 * kSec) || !addScaled(sum, m, 60 * kSec) ||
        !addScaled(sum, sec, kSec) || !addScaled(sum, ms, kMS))
        return false;
    ns = sum;
    return true;
}

// Groups of a number and a unit in the order w, d, h, m, s, ms, each at most once; only the
// seconds may carry a fraction.
bool unitForm(std::string_view s, int64_t& ns) {
    static constexpr int64_t units[] = {604800 * kSec, 86400 * kSec, 3600 * kSec,
                                        60 * kSec,     kSec,         kMS};
    int next = 0;
    int64_t sum = 0;
    size_t i = 0;
    while (i < s.size()) {
        int64_t n;
        if (!digits(s, i, n)) return false;
        int64_t frac = 0;
        bool hasFrac = false;
        if (i < s.size() && s[i] == '.') {
            hasFrac = true;
            size_t start = ++i;
            // scale / 10 is the worth of the next digit in nanoseconds, so ".25" adds 200000000
            // and 50000000. After nine digits further ones are read but add nothing.
            int64_t scale = kSec;
            while (i < s.size() && isDigit(s[i])) {
                scale /= 10;
                frac += (s[i] - '0') * scale;
                i++;
            }
            if (i == start) return false;
        }
        if (i >= s.size()) return false;
        int u;
        switch (s[i]) {
            case 'w':
                u = 0;
                break;
            case 'd':
                u = 1;
                break;
            case 'h':
                u = 2;
                break;
            case 'm':
                if (i + 1 < s.size() && s[i + 1] == 's') {
                    u = 5;
                    i++;
                } else {
                    u = 3;
                }
                break;
            case 's':
                u = 4;
                break;
            default:
                return false;
        }
        i++;
        // next is the lowest unit index still allowed, which enforces order and uniqueness
        // together: "1h30m" takes it to 3 and then 4, while "30m1h" fails because 2 is below 4.
        if (u < next || (hasFrac && u != 4)) return false;
        next = u + 1;
        if (!addScaled(sum, n, units[u]) || __builtin_add_overflow(sum, frac, &sum)) return false;
    }
    ns = sum;
    return next > 0;
}

}  // namespace

std::string fmtROSTime(int64_t ns) {
    // Negated as unsigned, because the most negative int64_t has no positive counterpart.
    uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
    uint64_t secs = u / kSec, ms = u / kMS % 1000;
    std::string out = ns < 0 ? "-" : "";
    char buf[48];
    if (secs / 604800 > 0) {
        std::snprintf(buf, sizeof buf, "%luw", static_cast<unsigned long>(secs / 604800));
        out += buf;
    }
    if (secs % 604800 / 86400 > 0) {
        std::snprintf(buf, sizeof buf, "%lud", static_cast<unsigned long>(secs % 604800 / 86400));
        out += buf;
    }
    // The clock part is written even when it is zero: 691200 s gives "1w1d00:00:00".
    std::snprintf(
        buf, sizeof buf, "%02lu:%02lu:%02lu", static_cast<unsigned long>(secs % 86400 / 3600),
        static_cast<unsigned long>(secs % 3600 / 60), static_cast<unsigned long>(secs % 60));
    out += buf;
    if (ms > 0) {
        std::snprintf(buf, sizeof buf, ".%03lu", static_cast<unsigned long>(ms));
        out += buf;
    }
    return out;
}

bool parseROSTime(std::string_view text, int64_t& ns) {
    std::string s = trimSpace(text);
    bool neg = !s.empty() && s[0] == '-';
    std::string_view body = std::string_view(s).substr(neg ? 1 : 0);
    if (body.empty()) return false;
    int64_t v;
    // A form sets v only when it succeeds, and ns keeps its value when both fail. Neither form
    // gives a negative v, so -v below cannot overflow.
    if (!clockForm(body, v) && !unitForm(body, v)) return false;
    ns = neg ? -v : v;
    return true;
}

}  // namespace nelvar
