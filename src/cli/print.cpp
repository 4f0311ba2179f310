// The console's print layouts: count, table, detail, terse and the one-line-per-property
// form, with the text pieces they are made of. Rows are collected through Exec first and
// formatted afterwards, without the router lock.
#include <fmt/format.h>

#include <charconv>

#include "cli/cli.h"
#include "cli/text.h"
#include "cli/units.h"
#include "core/engine.h"
#include "core/router.h"
#include "core/schema.h"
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
std::string yesNo(const std::string& v) { return v == "true" ? "yes" : "no"; }

std::string flagText(const Menu& m, const Item& it) {
    std::string s;
    for (const auto& f : m.Flags)
        if (it.get(f.Field) == f.Val) s += f.Ch;
    return s;
}

// A decimal number, 0 when the text is none.
double number(std::string_view s) {
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() ? v : 0;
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

std::string quoteAlways(const std::string& v) {
    if (v.empty() || v.find_first_of(" \"\n;") != std::string::npos) return quoteVal(v);
    return "\"" + v + "\"";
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

std::string CLI::fmtCell(const Menu& m, const std::string& key, const std::string& val) const {
    if (isBool(m.field(key))) return yesNo(val);
    const bool rate = key == "rate" || (key.size() > 5 && key.ends_with("-rate"));
    if (size_t slash = val.find('/'); rate && slash != std::string::npos)
        return humanBps(number(std::string_view(val).substr(0, slash))) + "/" +
               humanBps(number(std::string_view(val).substr(slash + 1)));
    return val;
}

std::string CLI::kvLine(const Menu& m, const Item& it, const std::string& skip) const {
    std::string s;
    eachOrdered(&m, it, [&](const std::string& key, const std::string& val) {
        if (key == ".id" || key == skip) return;
        const Field* f = m.field(key);
        const bool boolean = isBool(f);
        if (boolean && kFlagShown.count(key) &&
            std::any_of(m.Flags.begin(), m.Flags.end(),
                        [&](const FlagDef& d) { return d.Field == key; }))
            return;
        if (!s.empty()) s += ' ';
        if (color) s += colCyan;
        s += key;
        if (color) s += colReset;
        s += '=';
        if (boolean)
            s += yesNo(val);
        else if (f && (f->Kind == "text" || kAlwaysQuoted.count(key)))
            s += quoteAlways(val);
        else if (val.empty() || val.find_first_of(" \"") != std::string::npos)
            s += quoteVal(val);
        else
            s += val;
    });
    return s;
}

void CLI::wrap(const std::string& text, const std::string& indent) {
    std::string out;
    wrapInto(out, text, indent, width);
    write(out);
}

void CLI::printSingle(const Menu* m, const Item* it) {
    if (!it) return;
    const auto keys = orderedKeys(m, *it);
    size_t label = 0;
    for (const auto& k : keys) label = std::max(label, k.size());
    std::string out;
    for (const auto& key : keys) {
        if (key == ".id") continue;
        std::string v = it->get(key);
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
        for (char c : v) {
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

Err CLI::print(const Menu& m, const Args& args, const std::set<std::string>& flags,
               const std::vector<tok>& where) {
    if (m.Single) {
        Ctx c;
        c.User = user;
        c.Via = via;
        c.Internal = internal;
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

    std::vector<Item> items;
    if (Err e = collect(m, args, where, items)) return e;
    if (flags.count("count-only")) {
        write(fmt::format("{}\n", items.size()));
        return std::nullopt;
    }
    auto& ids = nums[m.Path];
    ids.clear();
    for (const Item& it : items) ids.push_back(it.get(".id"));

    std::string out;
    if (!m.Flags.empty()) out += paint(colGrey, flagLegend(m)) + "\n";

    if (flags.count("terse")) {
        for (size_t i = 0; i < items.size(); i++)
            out += fmt::format("{} {} {}\n", i, flagText(m, items[i]), kvLine(m, items[i], ""));
        write(out);
        return std::nullopt;
    }

    if (flags.count("detail") || (m.Detail && !flags.count("brief"))) {
        for (size_t i = 0; i < items.size(); i++) {
            const Item& it = items[i];
            const std::string fl = padBytes(colFlags(flagText(m, it)), 3);
            const std::string& comment = it.get("comment");
            if (comment.empty()) {
                wrapInto(out, fmt::format(" {:>2} {}  {}", i, fl, kvLine(m, it, "comment")),
                         kIndent, width);
            } else {
                out += fmt::format(" {:>2} {}{}\n", i, fl, paint(colGrey, ";;; " + comment));
                wrapInto(out, kIndent + kvLine(m, it, "comment"), kIndent, width);
            }
            out += '\n';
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

    std::vector<size_t> widths;
    for (const auto& c : cols) widths.push_back(charCount(c));
    std::vector<std::vector<std::string>> cells(items.size());
    std::vector<std::string> flagTexts(items.size());
    size_t flagW = 0;
    for (size_t i = 0; i < items.size(); i++) {
        for (size_t j = 0; j < cols.size(); j++) {
            std::string cell = fmtCell(m, cols[j], items[i].get(cols[j]));
            size_t n = charCount(cell);
            if (n > kMaxCell) {
                cell = firstChars(cell, kMaxCell - 1) + "…";
                n = kMaxCell;
            }
            widths[j] = std::max(widths[j], n);
            cells[i].push_back(std::move(cell));
        }
        flagTexts[i] = flagText(m, items[i]);
        flagW = std::max(flagW, flagTexts[i].size());
    }
    const size_t numW = std::max<size_t>(2, std::to_string(items.size()).size());

    std::string names;
    for (size_t j = 0; j < cols.size(); j++) names += (j ? ", " : "") + upperASCII(cols[j]);
    out += paint(colGrey, "Columns: " + names) + "\n";

    std::string header = fmt::format("{:>{}}  {}", "#", numW, std::string(flagW, ' '));
    for (size_t j = 0; j < cols.size(); j++)
        header += " " + padChars(upperASCII(cols[j]), widths[j]);
    out += paint(colBold, trimRight(header)) + "\n";

    for (size_t i = 0; i < items.size(); i++) {
        const Item& it = items[i];
        if (const std::string& comment = it.get("comment"); !comment.empty())
            out += paint(colGrey, ";;; " + comment) + "\n";
        std::string row = fmt::format("{:>{}}  ", i, numW);
        if (color)
            row += colFlags(flagTexts[i]) + std::string(flagW - flagTexts[i].size(), ' ');
        else
            row += padBytes(flagTexts[i], flagW);
        for (size_t j = 0; j < cols.size(); j++) row += " " + padChars(cells[i][j], widths[j]);
        row = trimRight(std::move(row));
        if (color && it.get("disabled") == "true") row = paint(colGrey, row);
        out += row + "\n";
    }
    write(out);
    return std::nullopt;
}

}  // namespace nelvar
