// The router's network tools and device status commands: ping, traceroute, the bandwidth
// test, the ethernet and resource monitors, the wireless scan, certificate signing, the
// update check, the cable test and the live values of /system/resource and /sim/models.
#pragma once

namespace nelvar {

struct Router;
struct Item;

// Each registers its commands; at process start.
// Ping and traceroute, and the console's layout of them.
void registerPingCommands();
// The bandwidth test, the ethernet and resource monitors and the wireless scan.
void registerNetworkTools();
// Certificate signing, the update check, the cable test and the two get hooks.
void registerDeviceCommands();

// A whole number from 0 to n - 1 from the process's own pseudo-random source, not the
// simulation's: the tools must not shift what the simulation draws next.
int randBelow(int n);

// The get hook of /system/resource: writes the live resource values into its item. The
// caller holds the router lock.
void resourceGet(Router& r, Item& it);

}  // namespace nelvar
