// The router's file store: rows of /file, the text-or-base64 rule, the folder upkeep hooks
// and zip packing and unpacking.
#include "core/files.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <unordered_set>

#include "core/access.h"
#include "core/clock.h"
#include "core/embedded.h"
#include "core/file_share.h"
#include "core/hands.h"
#include "core/hooks.h"
#include "core/router.h"
#include "core/saved_contents.h"
#include "core/textenc.h"
#include "core/values.h"

namespace nelvar {

namespace {

const std::string kFile = "/file";
constexpr size_t kMaxTextFile = 8u << 20;
constexpr size_t kMaxPlainText = 1u << 20;  // for names without a text extension

const std::unordered_set<std::string> textExtensions = {
    ".html", ".htm", ".css", ".js", ".txt",  ".rsc", ".json",
    ".xml",  ".svg", ".csv", ".md", ".conf", ".ini", ".log",
};

bool isFolder(const Item& row) { return row.get("type") == "directory"; }

// The length of a row's content without decoding it: a base64 row keeps its size beside it,
// as the quota counts it.
int64_t storedSize(const Item& row) {
    int64_t n = 0;
    if (row.get("_b64").empty()) return static_cast<int64_t>(row.get("contents").size());
    return parseInt(row.get("size"), n) && n > 0 ? n : 0;
}

bool under(const std::string& name, const std::string& folder) {
    return name.size() > folder.size() && name[folder.size()] == '/' &&
           name.compare(0, folder.size(), folder) == 0;
}

const Menu& fileMenu() {
    static const Menu* m = menuAt(kFile);
    return *m;
}

// An archive with no entries: only the end record. libzip writes nothing at all for an
// archive without entries, which no zip reader would open.
std::string emptyZip() { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); }

struct ZipEntry {
    std::string name;
    std::string data;
};

std::string buildZip(const std::vector<ZipEntry>& entries) {
    if (entries.empty()) return emptyZip();
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &ze);
    zip_error_fini(&ze);
    if (!src) return "";
    zip_error_init(&ze);
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &ze);
    zip_error_fini(&ze);
    if (!za) {
        zip_source_free(src);
        return "";
    }
    // The archive's bytes stay in src after zip_close, which would otherwise free it.
    zip_source_keep(src);
    time_t mtime = std::time(nullptr);
    for (const auto& e : entries) {
        zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        if (!s) continue;
        zip_int64_t idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_GUESS);
        if (idx < 0) {
            zip_source_free(s);
            continue;
        }
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
        zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), mtime, 0);
    }
    if (zip_close(za) < 0) {
        zip_discard(za);
        zip_source_free(src);
        return "";
    }
    std::string out;
    if (zip_source_open(src) == 0) {
        zip_source_seek(src, 0, SEEK_END);
        zip_int64_t size = zip_source_tell(src);
        zip_source_seek(src, 0, SEEK_SET);
        if (size > 0) {
            out.resize(static_cast<size_t>(size));
            zip_int64_t n = zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
            out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
        zip_source_close(src);
    }
    zip_source_free(src);
    // Every entry may have failed; the archive is then an empty one.
    return out.empty() ? emptyZip() : out;
}

