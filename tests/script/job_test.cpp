// Script jobs: stored scripts run from a script line, their counters and log entries, the
// job table and its limit, stopping a job by removing its row, and :execute.
#include "core/job.h"

#include <chrono>
#include <thread>

#include "interp_fixture.h"
#include "script/ros_jobs.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;

// Both helpers lock r.mu themselves, and std::mutex is not recursive, so a test must not hold that
// lock when it calls them. For the same reason a condition given to waitFor reads router state
// directly and must not call field.
class ScriptJobs : public InterpTest {
  protected:
    // Waits up to 30 s for the condition, checked under the router lock.
    template <class F>
    bool waitFor(F cond) {
        for (int i = 0; i < 3000; i++) {
            {
                std::lock_guard<std::mutex> l(r.mu);
                if (cond()) return true;
            }
            // The sleep lies outside the lock's scope, so other threads can take r.mu between two
            // checks.
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string field(const std::string& name, const std::string& key) {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP row = r.byName("/system/script", name);
        return row ? row->get(key) : "<none>";
    }
};

TEST_F(ScriptJobs, StoredScriptRunsFromAScriptLine) {
    EXPECT_EQ(run("/system script add name=hello source=\":log info hi; :put out\""), "");
    EXPECT_EQ(run("/system script run hello"), "out\n");
    EXPECT_EQ(type("/system/script/run hello"), "out\n");
    // The two runs above, one through run and one through type, both raise the counter.
    EXPECT_EQ(field("hello", "run-count"), "2");
    EXPECT_FALSE(field("hello", "last-started").empty());
    auto l = logs();
    // One line per run: each of the two runs executed the :log statement once.
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "script,info hi");

    EXPECT_EQ(run("/system script add name=bad source=\":put before\\n:error \\\"broken\\\"\""),
              "");
    // The position reported is the one inside the stored source, not in the typed line. The
    // failure also ends the typed line, so ":put never" prints nothing.
    EXPECT_EQ(run("/system script run bad; :put never"), "before\nERR broken (line 2 column 1)");
    l = logs();
    EXPECT_EQ(l.back(), "script,error script error: broken (line 2 column 1) (bad)");
    EXPECT_EQ(run("/system script run nosuch"), "ERR no such item (line 1 column 1)");
    // Neither the finished run nor the failed one may leave a job behind, in the jobs map or in
    // the table that shows it.
    std::lock_guard<std::mutex> lk(r.mu);
    EXPECT_TRUE(r.jobs.empty());
    EXPECT_TRUE(r.table("/system/script/job").Items.empty());
}

TEST_F(ScriptJobs, ReadOnlyUserNeitherRunsScriptsNorWritesFiles) {
    put("/user/group", {{"name", "read"}, {"policy", "local,telnet,read,!write,!policy"}});
    put("/user", {{"name", "reader"}, {"group", "read"}, {"password", "r"}});
    put("/system/script", {{"name", "s"}, {"source", ":put ran"}});
    cli.who = Identity{"reader"};
    EXPECT_EQ(run("/system script run s"), "ERR not enough permissions (9) (line 1 column 1)");
    // The refusal comes before the run is counted.
    EXPECT_EQ(field("s", "run-count"), "0");
    EXPECT_EQ(run("/system script print file=list"),
              "ERR not enough permissions (9) (line 1 column 1)");
    // Reading stays allowed for this user: find still returns the one stored script.
    EXPECT_EQ(run(":put [:len [/system script find]]"), "1\n");
}

TEST_F(ScriptJobs, SelfRunningScriptStopsTooDeep) {
    run("/system script add name=loop source=\"/system script run loop\"");
    EXPECT_EQ(run("/system script run loop"), "ERR too deep recursion (line 1 column 1)");
    // Nested starts count too, so a single typed command has brought the counter to 22 by the time
    // the depth limit ends the chain.
    EXPECT_EQ(field("loop", "run-count"), "22");
}

TEST_F(ScriptJobs, RemovingTheRowStopsTheJob) {
    // Written by the job's thread and read here only after join, so it needs no lock of its own.
    Fail result = ScriptError::error("not finished");
    std::thread t([&] {
        result =
            runScriptJob(r, ":put start; :while (true) do={ :delay 20ms }", {"admin"}, "", {}, 0);
    });
    // The row has to exist before Items[0] is read below. The loop in the script never ends by
    // itself, so the row stays until it is removed.
    ASSERT_TRUE(waitFor([&] { return !r.table("/system/script/job").Items.empty(); }));
    std::string id;
    {
        std::lock_guard<std::mutex> l(r.mu);
        const Item& row = *r.table("/system/script/job").Items[0];
        EXPECT_EQ(row.get("type"), "command");
        EXPECT_EQ(row.get("owner"), "admin");
        EXPECT_FALSE(row.get("started").empty());
        id = row.get(".id");
    }
    Ctx ctx = Ctx::forUser("admin", "api");
    Out res = r.Exec("/system/script/job/remove", {{"numbers", id}}, {}, ctx);
    EXPECT_TRUE(res.ok()) << (res.err ? res.err->Msg : "");
    // This returns only once the script has ended, which for an endless loop means that the stop
    // reached it.
    t.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isInterrupted());
    // A stopped job writes no error line to the log, unlike a script that fails with :error.
    EXPECT_TRUE(logs().empty());
    std::lock_guard<std::mutex> l(r.mu);
    EXPECT_TRUE(r.jobs.empty());
}

