/*
 * Runs the router's end of an scp copy: it splits the command into words, then either takes files
 * into the store (-t) or sends them out of it (-f). Records, file bytes and replies all pass over
 * one channel by turns: a zero byte accepts, while a refusal goes out as byte 2 with a text and
 * ends the transfer with status 1. The store is touched under r.mu in short stretches, and the
 * channel is read and written with the lock free, so a slow peer does not hold up the router. The
 * test for a name conflict is therefore made before a file's bytes come and repeated before the
 * file is stored.
 */
#include "proto/scp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "cli/ssh.h"
#include "core/access.h"
#include "core/files.h"
#include "core/router.h"
#include "core/upload_hold.h"
#include "proto/filestore.h"

namespace nelvar {

namespace {

// A peer that sends nothing for this long has gone away.
constexpr int idleMs = 10 * 60 * 1000;
// Record lines are short; a longer one is no SCP peer's.
constexpr size_t maxLine = 4096;
// A file's first share of the memory for uploads in flight, and the most read at once.
constexpr size_t firstShare = 1u << 20;
constexpr size_t filePiece = 256 * 1024;
const char* const uploadsBusy = "too many uploads in progress; try again later";

const char* const kFile = "/file";

bool isFolderRow(const Item& row) { return row.get("type") == "directory"; }

// "a/b/c.txt" gives "a/b"; a name without a slash gives "", which stands for the top of the store.
std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The channel behind a 4 KiB buffer.
class Reader {
  public:
    // One Reader must serve the whole transfer: fill reads ahead, so the buffer may already hold
    // file bytes that follow a record line, and a second Reader would miss them.
    explicit Reader(SSHStream& ch) : ch_(ch) {}
    // One record line without its "\n"; false on a read error, the end, or a line too long.
    bool line(std::string& out) {
        out.clear();
        for (;;) {
            char c;
            if (!byte(c)) return false;
            if (c == '\n') return true;
            // Tested after the newline, so a line of exactly maxLine characters still passes.
            if (out.size() >= maxLine) return false;
            out += c;
        }
    }
    // Refills once the buffer is used up; false means that fill got nothing.
    bool byte(char& c) {
        if (head_ == buf_.size() && !fill()) return false;
        c = buf_[head_++];
        return true;
    }
    // Exactly n bytes appended to out.
    bool exact(std::string& out, size_t n) {
        // Takes what the buffer holds, refills and goes on until n bytes are there. On a failed
        // read out keeps the part that came, so callers must give up the file.
        while (n > 0) {
            if (head_ == buf_.size() && !fill()) return false;
            size_t k = std::min(n, buf_.size() - head_);
            out.append(buf_, head_, k);
            head_ += k;
            n -= k;
        }
        return true;
    }

