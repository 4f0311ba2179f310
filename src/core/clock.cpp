/*
 * Turns clock times into local date texts. Each formatter first breaks the time down in the host's
 * zone; fmtRFC3339 adds the offset from zoneOffset, and fmtRFC3339Frac inserts the fraction into
 * its result.
 */
#include "core/clock.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace nelvar {

namespace {

std::tm localTm(Clock::time_point t) { return fmt::localtime(Clock::to_time_t(t)); }

}  // namespace

// Reads the same instant as local and as UTC time and subtracts them, dates included. At 23:30 UTC
// in a zone one hour ahead, local time is 00:30 the next day: 86400 + 1800 - 84600 = 3600.
long zoneOffset(Clock::time_point t) {
    std::time_t s = Clock::to_time_t(t);
    std::tm l = fmt::localtime(s), g = fmt::gmtime(s);
    using namespace std::chrono;
    auto days = [](const std::tm& x) {
        return sys_days(year(x.tm_year + 1900) / month(static_cast<unsigned>(x.tm_mon + 1)) /
                        day(static_cast<unsigned>(x.tm_mday)))
            .time_since_epoch()
            .count();
    };
    auto secs = [&](const std::tm& x) {
        return static_cast<long>(days(x)) * 86400 + x.tm_hour * 3600 + x.tm_min * 60 + x.tm_sec;
    };
    return secs(l) - secs(g);
}

std::string fmtStamp(Clock::time_point t) {
    std::tm x = localTm(t);
    int year = x.tm_year + 1900;
    // The digit writer has exactly four places for the year and cannot write a minus sign.
    if (year < 0 || year > 9999)
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, x.tm_mon + 1, x.tm_mday,
                           x.tm_hour, x.tm_min, x.tm_sec);
    // Every command that changes the configuration stamps a history row: digits by hand
    // cost a fraction of a format call.
    std::string s = "0000-00-00 00:00:00";
    // Fills the field from its last digit, so 7 in width 2 becomes 07.
    auto put = [&](size_t at, int v, size_t width) {
        for (size_t i = width; i-- > 0; v /= 10) s[at + i] = static_cast<char>('0' + v % 10);
    };
    put(0, year, 4);
    put(5, x.tm_mon + 1, 2);
    put(8, x.tm_mday, 2);
    put(11, x.tm_hour, 2);
    put(14, x.tm_min, 2);
    put(17, x.tm_sec, 2);
    return s;
}

std::string fmtRFC3339(Clock::time_point t) {
    std::tm x = localTm(t);
    std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", x.tm_year + 1900,
                                x.tm_mon + 1, x.tm_mday, x.tm_hour, x.tm_min, x.tm_sec);
    long off = zoneOffset(t);
    if (off == 0) return s + "Z";
    char sign = off < 0 ? '-' : '+';
    // The sign is already kept, so -12600 gives 3 and 30, or -03:30.
    off = off < 0 ? -off : off;
    return s + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

std::string fmtRFC3339Frac(Clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count() % 1000000000;
    // Before 1970 the remainder is negative: -0.25 s becomes .75 after second -1.
    if (ns < 0) ns += 1000000000;
    Clock::time_point whole = t - duration_cast<Clock::duration>(nanoseconds(ns));
    std::string s = fmtRFC3339(whole);
    if (ns == 0) return s;
    std::string frac = fmt::format(".{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    // The zone begins at the first "Z", "+" or "-" after the time of day.
    size_t zone = s.find_first_of("Z+-", 19);
    return s.insert(zone == std::string::npos ? s.size() : zone, frac);
}

}  // namespace nelvar
