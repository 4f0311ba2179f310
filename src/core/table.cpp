/*
 * Keeps an ordered list of items and finds them by ".id" and by "name" through two maps from key
 * to row position. Each map is filled on demand and used only while its flag says it is complete.
 * Adding a row extends the maps and removing the last row trims them, while a change that moves
 * other rows calls forget(), as their positions no longer hold. Ids match without regard to ASCII
 * case, names match exactly. Even the const lookups may rebuild a map.
 */
#include <algorithm>

#include "core/platform.h"
#include "core/router.h"

namespace nelvar {

namespace {

constexpr size_t npos = static_cast<size_t>(-1);

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

Table& Table::operator=(const Table& o) {
    if (this != &o) {
        items_ = o.items_;
        Next = o.Next;
        // The maps of o are not copied: the next lookup by id or name builds what it needs from
        // the new rows.
        forget();
    }
    return *this;
}

Table& Table::operator=(Table&& o) noexcept {
    items_ = std::move(o.items_);
    Next = o.Next;
    forget();
    // A moved-from vector may hold anything, so it is emptied before its positions are forgotten;
    // o can then be filled again.
    o.items_.clear();
    o.forget();
    return *this;
}

void Table::add(ItemP it) {
    if (indexed_) {
        const std::string& id = it->get(".id");
        // The row's position is the size before push_back, so the maps must be written first.
        // emplace keeps an entry that exists: of two rows with ids "a1" and "A1" the earlier one
        // stays findable, as after a rebuild in find().
        if (!id.empty()) at_.emplace(upper(id), items_.size());
    }
    if (namesIndexed_) {
        const std::string& name = it->get("name");
        if (!name.empty()) named_[name].push_back(items_.size());
    }
    items_.push_back(std::move(it));
    // The rows to come fault their pages in by the 2 MB instead of by the 4 KB.
    tableGrew(items_.size());
}

void Table::clear() {
    items_.clear();
    at_.clear();
    // Empty maps describe an empty table completely, so both count as built and later calls of
    // add() extend them without a rebuild.
    indexed_ = true;
    named_.clear();
    namesIndexed_ = true;
}

// Gives the positions of the rows with this name in table order, or null. The first pass may meet
// an outdated map; it then clears the flag, and the second pass works on a rebuilt one. The
// pointer leads into named_ and holds only until that map changes.
const std::vector<size_t>* Table::namePlaces(const std::string& name) const {
    for (int pass = 0; pass < 2; pass++) {
        if (!namesIndexed_) {
            named_.clear();
            for (size_t i = 0; i < items_.size(); i++) {
                const std::string& own = items_[i]->get("name");
                if (!own.empty()) named_[own].push_back(i);
            }
            namesIndexed_ = true;
        }
        auto p = named_.find(name);
        if (p == named_.end()) {
            // A miss is checked too: a row named in place after it was added would otherwise
            // stay unfindable by its name (and a remove by name would do nothing).
            bool there = false;
            for (const ItemP& it : items_)
                if (it->get("name") == name) {
                    there = true;
                    break;
                }
            if (!there) return nullptr;
            namesIndexed_ = false;
            continue;
        }
        bool fresh = true;
        // The bound is tested first, because an outdated position may lie past the last row.
        for (size_t i : p->second)
            if (i >= items_.size() || items_[i]->get("name") != name) fresh = false;
        if (fresh) return &p->second;
        // A name written in place without telling the table: the index is built anew.
        namesIndexed_ = false;
    }
    return nullptr;
}

// The first row in table order that pick accepts; an empty pick accepts any. pick runs while the
// list of positions is being walked, so it must not change this table.
ItemP Table::named(const std::string& name, const std::function<bool(const Item&)>& pick) const {
    if (name.empty()) return nullptr;
    if (const auto* places = namePlaces(name))
        for (size_t i : *places)
            if (!pick || pick(*items_[i])) return items_[i];
    return nullptr;
}

std::vector<ItemP> Table::allNamed(const std::string& name) const {
    std::vector<ItemP> out;
    if (name.empty()) return out;
    if (const auto* places = namePlaces(name))
        for (size_t i : *places) out.push_back(items_[i]);
    return out;
}

void Table::assign(std::vector<ItemP> items) {
    items_ = std::move(items);
    forget();
}

// The position of the first row with this id, or npos. Unlike a name, an id found in the map is
// not compared with its row again, so an id must not change in place while the map is in use.
size_t Table::find(std::string_view id) const {
    if (!indexed_) {
        at_.clear();
        at_.reserve(items_.size());
        for (size_t i = 0; i < items_.size(); i++) {
            const std::string& own = items_[i]->get(".id");
            if (!own.empty()) at_.emplace(upper(own), i);
        }
        indexed_ = true;
    }
    auto p = at_.find(upper(id));
    return p == at_.end() ? npos : p->second;
}

ItemP Table::byID(std::string_view id) const {
    size_t p = id.empty() ? npos : find(id);
    return p == npos ? nullptr : items_[p];
}

bool Table::holds(const ItemP& it) const {
    const std::string& id = it->get(".id");
    // An item with an id counts as held when any row has that id, even if that row is another
    // object; only items without one are compared themselves.
    if (!id.empty()) return find(id) != npos;
    return std::find(items_.begin(), items_.end(), it) != items_.end();
}

bool Table::erase(const ItemP& it) {
    const std::string& id = it->get(".id");
    size_t p = npos;
    if (!id.empty()) {
        p = find(id);
    } else {
        auto i = std::find(items_.begin(), items_.end(), it);
        if (i != items_.end()) p = static_cast<size_t>(i - items_.begin());
    }
    if (p == npos) return false;
    // Taking the last row moves no other, so both maps can be trimmed instead of dropped.
    if (p + 1 == items_.size()) {
        if (indexed_ && !id.empty()) at_.erase(upper(id));
        const std::string& name = items_[p]->get("name");
        if (namesIndexed_ && !name.empty()) {
            // The last row has the highest position and so must stand at the back of its name's
            // list. If it does not, the row was renamed in place and the name map can no longer be
            // used.
            auto n = named_.find(name);
            if (n != named_.end() && !n->second.empty() && n->second.back() == p)
                n->second.pop_back();
            else
                namesIndexed_ = false;
            // An empty list must not stay: namePlaces() would take it for a valid answer and skip
            // its scan for renamed rows.
            if (n != named_.end() && n->second.empty()) named_.erase(n);
        }
    } else {
        forget();
    }
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(p));
    return true;
}

void Table::dropFront(size_t n) {
    // Asking for more rows than there are empties the table: 8 of 5 drops 5.
    n = std::min(n, items_.size());
    if (n == 0) return;
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(n));
    forget();
}

size_t Table::eraseIf(const std::function<bool(const ItemP&)>& pred) {
    size_t n = std::erase_if(items_, pred);
    if (n > 0) forget();
    return n;
}

}  // namespace nelvar
