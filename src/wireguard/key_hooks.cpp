// The keys of a WireGuard interface row: a new interface gets a fresh private key unless one
// is given, and the public key follows the private key. Laid over the configuration's own
// interface hooks, so that the configuration need not know WireGuard's key arithmetic.
#include <tuple>
#include <utility>

#include "core/hooks.h"
#include "core/router.h"
#include "wireguard/keys.h"

namespace nelvar {

namespace {

const std::string kInterface = "/interface";

Err fillKeys(Item& it) {
    WgKey priv;
    if (it.get("private-key").empty()) {
        priv = wgNewPrivate();
        it["private-key"] = wgKeyText(priv);
    } else {
        bool ok;
        std::tie(priv, ok) = wgParseKey(it.get("private-key"));
        if (!ok) return trap("invalid value for argument private-key");
    }
    it["public-key"] = wgKeyText(wgPublic(priv));
    return std::nullopt;
}

}  // namespace

void registerKeyHooks() {
    AddHook add = addHooks[kInterface];
    addHooks[kInterface] = [add](Router& r, const Menu& m, Item& it) -> Err {
        if (it.get("type") == "wg")
            if (Err e = fillKeys(it)) return e;
        return add ? add(r, m, it) : std::nullopt;
    };
    AfterSetHook afterSet = afterSetHooks[kInterface];
    afterSetHooks[kInterface] = [afterSet](Router& r, Item& it, const Item& old) {
        if (it.get("type") == "wg" && it.get("private-key") != old.get("private-key")) {
            // A key that does not parse stays stored as typed; the public key keeps its value.
            auto [priv, ok] = wgParseKey(it.get("private-key"));
            if (ok) it["public-key"] = wgKeyText(wgPublic(priv));
        }
        if (afterSet) afterSet(r, it, old);
    };
}

}  // namespace nelvar
