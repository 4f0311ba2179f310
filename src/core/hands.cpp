#include "core/hands.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/access.h"
#include "core/router.h"
#include "core/schema.h"

namespace nelvar {

namespace {

// Where a file row keeps the hands its contents came through: a list of [name, id of the
// user's row then, limit], each with the policies of stored code that held it then as a list
// of [what, policy] where there were any. Internal, so no command of a user sets or shows it.
const char* const kFileHands = "_by";
// The names among them that only put the file where it stands, a list.
const char* const kFileMovers = "_moved";

// A row that no user has: who names it holds nothing.
const std::shared_ptr<const Item>& goneRow() {
    static const auto gone = std::make_shared<const Item>();
    return gone;
}

// The record of hands as a file row keeps it; the caller holds the router lock.
std::string encodeHands(Router& r, const Hands& hands) {
    nlohmann::json list = nlohmann::json::array();
    for (const Identity& who : *hands) {
        const std::string name = loginName(who.User);
        std::string id;
        if (who.Row)
            id = who.Row->get(".id");
        else if (ItemP row = r.byName("/user", name))
            id = row->get(".id");
        auto entry = nlohmann::json::array({name, id, who.Limit});
        if (who.Bounds && !who.Bounds->empty()) {
            auto bounds = nlohmann::json::array();
            for (const Identity::Bound& b : *who.Bounds)
                bounds.push_back(nlohmann::json::array({b.What, b.Policy}));
            entry.push_back(std::move(bounds));
        }
        list.push_back(std::move(entry));
    }
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Hands decodeHands(Router& r, const std::string& text) {
    const auto list = nlohmann::json::parse(text, nullptr, false);
    // A record that cannot be read names nobody whose rights could bind the text, so it holds
    // nothing rather than counting as the admin's.
    auto nobody = [] { return handOf(Identity{"(unreadable)", 0, nullptr, goneRow()}); };
    if (!list.is_array() || list.empty()) return nobody();
    std::vector<Identity> out;
    for (const auto& e : list) {
        if (!e.is_array() || e.size() < 3 || e.size() > 4 || !e[0].is_string() ||
            !e[1].is_string() || !e[2].is_number_unsigned())
            return nobody();
        Identity who{e[0].get<std::string>(), e[2].get<Rights>()};
        if (e.size() == 4) {
            if (!e[3].is_array()) return nobody();
            auto bounds = std::make_shared<std::vector<Identity::Bound>>();
            for (const auto& b : e[3]) {
                if (!b.is_array() || b.size() != 2 || !b[0].is_string() || !b[1].is_string())
                    return nobody();
                const std::string policy = b[1].get<std::string>();
                bounds->push_back({policyRights(policy), b[0].get<std::string>(), policy});
            }
            who.Bounds = std::move(bounds);
        }
        // The row it wrote as, still standing under its name: a user removed or replaced since
        // is someone else, whatever the name's new holder may do.
        ItemP row = r.byName("/user", who.User);
        who.Row = row && row->get(".id") == e[1].get<std::string>() ? row : goneRow();
        out.push_back(std::move(who));
    }
    return std::make_shared<const std::vector<Identity>>(std::move(out));
}

// The hands of what ctx writes: its user's and what its job had read. None for the program.
Hands handsOfWrite(const Ctx& ctx) {
    if (ctx.isProgram()) return ctx.Read;
    return joinHands(handOf(ctx.Who), ctx.Read);
}

void keepHands(Router& r, Item& fileRow, const Hands& hands) {
    if (!hands || hands->empty())
        fileRow.erase(kFileHands);
    else
        fileRow.put(kFileHands, encodeHands(r, hands));
}

std::set<std::string> movers(const Item& fileRow) {
    std::set<std::string> names;
    const auto list = nlohmann::json::parse(fileRow.get(kFileMovers), nullptr, false);
    if (list.is_array())
        for (const auto& n : list)
            if (n.is_string()) names.insert(n.get<std::string>());
    return names;
}

}  // namespace

Hands handOf(const Identity& who) {
    return std::make_shared<const std::vector<Identity>>(std::vector<Identity>{who});
}

Hands joinHands(const Hands& a, const Hands& b) {
    if (!a || a == b) return b;
    if (!b) return a;
    std::vector<Identity> out = *a;
    for (const Identity& id : *b) {
        auto same = std::find_if(out.begin(), out.end(), [&](const Identity& o) {
            return loginName(o.User) == loginName(id.User);
        });
        if (same == out.end()) {
            out.push_back(id);
            continue;
        }
        same->Limit &= id.Limit;
        same->Bounds = joinBounds(same->Bounds, id.Bounds);
        // Two users that had the name one after the other: the earlier one's text lends the
        // later one nothing, and the later one's rights are not the earlier one's.
        if (!sameUser(*same, id)) same->Row = goneRow();
    }
    return std::make_shared<const std::vector<Identity>>(std::move(out));
}

bool sameUser(const Identity& a, const Identity& b) {
    return loginName(a.User) == loginName(b.User) && (!a.Row || !b.Row || a.Row == b.Row);
}

Identity withinHands(Router& r, Identity who, const Hands& hands) {
    if (!hands) return who;
    for (const Identity& m : *hands)
        if (sameUser(m, who)) narrowBy(who, m);
    const Identity self = who;
    for (const Identity& m : *hands)
        if (!sameUser(m, self)) who = actingFor(r, who, m);
    return who;
}

std::string handName(const Identity& hand) {
    const std::string bounds = boundsOf(hand);
    return loginName(hand.User) + (bounds.empty() ? "" : " (" + bounds + ")");
}

namespace {

// The hands that lack a right who holds.
std::vector<const Identity*> binders(Router& r, const Identity& who, const Hands& hands) {
    std::vector<const Identity*> out;
    if (!hands) return out;
    const Rights own = heldRights(r, who);
    for (const Identity& m : *hands)
        if ((own & ~heldRights(r, m)) != 0) out.push_back(&m);
    return out;
}

std::string namesOf(const std::vector<const Identity*>& hands) {
    std::string names;
    for (const Identity* m : hands) names += (names.empty() ? "" : ", ") + handName(*m);
    return names;
}

}  // namespace

std::string bindingHands(Router& r, const Identity& who, const Hands& hands) {
    return namesOf(binders(r, who, hands));
}

void narrowBy(Identity& who, const Identity& hand) {
    who.Limit &= hand.Limit;
    who.Bounds = joinBounds(who.Bounds, hand.Bounds);
}

Hands fileHands(Router& r, const Item& fileRow) {
    const std::string& text = fileRow.get(kFileHands);
    if (text.empty()) return nullptr;
    return decodeHands(r, text);
}

void wroteFile(Router& r, Item& fileRow, const Ctx& ctx) {
    keepHands(r, fileRow, handsOfWrite(ctx));
    fileRow.erase(kFileMovers);
}

void placedFile(Router& r, Item& fileRow, const Ctx& ctx) {
    const Hands placed = handsOfWrite(ctx);
    if (!placed) return;
    const Hands before = fileHands(r, fileRow);
    std::set<std::string> moved = movers(fileRow);
    for (const Identity& who : *placed) {
        const std::string name = loginName(who.User);
        if (!before || std::none_of(before->begin(), before->end(),
                                    [&](const Identity& w) { return loginName(w.User) == name; }))
            moved.insert(name);
    }
    keepHands(r, fileRow, joinHands(before, placed));
    if (!moved.empty()) fileRow.put(kFileMovers, nlohmann::json(moved).dump());
}

std::string fileBinders(Router& r, const Identity& who, const Item& fileRow) {
    const Hands hands = fileHands(r, fileRow);
    const std::vector<const Identity*> bound = binders(r, who, hands);
    if (bound.empty()) return {};
    const std::set<std::string> moved = movers(fileRow);
    const bool onlyMoved = std::any_of(bound.begin(), bound.end(), [&](const Identity* m) {
        return moved.count(loginName(m->User)) > 0;
    });
    return fileRow.get("name") +
           (onlyMoved ? " was last written or moved by " : " was last written by ") +
           namesOf(bound);
}

const char* writtenField(const std::string& store) {
    if (store == "/file") return "contents";
    if (store == "/system/script") return "source";
    if (store == "/system/scheduler") return "on-event";
    return nullptr;
}

Hands textHands(Router& r, const std::string& store, const Item& row, const std::string& field) {
    const char* text = writtenField(store);
    if (!text || (!field.empty() && field != text)) return nullptr;
    if (store == "/file") return fileHands(r, row);
    // The same bound as a run of the row: taken out as text, its code holds no right its run
    // would not, so no change that holds the run (a rename, a comment) leaves its text wider.
    const char* kind = store == "/system/script" ? "text of script " : "text of scheduler entry ";
    return handOf(withinPolicy(storedOwner(row), kind + row.get("name"), row.get("policy")));
}

Hands codeUnder(Router& r, const std::string& root) {
    Hands hands;
    for (const char* store : {"/system/script", "/system/scheduler"}) {
        const std::string_view path(store);
        if (!root.empty() && path != root && !path.starts_with(root + "/")) continue;
        const Menu* m = menuAt(store);
        if (!m) continue;
        for (const ItemP& row : r.itemsOf(*m))
            hands = joinHands(hands, textHands(r, store, *row, writtenField(store)));
    }
    return hands;
}

}  // namespace nelvar
