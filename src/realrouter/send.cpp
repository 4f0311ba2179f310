// Sending: a script and a folder of hotspot pages from the simulator onto a real router,
// and on request its /import there. The simulator itself is only read.
#include <thread>

#include "core/access.h"
#include "core/files.h"
#include "core/router.h"
#include "core/units.h"
#include "core/values.h"
#include "proto/api_client.h"
#include "proto/ftp_client.h"
#include "realrouter/bridge.h"
#include "realrouter/ssh_client.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;

// Long enough for a big script, and shown to the user through limitText as "5m0s".
constexpr auto importLimit = 300s;
constexpr const char* kDefaultName = "nelvar-config.rsc";

std::string size(const std::string& bytes) { return humanBytes(static_cast<double>(bytes.size())); }

// A value for the router's console: inside double quotes nothing but \, " and $ is special.
std::string consoleQuote(const std::string& s) {
    // The text a$b"c comes out as "a\$b\"c" with its outer quotes, so the console reads it as one
    // plain value.
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"' || c == '$') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Added to an error when /import was sent but its outcome is unknown, since sending again could
// apply the script twice.
const std::string kMayStillRun =
    ": it may still be running on the router, check it before sending again";

// One send's connections, opened as the steps need them and closed at its end.
struct Sender {
    // Both are references, so the caller's options and progress function must outlive the Sender.
    const RealOpts& o;
    const Progress& progress;
    std::unique_ptr<FTPClient> ftp;
    std::unique_ptr<SSHClient> ssh;
    bool sshTried = false;

    // Runs on every return from sendToRouter. The SSH client needs no call here, because
    // destroying its pointer ends the session.
    ~Sender() {
        if (ftp) ftp->Close();
    }

    // Dials SSH at most once per send: a failure is remembered in sshTried, so later steps get
    // null at once, without a second wait or a repeated message. The method "api" rules SSH out.
    SSHClient* sshAccess() {
        if (ssh) return ssh.get();
        if (sshTried || o.Method == "api") return nullptr;
        sshTried = true;
        NetError err;
        ssh = sshDial(o.sshAddr(), o.User, o.Password, err);
        if (!ssh) progress(friendlyNetErr("SSH", o.sshAddr(), err));
        return ssh.get();
    }
};

}  // namespace

