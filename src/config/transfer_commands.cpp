// The router commands that move configuration scripts: /export writes the configuration as a
// script (returned or stored as a file), /import runs a script file of the file store.
#include <fmt/format.h>

#include <mutex>

#include "config/transfer.h"
#include "core/access.h"
#include "core/engine.h"
#include "core/files.h"
#include "core/hands.h"
#include "core/hooks.h"
#include "core/router.h"

namespace nelvar {

namespace {

// Scripts may import scripts; a script that imports itself must end, not exhaust the stack.
constexpr int kMaxImportNesting = 8;
constexpr const char* kTooDeep = "failure: imports nested too deeply";
thread_local int importNesting = 0;
// Set when an import was refused for its depth, until the outermost import has told it: every
// import that held it failed, whatever the lines around it did.
thread_local bool importCutShort = false;

Out exportCommand(Router& r, Ctx& ctx, Args& args, const Emit&) {
    std::lock_guard<std::mutex> lock(r.mu);
    const bool secrets = showSensitive(args);
    std::string text = exportConfig(r, "", secrets);
    const std::string file = argText(args, "file");
    if (file.empty()) return text;
    if (Err e = storeExport(r, ctx, file, text, secrets)) return *e;
    return Out("");
}

Out importCommand(Router& r, Ctx& ctx, Args& args, const Emit& emit) {
    std::string name = argText(args, "file-name");
    if (name.empty()) name = argText(args, "file");
    std::string text;
    bool found = false;
    // The file's text is its writer's: the import runs it within that writer's rights too.
    ImportSource source;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        name = cleanPath(name);
        ItemP row = name.empty() ? nullptr : r.byName("/file", name);
        if (!row && !name.empty() && !name.ends_with(".rsc"))
            row = r.byName("/file", name + ".rsc");
        if (row && row->get("type") != "directory") {
            // The lines of a failed import show in its report, so running a file is reading it.
            if (Err e = checkFileRead(r, ctx, *row)) return *e;
            text = fileBytes(*row);
            source = {fileBinders(r, ctx.Who, *row), fileHands(r, *row), ctx.Read};
            found = true;
        }
    }
    if (!found) return trap("failure: no such file");
    if (importNesting >= kMaxImportNesting) {
        importCutShort = true;
        return trap(kTooDeep);
    }

    struct Nested {
        Nested() { importNesting++; }
        ~Nested() { importNesting--; }
    };
    ImportReport rep;
    {
        Nested nested;
        rep = importScript(r, text, {}, ctx.Who, false, ctx.done, source);
    }
    const bool cutShort = importCutShort;
    if (importNesting == 0) importCutShort = false;

    // A job's report goes where its output goes, which for an entry is nowhere: the log
    // keeps why each line was refused.
    if (ctx.Via == "script" && rep.Err > 0) {
        std::lock_guard<std::mutex> lock(r.mu);
        for (const auto& l : rep.Lines)
            if (l.Status == "error")
                r.log("script,error", "import of %s, line %d: %s (%s)", name, l.Line, l.Msg,
                      l.Text);
    }
    // A bare verbose word of the console carries an empty value; it asks for the list too.
    const bool verbose = args.count("verbose") > 0;
    for (const auto& l : rep.Lines) {
        if (l.Status == "ok" || (l.Status != "error" && !verbose)) continue;
        emit(Item{{"line", std::to_string(l.Line)},
                  {"status", l.Status},
                  {"message", l.Msg},
                  {"command", l.Text}});
    }
    if (cutShort) return trap(kTooDeep);
    // Told whether or not the warnings are listed: the users cannot log in as they could.
    const std::string users = rep.NoPassword.empty() ? "" : "; " + noPasswordText(rep.NoPassword);
    if (rep.Err == 0)
        return fmt::format(
            "Script file loaded and executed successfully ({} commands, {} warnings){}",
            rep.Commands, rep.Warn, users);
    return fmt::format(
        "Script file loaded and executed with {} error(s), {} warning(s) - {} commands{}", rep.Err,
        rep.Warn, rep.Commands, users);
}

}  // namespace

void registerTransferCommands() {
    specialCommands["/export"] = exportCommand;
    specialCommands["/import"] = importCommand;
    menuExport = exportConfig;
}

}  // namespace nelvar
