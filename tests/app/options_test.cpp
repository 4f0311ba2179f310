/*
 * Tests the command line in two layers, without starting the program. parseOptions fills an
 * Options and returns an exit code, the text to print and the stream it belongs to;
 * readCommandLine builds on that with the model listing and lookup. In both, an exit code of -1
 * means that the program should go on. Expected output is put together from usageText and
 * modelListText, so a change of wording there needs no change in most of these cases.
 */
#include "app/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/models.h"

namespace nelvar {
namespace {

struct BadLine {
    std::vector<std::string> args;
    std::string problem;  // first line printed
};

TEST(Options, BadCommandLinesExitTwoWithProblemAndUsage) {
    // Names are reported with one dash even if typed with two. A number too large to hold is a
    // parse error, while one that can be read but is out of bounds names the range. The limit 5680
    // keeps ports within 65535: api-ssl gets 8729 + 10 * 5680 = 65529, and one instance more would
    // give 65539.
    const std::vector<BadLine> cases = {
        {{"-bogus"}, "flag provided but not defined: -bogus"},
        {{"--bogus=1"}, "flag provided but not defined: -bogus"},
        {{"-reset", "-x"}, "flag provided but not defined: -x"},
        {{"-model"}, "flag needs an argument: -model"},
        {{"-instance", "x"}, "invalid value \"x\" for flag -instance: parse error"},
        {{"-instance="}, "invalid value \"\" for flag -instance: parse error"},
        {{"-instance=1.5"}, "invalid value \"1.5\" for flag -instance: parse error"},
        {{"-instance=+-3"}, "invalid value \"+-3\" for flag -instance: parse error"},
        {{"-instance", "99999999999999999999"},
         "invalid value \"99999999999999999999\" for flag -instance: parse error"},
        {{"-instance", "-1"},
         "invalid value \"-1\" for flag -instance: must be between 0 and 5680"},
        {{"-instance", "5681"},
         "invalid value \"5681\" for flag -instance: must be between 0 and 5680"},
        {{"-api-port=65536"},
         "invalid value \"65536\" for flag -api-port: must be between 0 and 65535"},
        {{"-reset=maybe"}, "invalid boolean value \"maybe\" for -reset: parse error"},
        {{"-reset="}, "invalid boolean value \"\" for -reset: parse error"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
    };
    for (const auto& c : cases) {
        // A fresh Options for each case keeps values set before an error from leaking into the
        // next.
        Options o;
        ParseResult r = parseOptions(c.args, o);
        EXPECT_EQ(r.exitCode, 2) << c.problem;
        EXPECT_TRUE(r.toStderr) << c.problem;
        EXPECT_EQ(r.output, c.problem + "\n" + usageText());
    }
}

TEST(Options, HelpPrintsUsageAndExitsZero) {
    // Help is honoured with one dash or two, with a value, and after other valid options.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-h"}, {"--help"}, {"-help=1"}, {"-model", "hex", "-h"}}) {
        Options o;
        ParseResult r = parseOptions(args, o);
        EXPECT_EQ(r.exitCode, 0) << args[0];
        EXPECT_FALSE(r.toStderr);
        EXPECT_EQ(r.output, usageText());
    }
}

TEST(Options, ValuesSwitchesAndTheEndOfOptions) {
    Options o;
    ASSERT_EQ(parseOptions({}, o).exitCode, -1);
    EXPECT_EQ(o.Model, "rb4011");
    EXPECT_EQ(o.Bind, "0.0.0.0");
    EXPECT_EQ(o.Version, "7.18.2 (stable)");
    EXPECT_TRUE(o.given.empty());
    // Each service has an entry from the start, and 0 stands for a port that was not given.
    EXPECT_EQ(o.portOpts.size(), 8u);
    EXPECT_EQ(o.portOpts.at("ftp"), 0);

    Options a;
    // Covers both ways to pass a value, "--model=hex" and "-instance 2", and both ways to set a
    // switch, bare and with "=".
    ASSERT_EQ(parseOptions({"--model=hex", "-instance", "2", "-api-port=9100", "-no-discovery",
                            "-reset=false", "-verbose=1", "--identity", "R 1", "-password="},
                           a)
                  .exitCode,
              -1);
    EXPECT_EQ(a.Model, "hex");
    EXPECT_EQ(a.Instance, 2);
    EXPECT_EQ(a.portOpts.at("api"), 9100);
    EXPECT_EQ(a.portOpts.at("www"), 0);
    EXPECT_TRUE(a.NoMNDP);
    EXPECT_FALSE(a.Reset);
    EXPECT_TRUE(a.Verbose);
    EXPECT_EQ(a.Identity, "R 1");
    // given records that an option was typed, whatever its value: reset counts though it was set
    // to false, and password though it is empty.
    EXPECT_TRUE(a.given.at("model") && a.given.at("reset") && a.given.at("password"));
    EXPECT_FALSE(a.given.contains("bind"));

    // A switch never takes the next word; that word ends the options and the rest is ignored.
    Options b;
    ASSERT_EQ(parseOptions({"-reset", "false", "-bogus"}, b).exitCode, -1);
    EXPECT_TRUE(b.Reset);
    // Each of these first words ends the options. If parsing went on, -bogus would give exit code
    // 2.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--", "-bogus"}, {"-", "-bogus"}, {"stray", "-bogus"}}) {
        Options c;
        EXPECT_EQ(parseOptions(args, c).exitCode, -1) << args[0];
    }

