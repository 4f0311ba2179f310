// The REST interface: values from JSON bodies, the paths a URL names, failures as answers, and
// the methods on menus, items and commands with their authentication.
#include "http/rest.h"

#include <gtest/gtest.h>

#include "core/schema.h"
#include "core/textenc.h"
#include "http/web_fixture.h"

namespace nelvar {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Numbers come out as plain decimals without an exponent, and a whole value loses its fraction:
// 24.0 gives 24. Lists are flattened and joined by commas with null as an empty place, so
// [1,[2,null,3],true] gives 1,2,,3,true. An object stays JSON text.
TEST(Rest, AnyToStr) {
    struct Case {
        const char* json;
        const char* text;
    } cases[] = {
        {"null", ""},
        {"24", "24"},
        {"-7", "-7"},
        {"1.5", "1.5"},
        {"0.1", "0.1"},
        {"24.0", "24"},
        {"-0.0", "0"},
        {"2.5e-7", "0.00000025"},
        {"1e20", "100000000000000000000"},
        {"18446744073709551615", "18446744073709551615"},
        {"true", "true"},
        {"false", "false"},
        {"\"a b\"", "a b"},
        {"[\"a\",\"b\"]", "a,b"},
        {"[1,[2,null,3],true]", "1,2,,3,true"},
        {"[]", ""},
        {"{\"b\":1,\"a\":[true,\"x\"]}", "{\"b\":1,\"a\":[true,\"x\"]}"},
    };
    // The ordered type matters for the last row: a plain json value would sort the keys and put a
    // before b.
    for (const Case& c : cases) EXPECT_EQ(anyToStr(ojson::parse(c.json)), c.text) << c.json;
}

// The /rest prefix goes, and repeated or trailing slashes collapse. A decoded slash separates like
// any other, so a%2Fb ends up as two path elements.
TEST(Rest, PathOfARequest) {
    struct Case {
        const char* request;
        const char* path;
    } cases[] = {
        {"/rest", "/"},
        {"/rest/", "/"},
        {"/rest/ip/address", "/ip/address"},
        {"/rest/ip/address/", "/ip/address"},
        {"/rest//system//", "/system"},
        {"/rest/ip/address/%2A1", "/ip/address/*1"},  // escapes are decoded once more
        {"/rest/ip/address/a%2Fb", "/ip/address/a/b"},
        {"/rest/a%zz", "/a%zz"},  // a broken escape stays as it is
    };
    for (const Case& c : cases) EXPECT_EQ(restPath(c.request), c.path) << c.request;
}

// The error text alone picks the status. The bare "no such item" is a 404 without detail, yet the
// same words with "(4)" behind them are a 400 that quotes them. For an unknown command the detail
// names the path without its leading slash.
TEST(Rest, FailuresAsAnswers) {
    struct Case {
        const char* err;
        int status;
        const char* body;
    } cases[] = {
        {"no such command prefix", 400,
         R"j({"detail":"no such command or directory (ip/nope)","error":400,"message":"Bad Request"})j"},
        {"no such command", 400,
         R"j({"detail":"no such command or directory (ip/nope)","error":400,"message":"Bad Request"})j"},
        {"no such item", 404, R"({"error":404,"message":"Not Found"})"},
        {"no such item (4)", 400,
         R"j({"detail":"no such item (4)","error":400,"message":"Bad Request"})j"},
        {"not enough permissions (9)", 400,
         R"j({"detail":"not enough permissions (9)","error":400,"message":"Bad Request"})j"},
        {"router is not running", 503,
         R"j({"detail":"router is not running","error":503,"message":"Service Unavailable"})j"},
    };
    for (const Case& c : cases) {
        Response w;
        restCommandErr(w, c.err, "/ip/nope");
        EXPECT_EQ(w.status, c.status) << c.err;
        EXPECT_EQ(w.body, std::string(c.body) + "\n") << c.err;
        EXPECT_EQ(w.get("Content-Type"), "application/json");
        // Retry-After belongs to the 503 alone; get gives an empty string for the others.
        EXPECT_EQ(w.get("Retry-After"), c.status == 503 ? "1" : "") << c.err;
    }
    Response w;
    // The answer has no detail member here, while message is kept even though it is empty.
    restErr(w, 409, "");
    EXPECT_EQ(w.body, "{\"error\":409,\"message\":\"\"}\n");
}

class RestTest : public WebTest {
  protected:
    // The target is what follows /rest. Empty creds send no Authorization header at all, which is
    // a different case from a header with an empty user.
    Response rest(const std::string& method, const std::string& target,
                  const std::string& body = "", const std::string& creds = "admin:pw",
                  const std::string& service = "www") {
        Headers h;
        if (!creds.empty()) h.emplace_back("Authorization", "Basic " + base64Encode(creds));
        return call(method, "/rest" + target, body, "127.0.0.1:40000", service, h);
    }
    json restJSON(const std::string& method, const std::string& target,
                  const std::string& body = "", int status = 200) {
        Response w = rest(method, target, body);
        EXPECT_EQ(w.status, status) << method << " " << target << " " << w.body;
        return parsed(w);
    }
    // Takes r.mu itself, so a caller must not already hold it.
    void setService(const std::string& name, const std::string& disabled) {
        std::lock_guard<std::mutex> l(r.mu);
        r.byName("/ip/service", name)->put("disabled", disabled);
    }
};

TEST_F(RestTest, ReadsListsSingleMenusAndItems) {
    json list = restJSON("GET", "/ip/address");
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["address"], "192.168.88.1/24");
    const std::string id = list[0][".id"];

