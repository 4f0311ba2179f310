// The factory configuration of a router and the small tools it is made with: MAC numbering,
// the baseline of factory items, random hexadecimal text and the Wi-Fi passphrase setting.
// The Router methods (factoryDefaultsMode, nextMAC, add, setS, syncSimPorts) are declared in
// core/router.h and defined in config/defaults.cpp.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace nelvar {

struct Router;

// Writes the item's _base: its visible keys and values as the factory made them.
void markBaseline(Item& it);
// The factory values recorded by markBaseline, or none for an item without them.
std::optional<std::map<std::string, std::string>> baseline(const Item& it);

// The first word of a version text such as "7.18.2 (stable)"; that of the default version
// option when the text has none.
std::string versionWord(const std::string& ver);

// n bytes of the cryptographic random source as 2n upper-case hexadecimal digits.
std::string randHex(int n);

// n characters drawn evenly from the alphabet with the cryptographic random source.
std::string randomText(std::string_view alphabet, size_t n);

// The passphrase that the factory configuration gives Wi-Fi 6 radios: 10 lower-case letters
// and digits, drawn once per process from the cryptographic random source, so that no two
// installations share a known key.
const std::string& factoryWifiPassphrase();

// The parts of the default configuration, each added at its fixed point of the factory
// configuration (config/defconf.cpp).
void defconfNetwork(Router& r);
void defconfHotspot(Router& r);
void defconfPPPoE(Router& r);
void defconfQueue(Router& r);
void defconfScripts(Router& r);

}  // namespace nelvar