struct ArchiveCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// Reads one entry, at most limit + 1 bytes so that an entry over the limit shows as such.
// A read error keeps what was read.
bool readEntry(zip_t* za, zip_uint64_t idx, size_t limit, std::string& out) {
    zip_file_t* f = zip_fopen_index(za, idx, 0);
    if (!f) return false;
    out.clear();
    // The stated size is only a hint (an archive may lie), but it spares regrowing.
    zip_stat_t st;
    if (zip_stat_index(za, idx, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
        out.reserve(static_cast<size_t>(std::min<zip_uint64_t>(st.size, limit + 1)));
    char buf[65536];
    while (out.size() <= limit) {
        zip_int64_t n = zip_fread(f, buf, std::min(sizeof buf, limit + 1 - out.size()));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    zip_fclose(f);
    return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    std::string_view rest(p);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view el = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (el.empty() || el == ".") continue;
        if (el == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(el);
    }
    std::string out;
    for (auto el : parts) {
        if (!out.empty()) out += '/';
        out.append(el);
    }
    return out;
}

namespace {

Err pathLengths(std::string_view path) {
    if (path.size() > kMaxPathLength) return trap("failure: file name too long");
    size_t depth = 0;
    for (size_t at = 0; at <= path.size(); depth++) {
        size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash - at > kMaxNameLength) return trap("failure: file name too long");
        at = slash + 1;
    }
    if (depth > kMaxPathDepth) return trap("failure: folders nested too deep");
    return std::nullopt;
}

}  // namespace

Err pathBounds(std::string_view path) {
    if (Err e = pathLengths(path)) return e;
    // Every folder of the path becomes a row of its own name, which ends where its element
    // does.
    for (size_t at = 0; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        if (Err e = nameRefusal(path.substr(0, slash))) return e;
        at = slash + 1;
    }
    return std::nullopt;
}

bool backupName(std::string_view path) { return fileType(path, false) == "backup"; }

Err moveBounds(Router& r, const Item& row, const std::string& to) {
    if (Err e = pathBounds(to)) return e;
    if (!isFolder(row)) return std::nullopt;
    // What lies under a folder moves with it: the longest and the deepest of them count.
    const std::string& from = row.get("name");
    for (const auto& x : r.filesUnder(from)) {
        const std::string& name = x->get("name");
        if (!under(name, from)) continue;
        // Names kept from before names were bound move along as they are.
        if (Err e = pathLengths(to + name.substr(from.size()))) return e;
    }
    return std::nullopt;
}

std::string fileExt(std::string_view name) {
    size_t slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string_view::npos) return "";
    std::string ext(last.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::string fileType(std::string_view name, bool folder) {
    if (folder) return "directory";
    std::string ext = fileExt(name);
    if (ext.empty()) return "file";
    if (ext == ".npk") return "package";
    if (ext == ".rsc") return "script";
    if (ext == ".backup") return "backup";
    return ext + " file";
}

bool isTextData(std::string_view name, std::string_view content) {
    if (content.size() > kMaxTextFile) return false;
    if (content.find('\0') != std::string_view::npos) return false;
    if (!validUTF8(content)) return false;
    std::string ext = fileExt(name);
    if (textExtensions.count(ext)) return true;
    return (ext.empty() || ext == ".backup") && content.size() < kMaxPlainText;
}

std::shared_ptr<const Item::SharedValue> sharedContent(const Item& it) {
    // A row that holds both forms is saved the long way, which settles which one wins.
    if (it.has("_b64") && it.has("contents")) return nullptr;
    for (const char* key : {"_b64", "contents"}) {
        auto v = it.find(key);
        if (v == it.end() || v->second.size() < Item::kShareFrom) continue;
        const auto& have = it.shared;
        // A writer that missed dropping the buffer would otherwise save old bytes: the size
        // and a few samples catch that cheaply.
        auto same = [&] {
            const std::string& a = have->bytes;
            const std::string& b = v->second;
            if (a.size() != b.size()) return false;
            for (size_t at : {size_t{0}, b.size() / 3, b.size() / 2, b.size() - 64})
                if (a.compare(at, 64, b, at, 64) != 0) return false;
            return true;
        };
        if (!have || have->owner != &it || have->key != key || !same())
            it.shared =
                std::make_shared<const Item::SharedValue>(Item::SharedValue{&it, key, v->second});
        return it.shared;
    }
    return nullptr;
}

FileBytesRef::FileBytesRef(const Item& row) {
    big_ = sharedContent(row);
    if (big_) {
        b64_ = big_->key == "_b64";
        return;
    }
    const std::string& b64 = row.get("_b64");
    b64_ = !b64.empty();
    small_ = b64_ ? b64 : row.get("contents");
}

std::string FileBytesRef::bytes() const {
    const std::string& stored = big_ ? big_->bytes : small_;
    return b64_ ? base64Decode(stored) : stored;
}

std::string fileBytes(const Item& row) {
    const std::string& b64 = row.get("_b64");
    if (!b64.empty()) return base64Decode(b64);
    return row.get("contents");
}

void setFileBytes(Item& row, std::string_view content) {
    row.shared.reset();
    forgetStoredContent(row);
    if (isTextData(row.get("name"), content)) {
        row.put("contents", std::string(content));
        row.erase("_b64");
    } else {
        row.put("_b64", base64Encode(content));
        row.erase("contents");
    }
    row["size"] = std::to_string(content.size());
}

namespace {

// The first folder of a clean path (nearest the root first) that is a file row, or null; the
// whole path counts too when upTo is its length.
ItemP fileOnPath(Router& r, const std::string& path, size_t upTo) {
    for (size_t at = 0; at < upTo;) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos || slash > upTo) slash = upTo;
        ItemP row = r.byName(kFile, path.substr(0, slash));
        if (row && !isFolder(*row)) return row;
        at = slash + 1;
    }
    return nullptr;
}

Trap notAFolder(const Item& row) {
    return trap("failure: %s is a file, not a folder", row.get("name").c_str());
}

}  // namespace

std::string storeBlocked(Router& r, const std::string& path) {
    if (ItemP row = r.byName(kFile, path); row && isFolder(*row))
        return "a folder of that name exists";
    const size_t slash = path.rfind('/');
    if (ItemP up = slash == std::string::npos ? nullptr : fileOnPath(r, path, slash))
        return up->get("name") + " is a file, not a folder";
    return "";
}

namespace {

// Whether a file may stand at a clean path: within the store's bounds, not over a folder
// (whose files would then be listed under a file) and not under a file (where it would be
// listed nowhere).
Err placeRefusal(Router& r, const std::string& path) {
    if (Err e = pathBounds(path)) return e;
    if (std::string why = storeBlocked(r, path); !why.empty())
        return trap("failure: %s", why.c_str());
    return std::nullopt;
}

}  // namespace

Err checkFilePut(Router& r, const Ctx& ctx, const std::string& path) {
    if (Err e = checkFileWrite(r, ctx, path)) return e;
    if (path.empty()) return trap("failure: bad file name");
    return placeRefusal(r, path);
}

Err Router::ensureDir(const Ctx& ctx, const std::string& path) {
    std::string p = cleanPath(path);
    if (Err e = checkFolderMake(*this, ctx, p)) return e;
    if (Err e = pathBounds(p)) return e;
    // A folder under a file would be listed where no folder is, and removed with nothing.
    if (ItemP file = fileOnPath(*this, p, p.size())) return notAFolder(*file);
    size_t pos = 0;
    while (!p.empty()) {
        size_t slash = p.find('/', pos);
        std::string part = p.substr(0, slash);
        if (!byName(kFile, part))
            addItem(fileMenu(), {{"name", part}, {"type", "directory"}}, true);
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return std::nullopt;
}

namespace {

// The part of the model's disk that the files may use.
int64_t storeRoom(const Router& r) { return int64_t{r.model.HddMB} * 1048576 * 62 / 100; }

int64_t storeUsed(Router& r) {
    int64_t used = 0;
    if (auto t = r.T.find(kFile); t != r.T.end())
        for (const auto& row : t->second.Items) {
            int64_t n = 0;
            if (parseInt(row->get("size"), n) && n > 0) used += n;
        }
    return used;
}

}  // namespace

int64_t freeStoreSpace(Router& r) {
    if (r.model.HddMB <= 0) return 0;
    return std::max<int64_t>(0, storeRoom(r) - storeUsed(r));
}

Err fileRoom(Router& r, int64_t oldSize, int64_t newSize) {
    if (newSize <= oldSize || r.model.HddMB <= 0) return std::nullopt;
    if (storeUsed(r) - oldSize + newSize > storeRoom(r)) return trap(kNoRoom);
    return std::nullopt;
}

Err fileRoom(Router& r, const std::string& path, int64_t newSize) {
    ItemP old = r.byName(kFile, path);
    int64_t was = 0;
    if (old && !parseInt(old->get("size"), was)) was = 0;
    return fileRoom(r, was, newSize);
}

FileContent prepareFile(std::string_view path, std::string_view content) {
    FileContent fc;
    fc.path = cleanPath(path);
    fc.size = content.size();
    if (isTextData(fc.path, content)) {
        fc.key = "contents";
        fc.value.assign(content);
    } else {
        fc.key = "_b64";
        fc.value = base64Encode(content);
    }
    if (fc.value.size() >= Item::kShareFrom)
        fc.shared =
            std::make_shared<Item::SharedValue>(Item::SharedValue{nullptr, fc.key, fc.value});
    return fc;
}

Err storeExport(Router& r, const Ctx& ctx, std::string name, std::string_view text,
                bool secrets) {
    if (!name.ends_with(".rsc")) name += ".rsc";
    FileContent fc = prepareFile(name, text);
    // The secrets stay as closed as in the configuration itself.
    fc.secret = secrets;
    auto put = r.putFile(ctx, fc);
    if (put.err) return put.err;
    if (!put.item) return trap("failure: bad file name");
    return std::nullopt;
}

Router::Added Router::putFile(const Ctx& ctx, const std::string& path, std::string_view content,
                              bool own) {
    FileContent fc = prepareFile(path, content);
    return putFile(ctx, fc, own);
}

Router::Added Router::putFile(const Ctx& ctx, FileContent& fc, bool own) {
    const std::string& p = fc.path;
    if (stopping) return {nullptr, trap("router is not running")};
    // The program's own backup is what it says it is; any other write to a backup's name
    // could plant a configuration for the next load.
    if (Err e = own ? checkRights(*this, ctx, rightWrite) : checkFileWrite(*this, ctx, p))
        return {nullptr, e};
    if (p.empty()) return {};
    if (Err e = placeRefusal(*this, p)) return {nullptr, e};
    if (Err e = fileRoom(*this, p, static_cast<int64_t>(fc.size))) return {nullptr, e};
    size_t slash = p.rfind('/');
    if (slash != std::string::npos)
        if (Err e = ensureDir(ctx, p.substr(0, slash))) return {nullptr, e};
    std::string stamp = fmtStamp(now());
    ItemP row = byName(kFile, p);
    if (!row) {
        row = addItem(fileMenu(), {{"name", p}, {"type", fileType(p, false)}}, true).item;
        if (!row) return {};
    }
    (*row)["type"] = fileType(p, false);
    // Only values change hands here: the old ones leave with fc and are freed unlocked.
    fc.oldShared = std::move(row->shared);
    const std::string otherKey = fc.key == "_b64" ? "contents" : "_b64";
    if (auto o = row->find(otherKey); o != row->end()) {
        fc.other = std::move(o->second);
        row->erase(o);
    }
    if (fc.value.empty()) {
        if (auto v = row->find(fc.key); v != row->end()) {
            fc.value.swap(v->second);
            row->erase(v);
        }
    } else {
        std::swap((*row)[fc.key], fc.value);
    }
    if (fc.shared) {
        fc.shared->owner = row.get();
        row->shared = std::move(fc.shared);
    }
    forgetStoredContent(*row);
    (*row)["size"] = std::to_string(fc.size);
    (*row)["last-modified"] = stamp;
    if (fc.secret) markSecret(*row);
    wroteFile(*this, *row, ctx);
    markDirty();
    notify(kFile, *row);
    return {row, std::nullopt};
}

std::vector<ItemP> Router::filesUnder(const std::string& path) {
    std::string p = cleanPath(path);
    std::vector<ItemP> out;
    auto t = T.find(kFile);
    if (t == T.end()) return out;
    for (const auto& row : t->second.Items) {
        const std::string& name = row->get("name");
        if (p.empty() || name == p || under(name, p)) out.push_back(row);
    }
    return out;
}

std::string zipFiles(Router& r, const std::string& path) { return zipFiles(r, path, nullptr); }

std::string zipFiles(Router& r, const std::string& path,
                     const std::function<bool(const Item&)>& keep) {
    std::vector<ZipEntry> entries;
    {
        std::lock_guard<std::mutex> l(r.mu);
        std::string p = cleanPath(path);
        size_t slash = p.rfind('/');
        // The folder packed is the archive's top folder.
        size_t cut = slash == std::string::npos ? 0 : slash + 1;
        for (const auto& row : r.filesUnder(p)) {
            if (isFolder(*row) || (keep && !keep(*row))) continue;
            const std::string& name = row->get("name");
            entries.push_back({name.substr(std::min(cut, name.size())), fileBytes(*row)});
        }
    }
    return buildZip(entries);
}

Unzipped unzipInto(Router& r, const Ctx& ctx, std::string_view archive, const std::string& dest) {
    Unzipped res;
    zip_error_t ze;
    zip_error_init(&ze);
    std::unique_ptr<zip_t, ArchiveCloser> za;
    // libzip reads no bytes at all as an empty archive; the upload was surely meant as more.
    zip_source_t* src = nullptr;
    if (archive.empty())
        zip_error_set(&ze, ZIP_ER_NOZIP, 0);
    else
        src = zip_source_buffer_create(archive.data(), archive.size(), 0, &ze);
    if (src) {
        za.reset(zip_open_from_source(src, ZIP_RDONLY, &ze));
        if (!za) zip_source_free(src);
    }
    if (!za) {
        res.err = fmt::format("not a valid zip file: {}", zip_error_strerror(&ze));
        zip_error_fini(&ze);
        return res;
    }
    zip_error_fini(&ze);

    struct Kept {
        zip_uint64_t idx;
        std::string name;
    };
    std::vector<Kept> kept;
    zip_int64_t n = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < n; i++) {
        auto idx = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za.get(), idx, ZIP_FL_ENC_GUESS);
        if (!raw) continue;
        std::string name(raw);
        if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
        if (name.find("__MACOSX") != std::string::npos) continue;
        std::string clean = cleanPath(name);
        size_t slash = clean.rfind('/');
        std::string last = slash == std::string::npos ? clean : clean.substr(slash + 1);
        if (last.empty() || last[0] == '.') continue;
        kept.push_back({idx, clean});
    }

    // An archive made by packing a folder holds that folder; its content is what counts.
    if (!kept.empty()) {
        size_t slash = kept[0].name.find('/');
        if (slash != std::string::npos) {
            std::string top = kept[0].name.substr(0, slash + 1);
            bool shared = std::all_of(kept.begin(), kept.end(),
                                      [&](const Kept& k) { return k.name.starts_with(top); });
            if (shared)
                for (auto& k : kept) k.name.erase(0, top.size());
        }
    }

    size_t total = 0;
    std::string data;
    for (const auto& k : kept) {
        if (!readEntry(za.get(), k.idx, kMaxZipEntry, data)) continue;
        // What a skipped entry made us inflate counts too, so that an archive of many
        // oversized entries costs no more work than one of stored ones.
        total += data.size();
        if (total > kMaxZipTotal) {
            res.err = "archive is too large";
            break;
        }
        // Storing the first 32 MiB would keep a corrupt file; the rest of the archive is
        // still worth unpacking.
        if (data.size() > kMaxZipEntry) {
            res.skipped.push_back(fmt::format("{} is larger than 32 MiB", k.name));
            continue;
        }
        std::string target = cleanPath(dest + "/" + k.name);
        FileContent fc = prepareFile(target, data);
        std::lock_guard<std::mutex> l(r.mu);
        auto put = r.putFile(ctx, fc);
        if (put.err) {
            res.err = put.err->Msg;
            break;
        }
        if (put.item) res.names.push_back(target);
    }
    return res;
}