std::optional<RealError> sendToRouter(Router& r, const Progress& progress, const RealOpts& o,
                                      const Ctx& ctx) {
    std::string name = cleanPath(o.FileName.empty() ? kDefaultName : o.FileName);
    // Keeps what follows the last slash, so "flash/new/x.rsc" becomes "x.rsc". If nothing follows
    // it, the default name steps in.
    name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    if (name.empty()) name = kDefaultName;
    // The name reaches FTP and SCP command lines and the router's console.
    if (hasControl(name))
        return RealError{"the file name must not contain control characters", nullptr};

    std::vector<pageFile> pages;
    const std::string folder = o.PagesDir.empty() ? "" : cleanPath(o.PagesDir);
    if (!o.PagesDir.empty()) {
        // The lock covers just the collecting of pages. They are gathered in pages first, so the
        // slow network steps below run without holding up the simulator. The caller must not
        // already hold r.mu, as a std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> l(r.mu);
        for (const ItemP& row : r.filesUnder(folder)) {
            // Sending a file is reading it: a backup needs the right to read secrets.
            if (Err e = checkFileRead(r, ctx, *row)) return RealError{e->Msg, nullptr};
            pages.push_back(
                pageFile{row->get("name"), fileBytes(*row), row->get("type") == "directory"});
        }
    }
    // A name sorts before longer names that begin with it, so "hotspot/css" comes before
    // "hotspot/css/a.css" and the folder is made before its files are stored.
    std::sort(pages.begin(), pages.end(),
              [](const pageFile& a, const pageFile& b) { return a.name < b.name; });
    // A line break in a page name would end an FTP command or SCP header early. Such a page is
    // left out with a message, while a bad script name above stops the whole send.
    std::erase_if(pages, [&](const pageFile& p) {
        if (!hasControl(p.name)) return false;
        progress("  " + p.name + ": skipped (control characters in the name)");
        return true;
    });

    Sender s{o, progress, nullptr, nullptr, false};
    // FTP is tried for the method "api" too. A failed dial is just reported here, as SCP and the
    // API may still carry the script.
    if (o.Method != "ssh") {
        std::string err;
        s.ftp = ftpDial(o.ftpAddr(), o.User, o.Password, err);
        if (!s.ftp) progress(friendlyNetErr("FTP", o.ftpAddr(), NetError::text(err)));
    }

    // The script goes by FTP, then SCP, then the API, until one succeeds; sent keeps the later
    // ways from running.
    if (!o.Script.empty()) {
        bool sent = false;
        if (s.ftp) {
            std::string out;
            if (std::string e = s.ftp->transfer("STOR " + name, &o.Script, out); !e.empty()) {
                progress("FTP upload of " + name + " failed: " + e);
            } else {
                progress("Uploaded " + name + " (" + size(o.Script) + ") via FTP");
                sent = true;
            }
        }
        // Reached both when FTP could not be dialled and when its upload failed.
        if (!sent)
            if (SSHClient* ssh = s.sshAccess()) {
                if (NetError e = ssh->scpPut({pageFile{name, o.Script, false}}); e.failed()) {
                    progress("SCP upload of " + name + " failed: " + e.Msg);
                } else {
                    progress("Uploaded " + name + " (" + size(o.Script) + ") via SCP");
                    sent = true;
                }
            }
        if (!sent && o.Method != "ssh") {
            APIResult failure;
            if (auto api = dialAPI(o.apiAddr(), o.User, o.Password, o.TLS, &failure)) {
                Args a{{"name", name}, {"contents", o.Script}};
                if (APIResult res = api->Exec("/file/add", &a); !res.ok()) {
                    progress("API upload not supported on this RouterOS version: " + res.message());
                } else {
                    progress("Uploaded " + name + " through the API (/file add)");
                    sent = true;
                }
                api->Close();
            } else {
                progress(friendlyNetErr("API", o.apiAddr(), apiError(failure)));
            }
        }
        if (!sent)
            return failWith(o,
                            "could not upload " + name +
                                ": FTP, SCP and the API all failed. You can also drag the "
                                "downloaded file into WinBox > Files",
                            {});
    }

    if (!pages.empty()) {
        if (s.ftp) {
            int code;
            std::string text, out;
            // The replies to MKD are not looked at, so a folder that already exists does not stop
            // the upload.
            s.ftp->cmd("MKD " + folder, code, text);
            int ok = 0;
            for (const pageFile& p : pages) {
                if (p.dir) {
                    s.ftp->cmd("MKD " + p.name, code, text);
                    continue;
                }
                // A page that fails is reported and the next one is tried; ok counts the stored
                // files, without folders.
                if (std::string e = s.ftp->transfer("STOR " + p.name, &p.data, out); !e.empty())
                    progress("  " + p.name + ": " + e);
                else
                    ok++;
            }
            progress("Uploaded " + std::to_string(ok) + " hotspot page files into " + folder +
                     " via FTP");
        } else {
            SSHClient* ssh = s.sshAccess();
            if (!ssh)
                return failWith(o, "hotspot pages need FTP or SSH, and neither is reachable", {});
            // The folder itself goes first, so scpPut opens it before the entries below it. Unlike
            // the FTP loop, the first failure here ends the send.
            std::vector<pageFile> all{pageFile{folder, "", true}};
            int files = 0;
            for (const pageFile& p : pages) {
                all.push_back(p);
                if (!p.dir) files++;
            }
            if (NetError e = ssh->scpPut(all); e.failed()) {
                progress("SCP upload of " + folder + " failed: " + e.Msg);
                return failWith(o, "hotspot pages could not be uploaded: " + e.Msg, {});
            }
            progress("Uploaded the " + folder + " folder (" + std::to_string(files) +
                     " files) via SCP");
        }
    }

    // Without a script there is nothing to import, even if Run is set.
    if (!o.Run || o.Script.empty()) return std::nullopt;
    std::this_thread::sleep_for(1s);
    if (o.Method != "ssh") {
        APIResult failure;
        // Once the API is connected, each path through this block returns. An /import sent here is
        // therefore not repeated over SSH below.
        if (auto api = dialAPI(o.apiAddr(), o.User, o.Password, o.TLS, &failure)) {
            // Sent once only: a second /import would apply the script twice.
            Args a{{"file-name", name}};
            APIResult res = api->ExecOnce("/import", &a, importLimit);
            api->Close();
            // A trap is the router's definite answer that the script stopped, so it is told apart
            // from the failures below, which leave the outcome open.
            if (res.trap) {
                progress("Router reported: " + res.trap->Msg);
                return RealError{"the router stopped the import: " + res.trap->Msg, nullptr};
            }
            if (!res.ok()) {
                NetError e = NetError::text(res.error);
                if (netErrKind(e) == "silent")
                    return RealError{
                        "no answer to /import after " + limitText(importLimit) + kMayStillRun,
                        nullptr};
                return RealError{
                    "the connection broke during /import (" + res.error + ")" + kMayStillRun,
                    nullptr};
            }
            progress("Router ran /import file-name=" + name + " successfully (API)");
            return std::nullopt;
        }
        NetError err = apiError(failure);
        std::string text = friendlyNetErr("API", o.apiAddr(), err);
        progress(text);
        // SSH takes over just when the API could not be reached. A rejected login ends the send
        // here instead of trying the same password again.
        if (!isNetErr(err)) return failWith(o, "could not run /import: " + text, err);
    }
    SSHClient* ssh = s.sshAccess();
    if (!ssh)
        return failWith(o,
                        "the file is on the router, but /import could not be run because neither "
                        "the API nor SSH is reachable. Run  /import file-name=" +
                            name + "  in a WinBox terminal",
                        {});
    NetError err;
    // Spaces and quotes may still be in the name, since the check above rules out control
    // characters alone; the quoting keeps it one value.
    std::string out =
        trimSpace(ssh->run("/import file-name=" + consoleQuote(name), importLimit, err));
    // Passes the output on line by line: for "a\nb" the first pass reports "a" and moves start to
    // 2, the second finds no line break, reports "b" and stops.
    for (size_t start = 0; !out.empty() && start <= out.size();) {
        size_t nl = out.find('\n', start);
        progress("Router: " + out.substr(start, nl == std::string::npos ? nl : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // Checked after the output is shown, so the user sees what the router said before the time ran
    // out.
    if (err.Timeout)
        return RealError{"no answer to /import after " + limitText(importLimit) + kMayStillRun,
                         nullptr};
    // A failure that came with some output is judged by that output below.
    if (err.failed() && out.empty())
        return RealError{"/import over SSH failed: " + err.Msg, nullptr};
    // run gives no exit status, so the verdict is read from the router's words. A text with both
    // "successfully" and "error" is not a success and is caught by the list below.
    const std::string low = lowerASCII(out);
    if (low.find("successfully") != std::string::npos && low.find("error") == std::string::npos) {
        progress("Router ran /import file-name=" + name + " (SSH)");
        return std::nullopt;
    }
    for (const char* w : {"failure", "error", "expected", "invalid", "bad command"})
        if (low.find(w) != std::string::npos)
            return RealError{"the router stopped the import, see its messages above", nullptr};
    // Output with none of those words, or no output at all without a failure, counts as a finished
    // import.
    progress("Ran /import file-name=" + name + " over SSH");
    return std::nullopt;
}

}  // namespace nelvar
