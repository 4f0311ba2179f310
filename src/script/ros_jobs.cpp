#include "script/ros_jobs.h"

#include <fmt/format.h>

#include "cli/cli.h"
#include "core/access.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/engine.h"
#include "core/files.h"
#include "core/hooks.h"
#include "core/router.h"
#include "core/text.h"
#include "core/values.h"

namespace nelvar {

namespace {

const char* const kJobStore = "/system/script/job";

// Collects output up to the size of one script text; a job that prints without end
// loses what is past it instead of taking the program's memory.
Writer bufferWriter(std::string& buf) {
    return [&buf](std::string_view s) {
        if (buf.size() < kMaxText) buf.append(s.substr(0, kMaxText - buf.size()));
    };
}

// The file that :execute keeps a job's output in: the name given, with ".txt" when it has no
// extension.
std::string outputFile(std::string name) {
    if (name.find('.') == std::string::npos) name += ".txt";
    return cleanPath(name);
}

// The file is written as whoever started the job: the job may not hold the right to write
// files. Output that showed a secret is kept like a backup. A write refused now (the store
// filled up, or the rights changed while the job ran) is told in the log, since no one waits
// for the job's answer.
void storeOutput(Router& r, const Ctx& owner, const std::string& name, const std::string& text,
                 bool secret) {
    FileContent fc = prepareFile(name, text);
    fc.secret = secret;
    std::lock_guard<std::mutex> l(r.mu);
    auto put = r.putFile(owner, fc);
    if (put.err)
        r.log("script,error", "script error: output not saved in %s: %s", name, put.err->Msg);
}

}  // namespace

std::shared_ptr<Job> startJob(Router& r, const std::string& name, const std::string& owner,
                              const std::string& type) {
    std::lock_guard<std::mutex> l(r.mu);
    return startJobLocked(r, name, owner, type);
}

std::shared_ptr<Job> startJobLocked(Router& r, const std::string& name, const std::string& owner,
                                    const std::string& type) {
    auto job = std::make_shared<Job>();
    job->script = name;
    job->owner = owner;
    job->id = fmt::format("*{:X}", r.nextJob++);
    r.jobs[job->id] = job;
    auto row = std::make_shared<Item>();
    row->put(".id", job->id);
    row->put("script", name);
    row->put("owner", owner);
    row->put("started", fmtStamp(r.now()));
    row->put("type", type);
    r.table(kJobStore).add(std::move(row));
    return job;
}

void endJob(Router& r, const Job& job) {
    std::lock_guard<std::mutex> l(r.mu);
    endJobLocked(r, job);
}

void endJobLocked(Router& r, const Job& job) {
    if (auto it = r.jobs.find(job.id); it != r.jobs.end() && it->second.get() == &job)
        r.jobs.erase(it);
    r.table(kJobStore).eraseIf([&](const ItemP& it) { return it->get(".id") == job.id; });
}

Fail runInJob(Router& r, const std::shared_ptr<Job>& job, const std::string& src,
              const Identity& who, const std::string& name, int64_t depth, const Writer& out,
              const SecretsSeen& secrets, Hands* printed, Hands* seen, const Tallies* up,
              const Identity* own) {
    CLI c(r);
    // The interpreter keeps whom the job acts as before anything it read narrowed it.
    c.who = own ? *own : who;
    c.via = "script";
    c.secrets = secrets;
    c.out = out;
    c.width = 100;
    c.script = true;
    c.parent = job->done;
    Interp in(r, c);
    c.who = who;
    in.jobName = name;
    in.job = job;
    in.cancel = std::shared_ptr<std::atomic<bool>>(job, &job->cancel);
    in.depth = depth;
    in.printed = printed;
    if (seen) in.seen = *seen;
    if (up) in.up = *up;
    Fail err = in.RunText(src);
    if (seen) *seen = in.record();
    if (!err || err->isInterrupted()) return err;
    const std::string msg = err->Where();
    std::lock_guard<std::mutex> l(r.mu);
    if (name.empty())
        r.log("script,error", "script error: %s", msg);
    else
        r.log("script,error", "script error: %s (%s)", msg, name);
    return err;
}

Err jobRefusal(const Router& r, size_t count) {
    if (r.state != "running") return trap("router is not running");
    if (r.jobs.size() + count > kMaxScriptJobs) return trap("too many scripts running");
    return std::nullopt;
}

Fail runScriptJob(Router& r, const std::string& src, const Identity& who, const std::string& name,
                  const Writer& out, int64_t depth, const std::string& startedBy, const DoneP& stop,
                  const SecretsSeen& secrets, Hands* printed, Hands* seen, const Tallies* up,
                  const Identity* own) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        if (Err e = jobRefusal(r, 1)) return ScriptError::error(e->Msg);
    }
    auto job = startJob(r, name, startedBy.empty() ? who.User : startedBy,
                        name.empty() ? "command" : "script");
    if (stop) stop->link(job->done);
    Fail err = runInJob(r, job, src, who, name, depth, out ? out : Writer([](std::string_view) {}),
                        secrets, printed, seen, up, own);
    endJob(r, *job);
    return err;
}

Err Router::runJob(const std::string& src, const Identity& who, const std::string& name,
                   const std::function<void(std::string_view)>& out, int depth,
                   const std::string& startedBy, const DoneP& stop) {
    Fail err = runScriptJob(*this, src, who, name, out, depth, startedBy, stop);
    if (!err) return std::nullopt;
    if (err->isInterrupted()) return interrupted();
    return Trap{err->Where(), 0};
}