    // Parameters filter, all of them at once; .proplist picks properties.
    EXPECT_EQ(restJSON("GET", "/ip/address?interface=bridge-lan").size(), 1u);
    // The interface matches a row but the address does not. As both must hold, the result is an
    // empty list with status 200, not a 404.
    EXPECT_EQ(restJSON("GET", "/ip/address?interface=bridge-lan&address=10.0.0.1/24"),
              json::array());
    // .proplist is not a filter: interface alone selects the row, and address is the one property
    // left in it.
    EXPECT_EQ(restJSON("GET", "/ip/address?.proplist=address&interface=bridge-lan"),
              (json{{{"address", "192.168.88.1/24"}}}));
    // Keys come in the order the router shows them, not by name.
    Response raw = rest("GET", "/ip/address/" + id + "?.proplist=interface,address,.id");
    // The list asks for interface, address, .id, but the answer runs .id, address, interface. The
    // raw text is compared because parsing into json would sort the keys and hide the order.
    EXPECT_EQ(raw.body, "{\".id\":\"" + id +
                            "\",\"address\":\"192.168.88.1/24\",\"interface\":\"bridge-lan\"}\n");

    // A single menu answers with one object instead of a list of rows.
    EXPECT_EQ(restJSON("GET", "/system/identity"), (json{{"name", "MikroTik"}}));
    EXPECT_EQ(restJSON("GET", "/interface/ether2")["name"], "ether2");  // by name
    // A missing item in a known menu is a 404; the unknown menu below is a 400 with a detail.
    EXPECT_EQ(restJSON("GET", "/ip/address/*99", "", 404),
              (json{{"error", 404}, {"message", "Not Found"}}));
    EXPECT_EQ(restJSON("GET", "/nope", "", 400)["detail"], "no such command or directory (nope)");
    // An item of a single menu, and the root, name nothing.
    EXPECT_EQ(restJSON("GET", "/system/identity/x", "", 400)["detail"],
              "no such command or directory (system/identity/x)");
    EXPECT_EQ(restJSON("GET", "", "", 400)["detail"], "no such command or directory ()");
    // REST requests leave no row behind among the active users, not even after the refused ones
    // above.
    EXPECT_EQ(activeRows("rest"), 0u);
}

