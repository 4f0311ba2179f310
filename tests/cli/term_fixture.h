// A terminal over a factory-configured, running router whose output lands in a string.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cli/cli.h"
#include "cli/term.h"
#include "config/factory_router.h"

namespace nelvar {

// The text without the escape sequences ESC "[" parameters and one final byte.
inline std::string stripEsc(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            i += 2;
            while (i < s.size() && !((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z')))
                i++;
            continue;
        }
        out += s[i];
    }
    return out;
}

class TermTest : public ::testing::Test {
  protected:
    TermTest() {
        r->state = "running";
        term =
            std::make_unique<Term>(*r, "admin", "telnet", "127.0.0.1", [this](std::string_view s) {
                std::lock_guard<std::mutex> l(mu);
                raw.append(s);
            });
        term->OnClose([this] { closes++; });
    }

    // Sends bytes and waits until the command they started, if any, has ended.
    void type(std::string_view bytes) {
        term->Input(bytes);
        ASSERT_TRUE(term->WaitIdle(std::chrono::seconds(10)));
    }

    // Everything written so far, without escape sequences; and clears it.
    std::string take() {
        std::lock_guard<std::mutex> l(mu);
        std::string s = stripEsc(raw);
        raw.clear();
        return s;
    }
    std::string takeRaw() {
        std::lock_guard<std::mutex> l(mu);
        std::string s;
        s.swap(raw);
        return s;
    }

    // Waits until the output holds text.
    bool waitFor(const std::string& text, std::chrono::milliseconds d = std::chrono::seconds(5)) {
        auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard<std::mutex> l(mu);
                if (raw.find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::unique_ptr<Router> r = factoryRouter("hap-ax2", false);
    std::mutex mu;
    std::string raw;
    std::atomic<int> closes{0};
    std::unique_ptr<Term> term;
};

}  // namespace nelvar
