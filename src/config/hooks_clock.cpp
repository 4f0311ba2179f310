// The router clock (/system/clock).
#include <fmt/chrono.h>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>

#include "config/hooks_menu.h"
#include "core/clock.h"
#include "core/hooks.h"
#include "core/router.h"

namespace nelvar {

namespace {

using namespace std::chrono;

// The clock stays within 1970 .. 2200: beyond that its nanosecond offset would overflow.
constexpr int64_t kClockMax = 7258118400;  // 2200-01-01 00:00:00

// Uses fmt's version because std::localtime returns a pointer to a buffer shared by all threads.
std::tm localParts(system_clock::time_point t) {
    return fmt::localtime(system_clock::to_time_t(t));
}

// Seconds since 1970 of a local calendar reading, as if the local zone were UTC; months,
// days and seconds out of their ranges carry over. None far outside any usable year.
std::optional<int64_t> civilSeconds(int64_t year, int64_t month, int64_t day, int64_t secOfDay) {
    // Division truncates towards zero, so months below 1 need their own formula. Month 14 of 2023
    // becomes February 2024; month 0 of 2024 becomes December 2023.
    year += (month - 1) >= 0 ? (month - 1) / 12 : (month - 12) / 12;
    month = ((month - 1) % 12 + 12) % 12 + 1;
    // Checked after the carry and before the narrowing below, as std::chrono::year only holds
    // values up to 32767 either way.
    if (year < -30000 || year > 30000) return std::nullopt;
    sys_days first =
        year_month_day{std::chrono::year(static_cast<int>(year)),
                       std::chrono::month(static_cast<unsigned>(month)), std::chrono::day(1)};
    // The day is added as a count, not checked against the month: 31 February 2024 lands on 2
    // March.
    return (first.time_since_epoch().count() + day - 1) * 86400 + secOfDay;
}

// Reads "h:m:s": blanks before a number are skipped, a sign is allowed, the rest is ignored.
bool readClockTime(const std::string& text, std::array<int, 3>& hms) {
    const char* p = text.data();
    const char* end = p + text.size();
    for (int i = 0; i < 3; i++) {
        if (i > 0) {
            if (p == end || *p != ':') return false;
            p++;
        }
        while (p != end && std::isspace(static_cast<unsigned char>(*p))) p++;
        bool neg = false;
        if (p != end && (*p == '+' || *p == '-')) neg = *p++ == '-';
        // A digit is required here because from_chars would take a minus sign itself, letting
        // "+-5" through. It also means the parsed number is never negative, so negating it cannot
        // overflow.
        if (p == end || !std::isdigit(static_cast<unsigned char>(*p))) return false;
        auto [next, ec] = std::from_chars(p, end, hms[i]);
        if (ec != std::errc()) return false;
        if (neg) hms[i] = -hms[i];
        p = next;
    }
    return true;
}

// Reads exactly n digits starting at from. The callers ask for at most four, so out cannot
// overflow.
bool digits(const std::string& s, size_t from, size_t n, int& out) {
    if (from + n > s.size()) return false;
    out = 0;
    for (size_t i = from; i < from + n; i++) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Returns 1 to 12 in any letter case, or 0 for an unknown name, which parseDate takes as a
// failure.
int monthByName(const std::string& s) {
    static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
    if (s.size() != 3) return 0;
    std::string low;
    for (char c : s) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; i < 12; i++)
        if (low == names[i]) return i + 1;
    return 0;
}

// Moves the router clock so that it reads target now.
void moveClock(Router& r, system_clock::time_point present, system_clock::time_point target) {
    // Only the offset changes, so the clock keeps running from the target. present must be the
    // reading from which the target was worked out; a clock at 10:00:00.4 set to 12:00:00 gains
    // 1:59:59.6.
    r.clockOff.store(r.clockOff.load() + duration_cast<Clock::duration>(target - present));
}

// Takes time and date out of changes, since they act on the clock offset rather than being stored
// as text. Time goes first, and the date step reads the moved clock again, so it keeps the new
// time of day. At 2024-03-09 10:00:00, time 25:00:00 gives 2024-03-10 01:00:00; a date of
// 2024-05-01 in the same command then gives 2024-05-01 01:00:00.
Err clockSet(Router& r, const Menu&, Item&, Args& changes) {
    auto time = changes.extract("time");
    auto date = changes.extract("date");
    if (time) {
        std::array<int, 3> hms{};
        auto present = r.now();
        std::tm tm = localParts(present);
        std::optional<system_clock::time_point> target;
        if (readClockTime(time.mapped(), hms))
            target = timeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, hms[0], hms[1], hms[2]);
        if (!target) return trap("invalid value for argument time");
        moveClock(r, present, *target);
    }
    if (date) {
        auto present = r.now();
        std::tm tm = localParts(present);
        auto d = parseDate(date.mapped());
        std::optional<system_clock::time_point> target;
        if (d) target = timeDate(d->year, d->month, d->day, tm.tm_hour, tm.tm_min, tm.tm_sec);
        if (!target) return trap("invalid value for argument date");
        moveClock(r, present, *target);
    }
    return std::nullopt;
}

// Reads the clock once, so that date, time and offset all describe the same instant even around
// midnight or a change of daylight saving.
void clockGet(Router& r, Item& it) {
    auto present = r.now();
    std::string stamp = fmtStamp(present);
    it["date"] = stamp.substr(0, 10);
    it["time"] = stamp.substr(11);
    char buf[32];
    long offset = zoneOffset(present);
    // The sign is printed apart from the magnitude, because both the quotient and the remainder of
    // a negative offset would carry it: -12600 seconds gives -03:30.
    long mag = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%s%02d:%02d", offset < 0 ? "-" : "+",
                  static_cast<int>(mag / 3600), static_cast<int>(mag % 3600 / 60));
    it["gmt-offset"] = buf;
}

}  // namespace

