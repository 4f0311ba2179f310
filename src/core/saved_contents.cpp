/*
 * Keeps byte contents as files named by their own hash, so equal bytes share one file and a name
 * can be checked without opening it. At a start the folder is settled first, then the spared list
 * is read; a save writes contents and later sweeps those no longer named. No state is held between
 * calls: each one works out its paths from dataDir and looks at the disk again. Entry types are
 * read without following links, so a link is not taken for the folder or for a content.
 */
#include "core/saved_contents.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "core/console.h"
#include "core/persist.h"
#include "core/platform.h"
#include "core/types.h"

namespace nelvar {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHashBytes = 32;
constexpr std::string_view kTemp = ".tmp";

// A temporary a content write leaves when it is stopped halfway.
bool isContentTemp(std::string_view name) {
    // The size test comes first: substr throws when its start lies past the end. A match is 68
    // characters long, 64 hex digits and then ".tmp".
    return name.size() == 2 * kHashBytes + kTemp.size() && name.substr(2 * kHashBytes) == kTemp &&
           isContentName(name.substr(0, 2 * kHashBytes));
}

std::string localStamp() {
    return fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr)));
}

}  // namespace

std::string contentsDir(const std::string& dataDir) {
    // An empty dataDir means the working folder, giving "./files".
    return (fs::path(dataDir.empty() ? "." : dataDir) / "files").string();
}

std::string contentName(std::string_view bytes) {
    unsigned char h[kHashBytes];
    // No key goes in, so the same bytes get the same name in every run; a change of hash or length
    // would cut saved rows off from their files.
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * kHashBytes, '0');
    for (size_t i = 0; i < kHashBytes; i++) {
        // High half first: the byte 0xa7 becomes "a7".
        out[2 * i] = digits[h[i] >> 4];
        out[2 * i + 1] = digits[h[i] & 15];
    }
    return out;
}

bool isContentName(std::string_view name) {
    // Capital hex digits are refused too, and with no slash or dot let through the name cannot
    // form a path.
    return name.size() == 2 * kHashBytes &&
           name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void forgetStoredContent(Item& row) {
    row.erase(std::string(kStoredBytes));
    row.erase(std::string(kStoredText));
}

std::string keepAside(const std::string& path, std::string& err) {
    // The stamp is taken once, so every name tried below shares it; it counts whole seconds, so
    // two calls within one second can meet the same base.
    const std::string base = path + ".bad-" + localStamp();
    std::string aside = base;
    std::error_code ec;
    // A name that cannot be looked at is no free name; nor does the search go on for ever.
    for (int n = 2;; n++) {
        // The type decides and not ec, which may be set for a missing entry as well. A dangling
        // link counts as taken.
        const fs::file_type type = fs::symlink_status(aside, ec).type();
        if (type == fs::file_type::not_found) break;
        // The names tried are base, then base-2 up to base-100: at n = 101 the last of them has
        // been looked at, and the search gives up.
        if (type == fs::file_type::none || n > 100) {
            err = type == fs::file_type::none ? ec.message() : "no free name beside it";
            return "";
        }
        aside = base + "-" + std::to_string(n);
    }
    // A rename replaces an existing file without asking, so the search above is what keeps earlier
    // copies.
    fs::rename(path, aside, ec);
    if (!ec) return aside;
    err = ec.message();
    return "";
}

bool settleContentsDir(const std::string& dataDir, std::string& err) {
    const std::string dir = contentsDir(dataDir);
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(dir, ec).type();
    if (type == fs::file_type::not_found || type == fs::file_type::directory) return true;
    if (type == fs::file_type::symlink) {
        err = fmt::format(
            "{} is a link; the contents of large files are kept only in a folder of the data "
            "folder itself: put the folder it points to in its place",
            dir);
        return false;
    }
    // Read before the move, since afterwards nothing stands at dir to describe.
    const std::string kind = entryKindText(dir);
    std::string why;
    const std::string aside = keepAside(dir, why);
    if (aside.empty()) {
        err = fmt::format("{} is {}, not a folder, and cannot be moved aside: {}", dir, kind, why);
        return false;
    }
    problem(fmt::format("{} was {}, not a folder; it is kept as {}", dir, kind, aside));
    return true;
}

std::string writeContent(const std::string& dataDir, const std::string& name,
                         std::string_view bytes) {
    const fs::path dir = contentsDir(dataDir);
    std::error_code ec;
    // Looked at again on each write, as the folder may have been replaced since settleContentsDir
    // ran.
    const fs::file_type type = fs::symlink_status(dir, ec).type();
    if (type == fs::file_type::not_found) {
        // Only the one level: a data folder removed meanwhile (a lab router's) stays removed.
        if (fs::create_directory(dir, ec)) {
            // A new folder gets its mode through the umask, so it is narrowed before any content
            // goes in.
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
            // The new folder's entry lives in the data folder, so that is what gets flushed;
            // otherwise a crash could lose the folder with all its contents.
            if (std::string err = syncFolder(fs::path(dir).parent_path().string()); !err.empty())
                return err;
        }
    } else if (type != fs::file_type::directory) {
        return dir.string() + " is " + entryKindText(dir.string()) + ", not a folder";
    }
    // A folder that could not be made is not reported above: this write then fails and gives the
    // error text.
    return writeFileAtomic((dir / name).string(), bytes, 0600, false);
}

// With contents A, B and C on disk, keep {A} and only {B}, A stays, B is removed, C stays and the
// result is 1. A null only lets both B and C go.
size_t sweepContents(const std::string& dataDir, const std::set<std::string>& keep,
                     const std::set<std::string>* only, bool tell) {
    const std::string dir = contentsDir(dataDir);
    std::error_code ec;
    // A folder that a link took the place of since the start is not walked.
    if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return 0;
    size_t spared = 0;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Separate from ec, which the loop tests: one entry that cannot be looked at or removed
        // does not end the walk.
        std::error_code st;
        const bool plain = it->symlink_status(st).type() == fs::file_type::regular;
        const bool content = isContentName(name);
        // Temporaries go whatever keep and only say, so a sweep must not overlap a content write.
        if (plain && isContentTemp(name)) {
            fs::remove(it->path(), st);
        } else if (plain && content && !keep.count(name)) {
            if (only && !only->count(name))
                spared++;
            else
                fs::remove(it->path(), st);
        } else if (!plain && tell && name.find(".bad-") == std::string::npos) {
            // What a start kept aside was named then.
            problem(fmt::format("{} is {}, not a content file; it is left alone",
                                it->path().string(), entryKindText(it->path().string())));
        }
    }
    return spared;
}

