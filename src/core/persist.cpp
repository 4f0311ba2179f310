// config.json: the saved configuration of a router, its exact text form, and the load that
// checks a file whole before anything of the router changes.
#include "core/persist.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "core/clock.h"
#include "core/console.h"
#include "core/files.h"
#include "core/jsonout.h"
#include "core/jsonscan.h"
#include "core/platform.h"
#include "core/router.h"
#include "core/saved_contents.h"
#include "core/textenc.h"
#include "core/units.h"
#include "core/values.h"
#include "core/version.h"

namespace nelvar {

namespace fs = std::filesystem;

namespace {

constexpr int kIndent = 1;

// The largest config.json a start reads, and so the largest a save writes. The file store of
// the largest disk (1 GiB, of which the files may take 62%) held as small files, all in base64
// inside the text, comes to about 850 MB; a larger file is damage, and reading it whole on the
// way to its fault would cost as much memory.
constexpr uint64_t kConfigBound = uint64_t{1} << 30;
// No store holds a file as large as this (the files take 62% of a disk of 1 GiB at most).
constexpr uint64_t kContentBound = uint64_t{1} << 30;

bool savedStore(const std::string& path) {
    const Menu* m = menuAt(path);
    return m && !m->NoSave && m->View.empty();
}

bool savedItem(const Item& it) { return !it.B("dynamic") || it.B("_keep"); }

// The fixed pieces around the members of an item at one depth, made once per save: a large
// configuration has hundreds of thousands of members.
struct Frame {
    std::string open, between, close;
    explicit Frame(int depth) {
        std::string inner = "\n" + std::string(static_cast<size_t>((depth + 1) * kIndent), ' ');
        open = "{" + inner;
        between = "," + inner;
        close = "\n" + std::string(static_cast<size_t>(depth * kIndent), ' ') + "}";
    }
};

// One member's text after its separator.
void appendMember(std::string& out, const std::string& sep, std::string_view k,
                  std::string_view v) {
    if (plainJSON(k) && plainJSON(v)) {
        // Most members need no escape: they go into the text in one piece.
        size_t at = out.size();
        out.resize(at + sep.size() + k.size() + v.size() + 6);
        char* p = std::copy(sep.begin(), sep.end(), out.data() + at);
        *p++ = '"';
        p = std::copy(k.begin(), k.end(), p);
        p = std::copy_n("\": \"", 4, p);
        p = std::copy(v.begin(), v.end(), p);
        *p = '"';
        return;
    }
    out += sep;
    appendJSONString(out, k);
    out += ": ";
    appendJSONString(out, v);
}

// The members of an item in key order; extraKey, when not empty, is one more member kept
// apart from the item (a large shared value), placed where its key sorts.
void appendMembers(std::string& out, const Item& it, const Frame& frame,
                   std::string_view extraKey = {}, std::string_view extraVal = {}) {
    if (it.empty() && extraKey.empty()) {
        out += "{}";
        return;
    }
    bool first = true;
    auto next = [&]() -> const std::string& {
        const std::string& sep = first ? frame.open : frame.between;
        first = false;
        return sep;
    };
    bool extraDone = extraKey.empty();
    for (const auto& [k, v] : it) {
        if (!extraDone && extraKey < std::string_view(k)) {
            appendMember(out, next(), extraKey, extraVal);
            extraDone = true;
        }
        appendMember(out, next(), k, v);
    }
    if (!extraDone) appendMember(out, next(), extraKey, extraVal);
    out += frame.close;
}

// The row without its shared member.
Item without(const Item& it, const std::string& key) {
    Item out;
    for (const auto& [k, v] : it)
        if (k != key) out.emplace_hint(out.end(), k, v);
    return out;
}

// A JSON text can carry only UTF-8, so file content typed with other bytes is saved in its
// base64 form; the file keeps every byte across a save and load. A large value kept in a
// content file (apart) is named by that file instead.
void appendItem(std::string& out, const Item& it, bool fileStore, const Frame& frame,
                const Item::SharedValue* big = nullptr, bool apart = false) {
    if (big && apart) {
        appendMembers(out, it, frame, big->storedText ? kStoredText : kStoredBytes, big->stored);
        return;
    }
    if (big) {
        if (big->key == "contents" && !validUTF8(big->bytes))
            appendMembers(out, it, frame, "_b64", base64Encode(big->bytes));
        else
            appendMembers(out, it, frame, big->key, big->bytes);
        return;
    }
    auto c = fileStore ? it.find("contents") : it.end();
    if (c == it.end() || validUTF8(c->second)) {
        appendMembers(out, it, frame);
        return;
    }
    Item copy = it;
    if (copy.get("_b64").empty()) copy["_b64"] = base64Encode(c->second);
    copy.erase("contents");
    appendMembers(out, copy, frame);
}

// Room for the text of the tables when few values need escapes. A large configuration is
// then written into one buffer, without the copies and fresh memory pages that a growing
// one costs. Large file contents kept apart take none of it.
size_t roomFor(const std::map<std::string, Table>& tables, bool files, bool apart) {
    // A member costs its key and value plus quotes, separators and indentation.
    constexpr size_t kMember = 12, kItem = 16, kTable = 48, kRest = 256;
    size_t n = kRest;
    for (const auto& [path, t] : tables) {
        if (!files && path == "/file") continue;
        n += path.size() + kTable;
        const bool skipLarge = apart && path == "/file";
        for (const auto& it : t.Items) {
            n += kItem;
            for (const auto& [k, v] : *it)
                n +=
                    k.size() + kMember + (skipLarge && v.size() >= Item::kShareFrom ? 0 : v.size());
        }
    }
    return n + n / 16;
}

std::string macText(const uint8_t mac[6]) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3],
                       mac[4], mac[5]);
}

