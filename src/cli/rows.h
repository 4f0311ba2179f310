// The rows of one console print, copied out of the engine while it emits them so that they
// can be laid out after the router lock is gone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/types.h"

namespace nelvar {

struct Menu;
struct Field;

// A print of a large table copies every row; a map per row would cost an allocation per
// value. Rows keep all values in one text and number each key once per print instead.
class Rows {
  public:
    using Key = uint32_t;
    static constexpr Key kNone = UINT32_MAX;

    explicit Rows(const Menu& m) : m_(m) {}
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    // Makes room for up to n rows like the given one.
    void reserve(size_t n, const Item& like);
    // Copies one emitted row.
    void add(const Item& it);
    size_t size() const { return rows_.size(); }

    // The number of a key that some row holds, or kNone.
    Key find(std::string_view name) const;
    const std::string& name(Key k) const { return keys_[k].name; }
    // The menu's field of that key, or null.
    const Field* field(Key k) const { return keys_[k].field; }
    size_t keyCount() const { return keys_.size(); }

    // The value of a key in a row; empty when the row lacks the key or the key is kNone.
    std::string_view get(size_t row, Key k) const;
    std::string_view get(size_t row, std::string_view name) const { return get(row, find(name)); }

    // Each key of a row with its value, in the order every interface shows an item in.
    template <class Fn>
    void each(size_t row, Fn&& fn) const {
        const Span& r = rows_[row];
        for (uint32_t c = r.first; c < r.first + r.count; c++)
            fn(cells_[c].key, std::string_view(text_).substr(cells_[c].off, cells_[c].len));
    }

    // The row as an item, for filters written against items.
    Item item(size_t row) const;
    // Drops the rows that keep rejects, keeping the order of the rest.
    template <class Keep>
    void keepIf(Keep&& keep) {
        size_t to = 0;
        for (size_t i = 0; i < rows_.size(); i++)
            if (keep(i)) rows_[to++] = rows_[i];
        rows_.resize(to);
    }

  private:
    struct KeyInfo {
        std::string name;
        const Field* field;
        uint32_t rank;  // place in the shown order; keys outside the menu share the last one
    };
    struct Cell {
        Key key;
        uint32_t off;
        uint32_t len;
    };
    struct Span {
        uint32_t first;
        uint32_t count;
    };

    Key intern(const std::string& name);

    const Menu& m_;
    std::vector<KeyInfo> keys_;
    std::unordered_map<std::string, Key> index_;
    // The keys of the last row in its own order: rows of one table mostly repeat them, so a
    // key is looked up only where it differs.
    std::vector<Key> last_;
    std::string text_;
    std::vector<Cell> cells_;
    std::vector<Span> rows_;
};

}  // namespace nelvar
