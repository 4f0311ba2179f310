// The verbs that read or reorder whole stores: print, listen, move, the command history,
// counter resets, and the key order every interface shows an item in.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "core/access.h"
#include "core/clock.h"
#include "core/engine.h"
#include "core/hooks.h"
#include "core/router.h"
#include "core/values.h"

namespace nelvar {

namespace {

std::vector<std::string> splitComma(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(',', start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

bool inView(const Menu& m, const Item& it) { return m.View.empty() || it.get("type") == m.TypeVal; }

// A listener that stops reading holds at most this many changes and bytes; past either it
// loses changes, and a row with a large file costs its bytes only once.
constexpr size_t kWatchItems = 256;
constexpr size_t kWatchBytes = 8u << 20;

// What an item costs in memory, near enough: its texts and a node per key, and the large
// value it carries apart (notify), which it may be the last to hold.
size_t itemBytes(const Item& it) {
    size_t n = sizeof(Item);
    for (const auto& [k, v] : it) n += k.size() + v.size() + 64;
    if (it.shared && !it.has(it.shared->key)) n += it.shared->bytes.size();
    return n;
}

}  // namespace

ShownFields::ShownFields(const Menu& m, bool withSensitive)
    : m_(m),
      withID_(!m.Single),
      withoutType_(m.View == "/interface"),
      withSensitive_(withSensitive),
      hideBackups_(!withSensitive) {}

bool ShownFields::named(const std::string& key) const {
    const Field* f = m_.field(key);
    return f && !f->Hide && (withSensitive_ || !sensitiveFields().count(key));
}

bool showsSecrets(const Menu& m) {
    auto scan = [](const Menu& x) {
        return std::any_of(x.Fields.begin(), x.Fields.end(), [](const Field& f) {
            return !f.Hide && (f.Name == "contents" || sensitiveFields().count(f.Name));
        });
    };
    // The schema is final before any router runs a command.
    static const auto registered = [&] {
        std::unordered_map<const Menu*, bool> known;
        for (const Menu* x : menuList) known[x] = scan(*x);
        return known;
    }();
    auto it = registered.find(&m);
    return it != registered.end() ? it->second : scan(m);
}

bool ShownFields::secret(const Item& it, const std::string& key) const {
    return hideBackups_ && key == "contents" && isBackup(it);
}

const std::string* ShownFields::find(const Item& it, const std::string& name) const {
    if (withoutType_ && name == "type") return nullptr;
    if (secret(it, name)) return nullptr;
    auto v = it.find(name);
    if (v == it.end()) return nullptr;
    if (withID_ && name == ".id") return &v->second;
    return !v->second.empty() && named(name) ? &v->second : nullptr;
}

bool ShownFields::shows(const std::string& key, const std::string& value) const {
    if (withoutType_ && key == "type") return false;
    return (withID_ && key == ".id") || (!value.empty() && named(key));
}

Item ShownFields::of(const Item& it) const {
    Item o;
    // The item's keys come in order, so each one goes straight to the end of the copy.
    for (const auto& [k, v] : it)
        if (shows(k, v) && !secret(it, k)) o.emplace_hint(o.end(), k, v);
    return o;
}

void ShownFields::fill(Item& o, const Item& it) const {
    auto at = o.begin();
    for (const auto& [k, v] : it) {
        // A key that the previous row showed is one the menu shows, so a value decides alone
        // and the name needs no look-up.
        const bool same = at != o.end() && at->first == k;
        if (!(same && !v.empty()) && !shows(k, v)) continue;
        if (secret(it, k)) continue;
        // Both walk their keys in order: what o holds before k, this row does not show.
        while (at != o.end() && at->first < k) at = o.erase(at);
        if (at != o.end() && at->first == k)
            at->second = v;
        else
            at = o.emplace_hint(at, k, v);
        ++at;
    }
    o.erase(at, o.end());
}

bool ShownFields::revealsSecret(const Item& it) const {
    if (!withSensitive_) return false;
    auto holds = [&](const std::string& key) {
        auto v = it.find(key);
        return v != it.end() && !v->second.empty() && named(key);
    };
    return std::any_of(sensitiveFields().begin(), sensitiveFields().end(), holds) ||
           (isBackup(it) && holds("contents"));
}

void runGetHook(Router& r, const Menu& m, Item* it) {
    auto h = getHooks.find(m.Path);
    if (h == getHooks.end() || !h->second) return;
    if (it) {
        h->second(r, *it);
    } else {
        Item none;
        h->second(r, none);
    }
}

Out Router::print(const Ctx& ctx, const Menu& m, const Args& args,
                  const std::vector<std::string>& query, const Emit& emit) {
    ItemP one;
    const std::vector<ItemP>* rows;
    std::vector<ItemP> singleRow;
    if (m.Single) {
        one = single(m.Path);
        runGetHook(*this, m, one.get());
        singleRow.push_back(one);
        rows = &singleRow;
    } else {
        runGetHook(*this, m, nullptr);
        rows = &table(m.Store()).Items;
    }

    std::vector<std::string> props;
    if (auto p = args.find(".proplist"); p != args.end() && !p->second.empty())
        for (auto& name : splitComma(p->second)) props.push_back(trimSpace(name));

    bool limited = false;
    std::unordered_set<std::string> from;
    std::vector<ItemP> named;
    if (auto f = args.find("from"); f != args.end() && !f->second.empty()) {
        limited = true;
        for (const auto& ref : splitComma(f->second))
            if (ItemP it = findRef(m, ref); it && from.insert(it->get(".id")).second)
                named.push_back(std::move(it));
        // One row, as a script's get of each row of a long table asks for, is found without
        // a walk over the whole table.
        if (!m.Single && named.size() == 1) rows = &named;
    }

    const bool countOnly = args.count("count-only") > 0;
    const Query q(query);
    // Secrets stay out of the rows, and so out of reach of the query too. A menu without
    // any shows the same to everyone, and its reader's rights need no look-up.
    const bool secretive = showsSecrets(m);
    const ShownFields shown(m, !secretive || (heldRights(*this, ctx) & rightSensitive) != 0);
    // Whoever stores this output learns that it shows a secret.
    auto tell = [&, asked = secretive && ctx.Secrets](const Item& it) {
        if (asked && shown.revealsSecret(it)) ctx.Secrets->store(true);
    };
    Item row;
    int64_t count = 0;
    for (const auto& it : *rows) {
        if (!inView(m, *it)) continue;
        if (limited && !from.count(it->get(".id"))) continue;
        // The query reads the shown form in place: most rows of a narrow query are never copied.
        if (!q.empty() && !q.match([&](const std::string& name) { return shown.find(*it, name); }))
            continue;
        count++;
        if (countOnly) continue;
        tell(*it);
        if (props.empty()) {
            shown.fill(row, *it);
            emit(row);
            continue;
        }
        Item picked;
        for (const auto& name : props)
            if (const std::string* v = shown.find(*it, name)) picked.emplace(name, *v);
        emit(picked);
    }
    return countOnly ? std::to_string(count) : std::string();
}

Out Router::listen(Ctx& ctx, const Menu& m, const Emit& emit) {
    if (!ctx.done) ctx.done = std::make_shared<Done>();
    auto queue = std::make_shared<BoundedQueue<Item>>(kWatchItems, kWatchBytes, itemBytes);
    int id;
    bool withSensitive;
    {
        ExecLock lk(*this);
        id = nextW++;
        watchers[id] = watcher{m.Store(), queue};
        withSensitive = (heldRights(*this, ctx) & rightSensitive) != 0;
    }
    const ShownFields shown(m, withSensitive);
    // The queue and the done signal cannot be waited on together; a short poll keeps the
    // end of a listen prompt without a helper thread per watcher.
    while (!ctx.done->closed()) {
        auto change = queue->pop(std::chrono::milliseconds(50));
        if (!change || ctx.done->closed()) continue;
        if (change->shared && !change->has(change->shared->key))
            (*change)[change->shared->key] = change->shared->bytes;
        if (change->has(".dead")) {
            emit(*change);
            continue;
        }
        if (!inView(m, *change)) continue;
        if (ctx.Secrets && shown.revealsSecret(*change)) ctx.Secrets->store(true);
        emit(shown.of(*change));
    }
    {
        ExecLock lk(*this);
        watchers.erase(id);
    }
    queue->close();
    return interrupted();
}

void Router::move(const Menu& m, const std::vector<ItemP>& items, const std::string& dest) {
    Table& t = table(m.Store());
    const auto& rows = t.Items;
    std::unordered_set<std::string> moving;
    std::vector<ItemP> block;
    for (const auto& it : items)
        if (moving.insert(it->get(".id")).second) block.push_back(it);

    std::vector<ItemP> rest;
    rest.reserve(rows.size());
    for (const auto& it : rows)
        if (!moving.count(it->get(".id"))) rest.push_back(it);

    size_t at = rest.size();
    if (ItemP d = findRef(m, dest); d && !moving.count(d->get(".id"))) {
        auto pos = std::find(rest.begin(), rest.end(), d);
        if (pos != rest.end()) at = static_cast<size_t>(pos - rest.begin());
    }
    rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
    t.assign(std::move(rest));
    markDirty();
}

void Router::history(const std::string& verb, const Menu& m, const std::string& user) {
    if (user.empty() || user == "system") return;
    constexpr size_t kKept = 100;
    const std::string store = "/system/history";
    // In the sorted order of the keys, which is the order a row's map holds them in.
    const std::pair<const char*, std::string> fields[] = {
        {".id", newID(store)}, {"action", verb + " " + m.Title}, {"by", user},
        {"policy", "write"},   {"time", fmtStamp(now())},        {"undoable", "true"}};
    Table& t = table(store);
    const auto& rows = t.Items;
    // Once the history is full every change drops its oldest row; that row takes the new
    // values in place, which spares bulk changes a dozen allocations each. A row someone
    // still holds, or one of another shape, is left alone.
    ItemP row;
    if (rows.size() >= kKept && rows.front().use_count() == 1 &&
        rows.front()->size() == std::size(fields)) {
        auto slot = rows.front()->begin();
        bool same = std::all_of(std::begin(fields), std::end(fields),
                                [&](const auto& f) { return (slot++)->first == f.first; });
        if (same) {
            row = rows.front();
            t.dropFront(1);
            slot = row->begin();
            for (const auto& f : fields) (slot++)->second = f.second;
        }
    }
    if (!row) {
        row = std::make_shared<Item>();
        for (const auto& f : fields) row->emplace_hint(row->end(), f.first, f.second);
    }
    t.add(std::move(row));
    if (rows.size() > kKept) t.dropFront(rows.size() - kKept);
}

void Router::resetCounters(const Menu& m, Item& it) {
    for (const auto& f : m.Fields) {
        if (!f.RO) continue;
        if (m.Path == "/ip/hotspot/user" && f.Name == "uptime") {
            it[f.Name] = "0s";
            continue;
        }
        bool counter = false;
        for (const char* w : {"byte", "packet", "drop", "error"})
            if (f.Name.find(w) != std::string::npos) counter = true;
        if (!counter) continue;
        auto v = it.find(f.Name);
        it[f.Name] = v != it.end() && v->second.find('/') != std::string::npos ? "0/0" : "0";
    }
}

uint32_t shownRank(const Menu* m, const std::string& key) {
    if (key == ".id") return 0;
    const Field* f = m ? m->field(key) : nullptr;
    return f ? static_cast<uint32_t>(f - m->Fields.data()) + 1 : UINT32_MAX;
}

std::vector<const Item::value_type*> orderedEntries(const Menu* m, const Item& it) {
    using Ranked = std::pair<uint32_t, const Item::value_type*>;
    // The item's keys come by name, so a stable sort keeps that order among the unranked.
    auto earlier = [](const Ranked& a, const Ranked& b) { return a.first < b.first; };
    std::vector<const Item::value_type*> entries;
    entries.reserve(it.size());
    // A row of a few keys, the common case, is ranked and sorted in place without a buffer.
    constexpr size_t kFew = 32;
    if (it.size() <= kFew) {
        struct {
            uint32_t first;
            const Item::value_type* second;
        } ranked[kFew];
        size_t n = 0;
        for (const auto& kv : it) {
            ranked[n] = {shownRank(m, kv.first), &kv};
            for (size_t j = n++; j > 0 && ranked[j].first < ranked[j - 1].first; --j)
                std::swap(ranked[j], ranked[j - 1]);
        }
        for (size_t i = 0; i < n; ++i) entries.push_back(ranked[i].second);
        return entries;
    }
    std::vector<Ranked> ranked;
    ranked.reserve(it.size());
    for (const auto& kv : it) ranked.emplace_back(shownRank(m, kv.first), &kv);
    std::stable_sort(ranked.begin(), ranked.end(), earlier);
    for (const auto& [rank, kv] : ranked) entries.push_back(kv);
    return entries;
}

}  // namespace nelvar