bool parseMAC(const std::string& s, uint8_t mac[6]) {
    if (s.size() != 17) return false;
    uint8_t out[6];
    for (int i = 0; i < 6; i++) {
        if (i > 0 && s[i * 3 - 1] != ':' && s[i * 3 - 1] != '-') return false;
        int v = 0;
        for (int k = 0; k < 2; k++) {
            char c = s[i * 3 + k];
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out[i] = static_cast<uint8_t>(v);
    }
    std::copy(out, out + 6, mac);
    return true;
}

using json = nlohmann::json;

// Reading a saved text stops at the first member of the wrong type, naming where it is.
struct Bad {
    std::string msg;
};

[[noreturn]] void fail(const std::string& where, const char* what) {
    throw Bad{fmt::format("config: {} must be {}", where, what)};
}

void expect(bool ok, const std::string& where, const char* what) {
    if (!ok) fail(where, what);
}

int64_t wholeNumber(const json& v, const std::string& where) {
    if (v.is_null()) return 0;
    expect(v.is_number_integer(), where, "a whole number");
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        throw Bad{fmt::format("config: {} is out of range", where)};
    return v.get<int64_t>();
}

// The number behind an id "*1F", or 0 for anything else.
int64_t idNumber(const std::string& id) {
    if (id.size() < 2 || id.size() > 16 || id[0] != '*') return 0;
    int64_t n = 0;
    for (size_t i = 1; i < id.size(); i++) {
        char c = id[i];
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                         : -1;
        if (d < 0) return 0;
        n = n * 16 + d;
    }
    return n;
}

// A hand-made file may lack "next" or hold one that is too small; ids must not repeat.
void settleNext(Table& t) {
    int64_t top = 0;
    for (const auto& it : t.Items) top = std::max(top, idNumber(it->get(".id")));
    t.Next = std::max({t.Next, top + 1, int64_t{1}});
}

Table readTable(const json& t, const std::string& where) {
    Table out;
    if (t.is_null()) return out;
    expect(t.is_object(), where, "an object");
    auto items = t.find("items");
    if (items != t.end() && !items->is_null()) {
        expect(items->is_array(), where + ".items", "an array");
        size_t i = 0;
        for (const auto& it : *items) {
            auto row = std::make_shared<Item>();
            if (!it.is_null()) {
                // Only a fault needs the place named.
                auto at = [&] { return fmt::format("{}.items[{}]", where, i); };
                if (!it.is_object()) fail(at(), "an object");
                for (const auto& [k, v] : it.items()) {
                    if (v.is_null()) continue;
                    if (!v.is_string()) fail(at() + "." + k, "a string");
                    row->put(k, v.get<std::string>());
                }
            }
            i++;
            out.add(std::move(row));
        }
    }
    auto next = t.find("next");
    out.Next = next == t.end() ? 0 : wholeNumber(*next, where + ".next");
    settleNext(out);
    return out;
}

// What a load takes from a saved text before anything of the router changes.
struct Loaded {
    std::map<std::string, Table> tables;
    std::string model;  // the key of the model it was saved by; "" when not named
    uint8_t mac[6] = {};
    bool macOK = false;
    int64_t seq = 0;
};

// The parser keeps one of two members of the same name without a word. Which one the file
// meant is unknown, so a member named twice in any object is damage, named by its place in
// the form the other faults use.
class RepeatedMembers {
  public:
    bool operator()(int, json::parse_event_t event, json& parsed) {
        using E = json::parse_event_t;
        switch (event) {
            case E::object_start:
            case E::array_start:
                levels_.emplace_back();
                levels_.back().object = event == E::object_start;
                break;
            case E::key: {
                Level& l = levels_.back();
                l.key = parsed.get<std::string>();
                if (!l.keys.insert(l.key).second) {
                    // The place is that of the object: its own key is the one named twice.
                    const std::string at = where(levels_.size() - 1);
                    throw Bad{fmt::format("config: {} names \"{}\" twice",
                                          at.empty() ? "the file" : at, l.key)};
                }
                break;
            }
            case E::object_end:
            case E::array_end:
                levels_.pop_back();
                elementDone();
                break;
            case E::value:
                elementDone();
                break;
        }
        return true;
    }

  private:
    struct Level {
        bool object = false;
        size_t index = 0;  // of the element being read, in an array
        std::string key;   // of the member being read, in an object
        std::set<std::string> keys;
    };
    void elementDone() {
        if (!levels_.empty() && !levels_.back().object) levels_.back().index++;
    }
    // The place that the first n levels lead to.
    std::string where(size_t n) const {
        std::string out;
        for (size_t i = 0; i < n; i++) {
            const Level& l = levels_[i];
            if (!l.object)
                out += fmt::format("[{}]", l.index);
            else
                out += (out.empty() ? "" : ".") + l.key;
        }
        return out;
    }
    std::vector<Level> levels_;
};

// Reads a text through the full document tree; the error text, or "".
std::string readDocument(std::string_view text, Loaded& out) {
    try {
        json doc = json::parse(text, RepeatedMembers());
        expect(doc.is_object(), "the file", "an object");
        for (const char* k : {"app", "model", "saved", "base_mac"}) {
            auto v = doc.find(k);
            if (v != doc.end()) expect(v->is_null() || v->is_string(), k, "a string");
        }
        if (auto m = doc.find("model"); m != doc.end() && m->is_string())
            out.model = m->get<std::string>();
        auto ts = doc.find("tables");
        if (ts != doc.end() && !ts->is_null()) expect(ts->is_object(), "tables", "an object");
        if (ts == doc.end() || ts->is_null() || ts->empty()) return "empty config";
        for (const auto& [path, t] : ts->items()) {
            Table tab = readTable(t, "tables." + path);
            if (menuAt(path)) out.tables[path] = std::move(tab);
        }
        auto bm = doc.find("base_mac");
        if (bm != doc.end() && bm->is_string())
            out.macOK = parseMAC(bm->get<std::string>(), out.mac);
        auto ms = doc.find("mac_seq");
        if (ms != doc.end()) out.seq = wholeNumber(*ms, "mac_seq");
    } catch (const Bad& b) {
        return b.msg;
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// One row of the quick read: an object of strings and nulls, or null. Saved keys come
// sorted; any other order (a key named twice among them) is left to the document path.
bool quickRow(JSONScanner& s, std::vector<ItemP>& rows) {
    auto row = std::make_shared<Item>();
    rows.push_back(row);
    if (s.null()) return true;
    std::string value, last;
    bool first = true;
    return s.object([&](std::string& key) {
        if (!first && key <= last) return false;
        first = false;
        last = key;
        if (s.null()) return true;
        if (!s.string(value)) return false;
        // In order, the hint makes each insert cheap.
        if (!value.empty()) row->emplace_hint(row->end(), std::move(key), std::move(value));
        return true;
    });
}

// The place of a member among the names the quick read knows, each of which it takes once;
// -1 for one it does not know or has read already (a member named twice is left to the
// document path, which calls it damage).
int takeOnce(std::string_view key, std::initializer_list<std::string_view> names, unsigned& seen) {
    int i = 0;
    for (std::string_view n : names) {
        if (key == n) {
            if (seen & (1u << i)) return -1;
            seen |= 1u << i;
            return i;
        }
        i++;
    }
    return -1;
}

bool quickTable(JSONScanner& s, Table& t) {
    t.Next = 0;
    if (s.null()) return true;
    unsigned seen = 0;
    return s.object([&](const std::string& key) {
        switch (takeOnce(key, {"items", "next"}, seen)) {
            case 0: {
                std::vector<ItemP> rows;
                bool ok = s.null() || s.array([&] { return quickRow(s, rows); });
                t.assign(std::move(rows));
                return ok;
            }
            case 1:
                return s.null() || s.wholeNumber(t.Next);
            default:
                return false;
        }
    });
}

// Reads the saved form straight into tables, without a document tree: a large
// configuration loads in a fraction of the time. It gives up on anything but a well-formed
// text of the expected members and types, and what it takes it reads exactly as the
// document path would, so that path alone decides every other case (a byte order mark,
// members it does not know, numbers other than whole ones) and words every fault.
bool quickRead(JSONScanner& s, Loaded& out) {
    size_t tablesGiven = 0;
    std::string scratch, lastPath;
    unsigned seen = 0;
    bool ok = s.object([&](const std::string& key) {
        switch (takeOnce(key, {"app", "model", "saved", "tables", "base_mac", "mac_seq"}, seen)) {
            case 0:
            case 2:
                return s.null() || s.string(scratch);
            case 1:
                return s.null() || s.string(out.model);
            case 3:
                // Saved paths come sorted, as the keys of a row do.
                return s.null() || s.object([&](const std::string& path) {
                    if (tablesGiven > 0 && path <= lastPath) return false;
                    lastPath = path;
                    tablesGiven++;
                    Table t;
                    if (!quickTable(s, t)) return false;
                    settleNext(t);
                    if (menuAt(path)) out.tables[path] = std::move(t);
                    return true;
                });
            case 4:
                if (s.null()) return true;
                if (!s.string(scratch)) return false;
                out.macOK = parseMAC(scratch, out.mac);
                return true;
            case 5:
                return s.null() || s.wholeNumber(out.seq);
            default:
                return false;
        }
    });
    return ok && s.atEnd() && tablesGiven > 0;
}

// Reads a whole text; the error text, or "".
std::string readText(std::string_view text, Loaded& out) {
    JSONScanner s(text);
    if (quickRead(s, out)) return "";
    out = Loaded{};
    return readDocument(text, out);
}

// What a start found at one content file's name.
struct FoundContent {
    PlainRead read = PlainRead::missing;
    bool whole = false;  // read, and its bytes are those its name was made of
    size_t size = 0;     // of what was read
    std::string bytes, why, aside;
};

// Reads one content file for a start and checks its bytes against its name. A content that
// is damaged, or something that is no file in its place, is moved aside inside the folder:
// the name is free again for the true bytes, and nothing is lost.
FoundContent findContent(const std::string& dataDir, const std::string& name) {
    FoundContent f;
    const std::string path = (fs::path(contentsDir(dataDir)) / name).string();
    f.read = readPlainFile(path, f.bytes, f.why, kContentBound);
    f.whole = f.read == PlainRead::ok && contentName(f.bytes) == name;
    f.size = f.bytes.size();
    if (f.read == PlainRead::notPlain || (f.read == PlainRead::ok && !f.whole)) {
        std::string err;
        f.aside = keepAside(path, err);
        if (f.aside.empty()) f.why += (f.why.empty() ? "" : "; ") + ("not moved aside: " + err);
    }
    if (!f.whole) f.bytes.clear();
    return f;
}

// The console line for a row whose content a start could not give it.
std::string contentProblem(const Item& row, const std::string& path, const FoundContent& f) {
    std::string what;
    switch (f.read) {
        case PlainRead::missing:
            what = "are missing";
            break;
        case PlainRead::failed:
            what = "cannot be read (" + f.why + ")";
            break;
        case PlainRead::notPlain:
            what = "are " + f.why + ", not a file";
            break;
        case PlainRead::ok: {
            // A row saved while its content was lost says 0, which no content kept apart is.
            int64_t want = 0;
            if (!parseInt(row.get("size"), want)) want = 0;
            what = want > 0 && static_cast<size_t>(want) != f.size
                       ? fmt::format("are damaged ({} bytes, {} were saved)", f.size, want)
                       : "are damaged (other bytes than were saved)";
            break;
        }
    }
    std::string out = fmt::format("file {}: its contents ({}) {}; it is loaded empty",
                                  row.get("name"), path, what);
    if (!f.aside.empty()) out += ", and they are kept as " + f.aside;
    if (f.read == PlainRead::missing) out += "; it comes back whole at a start that finds them";
    if (f.read == PlainRead::failed) out += "; it comes back whole at a start that can read them";
    return out;
}

// Gives the /file rows that name a content file their bytes back, in the form the row kept
// them in, and their size, with the buffer the saves share already knowing its file: the
// first save after a start hashes and writes nothing. Without a router to start (a text that
// is no config.json of this router) the rows lose the members alone. A content that cannot
// be given costs its row the content, not the whole load, and the row keeps its claim on the
// file: it is saved naming it, the file is never swept, and a later start that can read it
// gives the row back whole. The router learns which contents the text names, and whether it
// names one that could not be given.
void restoreContents(Loaded& in, Router* start) {
    auto t = in.tables.find("/file");
    if (t == in.tables.end()) return;
    // What a start found, by name: a content that several rows share is looked at once, and
    // read again only for a second row that needs its bytes.
    std::map<std::string, FoundContent> found;
    for (const ItemP& row : t->second.Items) {
        auto bytesAt = row->find(std::string(kStoredBytes));
        auto textAt = row->find(std::string(kStoredText));
        if (bytesAt == row->end() && textAt == row->end()) continue;
        const bool text = bytesAt == row->end();
        const std::string name = text ? textAt->second : bytesAt->second;
        forgetStoredContent(*row);
        row->erase("contents");
        row->erase("_b64");
        if (!start) {
            (*row)["size"] = "0";
            continue;
        }
        const std::string& dataDir = start->dataDir;
        start->contentsNamed.insert(name);
        if (!isContentName(name)) {
            (*row)["size"] = "0";
            start->contentsMissed = true;
            problem(
                fmt::format("file {}: its contents are named \"{}\", which names no content "
                            "file; it is loaded empty",
                            row->get("name"), name));
            continue;
        }
        auto at = found.find(name);
        if (at == found.end())
            at = found.emplace(name, findContent(dataDir, name)).first;
        else if (at->second.whole && at->second.bytes.empty())
            at->second = findContent(dataDir, name);
        FoundContent& f = at->second;
        if (!f.whole) {
            start->contentsMissed = true;
            problem(contentProblem(*row, (fs::path(contentsDir(dataDir)) / name).string(), f));
            (*row)[std::string(text ? kStoredText : kStoredBytes)] = name;
            (*row)["size"] = "0";
            continue;
        }
        // The content's own size: a row saved while it was lost says 0.
        (*row)["size"] = std::to_string(f.bytes.size());
        if (f.bytes.empty()) continue;
        start->contentsOnDisk.insert(name);
        const std::string key = text ? "contents" : "_b64";
        std::string& v = (*row)[key];
        v = text ? std::move(f.bytes) : base64Encode(f.bytes);
        // Its memory goes now, not with the last row.
        std::string().swap(f.bytes);
        if (v.size() >= Item::kShareFrom)
            row->shared = std::make_shared<const Item::SharedValue>(
                Item::SharedValue{row.get(), key, v, name, text});
    }
}

void take(Router& r, Loaded& in) {
    r.T = std::move(in.tables);
    if (in.macOK) std::copy(in.mac, in.mac + 6, r.baseMAC);
    if (in.seq > 0 && in.seq <= INT_MAX) r.macSeq = static_cast<int>(in.seq);
}

}  // namespace

std::string configPath(const std::string& dataDir) {
    return (fs::path(dataDir.empty() ? "." : dataDir) / "config.json").string();
}

std::string writeFileAtomic(const std::string& path, std::string_view data, int mode,
                            bool syncDir) {
    const std::string tmp = path + ".tmp";
    auto standing = [&] {
        std::error_code ec;
        return fs::symlink_status(tmp, ec).type();
    };
    std::string err = writeNewFile(tmp, data, mode);
    // A temporary that cannot even be looked at (a folder the router may not search) is no
    // leftover to clear: the write's own error stands.
    if (const auto t = err.empty() ? fs::file_type::not_found : standing();
        t != fs::file_type::not_found && t != fs::file_type::none) {
        // The leftover of a write that was stopped, or something planted in its place: a file
        // or a link goes (removing a link touches nothing it points to), anything else is kept
        // aside. The temporary is then made anew, once.
        std::error_code ec;
        std::string why;
        if (t == fs::file_type::regular || t == fs::file_type::symlink)
            fs::remove(tmp, ec);
        else
            keepAside(tmp, why);
        err = writeNewFile(tmp, data, mode);
    }
    std::error_code ec;
    if (!err.empty()) {
        if (standing() == fs::file_type::regular) fs::remove(tmp, ec);
        return err;
    }
    fs::rename(tmp, path, ec);
    if (ec) return path + ": " + ec.message();
    if (!syncDir) return "";
    const fs::path dir = fs::path(path).parent_path();
    return syncFolder(dir.empty() ? "." : dir.string());
}

namespace {

// What a save writes, copied under the router lock so that the text is made without it.
struct SavedCopy {
    std::string model;
    Clock::time_point when;
    struct Store {
        std::string path;
        std::vector<Item> items;
        // Beside items, for /file: the large value each row holds apart, or null.
        std::vector<std::shared_ptr<const Item::SharedValue>> big;
        int64_t next = 0;
    };
    std::vector<Store> stores;  // by path, the order the file lists them in
    uint8_t mac[6] = {};
    int macSeq = 0;
    size_t room = 0;
    bool apart = false;  // the large values go to content files, named in the text
};

SavedCopy copySaved(Router& r, bool files, bool apart = false) {
    SavedCopy c;
    c.apart = apart;
    c.model = r.model.Key;
    c.when = Clock::now();
    for (const auto& [path, t] : r.T) {
        if (!savedStore(path) || (!files && path == "/file")) continue;
        SavedCopy::Store st{path, {}, {}, t.Next};
        st.items.reserve(t.Items.size());
        const bool fileStore = path == "/file";
        for (const auto& it : t.Items) {
            if (!savedItem(*it)) continue;
            // A large table's copy is as many fresh pages as the table, under the lock.
            tableGrew(st.items.size());
            auto big = fileStore ? sharedContent(*it) : nullptr;
            if (big) {
                st.items.push_back(without(*it, big->key));
                st.big.resize(st.items.size());
                st.big.back() = std::move(big);
            } else {
                st.items.push_back(*it);
            }
        }
        c.stores.push_back(std::move(st));
    }
    std::copy(r.baseMAC, r.baseMAC + 6, c.mac);
    c.macSeq = r.macSeq;
    c.room = roomFor(r.T, files, apart);
    return c;
}

std::string encodeSaved(const SavedCopy& c) {
    std::string out;
    out.reserve(c.room);
    adviseHugePages(out.data(), out.capacity());
    const Frame itemFrame(4);
    out += "{";
    appendJSONIndent(out, 1, kIndent);
    out += "\"app\": ";
    appendJSONString(out, kAppName);
    out += ",";
    appendJSONIndent(out, 1, kIndent);
    out += "\"model\": ";
    appendJSONString(out, c.model);
    out += ",";
    appendJSONIndent(out, 1, kIndent);
    out += "\"saved\": ";
    appendJSONString(out, fmtRFC3339(c.when));
    out += ",";
    appendJSONIndent(out, 1, kIndent);
    out += "\"tables\": {";
    bool firstTable = true;
    for (const auto& st : c.stores) {
        if (!firstTable) out += ',';
        firstTable = false;
        appendJSONIndent(out, 2, kIndent);
        appendJSONString(out, st.path);
        out += ": {";
        appendJSONIndent(out, 3, kIndent);
        out += "\"items\": ";
        bool fileStore = st.path == "/file";
        bool any = false;
        for (size_t i = 0; i < st.items.size(); i++) {
            out += any ? "," : "[";
            any = true;
            appendJSONIndent(out, 4, kIndent);
            appendItem(out, st.items[i], fileStore, itemFrame,
                       i < st.big.size() ? st.big[i].get() : nullptr, c.apart);
        }
        if (any) {
            appendJSONIndent(out, 3, kIndent);
            out += ']';
        } else {
            out += "null";
        }
        out += ",";
        appendJSONIndent(out, 3, kIndent);
        out += "\"next\": " + std::to_string(st.next);
        appendJSONIndent(out, 2, kIndent);
        out += '}';
    }
    if (!firstTable) appendJSONIndent(out, 1, kIndent);
    out += "},";
    appendJSONIndent(out, 1, kIndent);
    out += "\"base_mac\": ";
    appendJSONString(out, macText(c.mac));
    out += ",";
    appendJSONIndent(out, 1, kIndent);
    out += "\"mac_seq\": " + std::to_string(c.macSeq);
    out += "\n}";
    return out;
}

// Puts every large value of the copy that is not on disk yet into its content file, so that
// the text may name them, and flushes the folder's entries before the text can name them;
// refs gets the names of all of them, claimed the names that rows whose content a start could
// not read still claim, and written those written now. Worked out once per buffer: a save of
// files that did not change hashes and writes nothing. The error text, or "".
std::string storeContents(const SavedCopy& c, const std::string& dataDir,
                          std::set<std::string>& onDisk, std::set<std::string>& refs,
                          std::set<std::string>& claimed, std::set<std::string>& written) {
    bool wrote = false;
    for (const auto& st : c.stores) {
        if (st.path == "/file")
            for (const Item& row : st.items)
                for (std::string_view key : {kStoredBytes, kStoredText})
                    if (auto at = row.find(std::string(key)); at != row.end())
                        claimed.insert(at->second);
        for (const auto& big : st.big) {
            if (!big) continue;
            const Item::SharedValue& v = *big;
            std::string decoded;
            bool done = false;
            auto bytes = [&]() -> std::string_view {
                if (v.key != "_b64") return v.bytes;
                if (!done) decoded = base64Decode(v.bytes);
                done = true;
                return decoded;
            };
            if (v.stored.empty()) {
                v.storedText = v.key == "contents" && validUTF8(v.bytes);
                v.stored = contentName(bytes());
            }
            if (!onDisk.count(v.stored)) {
                // A file that stood at the name before (one a kept config.json may name) is
                // not this run's own to sweep, though the write renewed it.
                std::error_code ec;
                const bool stood =
                    fs::symlink_status(fs::path(contentsDir(dataDir)) / v.stored, ec).type() !=
                    fs::file_type::not_found;
                if (std::string err = writeContent(dataDir, v.stored, bytes()); !err.empty())
                    return err;
                onDisk.insert(v.stored);
                if (!stood) written.insert(v.stored);
                wrote = true;
            }
            refs.insert(v.stored);
        }
    }
    return wrote ? syncFolder(contentsDir(dataDir)) : "";
}

// Whether the file at path holds any of names anywhere in its text: a claim under a member or
// a table the reader does not know (a name changed by damage) still names its content.
bool namesAnyOf(const std::string& path, const std::set<std::string>& names) {
    PlainFile f;
    std::string why;
    if (names.empty() || f.open(path, kConfigBound, why) != PlainRead::ok) return false;
    // Read in pieces, with a name's length less one carried over: a name may span two.
    const size_t carry = names.begin()->size() - 1;
    std::string window;
    std::vector<char> piece(1 << 16);
    for (std::streamsize n;
         (n = f.sgetn(piece.data(), static_cast<std::streamsize>(piece.size()))) > 0;) {
        window.append(piece.data(), static_cast<size_t>(n));
        for (const std::string& name : names)
            if (window.find(name) != std::string::npos) return true;
        window.erase(0, window.size() - std::min(window.size(), carry));
    }
    return false;
}

}  // namespace

std::string Router::snapshot() { return encodeSaved(copySaved(*this, true)); }

std::string backupSnapshot(Router& r) { return encodeSaved(copySaved(r, false)); }

void Router::save() {
    SavedCopy copy;
    uint64_t seq;
    {
        // Under the lock only the rows are copied; the text is made and written without it.
        std::lock_guard<std::mutex> l(mu);
        if (!dirty) return;
        copy = copySaved(*this, true, true);
        dirty = false;
        seq = ++snapSeq;
    }
    std::string err;
    bool report = false;
    {
        // One save of the router at a time.
        std::lock_guard<std::mutex> l(saveMu);
        // A later snapshot already reached the disk; this one would only turn it back.
        if (seq < writtenSeq) return;
        // The contents reach the disk before a config.json names them, and leave it only
        // once the config.json in place names them no more.
        std::set<std::string> refs, claimed;
        err = storeContents(copy, dataDir, contentsOnDisk, refs, claimed, contentsWritten);
        if (err.empty() && !contentsSettled) err = settleSpared();
        if (err.empty()) {
            const std::string text = encodeSaved(copy);
            copy = SavedCopy{};
            // A start would refuse it: the last file a start can read stays.
            err = text.size() <= kConfigBound
                      ? writeFileAtomic(configPath(dataDir), text)
                      : fmt::format("it would hold {}, more than the {} a configuration may take",
                                    humanBytes(static_cast<double>(text.size())),
                                    humanBytes(static_cast<double>(kConfigBound)));
        }
        if (err.empty()) {
            writtenSeq = seq;
            lastSaveErr.clear();
            claimed.insert(refs.begin(), refs.end());
            size_t idle = 0;
            for (const auto& n : contentsSpared) idle += claimed.insert(n).second ? 1 : 0;
            // A save whose files are those of the last one looks at no folder.
            if (!contentsSwept || claimed != contentsKept) sweepSaved(refs, claimed, idle);
            return;
        }
        // A disk that stays full would otherwise repeat the same line every few seconds.
        report = err != lastSaveErr;
        lastSaveErr = err;
    }
    if (report) problem("config.json could not be saved: " + err);
    std::lock_guard<std::mutex> l(mu);
    dirty = true;
}

std::string Router::settleSpared() {
    // A content found in the folder that no row names may still be another config.json's:
    // one kept aside, one that is gone (a restore that left files/ behind), or the one read,
    // when it names contents that cannot be found (a name changed by hand). Until a start
    // tells, only what this run wrote goes, and the list carries that over to later starts,
    // whose config.json, written by this run, names none of them.
    std::string why;
    if (hasKeptConfig(dataDir))
        why =
            "a config.json that could not be read is kept beside it (config.json.bad-...): "
            "it may name them";
    else if (!configRead)
        why = "no config.json was read at this start";
    else if (contentsMissed)
        why = "config.json names contents that cannot be found: they may be among them";
    std::set<std::string> listed;
    const bool listRead = readSparedList(dataDir, listed);
    if (!listRead && why.empty()) why = "their list could not be read";
    if (why.empty()) {
        std::set<std::string> unclaimed;
        for (const std::string& n : contentFilesIn(dataDir))
            if (!contentsNamed.count(n) && !contentsWritten.count(n) && !listed.count(n))
                unclaimed.insert(n);
        // The config.json in place is still the one the start read.
        if (namesAnyOf(configPath(dataDir), unclaimed))
            why =
                "config.json names some of them where no file claims them (a member or "
                "table it does not know): they may be a file's";
    }
    spareFoundContents = !why.empty();
    std::set<std::string> spared;
    for (const std::string& n : contentFilesIn(dataDir))
        if (!contentsNamed.count(n) && !contentsWritten.count(n) &&
            (spareFoundContents || listed.count(n)))
            spared.insert(n);
    if (!listRead || spared != listed)
        if (std::string err = writeSparedList(dataDir, spared); !err.empty()) return err;
    spareWhy = !why.empty() ? why
                            : sparedListPath(dataDir) +
                                  " lists them, found so at a start that could not tell "
                                  "whose they are";
    contentsSpared = std::move(spared);
    contentsSettled = true;
    return "";
}

void Router::sweepSaved(std::set<std::string>& refs, std::set<std::string>& keep, size_t idle) {
    const bool first = !contentsSwept;
    const size_t spared =
        idle + sweepContents(dataDir, keep, spareFoundContents ? &contentsWritten : nullptr, first);
    if (first && spared > 0)
        problem(fmt::format("{} keeps {} {} that no file of the router names while {}",
                            contentsDir(dataDir), spared, spared == 1 ? "content" : "contents",
                            spareWhy));
    contentsOnDisk = std::move(refs);
    contentsKept = std::move(keep);
    contentsSwept = true;
}

std::string Router::loadSnapshot(const std::string& text) {
    Loaded in;
    if (std::string err = readText(text, in); !err.empty()) return err;
    restoreContents(in, nullptr);
    take(*this, in);
    return "";
}

bool Router::load(std::string* model) {
    const std::string path = configPath(dataDir);
    // Nothing is followed or waited on: a link, FIFO or device is damage, kept aside as such.
    PlainFile file;
    std::string fault;
    const PlainRead read = file.open(path, kConfigBound, fault);
    if (read == PlainRead::missing) return false;
    Loaded in;
    std::string err;
    if (read == PlainRead::notPlain) {
        err = path + " is " + fault + ", not a plain file";
    } else if (read == PlainRead::failed && file.size() > kConfigBound) {
        err = fmt::format("{} holds {}, more than the {} a configuration may take", path,
                          humanBytes(static_cast<double>(file.size())),
                          humanBytes(static_cast<double>(kConfigBound)));
    } else if (read == PlainRead::failed) {
        err = path + ": " + fault;
    } else {
        // The file is read in pieces as the quick reader goes; what it does not take is read
        // again whole, for the document path.
        JSONScanner s(file);
        if (!quickRead(s, in)) {
            in = Loaded{};
            std::string text;
            if (file.readAll(text, fault) == PlainRead::ok)
                err = readDocument(text, in);
            else
                err = path + ": " + fault;
        }
    }
    if (err.empty()) {
        if (model) *model = std::move(in.model);
        {
            std::lock_guard<std::mutex> l(saveMu);
            restoreContents(in, this);
        }
        take(*this, in);
        configRead = true;
        return true;
    }
    problem("config.json unreadable, starting with defaults: " + err);
    // The first save would write over it: a copy the user can mend, and the contents it
    // names, must outlive that.
    std::string why;
    const std::string aside = keepAside(path, why);
    if (!aside.empty())
        problem("config.json: the original is kept as " + aside);
    else
        problem("config.json cannot be kept aside: " + why);
    return false;
}

}  // namespace nelvar