// Looks for the names keepAside gives to config.json. A folder that cannot be opened answers
// false, as does one without such a file.
bool hasKeptConfig(const std::string& dataDir) {
    std::error_code ec;
    fs::directory_iterator it(dataDir.empty() ? "." : dataDir, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("config.json.bad-", 0) == 0) return true;
    return false;
}

// A missing or unreadable folder gives an empty set, and a walk that fails midway gives the names
// found so far.
std::set<std::string> contentFilesIn(const std::string& dataDir) {
    std::set<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(contentsDir(dataDir), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code st;
        std::string name = it->path().filename().string();
        if (isContentName(name) && it->symlink_status(st).type() == fs::file_type::regular)
            out.insert(std::move(name));
    }
    return out;
}

std::string sparedListPath(const std::string& dataDir) {
    // "spared" is no content name, so neither sweepContents nor contentFilesIn takes the list for
    // a content.
    return (fs::path(contentsDir(dataDir)) / "spared").string();
}

bool readSparedList(const std::string& dataDir, std::set<std::string>& names) {
    names.clear();
    const std::string path = sparedListPath(dataDir);
    std::string text, why;
    // A name a line: room for far more contents than a store of any model can hold.
    constexpr uint64_t kSparedListBound = uint64_t{64} << 20;
    const PlainRead read = readPlainFile(path, text, why, kSparedListBound);
    // No list is a sound answer: nothing is spared and names stays empty.
    if (read == PlainRead::missing) return true;
    std::string what = read == PlainRead::notPlain ? "it is " + why + ", not a file" : why;
    if (read == PlainRead::ok) {
        // Every line a router writes names a content and ends: anything else is damage, and a
        // list that lost names would let a save sweep the contents it no longer names.
        bool sound = text.empty() || text.back() == '\n';
        for (size_t at = 0; sound && at < text.size();) {
            size_t end = std::min(text.find('\n', at), text.size());
            std::string_view line(text.data() + at, end - at);
            // An editor may have ended the lines with CR LF; blank lines pass as well.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (isContentName(line))
                names.emplace(line);
            else
                sound = line.empty();
            at = end + 1;
        }
        if (sound) return true;
        // Names gathered before the damaged line are dropped, so the caller never works from part
        // of a list.
        names.clear();
        what = "it holds lines that name no content";
    }
    std::string line =
        fmt::format("{} cannot be read ({}): every content found is kept", path, what);
    // A list that merely failed to read stays in place for a later try. One moved aside is missing
    // at the next read, which then answers true, so the caller must act on this false.
    if (read != PlainRead::failed) {
        std::string err;
        const std::string aside = keepAside(path, err);
        line += aside.empty() ? "; it cannot be moved aside: " + err : "; it is kept as " + aside;
    }
    problem(line);
    return false;
}

std::string writeSparedList(const std::string& dataDir, const std::set<std::string>& names) {
    const std::string path = sparedListPath(dataDir);
    if (names.empty()) {
        // A list left behind only spares more than it must.
        std::error_code ec;
        fs::remove(path, ec);
        return "";
    }
    std::string text;
    // Each name needs its newline, the last one too: readSparedList takes a list without it for
    // damaged.
    for (const auto& n : names) text += n + "\n";
    return writeFileAtomic(path, text, 0600);
}

}  // namespace nelvar
