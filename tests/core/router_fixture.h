// A running router with empty tables, driven through Exec with a recording callback.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hook_guard.h"
#include "core/router.h"
#include "core/schema.h"

namespace nelvar {

class RouterTest : public ::testing::Test {
  protected:
    RouterTest() { r.state = "running"; }

    // Runs a command as ctx's user; printed rows land in rows.
    Out run(const std::string& path, Args args = {}, std::vector<std::string> query = {}) {
        rows.clear();
        return r.Exec(path, std::move(args), query, ctx,
                      [this](const Item& it) { rows.push_back(it); });
    }

    // An internal add straight into the store, as the program's own configuration does.
    ItemP put(const std::string& menu, Args args) {
        auto added = r.addItem(*menuAt(menu), args, true);
        EXPECT_FALSE(added.err) << menu << ": " << (added.err ? added.err->Msg : "");
        return added.item;
    }

    std::vector<std::string> column(const std::string& menu, const std::string& key) {
        std::vector<std::string> out;
        for (const auto& it : r.itemsOf(*menuAt(menu))) out.push_back(it->get(key));
        return out;
    }

    Router r;
    // The tables start empty, without users to hold rights: commands run as the program, with
    // admin's name for what records who gave them.
    Ctx ctx = [] {
        Ctx c = Ctx::program("api");
        c.Who.User = "admin";
        c.Addr = "127.0.0.1";
        return c;
    }();
    std::vector<Item> rows;
};

}  // namespace nelvar