Res Interp::execute(const std::string& source, const std::string& file, bool asString) {
    if (asString) {
        std::string buf;
        Hands printed;
        // What it printed becomes this script's own, and so do the secrets it showed; text it
        // printed of other hands stays theirs, and what it read is now read by this job too.
        Hands read = record();
        const Tallies ups = forRuns();
        (void)runScriptJob(r, source, c.who, "", bufferWriter(buf), depth + 1, "", c.ctx().done,
                           c.secrets, &printed, &read, &ups, &own());
        // The output is taken as a value: whose text it showed is read now, as by a get.
        note(joinHands(read, printed));
        return handed(Value::str(std::move(buf)), printed);
    }
    const std::string out = file.empty() ? std::string() : outputFile(file);
    {
        std::lock_guard<std::mutex> l(r.mu);
        if (r.state != "running") return failRes("router is not running");
        if (r.jobs.size() >= kMaxExecuteJobs) return failRes("too many scripts running");
        // Refused before the job starts, so that nothing of it runs for a file it may not
        // write, or one that could not stand where it is named.
        if (Err e = decide(r, c.ctx(), ":execute", {{"file", file}})) return failRes(e->Msg);
        if (!file.empty())
            if (Err e = checkFilePut(r, c.ctx(), out)) return failRes(e->Msg);
    }
    auto job = startJob(r, "", c.who.User, "command");
    Router& router = r;
    const Ctx owner = c.ctx();
    // It runs on after this statement, and may leave what it read where this job reads it
    // back: it tells this job what it reads for as long as this job runs.
    if (!r.spawn(
            [&router, job, source, out, owner, from = record(), ups = forRuns(), self = own()] {
                std::string buf;
                Writer w = out.empty() ? Writer([](std::string_view) {}) : bufferWriter(buf);
                auto secrets = std::make_shared<std::atomic<bool>>(false);
                Hands read = from;
                Hands printed;
                (void)runInJob(router, job, source, owner.Who, "", 0, w, secrets, &printed, &read,
                               &ups, &self);
                if (!out.empty()) {
                    // The file holds what the job printed, which came through the hands of
                    // whoever it printed for and of all it had read.
                    Ctx writer = owner;
                    writer.Read = joinHands(joinHands(owner.Read, read), printed);
                    storeOutput(router, writer, out, buf, secrets->load());
                }
                endJob(router, *job);
            })) {
        endJob(r, *job);
        return failRes("failure: no task for the job");
    }
    return Value::id(job->id);
}

void runTerminal(CLI& c, const std::string& text) {
    if (!c.interp) c.interp = std::make_shared<Interp>(c.r, c);
    Interp& in = *c.interp;
    in.out = c.out;
    in.cwd = c.cwd;
    in.cancel->store(false);
    // Each line is a job of its own: its locals end with it, and what it hands to the next
    // line goes through globals, which carry what it read. So a line the user types is not
    // held by what an earlier line only printed.
    in.newJob();
    if (!c.newLine()) return;
    Fail err = in.RunText(text);
    c.cwd = in.cwd;
    if (!err) return;
    c.errors++;
    std::string msg = err->Msg;
    if (!err->isInterrupted() && !err->Syntax && text.find('\n') != std::string::npos)
        msg = err->Where();
    if (c.color) msg = colRed + msg + colReset;
    c.write(msg + "\n");
}

namespace {

// The jobs are registered here, under the command's lock, so that the limit checked for each
// still holds when it starts; each then runs in a task of its own, because a job takes the
// router lock for every command it gives. A run counts as started whether or not its job
// may start: a refused job is the job's failure, told in the log like any other, not the
// command's.
Out scriptRun(Router& r, Ctx& ctx, const Menu& m, Args& args, const Emit&) {
    std::vector<ItemP> scripts;
    if (Err e =
            r.targets(m, firstNonEmpty({argText(args, ".id"), argText(args, "numbers")}), scripts))
        return e;
    const std::string started = fmtStamp(r.now());
    for (const ItemP& row : scripts) {
        int64_t count = 0;
        if (!parseInt(row->get("run-count"), count)) count = 0;
        row->put("run-count", std::to_string(count + 1));
        row->put("last-started", started);
        const std::string name = row->get("name");
        const Identity who = scriptIdentity(r, *row, ctx.Who);
        if (Err e = jobRefusal(r, 1)) {
            r.log("script,error", "script error: %s (%s)", e->Msg, name);
            continue;
        }
        auto job = startJobLocked(r, name, ctx.Who.User, "script");
        if (!r.spawn([&r, job, source = row->get("source"), who, name] {
                (void)runInJob(r, job, source, who, name, 0, Writer([](std::string_view) {}));
                endJob(r, *job);
            })) {
            endJobLocked(r, *job);
            return trap("failure: no task for the job");
        }
    }
    return Out("");
}

}  // namespace

void registerScriptCommands() { menuCommands["/system/script/run"] = scriptRun; }

void registerScripting() {
    delHooks[kJobStore] = [](Router& r, Item& it, bool) -> Err {
        if (auto j = r.jobs.find(it.get(".id")); j != r.jobs.end()) j->second->stop();
        return std::nullopt;
    };
    terminalRunner = runTerminal;
    registerScriptTools();
}

}  // namespace nelvar