// Stopping a job does not cut :retry's pause short; the attempt after it sees the stop.
TEST_F(ScriptJobs, RetryPauseRunsOutWhenTheJobIsStopped) {
    Fail result;
    // The pause comes after the attempt, so the job cannot end sooner than this plus the
    // pause, however late this thread gets to the stop.
    auto started = std::chrono::steady_clock::now();
    // The attempt logs from inside the statement that fails, so that once the line is there no
    // statement boundary (where a stop is seen) is left before the pause. The job's row alone
    // says too little: on a busy machine the stop can come before the first attempt ran.
    std::thread t([&] {
        result = runScriptJob(r,
                              ":retry command={ :error (\"nope\" . [:log info attempt]) } "
                              "max=2 delay=700ms",
                              {"admin"}, "", {}, 0);
    });
    ASSERT_TRUE(waitFor([&] {
        for (const auto& it : r.table("/log").Items)
            if (it->get("message") == "attempt") return true;
        return false;
    }));
    std::string id;
    {
        std::lock_guard<std::mutex> l(r.mu);
        id = r.table("/system/script/job").Items[0]->get(".id");
    }
    Ctx ctx = Ctx::forUser("admin", "api");
    EXPECT_TRUE(r.Exec("/system/script/job/remove", {{"numbers", id}}, {}, ctx).ok());
    t.join();
    // With max=2 there is one pause, between the two attempts. Had the stop cut it short, the job
    // could have ended well before 700 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
    ASSERT_TRUE(result);
    // The first attempt failed with "nope", yet the job's result is the interruption.
    EXPECT_TRUE(result->isInterrupted()) << result->Msg;
}

TEST_F(ScriptJobs, JobLimitAndRouterState) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        // Empty entries under the keys *F0 to *F63 fill the table without starting 64 real
        // scripts.
        for (int i = 0; i < 64; i++) r.jobs["*F" + std::to_string(i)] = std::make_shared<Job>();
    }
    // An empty Err means success: with 64 entries present one more job is still let in.
    EXPECT_FALSE(r.runJob(":put x", Identity{"admin"}, "", {}, 0));
    {
        std::lock_guard<std::mutex> l(r.mu);
        // *FF is none of the keys used above, so this makes 65 entries, and the next job is
        // refused.
        r.jobs["*FF"] = std::make_shared<Job>();
    }
    Err e = r.runJob(":put x", Identity{"admin"}, "", {}, 0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Msg, "too many scripts running");
    {
        std::lock_guard<std::mutex> l(r.mu);
        // The table is emptied so that the limit cannot be the cause of the next refusal; what
        // remains is the router's state.
        r.jobs.clear();
        r.state = "booting";
    }
    e = r.runJob(":put x", Identity{"admin"}, "", {}, 0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Msg, "router is not running");
    // :execute passes the same refusal on, with its own position in the line added.
    EXPECT_EQ(run(":execute \":put x\""), "ERR router is not running (line 1 column 1)");
}