    // A text option takes the next word even when it looks like an option.
    Options d;
    // The first -model swallows "-list-models" as its value, so the listing switch stays off, and
    // the later -model then replaces that value. A leading plus sign is accepted in numbers.
    ASSERT_EQ(
        parseOptions({"-model", "-list-models", "-model=hap-ac2", "-instance=+3"}, d).exitCode, -1);
    EXPECT_FALSE(d.ListModels);
    EXPECT_EQ(d.Model, "hap-ac2");  // the last one wins
    EXPECT_EQ(d.Instance, 3);
}

TEST(Options, UsageListsEveryOptionWithHelpAndDefault) {
    const std::string u = usageText();
    // Each piece includes its line break and the tab before the help text, so the layout is
    // checked too. Text and number options show a type word after the name; switches show none.
    for (const char* line : {
             "  -model string\n    \trouter model key, see -list-models (e.g. hap-ac2, hap-ax2, "
             "hex, rb5009, ccr1036, crs326, chr) (default \"rb4011\")\n",
             "  -data string\n    \tdata directory (default: nelvar-data next to the program)\n",
             "  -list-models\n    \tprint the available router models and exit\n",
             "  -instance int\n",
             "  -ros-version string\n    \tRouterOS version string to report (default \"7.18.2 "
             "(stable)\")\n",
             "  -no-discovery\n    \tdisable MNDP neighbor discovery\n",
             "  -www-port int\n    \toverride www port (default 80)\n",
             "  -ftp-port int\n    \toverride ftp port (default 21)\n",
         })
        EXPECT_NE(u.find(line), std::string::npos) << line;
}

TEST(Options, DefaultPortsByInstance) {
    // Both lists follow serviceOrder, so a change of order there must be made here as well.
    // Instance 0 has the usual ports. Higher instances add 10 for each step, some from another
    // base: for instance 2, api is 8728 + 20 = 8748, www 8080 + 20 = 8100 and ssh 2222 + 20 =
    // 2242.
    const std::vector<int> first = {8728, 8729, 80, 443, 8291, 22, 23, 21};
    const std::vector<int> second = {8748, 8749, 8100, 8463, 8311, 2242, 2343, 2141};
    ASSERT_EQ(serviceOrder.size(), 8u);
    for (size_t i = 0; i < serviceOrder.size(); i++) {
        EXPECT_EQ(defaultPort(serviceOrder[i], 0), first[i]) << serviceOrder[i];
        EXPECT_EQ(defaultPort(serviceOrder[i], 2), second[i]) << serviceOrder[i];
    }
    EXPECT_EQ(defaultPort("www", 1), 8090);
    // An unknown service yields 0 and no error.
    EXPECT_EQ(defaultPort("gopher", 0), 0);
}

TEST(CommandLine, ListingAndModelLookup) {
    CommandLine list = readCommandLine({"-model", "nosuch", "-list-models"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.out, modelListText());
    EXPECT_EQ(list.err, "");

    CommandLine unknown = readCommandLine({"-model", "nosuch"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.err, "unknown model nosuch\n");
    EXPECT_EQ(unknown.out, modelListText());

    // The lookup ignores case and outer spaces and knows short names: " HAP " ends up at the key
    // hap-ac2.
    CommandLine alias = readCommandLine({"-model", " HAP "});
    EXPECT_EQ(alias.exitCode, -1);
    ASSERT_NE(alias.model, nullptr);
    EXPECT_EQ(alias.model->Key, "hap-ac2");

    CommandLine plain = readCommandLine({});
    EXPECT_EQ(plain.exitCode, -1);
    // This compares addresses, so both calls must return the same model entry and not equal
    // copies.
    EXPECT_EQ(plain.model, lookupModel("rb4011"));

    // Parse errors come before the listing, so nothing reaches stdout even though -list-models was
    // read first.
    CommandLine bad = readCommandLine({"-list-models", "-bogus"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.out, "");
}

}  // namespace
}  // namespace nelvar
