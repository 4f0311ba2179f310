// The console's print layouts: count, table, detail, terse and the one-line-per-property
// form, with the text pieces they are made of. Rows are collected through Exec first and
// formatted afterwards, without the router lock.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "cli/cli.h"
#include "cli/rows.h"
#include "core/engine.h"
#include "core/hands.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/text.h"
#include "core/units.h"
#include "core/values.h"

namespace nelvar {

namespace {

// Keys whose values key=value text always quotes when the menu declares them.
const std::set<std::string> kAlwaysQuoted = {"name",
                                             "comment",
                                             "ssid",
                                             "password",
                                             "radio-name",
                                             "service-name",
                                             "user",
                                             "dns-name",
                                             "host-name",
                                             "email",
                                             "regexp",
                                             "message",
                                             "log-prefix",
                                             "default-name",
                                             "identity",
                                             "on-event",
                                             "contents",
                                             "source",
                                             "on-login",
                                             "on-logout",
                                             "on-up",
                                             "on-down",
                                             "wpa2-pre-shared-key",
                                             "secret"};

// Flag fields that key=value text leaves to the flag letter.
const std::set<std::string> kFlagShown = {"dynamic", "disabled", "invalid",
                                          "running", "slave",    "default"};

const std::vector<std::string> kStatsCols = {"name",      "rx-byte", "tx-byte", "rx-packet",
                                             "tx-packet", "rx-drop", "tx-drop", "tx-queue-drop",
                                             "rx-error",  "tx-error"};

constexpr size_t kMaxCell = 40;
const std::string kIndent(8, ' ');

bool isBool(const Field* f) { return f && f->Kind == "bool"; }
const char* yesNo(std::string_view v) { return v == "true" ? "yes" : "no"; }

// A decimal number, 0 when the text is none.
double number(std::string_view s) {
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// The row keys that the menu's flag letters read, found once per print.
std::vector<Rows::Key> flagKeys(const Menu& m, const Rows& rows) {
    std::vector<Rows::Key> keys;
    for (const auto& f : m.Flags) keys.push_back(rows.find(f.Field));
    return keys;
}

std::string flagText(const Menu& m, const Rows& rows, size_t row,
                     const std::vector<Rows::Key>& keys) {
    std::string s;
    for (size_t i = 0; i < m.Flags.size(); i++)
        if (rows.get(row, keys[i]) == m.Flags[i].Val) s += m.Flags[i].Ch;
    return s;
}

// How key=value text shows the values of one key.
enum class KVStyle { Hidden, YesNo, Quoted, Plain };

// Worked out once per key of a print rather than once per value.
std::vector<KVStyle> kvStyles(const Menu& m, const Rows& rows, const std::string& skip) {
    std::vector<KVStyle> styles(rows.keyCount(), KVStyle::Plain);
    for (Rows::Key k = 0; k < rows.keyCount(); k++) {
        const std::string& key = rows.name(k);
        const Field* f = rows.field(k);
        if (key == ".id" || key == skip ||
            (isBool(f) && kFlagShown.count(key) &&
             std::any_of(m.Flags.begin(), m.Flags.end(),
                         [&](const FlagDef& d) { return d.Field == key; })))
            styles[k] = KVStyle::Hidden;
        else if (isBool(f))
            styles[k] = KVStyle::YesNo;
        else if (f && (f->Kind == "text" || kAlwaysQuoted.count(key)))
            styles[k] = KVStyle::Quoted;
    }
    return styles;
}

void appendKV(std::string& out, bool color, const Rows& rows, size_t row,
              const std::vector<KVStyle>& styles) {
    bool first = true;
    rows.each(row, [&](Rows::Key k, std::string_view val) {
        const KVStyle style = styles[k];
        if (style == KVStyle::Hidden) return;
        if (!first) out += ' ';
        first = false;
        if (color) out += colCyan;
        out += rows.name(k);
        if (color) out += colReset;
        out += '=';
        if (style == KVStyle::YesNo)
            out += yesNo(val);
        else if (style == KVStyle::Quoted)
            out += quoteAlways(val);
        else if (val.empty() || val.find_first_of(" \"") != std::string_view::npos ||
                 hasControls(val))
            out += quoteVal(std::string(val));
        else
            out += val;
    });
}

// The rows of one table run to similar lengths: room for all of them at the first one's
// length, with a quarter to spare, saves the buffer its copies as it grows.
void reserveRows(std::string& out, size_t firstRow, size_t rows) {
    out.reserve(out.size() + firstRow * (rows - 1) + firstRow * rows / 4);
}

// A row number right-aligned to width, as the layouts start their rows.
void appendNumber(std::string& out, size_t n, size_t width) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    const size_t len = static_cast<size_t>(end - digits);
    if (len < width) out.append(width - len, ' ');
    out.append(digits, len);
}

// What the table makes of the values of one column.
enum class CellStyle { Plain, YesNo, Rate };

CellStyle cellStyle(const Menu& m, const std::string& key) {
    if (isBool(m.field(key))) return CellStyle::YesNo;
    if (key == "rate" || (key.size() > 5 && key.ends_with("-rate"))) return CellStyle::Rate;
    return CellStyle::Plain;
}

std::string cellText(CellStyle style, std::string_view val) {
    if (style == CellStyle::YesNo) return yesNo(val);
    if (size_t slash = val.find('/'); style == CellStyle::Rate && slash != std::string::npos)
        return humanBps(number(val.substr(0, slash))) + "/" +
               humanBps(number(val.substr(slash + 1)));
    return std::string(val);
}

// Makes cell the text that the table shows of a value, cut to kMaxCell characters, and
// gives its width in characters.
size_t cellInto(std::string& cell, CellStyle style, std::string_view val) {
    if (style == CellStyle::Plain && hasControls(val))
        cell = showControls(val);
    else if (style == CellStyle::Plain)
        cell.assign(val);
    else
        cell = cellText(style, val);
    size_t n = charCount(cell);
    if (n > kMaxCell) {
        cell = firstChars(cell, kMaxCell - 1) + "…";
        n = kMaxCell;
    }
    return n;
}

std::string padBytes(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

void wrapInto(std::string& out, std::string_view text, const std::string& indent, int width) {
    const size_t limit = static_cast<size_t>(std::max(width, 0));
    size_t line = 0;
    for (size_t start = 0, i = 0;; i++) {
        size_t end = text.find(' ', start);
        std::string_view word = text.substr(start, end - start);
        size_t len = visibleLen(word);
        if (i > 0 && line + len + 1 > limit) {
            out += '\n';
            out += indent;
            line = indent.size();
        } else if (i > 0) {
            out += ' ';
            line++;
        }
        out += word;
        line += len;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    out += '\n';
}

}  // namespace

std::string quoteAlways(std::string_view v) {
    if (v.empty() || v.find_first_of(" \"\n;") != std::string_view::npos || hasControls(v))
        return quoteVal(std::string(v));
    std::string s;
    s.reserve(v.size() + 2);
    s += '"';
    s += v;
    s += '"';
    return s;
}

std::string CLI::flagLegend(const Menu& m) const {
    if (m.Flags.empty()) return "";
    std::string s = "Flags: ";
    for (size_t i = 0; i < m.Flags.size(); i++) {
        if (i) s += "; ";
        s += m.Flags[i].Ch + " - " + m.Flags[i].Name;
    }
    return s;
}

std::string CLI::colFlags(const std::string& flags) const {
    if (!color || flags.empty()) return flags;
    std::string s;
    for (char c : flags) {
        const char* col = c == 'A' || c == 'R'   ? colGreen
                          : c == 'D'             ? colBlue
                          : c == 'I' || c == 'X' ? colRed
                                                 : colYellow;
        s += col;
        s += c;
        s += colReset;
    }
    return s;
}

std::string CLI::fmtCell(const Menu& m, const std::string& key, std::string_view val) const {
    return cellText(cellStyle(m, key), val);
}

void CLI::wrap(const std::string& text, const std::string& indent) {
    std::string out;
    wrapInto(out, text, indent, width);
    write(out);
}

void CLI::printSingle(const Menu* m, const Item* it) {
    if (!it) return;
    const auto entries = orderedEntries(m, *it);
    size_t label = 0;
    for (const auto* kv : entries) label = std::max(label, kv->first.size());
    std::string out;
    for (const auto* kv : entries) {
        const std::string& key = kv->first;
        if (key == ".id") continue;
        std::string v = kv->second;
        if (m && m->field(key)) {
            if (isBool(m->field(key)))
                v = yesNo(v);
            else if (key.ends_with("memory") || key.ends_with("hdd-space"))
                v = humanBytes(number(v));
            else if (key == "cpu-load")
                v += "%";
            else if (key == "cpu-frequency")
                v += "MHz";
        }
        std::string shown;
        for (char c : showControls(v)) {
            shown += c;
            if (c == '\n') shown.append(label + 2, ' ');
        }
        out += paint(colCyan, std::string(label - key.size(), ' ') + key);
        out += ": ";
        out += shown;
        out += '\n';
    }
    write(out);
}

void CLI::showedText(const Menu& m, const Rows& rows) {
    const char* text = writtenField(m.Store());
    if (!text) return;
    const Rows::Key idKey = rows.find(".id");
    std::lock_guard<std::mutex> l(r.mu);
    for (size_t i = 0; i < rows.size(); i++)
        if (ItemP live = r.findRef(m, std::string(rows.get(i, idKey))))
            shown = joinHands(shown, textHands(r, m.Store(), *live, text));
}

Err CLI::print(const Menu& m, const Args& args, const std::set<std::string>& flags,
               const std::vector<tok>& where) {
    if (m.Single) {
        Ctx c = ctx();
        Item kept;
        bool got = false;
        Out res = r.Exec(m.Path + "/print", {}, {}, c, [&](const Item& it) {
            kept = it;
            got = true;
        });
        if (!res.ok()) return res.err;
        printSingle(&m, got ? &kept : nullptr);
        return std::nullopt;
    }

    if (flags.count("count-only")) {
        size_t n = 0;
        if (Err e = countRows(m, args, where, n)) return e;
        write(std::to_string(n) + "\n");
        return std::nullopt;
    }
    Rows rows(m);
    if (Err e = collect(m, args, where, rows)) return e;
    auto& ids = nums[m.Path];
    ids.clear();
    ids.reserve(rows.size());
    const Rows::Key idKey = rows.find(".id");
    for (size_t i = 0; i < rows.size(); i++) ids.emplace_back(rows.get(i, idKey));

    const auto flagAt = flagKeys(m, rows);
    const Rows::Key commentKey = rows.find("comment");
    std::string out;
    if (!m.Flags.empty()) out += paint(colGrey, flagLegend(m)) + "\n";

    // The key=value forms show every field a row holds; the table only its columns.
    const char* text = writtenField(m.Store());
    if (text && rows.find(text) != Rows::kNone &&
        (flags.count("terse") || flags.count("detail") || (m.Detail && !flags.count("brief"))))
        showedText(m, rows);

    if (flags.count("terse")) {
        const auto styles = kvStyles(m, rows, "");
        for (size_t i = 0; i < rows.size(); i++) {
            const size_t start = out.size();
            out += std::to_string(i);
            out += ' ';
            out += flagText(m, rows, i, flagAt);
            out += ' ';
            appendKV(out, color, rows, i, styles);
            out += '\n';
            if (i == 0) reserveRows(out, out.size() - start, rows.size());
        }
        write(out);
        return std::nullopt;
    }

    if (flags.count("detail") || (m.Detail && !flags.count("brief"))) {
        const auto styles = kvStyles(m, rows, "comment");
        std::string line;
        for (size_t i = 0; i < rows.size(); i++) {
            const size_t start = out.size();
            const std::string fl = padBytes(colFlags(flagText(m, rows, i, flagAt)), 3);
            const std::string_view comment = rows.get(i, commentKey);
            line.clear();
            if (comment.empty()) {
                line += ' ';
                appendNumber(line, i, 2);
                line += ' ';
                line += fl;
                line += "  ";
            } else {
                out += ' ';
                appendNumber(out, i, 2);
                out += ' ';
                out += fl;
                out += paint(colGrey, ";;; " + showControls(comment));
                out += '\n';
                line += kIndent;
            }
            appendKV(line, color, rows, i, styles);
            wrapInto(out, line, kIndent, width);
            out += '\n';
            if (i == 0) reserveRows(out, out.size() - start, rows.size());
        }
        write(out);
        return std::nullopt;
    }

    std::vector<std::string> cols = m.Cols;
    if (flags.count("stats") && m.Store() == "/interface") cols = kStatsCols;
    if (auto p = args.find("proplist"); p != args.end() && !p->second.empty())
        cols = splitAt(p->second, ',');
    if (cols.empty())
        for (const auto& f : m.Fields) {
            if (cols.size() == 6) break;
            if (!f.Hide && f.Name != "comment" && f.Name != "disabled") cols.push_back(f.Name);
        }
    if (text && std::find(cols.begin(), cols.end(), text) != cols.end()) showedText(m, rows);

    std::vector<size_t> widths;
    std::vector<Rows::Key> colKeys;
    std::vector<CellStyle> colStyles;
    for (const auto& c : cols) {
        widths.push_back(charCount(c));
        colKeys.push_back(rows.find(c));
        colStyles.push_back(cellStyle(m, c));
    }
    // The cells are made twice, for the widths and then for the rows, instead of being
    // kept: a large table would otherwise hold a string per cell.
    std::string cell;
    size_t flagW = 0;
    for (size_t i = 0; i < rows.size(); i++) {
        for (size_t j = 0; j < cols.size(); j++)
            widths[j] = std::max(widths[j], cellInto(cell, colStyles[j], rows.get(i, colKeys[j])));
        flagW = std::max(flagW, flagText(m, rows, i, flagAt).size());
    }
    const size_t numW = std::max<size_t>(2, std::to_string(rows.size()).size());

    std::string names;
    for (size_t j = 0; j < cols.size(); j++) names += (j ? ", " : "") + upperASCII(cols[j]);
    out += paint(colGrey, "Columns: " + names) + "\n";

    std::string header = fmt::format("{:>{}}  {}", "#", numW, std::string(flagW, ' '));
    for (size_t j = 0; j < cols.size(); j++)
        header += " " + padChars(upperASCII(cols[j]), widths[j]);
    out += paint(colBold, trimRight(header)) + "\n";

    const Rows::Key disabledKey = rows.find("disabled");
    size_t rowWidth = numW + 2 + flagW + 1;
    for (size_t w : widths) rowWidth += w + 1;
    out.reserve(out.size() + rows.size() * rowWidth);
    for (size_t i = 0; i < rows.size(); i++) {
        if (const std::string_view comment = rows.get(i, commentKey); !comment.empty()) {
            if (color) out += colGrey;
            out += ";;; ";
            out += showControls(comment);
            if (color) out += colReset;
            out += '\n';
        }
        // A disabled row is greyed whole; the colour goes first so that the row is built in
        // place, and trailing blanks are cut before the reset.
        const bool grey = color && rows.get(i, disabledKey) == "true";
        if (grey) out += colGrey;
        const size_t start = out.size();
        appendNumber(out, i, numW);
        out += "  ";
        const std::string fl = flagText(m, rows, i, flagAt);
        out += color ? colFlags(fl) : fl;
        out.append(flagW - fl.size(), ' ');
        for (size_t j = 0; j < cols.size(); j++) {
            const size_t n = cellInto(cell, colStyles[j], rows.get(i, colKeys[j]));
            out += ' ';
            out += cell;
            out.append(widths[j] - n, ' ');
        }
        while (out.size() > start && out.back() == ' ') out.pop_back();
        if (grey) out += colReset;
        out += '\n';
    }
    write(out);
    return std::nullopt;
}

}  // namespace nelvar
