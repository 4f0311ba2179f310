#include "script/ros_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "core/access.h"
#include "core/engine.h"
#include "core/files.h"
#include "core/hands.h"
#include "core/hooks.h"
#include "core/router.h"
#include "core/schema.h"
#include "script/ros_interp.h"
#include "script/ros_pem.h"

namespace nelvar {

namespace {

constexpr int64_t kMaxChunk = 32768;

const char* const kFileStore = "/file";
const char* const kCertStore = "/certificate";

// An argument that counts bytes: its default when empty, never below zero.
int64_t countArg(const Args& args, const char* key, int64_t def) {
    const std::string text = argText(args, key);
    return std::max<int64_t>(0, text.empty() ? def : clampedInt(text));
}

Res fileRead(Interp& in, Args& args, const std::set<std::string>&, bool) {
    const std::string name = cleanPath(argText(args, "file"));
    std::string bytes;
    Hands hands;
    {
        std::lock_guard<std::mutex> l(in.r.mu);
        ItemP row = name.empty() ? nullptr : in.r.byName(kFileStore, name);
        if (!row) return failRes("failure: no such file");
        if (Err e = checkFileRead(in.r, in.c.ctx(), *row)) return failRes(e->Msg);
        bytes = fileBytes(*row);
        hands = fileHands(in.r, *row);
    }
    // What the job read of the file came through the hands of whoever wrote it.
    in.note(hands);
    const auto size = static_cast<int64_t>(bytes.size());
    const int64_t offset = std::min(countArg(args, "offset", 0), size);
    const int64_t chunk = std::min(countArg(args, "chunk-size", 4096), kMaxChunk);
    const int64_t end = std::min(size, offset + chunk);
    ArrP result = newArr();
    result->Map["data"] = handed(
        Value::str(bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset))),
        hands);
    result->Map["offset"] = Value::num(offset);
    return Value::array(std::move(result));
}

// The base of the row names an import makes: the file's own name without its extension.
std::string rowBase(const std::string& path) {
    std::string base = path.substr(path.rfind('/') + 1);
    size_t dot = base.rfind('.');
    return dot == std::string::npos ? base : base.substr(0, dot);
}

bool knownFingerprint(Router& r, const std::string& fingerprint) {
    const auto& rows = r.table(kCertStore).Items;
    return std::any_of(rows.begin(), rows.end(),
                       [&](const ItemP& row) { return row->get("fingerprint") == fingerprint; });
}

// Adds the certificates of a stored PEM file that the store does not hold yet, under the
// router lock; the number added, or the failure's message in err.
int importCertificates(Router& r, const Ctx& ctx, Args& args, std::string& err) {
    const std::string name = cleanPath(argText(args, "file-name"));
    const std::string trusted = argText(args, "trusted") == "no" ? "false" : "true";
    const Menu* menu = menuAt(kCertStore);
    ItemP file = name.empty() ? nullptr : r.byName(kFileStore, name);
    if (!file) {
        err = "failure: no such file";
        return 0;
    }
    if (Err e = checkFileRead(r, ctx, *file)) {
        err = e->Msg;
        return 0;
    }
    const std::string base = rowBase(name);
    int count = 0;
    for (const pemBlock& block : pemBlocks(fileBytes(*file))) {
        certInfo cert;
        if (block.type != "CERTIFICATE" || !parseCert(block.der, cert)) continue;
        if (knownFingerprint(r, cert.fingerprint)) continue;
        Args add = {{"name", base + "_" + std::to_string(count)}};
        if (!cert.commonName.empty()) add["common-name"] = cert.commonName;
        ItemP row = r.addItem(*menu, add, true).item;
        if (!row) continue;
        row->put("fingerprint", cert.fingerprint);
        row->put("trusted", trusted);
        row->put("_pem", pemEncode("CERTIFICATE", block.der));
        if (cert.authority) row->put("authority", "true");
        row->put("invalid-before", cert.notBefore);
        row->put("invalid-after", cert.notAfter);
        r.notify(kCertStore, *row);
        count++;
    }
    r.markDirty();
    return count;
}

// The import's summary in the console's order: the console's lines and the API's reply.
std::vector<std::pair<std::string, std::string>> importSummary(int count) {
    return {{"certificates-imported", std::to_string(count)},
            {"private-keys-imported", "0"},
            {"files-imported", "1"},
            {"decryption-failures", "0"},
            {"keys-with-no-certificate", "0"}};
}

Res certImport(Interp& in, Args& args, const std::set<std::string>&, bool top) {
    std::string err;
    int count;
    {
        // One lock for the whole import: no reader sees a row without its certificate.
        std::lock_guard<std::mutex> l(in.r.mu);
        count = importCertificates(in.r, in.c.ctx(), args, err);
    }
    if (!err.empty()) return failRes(err);
    if (top)
        for (const auto& [key, value] : importSummary(count))
            in.write(fmt::format("{:>26}: {}\n", key, value));
    return Value::nothing();
}

// The same import for the API and REST, whose commands run under the router lock.
Out certImportCommand(Router& r, Ctx& ctx, const Menu&, Args& args, const Emit& emit) {
    std::string err;
    const int count = importCertificates(r, ctx, args, err);
    if (!err.empty()) return Trap{err, 0};
    const auto summary = importSummary(count);
    emit(Item(summary.begin(), summary.end()));
    return Out("");
}

}  // namespace

int64_t clampedInt(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return 0;
    int64_t n = 0;
    bool saturated = false;
    for (; i < text.size(); i++) {
        const char c = text[i];
        if (c < '0' || c > '9') return 0;
        const int d = c - '0';
        if (saturated) continue;
        // Built toward its sign so that the lowest value fits too.
        if (negative) {
            if (n < (std::numeric_limits<int64_t>::min() + d) / 10)
                saturated = true, n = std::numeric_limits<int64_t>::min();
            else
                n = n * 10 - d;
        } else {
            if (n > (std::numeric_limits<int64_t>::max() - d) / 10)
                saturated = true, n = std::numeric_limits<int64_t>::max();
            else
                n = n * 10 + d;
        }
    }
    return n;
}

void registerFileTools() {
    scriptTools["/file/read"] = fileRead;
    scriptTools["/certificate/import"] = certImport;
    menuCommands["/certificate/import"] = certImportCommand;
}

}  // namespace nelvar
