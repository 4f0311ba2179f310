// A running router with its web side, whose handler is called with requests made here, as
// the server would make them from the wire.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/running_router.h"
#include "hostwifi/hostwifi.h"
#include "http/http.h"
#include "http/web.h"

namespace nelvar {

class WebTest : public RunningRouter {
  protected:
    void SetUp() override {
        RunningRouter::SetUp();
        web = newWeb(r, nullptr);
        r.web = web;
        r.hw = newHostWifi(r);
    }

    Response call(const std::string& method, const std::string& target,
                  const std::string& body = "", const std::string& peer = "127.0.0.1:40000",
                  const std::string& service = "winbox", Headers headers = {}) {
        Request req;
        req.method = method;
        req.target = target;
        size_t q = target.find('?');
        unescapeURL(target.substr(0, q), false, req.path);
        if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
        req.peer = peer;
        req.tls = tls;
        req.headers = std::move(headers);
        req.readBody = [body](size_t limit, std::string& out, Request::BodyWork) {
            if (body.size() > limit) return Request::BodyStatus::tooLarge;
            out = body;
            return Request::BodyStatus::ok;
        };
        if (peerGone) req.watchPeer = [this] { return peerGone; };
        req.hijacker = hijacker;
        Response w;
        web->handler(service)(req, w);
        return w;
    }
    static nlohmann::json parsed(const Response& w) {
        return nlohmann::json::parse(w.content(), nullptr, false);
    }
    nlohmann::json post(const std::string& call, const nlohmann::json& body,
                        const std::string& peer = "127.0.0.1:40000") {
        return parsed(this->call("POST", "/gui/" + call, body.dump(), peer));
    }
    nlohmann::json get(const std::string& target) { return parsed(call("GET", target)); }
    // A console session's token, or "" with the reason in the test's output.
    std::string login(const std::string& user = "admin", const std::string& password = "pw",
                      const std::string& host = "127.0.0.1") {
        nlohmann::json j = post("login", {{"host", host}, {"user", user}, {"password", password}});
        EXPECT_TRUE(j.contains("t")) << j.dump();
        return j.value("t", "");
    }
    nlohmann::json exec(const std::string& token, const std::string& cmd,
                        nlohmann::json args = nlohmann::json::object()) {
        return post("exec", {{"t", token}, {"cmd", cmd}, {"args", std::move(args)}});
    }
    size_t activeRows(const std::string& via = "winbox") {
        std::lock_guard<std::mutex> l(r.mu);
        size_t n = 0;
        for (const ItemP& it : r.T["/user/active"].Items) n += it->get("via") == via;
        return n;
    }

    std::shared_ptr<Web> web;
    DoneP peerGone;    // what requests report as their peer's hang-up, when set
    bool tls = false;  // requests come in over TLS
    // What takes a request's connection over, when set.
    std::function<std::shared_ptr<SockStream>(std::string&)> hijacker;
};

}  // namespace nelvar