TEST_F(RestTest, AddsChangesAndRemoves) {
    json added = restJSON("PUT", "/ip/address",
                          R"({"address":"10.9.9.1/24","interface":"ether2","comment":24})", 201);
    ASSERT_TRUE(added.contains(".id")) << added.dump();
    EXPECT_EQ(added["network"], "10.9.9.0");
    EXPECT_EQ(added["comment"], "24");
    const std::string id = added[".id"];

    // Lists in a body take the same text form as in AnyToStr above, so the comment becomes
    // 1.5,true,x.
    json changed = restJSON("PATCH", "/ip/address/" + id, R"({"comment":[1.5,true,"x"]})");
    EXPECT_EQ(changed["comment"], "1.5,true,x");
    EXPECT_EQ(restJSON("PATCH", "/interface/ether3", R"({"comment":"up"})")["comment"], "up");
    EXPECT_EQ(restJSON("PATCH", "/system/identity", R"({"name":"R2"})"), (json{{"name", "R2"}}));
    EXPECT_EQ(restJSON("PATCH", "/ip/address/*99", R"({"comment":"x"})", 404),
              (json{{"error", 404}, {"message", "Not Found"}}));
    // A rename answers with the row under its new name.
    restJSON("PUT", "/ip/pool", R"({"name":"p1","ranges":"10.1.0.1-10.1.0.9"})", 201);
    // The URL still says p1 when the row is looked up, though no pool has that name once the
    // change is made.
    json renamed = restJSON("PATCH", "/ip/pool/p1", R"({"name":"p2"})");
    EXPECT_EQ(renamed["name"], "p2");
    EXPECT_EQ(renamed["ranges"], "10.1.0.1-10.1.0.9");
    restJSON("PUT", "/file", R"({"name":"a.txt","contents":"x"})", 201);
    EXPECT_EQ(restJSON("PATCH", "/file/a.txt", R"({"name":"b.txt"})")["name"], "b.txt");

    // A property list shapes what comes back, never what the change takes.
    EXPECT_EQ(restJSON("PUT", "/ip/address?.proplist=address",
                       R"({"address":"10.9.8.1/24","interface":"ether2"})", 201),
              (json{{"address", "10.9.8.1/24"}}));
    // Here .proplist travels in the body beside the change. It must be taken out before the rest
    // is applied, since it is no property of an address.
    EXPECT_EQ(restJSON("PATCH", "/ip/address/" + id, R"({"comment":"c",".proplist":"comment"})"),
              (json{{"comment", "c"}}));

    // A removal has no body, so it is checked as a raw response instead of through restJSON.
    // Removing the same id again is a 404.
    Response del = rest("DELETE", "/ip/address/" + id);
    EXPECT_EQ(del.status, 204);
    EXPECT_EQ(del.content(), "");
    EXPECT_EQ(restJSON("DELETE", "/ip/address/" + id, "", 404),
              (json{{"error", 404}, {"message", "Not Found"}}));

    // The router's own refusals come through as they are.
    EXPECT_EQ(restJSON("PUT", "/ip/address", R"({"interface":"ether2"})", 400)["detail"],
              "missing value(s) of argument(s) address");
    // A single menu has no rows to add, so PUT is refused although PATCH on the same path works
    // above.
    EXPECT_EQ(restJSON("PUT", "/system/identity", "{}", 400)["detail"],
              "no such command or directory (system/identity)");
}