Err copyHotspotPages(Router& r, const Ctx& ctx, const std::string& folder) {
    const std::string prefix = "hotspot/";
    auto names = embeddedUnder(prefix);
    std::sort(names.begin(), names.end());
    for (auto name : names) {
        std::string_view data;
        if (!embedded(name, data)) continue;
        auto put = r.putFile(ctx, folder + "/" + std::string(name.substr(prefix.size())), data);
        if (put.err) return put.err;
    }
    return std::nullopt;
}

void registerFileHooks() {
    delHooks[kFile] = [](Router& r, Item& row, bool) -> Err {
        if (isFolder(row) && !row.get("name").empty()) {
            std::string folder = row.get("name");
            r.removeWhere(kFile, [&](const Item& x) { return under(x.get("name"), folder); });
        }
        return std::nullopt;
    };
    setHooks[kFile] = [](Router& r, const Menu&, Item& row, Args& changes) -> Err {
        // What lies under a folder would be listed under nothing, and a file's bytes in
        // nothing, were one to turn into the other.
        if (auto t = changes.find("type");
            t != changes.end() && (t->second == "directory") != isFolder(row))
            return trap("failure: a file stays a file and a folder a folder");
        if (auto c = changes.find("contents"); c != changes.end()) {
            if (isFolder(row))
                return trap("failure: %s is a folder, not a file", row.get("name").c_str());
            if (Err e = fileRoom(r, storedSize(row), static_cast<int64_t>(c->second.size())))
                return e;
        }
        auto name = changes.find("name");
        if (name == changes.end()) return std::nullopt;
        std::string clean = cleanPath(name->second);
        if (clean.empty()) return trap("invalid value for argument name");
        if (Err e = moveBounds(r, row, clean)) return e;
        if (clean != row.get("name"))
            if (std::string why = storeBlocked(r, clean); !why.empty())
                return trap("failure: %s", why.c_str());
        name->second = clean;
        return std::nullopt;
    };
    afterSetHooks[kFile] = [](Router& r, Item& row, const Item& old) {
        const std::string& from = old.get("name");
        const std::string& to = row.get("name");
        if (isFolder(row) && !from.empty() && to != from) {
            // The folder's files and sub-folders move with it, and whoever moved them put
            // them where an import may now find them.
            for (const auto& x : r.filesUnder(from))
                if (under(x->get("name"), from)) {
                    (*x)["name"] = to + x->get("name").substr(from.size());
                    if (r.actor) placedFile(r, *x, *r.actor);
                }
            return;
        }
        if (r.actor) {
            if (row.get("contents") != old.get("contents") || row.get("_b64") != old.get("_b64"))
                wroteFile(r, row, *r.actor);
            else if (to != from)
                placedFile(r, row, *r.actor);
        }
        if (row.has("contents")) {
            row.erase("_b64");
            forgetStoredContent(row);
        }
        if (row.get("_b64").empty()) row["size"] = std::to_string(row.get("contents").size());
        row["last-modified"] = fmtStamp(r.now());
        adoptContents(row);
    };
}

}  // namespace nelvar
