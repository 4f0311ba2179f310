// The per-menu hooks that keep a router's configuration consistent while items are added,
// changed and removed, and that refresh live values before a read.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/types.h"

namespace nelvar {

// Fills the hook registries; called once by initProcess, before any router exists.
void registerMenuHooks();

// The groups that registerMenuHooks fills, one per source file.
void registerNetHooks();     // addresses, routes, interfaces, bridge ports, queues, clients
void registerSystemHooks();  // hotspot and PPP sessions, users, files, certificates
void registerClockHooks();   // the router clock
void registerServiceHooks();  // the management services

// Sets network to the address masked to its prefix length when network is empty and address
// holds an address with a prefix length.
void ipnetFill(Item& it);

// A calendar date as the clock accepts it: 2024-03-09, Mar/09/2024 or 03/09/2024.
struct Date {
    int year = 0, month = 0, day = 0;
};
std::optional<Date> parseDate(const std::string& text);

// The point in time with these fields in the host's local zone; out-of-range fields carry
// over as in calendar arithmetic. None when the result lies outside the clock's range.
std::optional<std::chrono::system_clock::time_point> timeDate(int64_t year, int64_t month,
                                                              int64_t day, int64_t hour,
                                                              int64_t minute, int64_t second);

}  // namespace nelvar