TEST_F(RestTest, RunsCommands) {
    // A monitor answers once, whatever it would do on a console.
    json rows = restJSON("POST", "/interface/monitor-traffic", R"({"interface":"ether1"})");
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["name"], "ether1");
    EXPECT_TRUE(rows[0].contains("rx-bits-per-second"));
    // A client that sends once itself gets the same single row.
    EXPECT_EQ(
        restJSON("POST", "/interface/monitor-traffic", R"({"interface":"ether1","once":"yes"})")
            .size(),
        1u);

    // This command neither prints rows nor returns a value, which gives an empty list and not an
    // empty object.
    EXPECT_EQ(restJSON("POST", "/system/identity/set", R"({"name":"R3"})"), json::array());
    // A command with a text result and nothing printed answers it as ret.
    json ret =
        restJSON("POST", "/ip/address/add", R"({"address":"10.1.1.1/24","interface":"ether3"})");
    ASSERT_TRUE(ret.contains("ret")) << ret.dump();
    // Query words of the body filter a print.
    json found = restJSON("POST", "/ip/address/print",
                          R"({".query":["interface=ether3"],".proplist":["address"]})");
    // The single row is the address added just above, so this check depends on that add. Both
    // .query and .proplist are given as JSON lists.
    EXPECT_EQ(found, (json{{{"address", "10.1.1.1/24"}}}));

    EXPECT_EQ(restJSON("POST", "/interface/listen", "", 400)["detail"],
              "listen is not supported over REST");
    EXPECT_EQ(restJSON("POST", "/ip/nope", "{}", 400)["detail"],
              "no such command or directory (ip/nope)");
    // An argument that names no interface makes a known command answer 404, whereas the unknown
    // command before it is a 400.
    EXPECT_EQ(restJSON("POST", "/interface/monitor-traffic", R"({"interface":"nope9"})", 404),
              (json{{"error", 404}, {"message", "Not Found"}}));
    // Method names are compared with their case: "get" is refused just as OPTIONS and HEAD are.
    for (const char* method : {"OPTIONS", "HEAD", "get"})
        EXPECT_EQ(restJSON(method, "/system/identity", "", 400)["detail"], "unsupported method");
}

TEST_F(RestTest, BodiesThatAreNoObject) {
    // Well-formed but 200,000 lists deep; it has to end in the same parse error as the others. The
    // rest are a list, a cut-off object, a bare string and a string with the byte FF, which is
    // never valid UTF-8.
    const std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    for (const std::string& body : {std::string("[1]"), std::string("{\"a\":"),
                                    std::string("\"x\""), std::string("{\"a\":\"\xff\"}"), deep})
        EXPECT_EQ(restJSON("POST", "/system/identity/set", body, 400)["detail"], "JSON parse error")
            << body.substr(0, 20);
    // Blanks alone are no body at all.
    EXPECT_EQ(restJSON("POST", "/system/identity/print", " \n "), (json{{{"name", "MikroTik"}}}));
    // Nine MiB of blanks are refused although a few blanks count as no body, so the length is
    // judged before the blanks are set aside.
    EXPECT_EQ(restJSON("POST", "/system/identity/set", std::string(9 << 20, ' '), 400)["detail"],
              "JSON parse error");
}

