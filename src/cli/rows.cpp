/*
 * Packs rows into flat storage: a span in rows_ selects cells, and each cell holds a key number
 * with an offset and length into text_. Adding a row numbers its keys, appends its values and
 * sorts its cells by rank, so reading needs no further ordering. Views handed out point into text_
 * and may dangle after the next add.
 */
#include "cli/rows.h"

#include "core/engine.h"
#include "core/schema.h"

namespace nelvar {

Rows::Key Rows::find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? kNone : it->second;
}

Rows::Key Rows::intern(const std::string& name) {
    if (auto it = index_.find(name); it != index_.end()) return it->second;
    // The number is the key's index in keys_, so entries are never removed or reordered.
    const Key k = static_cast<Key>(keys_.size());
    keys_.push_back({name, m_.field(name), shownRank(&m_, name)});
    index_.emplace(name, k);
    return k;
}

void Rows::reserve(size_t n, const Item& like) {
    size_t text = 0;
    for (const auto& kv : like) text += kv.second.size();
    rows_.reserve(rows_.size() + n);
    cells_.reserve(cells_.size() + n * (like.size() + 1));
    // A quarter spare for longer values: 100 rows like one of 40 bytes reserve 5000.
    text_.reserve(text_.size() + n * (text + text / 4));
}

void Rows::add(const Item& it) {
    const uint32_t first = static_cast<uint32_t>(cells_.size());
    size_t j = 0;
    for (const auto& [name, val] : it) {
        Key k = j < last_.size() && keys_[last_[j]].name == name ? last_[j] : intern(name);
        if (j < last_.size())
            last_[j] = k;
        else
            last_.push_back(k);
        j++;
        cells_.push_back(
            {k, static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(val.size())});
        text_ += val;
    }
    // After a shorter row, drops the leftover keys of the longer one before it.
    last_.resize(j);
    // The item's keys come by name; a stable insertion sort by rank keeps that order among
    // the keys outside the menu.
    for (size_t a = first + 1; a < cells_.size(); a++) {
        const Cell c = cells_[a];
        size_t b = a;
        // Strictly greater, so equal ranks never swap: 5, 2, 5 becomes 2, 5, 5 with both fives in
        // their old order.
        for (; b > first && keys_[cells_[b - 1].key].rank > keys_[c.key].rank; b--)
            cells_[b] = cells_[b - 1];
        cells_[b] = c;
    }
    rows_.push_back({first, static_cast<uint32_t>(j)});
}

std::string_view Rows::get(size_t row, Key k) const {
    if (k == kNone) return {};
    const Span& r = rows_[row];
    for (uint32_t c = r.first; c < r.first + r.count; c++)
        if (cells_[c].key == k) return std::string_view(text_).substr(cells_[c].off, cells_[c].len);
    return {};
}

Item Rows::item(size_t row) const {
    Item out;
    each(row, [&](Key k, std::string_view v) { out.emplace(keys_[k].name, v); });
    return out;
}

}  // namespace nelvar
