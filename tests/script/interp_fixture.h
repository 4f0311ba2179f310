// A running router with a script console whose output lands in a string.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cli/cli.h"
#include "core/admin_user.h"
#include "core/router.h"
#include "core/schema.h"
#include "script/ros_interp.h"

namespace nelvar {

class InterpTest : public ::testing::Test {
  protected:
    InterpTest() {
        r.state = "running";
        addAdmin(r);
        cli.who = Identity{"admin"};
        cli.via = "telnet";
        cli.out = [this](std::string_view s) { out.append(s); };
    }

    // Runs a script text in a fresh interpreter of the console; gives what it wrote and,
    // after "ERR ", the failure with its position.
    std::string run(const std::string& text) {
        out.clear();
        Interp in(r, cli);
        Fail err = in.RunText(text);
        if (err) return out + "ERR " + err->Where();
        return out;
    }

    // The console entry, as a typed line reaches it.
    std::string type(const std::string& text) {
        out.clear();
        runTerminal(cli, text);
        return out;
    }

    ItemP put(const std::string& menu, Args args) {
        auto added = r.addItem(*menuAt(menu), args, true);
        EXPECT_FALSE(added.err) << menu << ": " << (added.err ? added.err->Msg : "");
        return added.item;
    }

    std::vector<std::string> logs() {
        std::lock_guard<std::mutex> l(r.mu);
        std::vector<std::string> outv;
        for (const auto& it : r.table("/log").Items)
            outv.push_back(it->get("topics") + " " + it->get("message"));
        return outv;
    }

    Router r;
    CLI cli{r};
    std::string out;
};

}  // namespace nelvar
