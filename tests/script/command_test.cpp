// Command statements in scripts: path resolution, arguments, find, get, print as a value or
// into a file, empty targets, and item properties in where clauses.
#include "interp_fixture.h"

namespace nelvar {
namespace {

// Starts from two DNS rows whose ids the tests rely on: *1 is a.lan, and *2 is b.lan, the disabled
// one. Neither is given a ttl, so what the tests read there is the menu's default.
class ScriptCommand : public InterpTest {
  protected:
    ScriptCommand() {
        put("/ip/dns/static", {{"name", "a.lan"}, {"address", "10.0.0.1"}});
        put("/ip/dns/static", {{"name", "b.lan"}, {"address", "10.0.0.2"}, {"disabled", "true"}});
    }
};

// Resolving splits words into a menu path and a command, and reports how many words it consumed.
// Words may be shortened, as "dn", "stat", "pr" show, and going up from the root stays at the
// root.
TEST_F(ScriptCommand, PathsResolveFromTheCurrentMenu) {
    Interp in(r, cli);
    auto res = in.resolve("", {"ip", "address", "print"});
    EXPECT_EQ(res.path, "/ip/address");
    EXPECT_EQ(res.cmd, "print");
    EXPECT_EQ(res.used, 3u);
    // Once print has been recognised as the command, a further path part cannot follow it.
    EXPECT_EQ(in.resolve("", {"/ip/address/print/x"}).err->Msg, "syntax error");
    EXPECT_EQ(in.resolve("", {".."}).path, "");
    EXPECT_EQ(in.resolve("/ip", {"dn", "stat", "pr"}).cmd, "print");
    EXPECT_EQ(in.resolve("", {"ip", "zzz"}).err->Msg, "bad command name zzz");
    // A menu path alone is a valid statement, but an argument after it needs a command to belong
    // to.
    EXPECT_EQ(run("/interface bridge"), "");
    EXPECT_EQ(run("/interface bridge name=x"), "ERR expected command name (line 1 column 1)");
}

TEST_F(ScriptCommand, FindGetAndAdd) {
    EXPECT_EQ(run(":put [/ip dns static find]"), "*1;*2\n");
    EXPECT_EQ(run(":put [/ip dns static find where disabled]"), "*2\n");
    EXPECT_EQ(run(":put [/ip dns static find name=a.lan]"), "*1\n");
    EXPECT_EQ(run(":put [/ip dns static find name~\"^b\"]"), "*2\n");
    // Both rows match through the default ttl of one day, which the get further down prints as
    // 1d00:00:00.
    EXPECT_EQ(run(":put [/ip dns static find where ttl=1d]"), "*1;*2\n");
    // A bare word is the condition it is in a where clause; one that names no property, or
    // anything else a find cannot read, is refused rather than passing every row.
    EXPECT_EQ(run(":put [/ip dns static find disabled]"), "*2\n");
    EXPECT_EQ(run(":put [/ip dns static find !disabled]"), "*1\n");
    EXPECT_EQ(run(":put [/ip dns static find where !name=a.lan]"), "*2\n");
    EXPECT_EQ(run(":put [/ip dns static find where not name=a.lan]"), "*2\n");
    // The group covers both rows, a.lan by name and b.lan by being disabled, so its negation finds
    // nothing and the empty array prints as a bare line.
    EXPECT_EQ(run(":put [/ip dns static find where not (name=a.lan or disabled)]"), "\n");
    // An unknown name is called a parameter when it is given as an argument of find, but a
    // property when it stands in a where clause or as a bare word.
    struct {
        const char* find;
        const char* error;
    } refused[] = {
        {"stray", "unknown property stray"},
        {"!stray", "unknown property stray"},
        {"detail", "unknown property detail"},
        {"$x", "expected end of command"},
        {"nme=a.lan", "unknown parameter nme"},
        {"nme~\"a\"", "unknown parameter nme"},
        {"name=$nope", "unknown variable $nope"},
        {"where nosuch", "unknown property nosuch"},
        {"where !nosuch", "unknown property nosuch"},
        {"where nme=a.lan", "unknown property nme"},
        {"where disabled or nme", "unknown property nme"},
        {"where !()", "expected condition in ()"},
        {"where !\"\"", "expected condition instead of \"\""},
        {"where !\"a$x\"", "expected condition instead of a text"},
        {"where name=$nope", "unknown variable $nope"},
        {"where name=\"$nope\"", "unknown variable $nope"},
    };
    // The column is that of the command inside the brackets, not of the bad word: the local
    // statement and its space take 12 characters and ":put [" takes 6, so the path starts at 19.
    for (const auto& c : refused)
        EXPECT_EQ(run(":local x 1; :put [/ip dns static find " + std::string(c.find) + "]"),
                  "ERR " + std::string(c.error) + " (line 1 column 19)")
            << c.find;
    // What a where clause holds in brackets is code of its own, read when it runs.
    EXPECT_EQ(run(":put [/ip dns static find where name=[:local y \"a.lan\"; $y]]"), "*1\n");
    EXPECT_EQ(run(":put [:typeof [/ip dns static get [find name=a.lan] address]]"), "str\n");
    // A plain number picks a row by position, counted from 0, so 0 is *1 and 9 is past the end.
    EXPECT_EQ(run(":put [/ip dns static get 0 ttl]"), "1d00:00:00\n");
    EXPECT_EQ(run(":put [/ip dns static get 9 name]"), "ERR no such item (line 1 column 7)");
    EXPECT_EQ(run(":put [/ip dns static get 0 _x]"),
              "ERR input does not match any value of value-name (line 1 column 7)");
    // Without a property name, get returns the whole row as an array keyed by property.
    EXPECT_EQ(run(":put ([/ip dns static get 0]->\"name\")"), "a.lan\n");
    // The add returns the new row's id, which then works as the target of set and get.
    EXPECT_EQ(run(":local id [/ip dns static add name=c.lan address=10.0.0.3]; :put [:typeof $id];"
                  "/ip dns static set $id comment=new; :put [/ip dns static get $id comment]"),
              "id\nnew\n");
    // The identity menu holds a single record, so get takes no item here.
    EXPECT_EQ(run(":put [/system identity get name]; :put [:typeof [/system identity get]]"),
              "MikroTik\narray\n");
}

// An empty find as the plain target makes the command do nothing without an error, so a script can
// remove what may not exist. The same empty list given through numbers= is an error instead.
TEST_F(ScriptCommand, EmptyTargetsRunNothing) {
    EXPECT_EQ(run("/ip dns static remove [find where comment=\"zz\"]"), "");
    EXPECT_EQ(run("/ip dns static remove numbers=[find where comment=\"zz\"]"),
              "ERR no such item (line 1 column 1)");
    EXPECT_EQ(run("/ip dns static set 0 disabled"),
              "ERR expected end of command (line 1 column 1)");
    // Only b.lan is disabled, so one of the two rows remains.
    EXPECT_EQ(run("/ip dns static remove [find where disabled]; :put [:len [/ip dns static find]]"),
              "1\n");
}

TEST_F(ScriptCommand, PrintAsValueCountAndFile) {
    EXPECT_EQ(run(":put [/ip dns static print count-only]"), "2\n");
    EXPECT_EQ(run(":put [/ip dns static print count-only where disabled]"), "1\n");
    // With both words given, count-only wins over as-value and the result is a number, not rows.
    EXPECT_EQ(run(":put [/ip dns static print as-value count-only]"), "2\n");
    // The proplist narrows the properties, yet .id is kept in the row.
    EXPECT_EQ(run(":local l [/ip dns static print as-value proplist=name]; :put [:len $l];"
                  ":put [:serialize ($l->0)]"),
              "2\n{\".id\":\"*1\",\"name\":\"a.lan\"}\n");
    EXPECT_EQ(run(":put [:typeof ([/system identity print as-value]->\"name\")]"), "str\n");
    // With as-value the rows are returned and the file name has no effect: the check below finds
    // no x.txt.
    EXPECT_EQ(run(":put [:len [/ip dns static print as-value file=x]]"), "2\n");
    // The name gains the ending .txt, and the where clause filters what goes into the file just as
    // it filters a listing.
    EXPECT_EQ(run("/ip dns static print file=addr where disabled"), "");
    {
        // The test reads the router's tables directly here, so it takes the router's lock, and the
        // block releases it before the next command runs.
        std::lock_guard<std::mutex> l(r.mu);
        ItemP f = r.byName("/file", "addr.txt");
        ASSERT_TRUE(f);
        EXPECT_NE(f->get("contents").find("b.lan"), std::string::npos);
        EXPECT_EQ(f->get("contents").find("a.lan"), std::string::npos);
        EXPECT_FALSE(r.byName("/file", "x.txt"));
    }
    EXPECT_EQ(run("/ip dns static print count-only"), "2\n");
    std::string listing = run("/ip dns static print where name=\"a.lan\"");
    EXPECT_NE(listing.find("a.lan"), std::string::npos);
    EXPECT_EQ(listing.find("b.lan"), std::string::npos);
}

// A where clause reads a bare word in parentheses as the item's property, as it does outside
// them; negating a group is the only way to negate a match, so a remove by it must spare
// what the group names.
class WhereGroups : public InterpTest {
  protected:
    WhereGroups() {
        for (const char* n : {"a1", "a2", "g_one", "g_two"}) put("/system/script", {{"name", n}});
    }
    // Runs the condition through find and joins the matching names in row order, with a comma
    // after each, so no match gives an empty line. The local n is set to "a2" for the case that
    // compares with a variable.
    std::string names(const std::string& where) {
        return run(":local n \"a2\"; :local s \"\"; :foreach i in=[/system script find where " +
                   where + "] do={:set s ($s . [/system script get $i name] . \",\")}; :put $s");
    }
};

TEST_F(WhereGroups, FindReadsPropertiesInsideParentheses) {
    // The groups nest and negate freely. In the deepest case the first part takes a1, and the
    // second negates name!="g_two", which leaves g_two, so the two together give "a1,g_two,". A
    // line break inside parentheses does not end the statement.
    struct {
        const char* where;
        const char* want;
    } cases[] = {
        {"name=\"a1\"", "a1,"},
        {"(name=\"a1\")", "a1,"},
        {"(name=\"a1\" and name!=\"a2\")", "a1,"},
        {"name~\"^g_\"", "g_one,g_two,"},
        {"!(name~\"^g_\")", "a1,a2,"},
        {"!(name~\"^g_\") and name!=\"a2\"", "a1,"},
        {"name~\"^g_\" or name=\"a2\"", "a2,g_one,g_two,"},
        {"(name~\"^g_\") or name=\"a2\"", "a2,g_one,g_two,"},
        {"!(name~\"^g_\" or name=\"a1\")", "a2,"},
        {"((name=\"a1\") or (!(name!=\"g_two\")))", "a1,g_two,"},
        {"(\n name=\"a1\"\n)", "a1,"},
        // variables, commands and expressions keep their meaning inside the parentheses
        {"(name=$n)", "a2,"},
        {"(name=[:pick \"a1x\" 0 2])", "a1,"},
        {"(name=(\"g_\" . \"one\"))", "g_one,"},
    };
    for (const auto& c : cases) EXPECT_EQ(names(c.where), std::string(c.want) + "\n") << c.where;
    // A word that names no property of the rows is refused, in parentheses as outside them.
    for (const char* where : {"nosuch", "(nosuch)", "!(nosuch)"})
        EXPECT_EQ(names(where), "ERR unknown property nosuch (line 1 column 44)") << where;
}

// Matters most for remove: a negated group read wrongly would delete the very rows it names.
TEST_F(WhereGroups, PrintAndRemoveByANegatedGroup) {
    EXPECT_EQ(run(":put [/system script print count-only where !(name~\"^g_\")]"), "2\n");
    std::string listing = run("/system script print where (name~\"^g_\") detail");
    EXPECT_NE(listing.find("g_one"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("a1"), std::string::npos) << listing;
    listing = type("/system script print where !(name~\"^g_\")");
    EXPECT_NE(listing.find("a2"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("g_one"), std::string::npos) << listing;
    // The group spares g_one and g_two, and the second condition spares a2, which leaves a1 as the
    // one row to delete.
    EXPECT_EQ(run("/system script remove [find where !(name~\"^g_\") and name!=\"a2\"]"), "");
    // The condition "true" matches all rows, so this lists what is left.
    EXPECT_EQ(names("true"), "a2,g_one,g_two,\n");
}

// With a menu, the property's declared type decides; without one, the type is worked out from the
// name and the text.
TEST_F(ScriptCommand, TypedProperties) {
    const Menu* dns = menuAt("/ip/dns/static");
    const Menu* group = menuAt("/user/group");
    // "007" becomes the number 7, but the 18-digit text stays a string although it would fit 64
    // bits. A declared bool reads "maybe" as false instead of keeping the text, "servers" is an
    // array even when empty, and the run count takes "1k" as 1024.
    struct {
        const Menu* m;
        const char* name;
        const char* text;
        const char* kind;
        const char* shown;
    } cases[] = {
        {nullptr, "x", "42", "num", "42"},
        {nullptr, "x", "007", "num", "7"},
        {nullptr, "x", "123456789012345678", "str", "123456789012345678"},
        {nullptr, "x", "true", "bool", "true"},
        {nullptr, ".id", "*A", "id", "*A"},
        {dns, "match-subdomain", "maybe", "bool", "false"},
        {dns, "ttl", "1h", "time", "01:00:00"},
        {dns, "address", "10.0.0.1", "str", "10.0.0.1"},
        {group, "policy", "read,write", "array", "read;write"},
        {nullptr, "servers", "", "array", ""},
        {menuAt("/system/script"), "run-count", "1k", "num", "1024"},
    };
    for (const auto& c : cases) {
        Value v = typedProp(c.m, c.name, c.text);
        EXPECT_STREQ(kindName(v.K), c.kind) << c.name << "=" << c.text;
        EXPECT_EQ(v.String(), c.shown) << c.name << "=" << c.text;
    }
}

}  // namespace
}  // namespace nelvar