// Length and separator positions pick the format, then each field must be all digits or a known
// month name.
std::optional<Date> parseDate(const std::string& s) {
    Date d;
    bool fits = false;
    if (s.size() == 10 && s[4] == '-' && s[7] == '-')
        fits = digits(s, 0, 4, d.year) && digits(s, 5, 2, d.month) && digits(s, 8, 2, d.day);
    else if (s.size() == 11 && s[3] == '/' && s[6] == '/')
        fits = (d.month = monthByName(s.substr(0, 3))) != 0 && digits(s, 4, 2, d.day) &&
               digits(s, 7, 4, d.year);
    else if (s.size() == 10 && s[2] == '/' && s[5] == '/')
        fits = digits(s, 0, 2, d.month) && digits(s, 3, 2, d.day) && digits(s, 6, 4, d.year);
    if (!fits) return std::nullopt;
    year_month_day ymd{std::chrono::year(d.year), std::chrono::month(d.month),
                       std::chrono::day(d.day)};
    // Refuses days that do not exist, such as 30 February, which timeDate would otherwise carry
    // into March.
    if (!ymd.ok()) return std::nullopt;
    return d;
}

std::optional<system_clock::time_point> timeDate(int64_t year, int64_t month, int64_t day,
                                                 int64_t hour, int64_t minute, int64_t second) {
    // Carried over here in 64 bits, so that mktime only ever sees fields in their ranges.
    auto civil = civilSeconds(year, month, day, hour * 3600 + minute * 60 + second);
    // This first check treats the reading as UTC and keeps the fields given to mktime within 1970
    // to 2199.
    if (!civil || *civil < 0 || *civil >= kClockMax) return std::nullopt;
    int64_t local = *civil;
    auto days = floor<std::chrono::days>(sys_seconds{seconds{local}});
    year_month_day ymd{days};
    hh_mm_ss hms{sys_seconds{seconds{local}} - days};
    std::tm tm{};
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_hour = static_cast<int>(hms.hours().count());
    tm.tm_min = static_cast<int>(hms.minutes().count());
    tm.tm_sec = static_cast<int>(hms.seconds().count());
    // A negative value makes mktime work out itself whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // Checked again because the zone shifts the result: 1970-01-01 00:30 at UTC+1 is -1800. It
    // also catches the -1 that mktime returns on failure.
    if (t < 0 || t >= kClockMax) return std::nullopt;
    return system_clock::from_time_t(t);
}

void registerClockHooks() {
    setHooks["/system/clock"] = clockSet;
    getHooks["/system/clock"] = clockGet;
}

}  // namespace nelvar
