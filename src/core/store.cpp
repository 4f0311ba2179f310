// The configuration store: lookups, validation and the add, set and remove paths with
// their hooks, dirty mark and watcher copies. The caller holds the router lock.

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <unordered_set>
#include <utility>

#include "core/engine.h"
#include "core/file_share.h"
#include "core/files.h"
#include "core/hooks.h"
#include "core/parts.h"
#include "core/router.h"
#include "core/values.h"

namespace nelvar {

namespace {

const std::string kInterface = "/interface";

bool startsWith(const std::string& s, char c) { return !s.empty() && s.front() == c; }

bool inMenu(const Menu& m, const Item& it) { return m.View.empty() || it.get("type") == m.TypeVal; }

// The menu whose table a view reads, or null for a menu with a table of its own.
const Menu* viewedMenu(const Menu& m) { return m.View.empty() ? nullptr : menuAt(m.View); }

const Field* fieldOf(const Menu& m, const Menu* viewed, const std::string& name) {
    if (const Field* f = m.field(name)) return f;
    return viewed ? viewed->field(name) : nullptr;
}

// Reads walk existing tables only, so that a lookup never leaves empty tables behind.
const std::vector<ItemP>* itemsIfAny(const Router& r, const std::string& store) {
    auto t = r.T.find(store);
    return t == r.T.end() ? nullptr : &t->second.Items;
}

// One IPv4 or IPv6 address without a zone; v4 tells whether it is an IPv4 address, also
// in the IPv4-mapped IPv6 form.
bool parseIP(const std::string& s, bool& v4) {
    if (s.find('%') != std::string::npos) return false;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(s, ec);
    if (ec) return false;
    v4 = a.is_v4() || a.to_v6().is_v4_mapped();
    return true;
}

bool validPrefix(const std::string& s, std::string& out) {
    size_t slash = s.find('/');
    bool v4 = false;
    if (slash == std::string::npos) {
        if (!parseIP(s, v4)) return false;
        out = s + (v4 ? "/32" : "/128");
        return true;
    }
    std::string addr = s.substr(0, slash), len = s.substr(slash + 1);
    if (!parseIP(addr, v4) || len.empty() || len.size() > 3) return false;
    if (!std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // Only the dotted form limits the length to 32; a mapped IPv6 text counts 128 bits.
    bool dotted = addr.find(':') == std::string::npos;
    if (std::stoi(len) > (dotted ? 32 : 128)) return false;
    out = s;
    return true;
}

const char* uniqueMessage(const std::string& store) {
    if (store == "/ppp/secret") return "failure: secret with the same name already exists";
    if (store == "/ip/hotspot/user")
        return "failure: already have user with this name for this server";
    if (store == "/user") return "failure: user with the same name already exists";
    if (store == kInterface) return "failure: already have interface with such name";
    return "failure: already have such name";
}

Item buildDefaults(const Menu& m) {
    Item it;
    if (const Menu* viewed = viewedMenu(m)) {
        for (const auto& f : viewed->Fields)
            if (!f.Def.empty()) it[f.Name] = f.Def;
        it.put("type", m.TypeVal);
    }
    for (const auto& f : m.Fields)
        if (!f.Def.empty()) it[f.Name] = f.Def;
    return it;
}

// The starting item of an add: copying a ready map is much cheaper than inserting the
// defaults one by one, which matters for bulk adds such as large firewall tables.
const Item& defaultsOf(const Menu& m, Item& scratch) {
    static const std::unordered_map<const Menu*, Item> ready = [] {
        std::unordered_map<const Menu*, Item> all;
        for (const Menu* menu : menuList) all.emplace(menu, buildDefaults(*menu));
        return all;
    }();
    if (auto d = ready.find(&m); d != ready.end()) return d->second;
    scratch = buildDefaults(m);
    return scratch;
}

template <class Map, class Fn>
void runHook(const Map& registry, const std::string& store, Fn&& call) {
    auto h = registry.find(store);
    if (h != registry.end() && h->second) call(h->second);
}

}  // namespace

std::vector<ItemP> Router::itemsOf(const Menu& m) {
    std::vector<ItemP> out;
    if (auto items = itemsIfAny(*this, m.Store()))
        for (const auto& it : *items)
            if (inMenu(m, *it)) out.push_back(it);
    return out;
}

ItemP Router::single(const std::string& menuPath) {
    Table& t = table(menuPath);
    if (t.Items.empty()) {
        auto it = std::make_shared<Item>();
        if (const Menu* m = menuAt(menuPath))
            for (const auto& f : m->Fields)
                if (!f.Def.empty()) (*it)[f.Name] = f.Def;
        t.add(it);
    }
    return t.Items.front();
}

ItemP Router::byName(const std::string& menuPath, const std::string& name) {
    const Menu* m = menuAt(menuPath);
    if (!m) return nullptr;
    auto t = T.find(m->Store());
    if (t == T.end()) return nullptr;
    return t->second.named(name, [m](const Item& it) { return inMenu(*m, it); });
}

Err nameRefusal(std::string_view name) {
    if (!readsOtherwise(name)) return std::nullopt;
    return trap(
        "failure: a name may not begin or end with white space, hold \",\" or \";\", "
        "or begin with \"*\"");
}

ItemP Router::namedExactly(const Menu& m, const std::string& text) {
    auto items = itemsIfAny(*this, m.Store());
    if (!items || text.empty()) return nullptr;
    const std::string& key = m.Unique.empty() ? std::string("name") : m.Unique;
    if (key == "name") {
        auto pick = [&m](const Item& it) { return inMenu(m, it); };
        if (ItemP it = T.find(m.Store())->second.named(text, pick)) return it;
    } else {
        for (const auto& it : *items)
            if (inMenu(m, *it) && it->get(key) == text) return it;
    }
    if (m.Store() == kInterface)
        for (const auto& it : *items)
            if (inMenu(m, *it) && it->get("default-name") == text) return it;
    return nullptr;
}

ItemP Router::keptName(const Menu& m, const std::string& ref) {
    if (!readsOtherwise(ref)) return nullptr;
    // An id stays an id, as findRef reads it.
    if (ref.front() == '*' && itemsIfAny(*this, m.Store()))
        if (ItemP it = T.find(m.Store())->second.byID(ref); it && inMenu(m, *it)) return nullptr;
    return namedExactly(m, ref);
}

ItemP Router::findRef(const Menu& m, const std::string& ref) {
    std::string text = trimSpace(ref);
    if (text.empty()) return nullptr;
    // A name kept from before names were bound is matched whole first; no row made since can
    // hold one, so the whole match can never stand in for the row the reference reads.
    if (text.size() != ref.size())
        if (ItemP it = namedExactly(m, ref)) return it;
    if (text.front() == '*') {
        auto items = itemsIfAny(*this, m.Store());
        ItemP it = items ? T.find(m.Store())->second.byID(text) : nullptr;
        if (it) return inMenu(m, *it) ? it : nullptr;
    }
    return namedExactly(m, text);
}

Err Router::targets(const Menu& m, const std::string& refs, std::vector<ItemP>& out) {
    out.clear();
    if (refs.empty()) return trap("no such item");
    const bool list = refs.find_first_of(",;") != std::string::npos;
    if (list)
        if (ItemP it = namedExactly(m, refs)) {
            out.push_back(std::move(it));
            return std::nullopt;
        }
    size_t start = 0;
    while (start <= refs.size()) {
        size_t end = refs.find_first_of(",;", start);
        if (end == std::string::npos) end = refs.size();
        if (end > start) {
            // A piece of a list is no whole reference: " hello" in "aaa, hello" is hello, not
            // a row an older configuration kept under " hello".
            const std::string piece = refs.substr(start, end - start);
            ItemP it = findRef(m, list ? trimSpace(piece) : piece);
            if (!it) {
                out.clear();
                return trap("no such item");
            }
            out.push_back(std::move(it));
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string Router::newID(const std::string& store) {
    // Bulk adds take two ids each (the item and its history row); a format call per id
    // showed in their cost.
    auto n = static_cast<uint64_t>(table(store).Next++);
    char buf[17];
    size_t at = sizeof buf;
    do {
        buf[--at] = "0123456789ABCDEF"[n & 0xF];
        n >>= 4;
    } while (n != 0);
    buf[--at] = '*';
    return std::string(buf + at, sizeof buf - at);
}

namespace {

// A field whose value is kept as given.
bool takesText(const Field& f) { return f.Kind == "str" || f.Kind == "text"; }

}  // namespace

Err Router::norm(const Menu&, const Field& f, const std::string& val, std::string& out) {
    const std::string& k = f.Kind;
    if (takesText(f)) {
        out = val;
        return std::nullopt;
    }
    auto invalid = [&] { return trap("invalid value for argument %s", f.Name.c_str()); };
    auto noMatch = [&] { return trap("input does not match any value of %s", f.Name.c_str()); };
    if (k == "bool") {
        if (!normBool(val, out)) return invalid();
        return std::nullopt;
    }
    if (val.empty()) {
        if (k == "ref" && f.Req) return noMatch();
        out.clear();
        return std::nullopt;
    }
    if (k == "int") {
        int64_t n;
        if (!parseInt(val, n) && !parseBytes(val, n)) return invalid();
        out = std::to_string(n);
    } else if (k == "dur") {
        int64_t ns;
        if (val == "none") {
            out = val;
        } else {
            if (!parseDur(val, ns)) return invalid();
            out = fmtDur(ns);
        }
    } else if (k == "ip") {
        bool v4;
        if (!parseIP(val, v4)) return invalid();
        out = val;
    } else if (k == "prefix") {
        if (!validPrefix(val, out)) return invalid();
    } else if (k == "enum") {
        if (std::find(f.Enum.begin(), f.Enum.end(), val) == f.Enum.end()) return noMatch();
        out = val;
    } else if (k == "ref") {
        if (std::find(f.Extra.begin(), f.Extra.end(), val) != f.Extra.end()) {
            out = val;
            return std::nullopt;
        }
        const Menu* target = menuAt(f.Ref);
        ItemP it = target ? findRef(*target, val) : nullptr;
        if (!it) return noMatch();
        out = it->get("name");
    } else {
        out = val;
    }
    return std::nullopt;
}

Err Router::checkUnique(const Menu& m, const Item& it, const std::string& val) {
    if (m.Unique.empty() || val.empty()) return std::nullopt;
    const std::string& store = m.Store();
    auto items = itemsIfAny(*this, store);
    if (!items) return std::nullopt;
    const std::string& id = it.get(".id");
    bool hotspotUser = store == "/ip/hotspot/user";
    std::vector<ItemP> same;
    if (m.Unique == "name") {
        same = T.find(store)->second.allNamed(val);
        items = &same;
    }
    for (const auto& other : *items) {
        if (other->get(m.Unique) != val) continue;
        if (other.get() == &it || (!id.empty() && other->get(".id") == id)) continue;
        if (hotspotUser) {
            const std::string &a = it.get("server"), &b = other->get("server");
            if (!a.empty() && !b.empty() && a != b && a != "all" && b != "all") continue;
        }
        return Trap{uniqueMessage(store), 0};
    }
    return std::nullopt;
}

std::string Router::autoName(const Menu& m) {
    std::unordered_set<std::string> taken;
    if (auto items = itemsIfAny(*this, kInterface))
        for (const auto& it : *items) taken.insert(it->get("name"));
    for (int n = 1;; n++) {
        std::string name = m.TypeVal + std::to_string(n);
        if (!taken.count(name)) return name;
    }
}

Router::Added Router::addItem(const Menu& m, const Args& args, bool internal) {
    if (m.NoAdd && !internal) return {nullptr, trap("no such command")};
    const Menu* viewed = viewedMenu(m);
    const std::string& store = m.Store();
    Item scratch;
    auto it = std::make_shared<Item>(defaultsOf(m, scratch));

    std::string v;
    for (const auto& [key, val] : args) {
        if (key == ".id" || startsWith(key, '_')) {
            if (internal) it->put(key, val);
            continue;
        }
        const Field* f = fieldOf(m, viewed, key);
        if (!f || (f->RO && !internal)) {
            if (!internal) return {nullptr, trap("unknown parameter %s", key.c_str())};
            it->put(key, val);
            continue;
        }
        if (internal && f->Kind != "bool") {
            it->put(key, val);
            continue;
        }
        if (takesText(*f) && takePreparedValue(val, v)) {
            // Moved, not copied: the router lock is held.
            (*it)[key] = std::move(v);
            continue;
        }
        if (auto e = norm(m, *f, val, v)) return {nullptr, e};
        it->put(key, v);
    }

    std::string missing;
    for (const auto& f : m.Fields)
        if (f.Req && !it->has(f.Name)) missing += (missing.empty() ? "" : ", ") + f.Name;
    if (!missing.empty())
        return {nullptr, trap("missing value(s) of argument(s) %s", missing.c_str())};

    if (!internal)
        if (Err e = nameRefusal(it->get("name"))) return {nullptr, e};
    if (!m.Unique.empty()) {
        if (!it->has(m.Unique) && store == kInterface) (*it)["name"] = autoName(m);
        if (auto e = checkUnique(m, *it, it->get(m.Unique))) return {nullptr, e};
    }
    if (!it->has(".id")) (*it)[".id"] = newID(store);

    Err refused;
    runHook(addHooks, store, [&](const AddHook& h) { refused = h(*this, m, *it); });
    if (refused) return {nullptr, refused};
    table(store).add(it);
    runHook(afterAddHooks, store, [&](const AfterAddHook& h) { h(*this, *it); });
    if (!it->B("dynamic")) markDirty();
    notify(store, *it);
    return {it, std::nullopt};
}

Err Router::setItem(const Menu& m, const ItemP& target, const Args& args, bool internal) {
    // Hooks may remove the item from its table while it is being changed.
    const ItemP it = target;
    if (m.NoSet && !internal) return trap("no such command");
    const Menu* viewed = viewedMenu(m);
    const std::string& store = m.Store();

    Args changes;
    for (const auto& [key, val] : args) {
        if (key == ".id" || key == "numbers") continue;
        if (startsWith(key, '_')) {
            if (internal) changes[key] = val;
            continue;
        }
        const Field* f = fieldOf(m, viewed, key);
        if (!f) {
            if (!internal) return trap("unknown parameter %s", key.c_str());
            changes[key] = val;
            continue;
        }
        if (f->RO && !internal) {
            // The clock takes its time and date as typed; its set hook reads them.
            if (store == "/system/clock") {
                changes[key] = val;
                continue;
            }
            if (!(store == "/ip/hotspot/active" && key == "comment"))
                return trap("failure: can not set read-only property %s", key.c_str());
        }
        // A file's megabytes come copied already (PreparedContents): the router lock is held.
        std::string v;
        if (!(takesText(*f) && takePreparedValue(val, v))) {
            if (!internal || f->Kind == "bool") {
                if (auto e = norm(m, *f, val, v)) return e;
            } else {
                v = val;
            }
        }
        changes[key] = std::move(v);
    }

    // The test sees the item as it would be after the change, so that a hotspot user's new
    // server counts; it runs again when the set hook rewrote the unique value.
    std::string tested;
    auto uniqueTest = [&]() -> Err {
        if (m.Unique.empty()) return std::nullopt;
        auto u = changes.find(m.Unique);
        bool server = store == "/ip/hotspot/user" && changes.count("server");
        if (u == changes.end() && !server) return std::nullopt;
        if (u != changes.end() && u->second.empty())
            return trap("invalid value for argument %s", m.Unique.c_str());
        Item after = *it;
        for (const auto& [k, v] : changes) after.put(k, v);
        tested = after.get(m.Unique);
        return checkUnique(m, after, tested);
    };
    if (auto e = uniqueTest()) return e;

    // The old row for the after-set hooks; a large value the set replaces is not copied
    // here but moved over below, as it leaves the row.
    Item old;
    for (const auto& [k, v] : *it)
        if (v.size() < Item::kShareFrom || !changes.count(k)) old.emplace_hint(old.end(), k, v);
    if (!internal) {
        Err refused;
        runHook(setHooks, store, [&](const SetHook& h) { refused = h(*this, m, *it, changes); });
        if (refused) return refused;
        auto u = m.Unique.empty() ? changes.end() : changes.find(m.Unique);
        if (u != changes.end() && u->second != tested)
            if (auto e = uniqueTest()) return e;
        if (auto n = changes.find("name"); n != changes.end() && n->second != it->get("name"))
            if (Err e = nameRefusal(n->second)) return e;
    }
    // A rename or a comment leaves the shared value as it is; a save would copy it again.
    if (it->shared && changes.count(it->shared->key)) it->shared.reset();
    // Moved, not copied: a file's contents may be megabytes, and the router lock is held.
    for (auto& [k, v] : changes) {
        auto was = it->find(k);
        if (was != it->end() && !old.count(k)) old.emplace(k, std::move(was->second));
        if (v.empty()) {
            if (was != it->end()) it->erase(was);
        } else if (was != it->end()) {
            was->second = std::move(v);
        } else {
            it->emplace(k, std::move(v));
        }
    }
    const std::string& oldName = old.get("name");
    if (!oldName.empty() && it->get("name") != oldName) renameRefs(store, oldName, it->get("name"));
    runHook(afterSetHooks, store, [&](const AfterSetHook& h) { h(*this, *it, old); });
    // A rename may also move other items (a folder's files), in this store or another.
    if (it->get("name") != oldName)
        for (const auto& [path, t] : T) t.renamed();
    if (!it->B("dynamic")) markDirty();
    notify(store, *it);
    return std::nullopt;
}

namespace {

// What guards a user's removal, before any hook runs.
Err protection(const Menu& m, const Item& it) {
    if (m.NoRemove) return trap("failure: can not remove this item");
    if (it.B("_default")) return trap("failure: default item can not be removed");
    const std::string& type = it.get("type");
    if (m.Store() == kInterface && (type == "ether" || type == "wlan" || type == "wifi"))
        return trap("failure: can not remove %s interface", type.c_str());
    return std::nullopt;
}

}  // namespace

Err Router::removeItem(const Menu& m, const ItemP& target, bool internal) {
    // The caller's pointer may be the table's own slot, which the erase below destroys.
    const ItemP it = target;
    const std::string& store = m.Store();
    const std::string id = it->get(".id");
    auto t = T.find(store);
    if (t == T.end() || !t->second.holds(it)) return std::nullopt;

    if (!internal)
        if (Err e = protection(m, *it)) return e;
    Err refused;
    runHook(delHooks, store, [&](const DelHook& h) { refused = h(*this, *it, internal); });
    if (refused) return refused;

    // The hook may have reshaped the table, so the item is looked up again.
    table(store).erase(it);
    runHook(afterDelHooks, store, [&](const AfterDelHook& h) { h(*this, *it); });
    if (!it->B("dynamic")) markDirty();
    if (!watchers.empty()) notify(store, Item{{".id", id}, {".dead", "true"}});
    return std::nullopt;
}

Err Router::removeItems(const Menu& m, const std::vector<ItemP>& items, bool internal) {
    const std::string& store = m.Store();
    if (delHooks.count(store) || afterDelHooks.count(store)) {
        for (const auto& it : items)
            if (Err e = removeItem(m, it, internal); e && !isHandled(e)) return e;
        return std::nullopt;
    }
    // Without hooks nothing can change the table between two removals: the items go in one
    // pass, up to the first one that may not go.
    auto t = T.find(store);
    if (t == T.end()) return std::nullopt;
    std::unordered_set<const Item*> going;
    Err refused;
    for (const auto& it : items) {
        if (!internal)
            if ((refused = protection(m, *it))) break;
        if (ItemP own = t->second.byID(it->get(".id")); own && own != it)
            going.insert(own.get());
        else
            going.insert(it.get());
    }
    std::vector<std::string> gone;
    bool changed = false;
    t->second.eraseIf([&](const ItemP& it) {
        if (!going.count(it.get())) return false;
        if (!it->B("dynamic")) changed = true;
        if (!watchers.empty()) gone.push_back(it->get(".id"));
        return true;
    });
    if (changed) markDirty();
    for (const auto& id : gone) notify(store, Item{{".id", id}, {".dead", "true"}});
    return refused;
}

void Router::removeWhere(const std::string& menuPath,
                         const std::function<bool(const Item&)>& pred) {
    const Menu* m = menuAt(menuPath);
    if (!m) return;
    std::vector<ItemP> picked;
    for (const auto& it : itemsOf(*m))
        if (pred(*it)) picked.push_back(it);
    removeItems(*m, picked, true);
}

void Router::renameRefs(const std::string& store, const std::string& oldName,
                        const std::string& newName) {
    const std::vector<std::string>* listed = nullptr;
    if (auto rf = refFields.find(store); rf != refFields.end()) listed = &rf->second;
    std::vector<const Field*> fields;
    for (const Menu* m : menuList) {
        fields.clear();
        for (const auto& f : m->Fields) {
            const Menu* target = f.Ref.empty() ? nullptr : menuAt(f.Ref);
            bool refers =
                (target && target->Store() == store) ||
                (listed && std::find(listed->begin(), listed->end(), f.Name) != listed->end());
            if (refers) fields.push_back(&f);
        }
        if (fields.empty()) continue;
        auto items = itemsIfAny(*this, m->Store());
        if (!items) continue;
        for (const auto& it : *items) {
            if (!inMenu(*m, *it)) continue;
            for (const Field* f : fields) {
                auto v = it->find(f->Name);
                if (v != it->end() && v->second == oldName) it->put(f->Name, newName);
            }
        }
    }
    // Rates belong to interfaces; other stores may hold an unrelated item of the same name.
    if (sim && store == kInterface && simCalls.renameInterface)
        simCalls.renameInterface(*sim, oldName, newName);
}

Item Router::out(const Menu& m, const Item& it) const { return ShownFields(m).of(it); }

void Router::notify(const std::string& store, const Item& copy) {
    if (watchers.empty()) return;
    // A large file content goes to the listeners as the buffer the saves share, without the
    // value itself: a listener that stops reading then holds what the row holds anyway, not a
    // copy of megabytes per change.
    Item light;
    if (store == "/file")
        if (auto big = sharedContent(copy)) {
            for (const auto& [k, v] : copy)
                if (k != big->key) light.emplace_hint(light.end(), k, v);
            light.shared = std::move(big);
        }
    const Item& sent = light.shared ? light : copy;
    for (auto& [key, w] : watchers)
        if (w.store == store && w.ch) w.ch->offer(sent);
}

}  // namespace nelvar
