// config.json: the saved configuration of a router, its exact text form, and the load that
// checks a file whole before anything of the router changes.
#include "core/persist.h"

#include <fmt/format.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/clock.h"
#include "core/console.h"
#include "core/jsonout.h"
#include "core/platform.h"
#include "core/router.h"
#include "core/textenc.h"
#include "core/version.h"

namespace nelvar {

namespace fs = std::filesystem;

namespace {

constexpr int kIndent = 1;

bool savedStore(const std::string& path) {
    const Menu* m = menuAt(path);
    return m && !m->NoSave && m->View.empty();
}

bool savedItem(const Item& it) { return !it.B("dynamic") || it.B("_keep"); }

void appendMembers(std::string& out, const Item& it, int depth) {
    if (it.empty()) {
        out += "{}";
        return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, v] : it) {
        if (!first) out += ',';
        first = false;
        appendJSONIndent(out, depth + 1, kIndent);
        appendJSONString(out, k);
        out += ": ";
        appendJSONString(out, v);
    }
    appendJSONIndent(out, depth, kIndent);
    out += '}';
}

// A JSON text can carry only UTF-8, so file content typed with other bytes is saved in its
// base64 form; the file keeps every byte across a save and load.
void appendItem(std::string& out, const Item& it, bool fileStore, int depth) {
    auto c = fileStore ? it.find("contents") : it.end();
    if (c == it.end() || validUTF8(c->second)) {
        appendMembers(out, it, depth);
        return;
    }
    Item copy = it;
    if (copy.get("_b64").empty()) copy["_b64"] = base64Encode(c->second);
    copy.erase("contents");
    appendMembers(out, copy, depth);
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

void expect(bool ok, const std::string& where, const char* what) {
    if (!ok) throw Bad{fmt::format("config: {} must be {}", where, what)};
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

Table readTable(const json& t, const std::string& where) {
    Table out;
    if (t.is_null()) return out;
    expect(t.is_object(), where, "an object");
    auto items = t.find("items");
    if (items != t.end() && !items->is_null()) {
        expect(items->is_array(), where + ".items", "an array");
        size_t i = 0;
        for (const auto& it : *items) {
            std::string at = fmt::format("{}.items[{}]", where, i++);
            auto row = std::make_shared<Item>();
            if (!it.is_null()) {
                expect(it.is_object(), at, "an object");
                for (const auto& [k, v] : it.items()) {
                    if (v.is_null()) continue;
                    expect(v.is_string(), at + "." + k, "a string");
                    row->put(k, v.get<std::string>());
                }
            }
            out.Items.push_back(std::move(row));
        }
    }
    auto next = t.find("next");
    out.Next = next == t.end() ? 0 : wholeNumber(*next, where + ".next");
    // A hand-made file may lack "next" or hold one that is too small; ids must not repeat.
    int64_t top = 0;
    for (const auto& it : out.Items) top = std::max(top, idNumber(it->get(".id")));
    out.Next = std::max({out.Next, top + 1, int64_t{1}});
    return out;
}

}  // namespace

std::string configPath(const std::string& dataDir) {
    return (fs::path(dataDir.empty() ? "." : dataDir) / "config.json").string();
}

std::string writeFileAtomic(const std::string& path, std::string_view data) {
    std::string tmp = path + ".tmp";
    if (std::string err = writePrivateFile(tmp, data); !err.empty()) return err;
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) return path + ": " + ec.message();
    return "";
}

std::string savedModel(std::string_view text) {
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return "";
    auto m = doc.find("model");
    return m != doc.end() && m->is_string() ? m->get<std::string>() : "";
}

std::string Router::snapshot() {
    std::string out;
    out += "{";
    appendJSONIndent(out, 1, kIndent);
    out += "\"app\": ";
    appendJSONString(out, kAppName);
    out += ",";
    appendJSONIndent(out, 1, kIndent);
    out += "\"model\": ";
    appendJSONString(out, model.Key);
    out += ",";
    appendJSONIndent(out, 1, kIndent);
    out += "\"saved\": ";
    appendJSONString(out, fmtRFC3339(Clock::now()));
    out += ",";
    appendJSONIndent(out, 1, kIndent);
    out += "\"tables\": {";
    bool firstTable = true;
    // T is ordered by path, which is the order the file lists the stores in.
    for (const auto& [path, t] : T) {
        if (!savedStore(path)) continue;
        if (!firstTable) out += ',';
        firstTable = false;
        appendJSONIndent(out, 2, kIndent);
        appendJSONString(out, path);
        out += ": {";
        appendJSONIndent(out, 3, kIndent);
        out += "\"items\": ";
        bool fileStore = path == "/file";
        bool any = false;
        for (const auto& it : t.Items) {
            if (!savedItem(*it)) continue;
            out += any ? "," : "[";
            any = true;
            appendJSONIndent(out, 4, kIndent);
            appendItem(out, *it, fileStore, 4);
        }
        if (any) {
            appendJSONIndent(out, 3, kIndent);
            out += ']';
        } else {
            out += "null";
        }
        out += ",";
        appendJSONIndent(out, 3, kIndent);
        out += "\"next\": " + std::to_string(t.Next);
        appendJSONIndent(out, 2, kIndent);
        out += '}';
    }
    if (!firstTable) appendJSONIndent(out, 1, kIndent);
    out += "},";
    appendJSONIndent(out, 1, kIndent);
    out += "\"base_mac\": ";
    appendJSONString(out, macText(baseMAC));
    out += ",";
    appendJSONIndent(out, 1, kIndent);
    out += "\"mac_seq\": " + std::to_string(macSeq);
    out += "\n}";
    return out;
}

void Router::save() {
    std::string text;
    uint64_t seq;
    {
        std::lock_guard<std::mutex> l(mu);
        if (!dirty) return;
        text = snapshot();
        dirty = false;
        seq = ++snapSeq;
    }
    std::string err;
    bool report = false;
    {
        std::lock_guard<std::mutex> l(saveMu);
        // A later snapshot already reached the disk; this one would only turn it back.
        if (seq < writtenSeq) return;
        err = writeFileAtomic(configPath(dataDir), text);
        if (err.empty()) {
            writtenSeq = seq;
            lastSaveErr.clear();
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

std::string Router::loadSnapshot(const std::string& text) {
    std::map<std::string, Table> tables;
    uint8_t mac[6];
    bool macOK = false;
    int64_t seq = 0;
    try {
        json doc = json::parse(text);
        expect(doc.is_object(), "the file", "an object");
        for (const char* k : {"app", "model", "saved", "base_mac"}) {
            auto v = doc.find(k);
            if (v != doc.end()) expect(v->is_null() || v->is_string(), k, "a string");
        }
        auto ts = doc.find("tables");
        if (ts != doc.end() && !ts->is_null()) expect(ts->is_object(), "tables", "an object");
        if (ts == doc.end() || ts->is_null() || ts->empty()) return "empty config";
        for (const auto& [path, t] : ts->items()) {
            Table tab = readTable(t, "tables." + path);
            if (menuAt(path)) tables[path] = std::move(tab);
        }
        auto bm = doc.find("base_mac");
        if (bm != doc.end() && bm->is_string()) macOK = parseMAC(bm->get<std::string>(), mac);
        auto ms = doc.find("mac_seq");
        if (ms != doc.end()) seq = wholeNumber(*ms, "mac_seq");
    } catch (const Bad& b) {
        return b.msg;
    } catch (const std::exception& e) {
        return e.what();
    }
    T = std::move(tables);
    if (macOK) std::copy(mac, mac + 6, baseMAC);
    if (seq > 0 && seq <= INT_MAX) macSeq = static_cast<int>(seq);
    return "";
}

bool Router::load() {
    std::ifstream f(configPath(dataDir), std::ios::binary);
    if (!f) return false;
    std::ostringstream buf;
    buf << f.rdbuf();
    if (f.bad()) return false;
    std::string err = loadSnapshot(buf.str());
    if (err.empty()) return true;
    problem("config.json unreadable, starting with defaults: " + err);
    return false;
}

}  // namespace nelvar
