#include "core/hands.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/access.h"
#include "core/router.h"

namespace nelvar {

namespace {

// Where a file row keeps the hands its contents came through: a list of [name, id of the
// user's row then, limit]. Internal, so no command of a user sets or shows it.
const char* const kFileHands = "_by";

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
        list.push_back(nlohmann::json::array({name, id, who.Limit}));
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
        if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_string() ||
            !e[2].is_number_unsigned())
            return nobody();
        Identity who{e[0].get<std::string>(), e[2].get<Rights>()};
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
        if (sameUser(m, who)) who.Limit &= m.Limit;
    const Identity self = who;
    for (const Identity& m : *hands)
        if (!sameUser(m, self)) who = actingFor(r, who, m);
    return who;
}

std::string bindingHands(Router& r, const Identity& who, const Hands& hands) {
    std::string names;
    if (!hands) return names;
    const Rights own = heldRights(r, who);
    for (const Identity& m : *hands)
        if ((own & ~heldRights(r, m)) != 0)
            names += (names.empty() ? "" : ", ") + loginName(m.User);
    return names;
}

Hands fileHands(Router& r, const Item& fileRow) {
    const std::string& text = fileRow.get(kFileHands);
    if (text.empty()) return nullptr;
    return decodeHands(r, text);
}

void wroteFile(Router& r, Item& fileRow, const Ctx& ctx) { keepHands(r, fileRow, handsOfWrite(ctx)); }

void placedFile(Router& r, Item& fileRow, const Ctx& ctx) {
    const Hands placed = handsOfWrite(ctx);
    if (placed) keepHands(r, fileRow, joinHands(fileHands(r, fileRow), placed));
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
    const std::string& owner = row.get("owner");
    return handOf(Identity{owner.empty() ? "admin" : owner});
}

}  // namespace nelvar
