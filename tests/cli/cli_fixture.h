// A console over a running router whose output lands in a string.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "cli/cli.h"
#include "core/admin_user.h"
#include "core/router.h"
#include "core/schema.h"

namespace nelvar {

class CLITest : public ::testing::Test {
  protected:
    CLITest() {
        r.state = "running";
        addAdmin(r);
        cli.who = Identity{"admin"};
        cli.via = "telnet";
        cli.out = [this](std::string_view s) { out.append(s); };
    }

    // Runs one statement and gives what it wrote, or the error text after "ERR ".
    std::string run(const std::string& stmt, bool top = true) {
        out.clear();
        Out res = cli.runOne(stmt, top);
        if (!res.ok()) return out + "ERR " + res.err->Msg;
        return out;
    }

    // An internal add straight into the store.
    ItemP put(const std::string& menu, Args args) {
        auto added = r.addItem(*menuAt(menu), args, true);
        EXPECT_FALSE(added.err) << menu << ": " << (added.err ? added.err->Msg : "");
        return added.item;
    }

    // The value of a statement, or its error after "ERR ".
    std::string value(const std::string& stmt, bool top = false) {
        Out res = cli.runOne(stmt, top);
        return res.ok() ? res.text : "ERR " + res.err->Msg;
    }

    Router r;
    CLI cli{r};
    std::string out;
};

// Gives a process-wide hook another value for the length of a test.
template <class T>
class Swap {
  public:
    Swap(T& slot, T value) : slot_(slot), saved_(std::move(slot)) { slot_ = std::move(value); }
    ~Swap() { slot_ = std::move(saved_); }
    Swap(const Swap&) = delete;
    Swap& operator=(const Swap&) = delete;

  private:
    T& slot_;
    T saved_;
};

}  // namespace nelvar