TEST_F(RestTest, LoginsAndTheServiceGate) {
    {
        // The block gives up r.mu before the first request; setService takes it again further
        // down.
        std::lock_guard<std::mutex> l(r.mu);
        r.addItem(*menuAt("/user/group"), {{"name", "viewer"}, {"policy", "read,rest-api"}}, true);
        // The "!" denies the policy, so this group's user is turned away even with the right
        // password.
        r.addItem(*menuAt("/user/group"), {{"name", "norest"}, {"policy", "read,!rest-api"}}, true);
        r.addItem(*menuAt("/user"), {{"name", "view"}, {"group", "viewer"}, {"password", "v"}},
                  true);
        r.addItem(*menuAt("/user"), {{"name", "nr"}, {"group", "norest"}, {"password", "n"}}, true);
    }
    // In turn: no header, a wrong password, an unknown user, a user without rest-api, and
    // credentials without a colon. All get the same 401 and body, so the answer does not tell
    // which it was.
    for (const char* creds : {"", "admin:x", "nobody:", "nr:n", "adminpw"}) {
        Response w = rest("GET", "/system/identity", "", creds);
        EXPECT_EQ(w.status, 401) << creds;
        EXPECT_EQ(w.get("WWW-Authenticate"), "Basic realm=\"RouterOS\"") << creds;
        EXPECT_EQ(parsed(w), (json{{"error", 401}, {"message", "Unauthorized"}}));
    }
    // A bare scheme word or broken base64 are no credentials either.
    Response bad = call("GET", "/rest/system/identity", "", "127.0.0.1:40000", "www",
                        {{"Authorization", "Basic !!!"}});
    EXPECT_EQ(bad.status, 401);
    // The wrong password for admin must have left a line in the log with the user, the address and
    // the way in.
    auto log = logMessages();
    EXPECT_NE(
        std::find(log.begin(), log.end(), "login failure for user admin from 127.0.0.1 via rest"),
        log.end());

    // A read-only user reads and is refused changes in the router's words.
    EXPECT_EQ(rest("GET", "/system/identity", "", "view:v").status, 200);
    // The login itself succeeds here, so the refusal is a 400 with the command's own error and not
    // a 401.
    Response put = rest("PATCH", "/system/identity", R"({"name":"x"})", "view:v");
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(parsed(put)["detail"], "not enough permissions (9)");
    EXPECT_EQ(activeRows("rest"), 0u);

    // The service of the connection's scheme decides, whatever port the request used.
    setService("www", "true");
    // With tls off, www decides even when the request arrives as winbox. A disabled service
    // answers 404 to good credentials, as if nothing were there.
    for (const char* service : {"www", "winbox"})
        EXPECT_EQ(parsed(rest("GET", "/system/identity", "", "admin:pw", service)),
                  (json{{"error", 404}, {"message", "Not Found"}}));
    // Now www-ssl decides, and www being disabled no longer matters. Disabling www-ssl in turn
    // brings back the 404.
    tls = true;
    EXPECT_EQ(rest("GET", "/system/identity", "", "admin:pw", "www-ssl").status, 200);
    setService("www-ssl", "true");
    EXPECT_EQ(rest("GET", "/system/identity", "", "admin:pw", "www-ssl").status, 404);
    // Both are put back so that the next answer comes from the router's state and not from the
    // service gate.
    tls = false;
    setService("www", "false");

    // Before any credentials: a router that is not running.
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.state = "booting";
    }
    // The password below is wrong on purpose: an unchanged number of log lines shows that no login
    // failure was recorded, so the state was checked before the credentials.
    size_t failures = logMessages().size();
    Response booting = rest("GET", "/system/identity", "", "admin:wrong");
    EXPECT_EQ(parsed(booting), (json{{"detail", "router is not running"},
                                     {"error", 503},
                                     {"message", "Service Unavailable"}}));
    EXPECT_EQ(booting.get("Retry-After"), "1");
    EXPECT_EQ(logMessages().size(), failures);
}

// A request that came while the router ran and reaches the command after it stopped taking
// work hears what one that came later hears, whatever its verb.
TEST_F(RestTest, EveryVerbRefusedByAStoppedRouterAnswers503) {
    {
        // Sets stopping and leaves state alone, unlike the booting case above, so the request
        // passes the early check on state and is refused later.
        std::lock_guard<std::mutex> l(r.mu);
        r.stopping = true;
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET", "/ip/address"},       {"PUT", "/ip/address"},      {"PATCH", "/ip/address/*1"},
        {"DELETE", "/ip/address/*1"}, {"POST", "/ip/address/add"},
    };
    for (const auto& [method, target] : cases) {
        Response w = rest(method, target, method == "GET" ? "" : R"({"address":"10.1.1.1/24"})");
        // The refusal must win over anything the command would have said itself, such as a 404 for
        // an item or a 400 for an argument.
        EXPECT_EQ(w.status, 503) << method << " " << w.body;
        EXPECT_EQ(w.get("Retry-After"), "1") << method;
        EXPECT_EQ(parsed(w)["detail"], "router is not running") << method;
    }
}

}  // namespace
}  // namespace nelvar