  private:
    bool fill() {
        buf_.resize(4096);
        long n = ch_.read(buf_.data(), buf_.size(), idleMs);
        // The end, a read error and the idle limit look alike here. Emptying the buffer keeps
        // head_ equal to its size, so a later call tries to read again instead of handing out
        // stale bytes.
        if (n <= 0) {
            buf_.clear();
            head_ = 0;
            return false;
        }
        buf_.resize(static_cast<size_t>(n));
        head_ = 0;
        return true;
    }
    SSHStream& ch_;
    std::string buf_;
    size_t head_ = 0;
};

// Byte 2 marks a fatal error in the SCP protocol, and the text runs to the newline. The return
// value is the exit status, so a caller can end the transfer with "return fail(...)". Call it
// without r.mu, since it writes to the channel.
int fail(SSHStream& ch, const std::string& text) {
    ch.write("\x02scp: " + text + "\n");
    return 1;
}

Ctx sshCtx(const Identity& who, const std::string& peer) { return Ctx::as(who, "ssh", peer); }

// Receives files and folders as a loop over record lines: C brings a file, D enters a folder, E
// leaves it, T carries times. A refusal ends the whole transfer, but files stored before it stay.
int scpSink(Router& r, const Identity& who, const std::string& peer, SSHStream& ch, Reader& rd,
            const std::string& target) {
    // The folders entered so far, the current one last. The bottom entry is the target folder, or
    // the target's parent when the target names a file; it is not popped, so stack.back() is valid
    // throughout.
    std::vector<std::string> stack;
    // The name the user gave for a target that is not an existing folder; it replaces the name in
    // the first record and is then used up.
    std::string pending;
    // Carries the refusal out of the locked block, so that the reply is written after r.mu is
    // released.
    std::string refused;
    {
        std::lock_guard<std::mutex> l(r.mu);
        if (Err e = checkRights(r, sshCtx(who, peer), rightWrite)) refused = e->Msg;
        ItemP row = target.empty() ? nullptr : r.byName(kFile, target);
        if (target.empty() || (row && isFolderRow(*row))) {
            stack.push_back(target);
        } else {
            stack.push_back(parentOf(target));
            pending = baseName(target);
        }
    }
    if (!refused.empty()) return fail(ch, refused);
    // The peer waits for this first zero byte before it sends a record.
    ch.write(std::string(1, '\0'));

    // Only the last element of a name counts, so that no record leaves the current folder.
    auto pathOf = [&](const std::string& name) {
        std::string use = name;
        // With the target "docs/new.txt", not an existing folder, the stack holds "docs" and
        // pending "new.txt": the record "C0644 5 old.txt" is stored as "docs/new.txt". A second
        // record at that level keeps its own name.
        if (!pending.empty() && stack.size() == 1) use = std::exchange(pending, "");
        std::string last = baseName(cleanPath(use));
        if (last.empty()) return std::string();
        return cleanPath(stack.back() + "/" + last);
    };

    std::string line;
    for (;;) {
        // No further record line ends the transfer with status 0, which is how an upload finishes.
        if (!rd.line(line)) return 0;
        // Keeps line[0] below valid.
        if (line.empty()) continue;
        switch (line[0]) {
            // The peer reports a warning (1) or a fatal error (2) of its own; it gets no reply.
            case '\x01':
            case '\x02':
                return 1;
            case 'C': {
                SCPRecord rec = parseSCPRecord(line);
                if (!rec.ok) return fail(ch, "bad file record");
                // A size that is not a number arrives as -1 and is refused here too, which the
                // cast to size_t below depends on.
                if (rec.size < 0 || rec.size > scpMaxFile) return fail(ch, "file too large");
                std::string path = pathOf(rec.name);
                // "." or ".." name the folder itself, which is no place for a file.
                if (path.empty()) return fail(ch, "bad file record");
                std::string clash;
                {
                    std::lock_guard<std::mutex> l(r.mu);
                    // Refused before the peer sends the bytes.
                    if (Err e = checkFileWrite(r, sshCtx(who, peer), path))
                        clash = path + ": " + e->Msg;
                    else if (Err b = pathBounds(path))
                        clash = path + ": " + b->Msg;
                    else
                        clash = storeConflict(r, path);
                }
                if (!clash.empty()) return fail(ch, clash);
                // The file's share of the memory for uploads in flight grows with the bytes
                // that came, doubling, so that a record announcing a large file holds little
                // by itself; its first share is taken before the peer sends a byte. A peer
                // that trickles holds only about what it sent, so a slow link keeps the
                // idle limit alone.
                const size_t size = static_cast<size_t>(rec.size);
                // Declared inside the case, so each file record starts with a hold of its own.
                UploadHold hold;
                std::string data;
                size_t share = 0;
                auto grow = [&] {
                    // For a file of 5 MiB the shares are 1, 2, 4 and then 5 MiB, cut to the
                    // announced size. An empty file has a share of 0 and skips the read loop.
                    share = std::min(std::max(2 * share, firstShare), size);
                    // The hold is raised before the memory is reserved, and by filePeak of the
                    // share rather than the share itself. On false, data is unchanged.
                    if (!hold.raise(filePeak(share))) return false;
                    data.reserve(share);
                    return true;
                };
                if (!grow()) return fail(ch, uploadsBusy);
                // Tells the peer to send the content; the checks that can refuse it cheaply come
                // before this byte.
                ch.write(std::string(1, '\0'));
                // A file that finds no room for its next share is read to its end without
                // keeping it: the peer hears the refusal only once it has sent the file.
                bool busy = false;
                std::string dropped;
                for (size_t got = 0; got < size;) {
                    // Until busy is set, got equals data.size(), so a full share inside the loop
                    // means that bytes are still to come and grow has room to raise it.
                    if (!busy && data.size() == share && !grow()) {
                        busy = true;
                        // Assigning a new string gives the memory back, which clear() need not do;
                        // then the hold is let go.
                        data = std::string();
                        hold.release();
                    }
                    // Stops at the end of the current share, so that data stays within what was
                    // reserved and held. While dropping, only the piece limit and the rest of the
                    // file count.
                    const size_t piece =
                        std::min(busy ? size - got : share - data.size(), filePiece);
                    // Emptied on each turn, so a dropped file costs at most one piece of memory.
                    dropped.clear();
                    if (!rd.exact(busy ? dropped : data, piece)) return 1;
                    got += piece;
                }
                char status;
                rd.byte(status);
                // Answered after the content has been read, when the peer is listening for a reply
                // again.
                if (busy) return fail(ch, uploadsBusy);
                {
                    // The content is prepared before the lock is taken, so that a large file does
                    // not keep r.mu busy.
                    FileContent fc = prepareFile(path, data);
                    std::lock_guard<std::mutex> l(r.mu);
                    // The lock was free while the bytes came in, so another session may have taken
                    // the name since the first test.
                    clash = storeConflict(r, path);
                    if (clash.empty()) {
                        auto put = r.putFile(sshCtx(who, peer), fc);
                        if (put.err && put.err->Msg == kNoRoom)
                            clash = "not enough disk space";
                        else if (put.err)
                            clash = path + ": " + put.err->Msg;
                        else if (!put.item)
                            clash = "cannot store " + path;
                        else
                            r.log("system,info", "file %s uploaded by %s via scp from %s", path,
                                  who.User, peer);
                    }
                }
                if (!clash.empty()) return fail(ch, clash);
                ch.write(std::string(1, '\0'));
                break;
            }
            case 'D': {
                SCPRecord rec = parseSCPRecord(line);
                if (!rec.ok) return fail(ch, "bad directory record");
                std::string path = pathOf(rec.name);
                // A record such as "D0755 0 ." stays in the current folder. It is pushed again all
                // the same, so that its E record pops this entry and not the parent.
                if (path.empty()) path = stack.back();
                // "." records nest without going deeper; they count all the same.
                if (stack.size() > kMaxPathDepth) return fail(ch, "folders nested too deep");
                std::string clash;
                {
                    std::lock_guard<std::mutex> l(r.mu);
                    clash = folderConflict(r, path);
                    if (clash.empty())
                        if (Err e = r.ensureDir(sshCtx(who, peer), path))
                            clash = path + ": " + e->Msg;
                }
                if (!clash.empty()) return fail(ch, clash);
                // Pushed after the folder is known to exist, since the records that follow are
                // placed in it.
                stack.push_back(path);
                ch.write(std::string(1, '\0'));
                break;
            }
            case 'E':
                // A surplus E is accepted but leaves the bottom entry in place.
                if (stack.size() > 1) stack.pop_back();
                ch.write(std::string(1, '\0'));
                break;
            // Times are acknowledged and not used; without the zero byte the peer would not go on
            // to its C or D record.
            case 'T':
                ch.write(std::string(1, '\0'));
                break;
            default:
                return fail(ch, "unexpected record");
        }
    }
}

// One row of the listing, copied out so that it can be used after r.mu is released.
struct Entry {
    std::string name;
    bool folder;
    std::optional<FileBytesRef> content;  // decoded one file at a time, after the lock
};

// Sends one file or a whole folder. The rows are gathered under the lock first; the records are
// then built from that list, with the folders opened and closed as the names require.
int scpSource(Router& r, const Identity& who, const std::string& peer, SSHStream& ch, Reader& rd,
              const std::string& path) {
    char c;
    // The receiving side speaks first: its zero byte asks for the first record.
    if (!rd.byte(c) || c != '\0') return 1;
    std::vector<Entry> entries;
    std::string refused;
    {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP row = path.empty() ? nullptr : r.byName(kFile, path);
        std::vector<ItemP> rows;
        if (row && isFolderRow(*row))
            rows = r.filesUnder(path);
        else if (row)
            rows.push_back(row);
        // checkRights returns an error when the right is missing, so no error means that the user
        // may see sensitive data.
        bool sensitive = !checkRights(r, sshCtx(who, peer), rightSensitive);
        for (const ItemP& it : rows) {
            bool folder = isFolderRow(*it);
            // A backup holds the passwords of every user: it is left out for those who may
            // not see them, and refused when asked for by name.
            if (!folder && isBackup(*it) && !sensitive) {
                // The row asked for is this very row only when the path names a file; inside a
                // folder the backup is passed over silently.
                if (it == row) refused = path + ": not enough permissions (9)";
                continue;
            }
            entries.push_back({it->get("name"), folder,
                               folder ? std::nullopt : std::optional<FileBytesRef>(*it)});
        }
        // An empty path leaves row null as well, so the top of the store cannot be fetched as a
        // whole. The rights check below may replace this text.
        if (!row) refused = path + ": no such file or directory";
        // A session whose user is gone reads nothing.
        if (Err e = checkRights(r, sshCtx(who, peer), 0)) refused = e->Msg;
    }
    if (!refused.empty()) return fail(ch, refused);
    // Puts a folder before what it contains, because a name sorts before any longer name that
    // begins with it.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });

    // The peer confirms each record with a zero byte; anything else, or no answer, ends the
    // transfer with status 1.
    auto acked = [&] {
        char a;
        return rd.byte(a) && a == '\0';
    };
    // Names are sent relative to the parent of the path, so the folder asked for is itself
    // created. For "a/b" the base is "a", and "a/b/c/d.txt" becomes "b/c/d.txt": folders b and c,
    // file d.txt.
    std::string base = parentOf(path);
    // The folders the peer has entered, outermost first; kept in step with the D and E records
    // sent.
    std::vector<std::string> open;
    for (const Entry& e : entries) {
        std::string rel = e.name.substr(std::min(base.size(), e.name.size()));
        if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
        std::vector<std::string> parts;
        // Yields at least one part even for an empty string, so parts.back() below is valid.
        for (size_t at = 0;;) {
            size_t slash = rel.find('/', at);
            parts.push_back(
                rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
        std::string file;
        if (!e.folder) {
            file = parts.back();
            parts.pop_back();
        }
        auto isPrefix = [&] {
            return open.size() <= parts.size() &&
                   std::equal(open.begin(), open.end(), parts.begin());
        };
        // Leaves folders until the open ones lead to this entry. From b/c to b/e that is one E,
        // followed by a D for e. An empty list is a prefix of any path, so the loop ends.
        while (!isPrefix()) {
            ch.write("E\n");
            if (!acked()) return 1;
            open.pop_back();
        }
        for (size_t i = open.size(); i < parts.size(); i++) {
            ch.write(fmt::format("D0755 0 {}\n", parts[i]));
            if (!acked()) return 1;
            open.push_back(parts[i]);
        }
        // Its D record has gone out above, which is how an empty folder reaches the peer.
        if (e.folder) continue;
        // The size announced must be that of the decoded bytes, since the peer reads exactly that
        // many.
        const std::string bytes = e.content->bytes();
        ch.write(fmt::format("C0644 {} {}\n", bytes.size(), file));
        if (!acked()) return 1;
        ch.write(bytes);
        // The closing status byte after the content; the peer confirms the file once it has read
        // it.
        ch.write(std::string(1, '\0'));
        if (!acked()) return 1;
    }
    // Each D needs its E, including those of the last entry's folders.
    while (!open.empty()) {
        ch.write("E\n");
        if (!acked()) return 1;
        open.pop_back();
    }
    return 0;
}

}  // namespace

// The line begins with its type letter, and the first two spaces divide it, so a name may hold
// spaces: "C0644 12 my file.txt" gives mode "0644", size 12 and name "my file.txt".
SCPRecord parseSCPRecord(const std::string& line) {
    SCPRecord rec;
    size_t b1 = line.find(' ');
    if (b1 == std::string::npos) return rec;
    size_t b2 = line.find(' ', b1 + 1);
    if (b2 == std::string::npos) return rec;
    rec.ok = true;
    rec.mode = line.substr(1, b1 - 1);
    rec.name = line.substr(b2 + 1);
    std::string_view size(line.data() + b1 + 1, b2 - b1 - 1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), v);
    // The whole field must be a number: "12x", an empty field, a negative value and one too large
    // for int64_t all give -1, while ok stays true.
    rec.size = ec == std::errc() && p == size.data() + size.size() && v >= 0 ? v : -1;
    return rec;
}

int serveSCP(Router& r, const Identity& who, const std::string& peer, SSHStream& channel,
             const std::string& command) {
    std::vector<std::string> words;
    for (size_t at = 0; at < command.size();) {
        while (at < command.size() && std::isspace(static_cast<unsigned char>(command[at]))) at++;
        size_t end = at;
        while (end < command.size() && !std::isspace(static_cast<unsigned char>(command[end])))
            end++;
        if (end > at) words.push_back(command.substr(at, end - at));
        at = end;
    }
    bool upload = false, download = false;
    std::string path;
    // Word 0 is the command's own name. Options may be joined, as in "-rt", and the last word that
    // is no option is the path.
    for (size_t i = 1; i < words.size(); i++) {
        if (words[i][0] == '-') {
            upload = upload || words[i].find('t') != std::string::npos;
            download = download || words[i].find('f') != std::string::npos;
        } else {
            path = words[i];
        }
    }
    path = cleanPath(path);
    Reader rd(channel);
    // Upload wins when both letters are given.
    if (upload) return scpSink(r, who, peer, channel, rd, path);
    if (download) return scpSource(r, who, peer, channel, rd, path);
    channel.writeErr("scp: use -t or -f\n");
    return 1;
}

// Sets the hook through which an scp command reaches serveSCP; it has to run before such a command
// arrives.
void registerSCP() { scpServe = serveSCP; }

}  // namespace nelvar