TEST_F(ScriptJobs, SyntaxErrorIsLoggedAsTheParserWroteIt) {
    // The text has six characters, so column 7 is just past its end, where the parser missed an
    // operand.
    Err e = r.runJob(":put (", Identity{"admin"}, "", {}, 0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Msg, "syntax error (line 1 column 7)");
    EXPECT_EQ(logs().back(), "script,error script error: syntax error (line 1 column 7)");
}

TEST_F(ScriptJobs, JobsShareAGlobalArraySafely) {
    run(":global shared {0}");
    // The index $i % 7 stays within 0 to 6, so the array never needs more than seven elements,
    // however the two writers interleave. Each round replaces an element with a new array and then
    // changes the inside of it, so both levels are written while others read.
    auto writer = [this] {
        r.runJob(
            ":global shared; :for i from=1 to=300 do={ :set ($shared->($i % 7)) {$i}; "
            ":set ($shared->($i % 7)->0) $i }",
            {"admin"}, "", {}, 0);
    };
    std::string seen;
    // Prints "bad" if a walk over the array meets more than seven elements. Only this job's output
    // callback appends to seen, and the test reads it after the join.
    auto reader = [&] {
        r.runJob(
            ":for i from=1 to=300 do={ :local n 0; :foreach x in=$shared do={ :set n ($n + "
            "1) }; :if ($n > 7) do={ :put bad } }",
            {"admin"}, "", [&](std::string_view s) { seen += s; }, 0);
    };
    std::thread a(writer), b(writer), c(reader);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(seen, "");
    // 300 rounds reach all seven remainders, so the length is 7 whichever writer finished last.
    EXPECT_EQ(run(":put [:len $shared]"), "7\n");
}

TEST_F(ScriptJobs, JobIdsCountUp) {
    std::string seen;
    for (int i = 0; i < 2; i++)
        r.runJob(
            ":put [/system script job get [find] type]", Identity{"admin"}, "",
            [&](std::string_view s) { seen += s; }, 0);
    // Each job finds its own row in the job table while it runs, and a script given as text has
    // the type "command".
    EXPECT_EQ(seen, "command\ncommand\n");
    // Two jobs have moved the counter on to 3.
    EXPECT_EQ(r.nextJob, 3);
}

TEST_F(ScriptJobs, ExecuteAsStringAndInBackground) {
    // The captured text ends its line with \r\n, and the outer :put adds the last \n. The error
    // inside does not fail the outer line; it goes to the log, with column 11 counted in the
    // executed text.
    EXPECT_EQ(run(":put [:execute \":put one; :error two\" as-string]"), "one\r\n\n");
    EXPECT_EQ(logs().back(), "script,error script error: two (line 1 column 11)");
    EXPECT_EQ(run(":put [:execute script={:put three} as-string=yes]"), "three\r\n\n");

    // Without as-string the value is the job's id, and the output goes to a file whose name gains
    // .txt.
    EXPECT_EQ(run(":global jid [:execute {:put bg; :delay 30ms} file=bgout]; :put [:typeof $jid]"),
              "id\n");
    // Waiting for both conditions avoids relying on which comes first, the job leaving the table
    // or the file appearing.
    ASSERT_TRUE(waitFor([&] { return r.jobs.empty() && r.byName("/file", "bgout.txt"); }));
    {
        std::lock_guard<std::mutex> l(r.mu);
        // In a file the line ends with a plain \n, not with the \r\n that as-string gives.
        EXPECT_EQ(r.byName("/file", "bgout.txt")->get("contents"), "bg\n");
    }

    // A file that cannot be stored once the job ends (the store filled up) is told in the log.
    r.model.HddMB = 1;
    // The output is 200 times 4096 characters, 819200 without line ends. The job still starts and
    // returns its id, since the space is missed only when the file is stored.
    EXPECT_EQ(run(":global big [:execute {:for i from=1 to=200 do={:put [:rndstr length=4096]}} "
                  "file=big]; :put [:typeof $big]"),
              "id\n");
    ASSERT_TRUE(waitFor([&] { return r.jobs.empty(); }));
    EXPECT_EQ(logs().back(),
              "script,error script error: output not saved in big.txt: failure: not enough disk "
              "space");
    std::lock_guard<std::mutex> l(r.mu);
    EXPECT_FALSE(r.byName("/file", "big.txt"));
}

}  // namespace
}  // namespace nelvar
