// The flat rows a console print copies out of the engine, and the counts it leaves to it.
#include "cli/rows.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli_fixture.h"
#include "core/engine.h"

namespace nelvar {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs shownOrder(const Menu& m, const Item& it) {
    Pairs out;
    for (const auto* kv : orderedEntries(&m, it)) out.emplace_back(kv->first, kv->second);
    return out;
}

TEST(Rows, KeepEachRowsKeysInShownOrderWhenKeySetsChange) {
    const Menu& m = *menuAt("/ip/dns/static");
    // Rows that repeat, lose, gain and swap keys, with keys outside the menu on both sides of
    // the menu's own by name.
    const std::vector<Item> items = {
        {{".id", "*1"}, {"name", "a"}, {"address", "10.0.0.1"}, {"comment", "c"}},
        {{".id", "*2"}, {"name", "b"}, {"address", "10.0.0.2"}, {"comment", "d"}},
        {{".id", "*3"}, {"name", "c"}},
        {{".id", "*4"}, {"aa-extra", "1"}, {"name", "d"}, {"zz-extra", "2"}, {"address", "x"}},
        {{"address", ""}, {"disabled", "true"}, {"ttl", "1d"}},
        {},
    };
    Rows rows(m);
    for (const auto& it : items) rows.add(it);
    ASSERT_EQ(rows.size(), items.size());
    for (size_t i = 0; i < items.size(); i++) {
        Pairs got;
        rows.each(i, [&](Rows::Key k, std::string_view v) { got.emplace_back(rows.name(k), v); });
        EXPECT_EQ(got, shownOrder(m, items[i])) << i;
        EXPECT_EQ(rows.item(i), items[i]) << i;
        EXPECT_EQ(rows.get(i, "name"), items[i].get("name")) << i;
    }
    EXPECT_EQ(rows.find("never"), Rows::kNone);
    EXPECT_EQ(rows.get(0, Rows::kNone), "");

    rows.keepIf([&](size_t i) { return i % 2 == 1; });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.item(1), items[3]);
}

class RowsPrint : public CLITest {
  protected:
    RowsPrint() {
        put("/ip/dns/static", {{"name", "a.lan"}, {"address", "10.0.0.1"}});
        b = put("/ip/dns/static",
                {{"name", "b.lan"}, {"address", "10.0.0.2"}, {"disabled", "true"}})
                ->get(".id");
        c = put("/ip/dns/static", {{"name", "c.lan"}, {"address", "10.0.0.3"}})->get(".id");
    }
    std::string b, c;
};

// The interpreter's filter reads copies after the engine is done, so the count must come
// from them and not from the engine's own count.
TEST_F(RowsPrint, CountsAndNumbersFollowTheInterpretersFilter) {
    cli.pred = [](const Item& it) { return it.get("name") != "a.lan"; };
    EXPECT_EQ(run("/ip dns static print count-only"), "2\n");
    EXPECT_EQ(run("/ip dns static print count-only where !disabled"), "1\n");
    EXPECT_EQ(run("/ip dns static print terse where !disabled"),
              "Flags: X - DISABLED; D - DYNAMIC\n"
              "0  name=\"c.lan\" address=10.0.0.3 type=A ttl=1d match-subdomain=no\n");
    EXPECT_EQ(cli.findIDs(*menuAt("/ip/dns/static"), {}, {}).text, b + "," + c);
    cli.pred = nullptr;
    EXPECT_EQ(run("/ip dns static print count-only"), "3\n");
}

}  // namespace
}  // namespace nelvar
