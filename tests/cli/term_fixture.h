// A terminal over a factory-configured, running router whose output lands in a string.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/term.h"
#include "config/factory_router.h"
#include "core/text.h"

namespace nelvar {

// The text without the escape sequences ESC "[" parameters and one final byte.
inline std::string stripEsc(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            i += 2;
            while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) i++;
            continue;
        }
        out += s[i];
    }
    return out;
}

// What a VT100-like terminal shows of the console's output: the lines and the cursor. It
// knows what the line editor writes: text, CR, LF, BS, and the sequences for erasing to the
// end of the line (K), clearing the screen (2J) and going home (H), moving the cursor (C, D),
// inserting blanks (@) and deleting characters (P); colours are passed over. Lines do not
// wrap: one code point is one column.
class Screen {
  public:
    void feed(std::string_view bytes) {
        for (char32_t c : codePoints(bytes)) put(c);
    }
    // The cursor's line and column.
    std::string line() const {
        std::string out;
        for (char32_t c : rows_[row_]) appendChar(out, c);
        return out;
    }
    size_t col() const { return col_; }
    // The line n above the cursor's.
    std::string above(size_t n) const {
        std::string out;
        if (n <= row_)
            for (char32_t c : rows_[row_ - n]) appendChar(out, c);
        return out;
    }

  private:
    void put(char32_t c) {
        std::u32string& r = rows_[row_];
        if (!esc_.empty()) {
            esc_ += c;
            if (esc_.size() == 2) {
                if (c != U'[') esc_.clear();
                return;
            }
            if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || c == U'@') {
                act(c, esc_.substr(2, esc_.size() - 3));
                esc_.clear();
            }
            return;
        }
        switch (c) {
            case U'\x1b':
                esc_ = c;
                return;
            case U'\r':
                col_ = 0;
                return;
            case U'\n':
                if (++row_ == rows_.size()) rows_.emplace_back();
                return;
            case U'\b':
                if (col_ > 0) col_--;
                return;
            case U'\a':
                return;
        }
        if (r.size() < col_) r.resize(col_, U' ');
        if (r.size() == col_)
            r += c;
        else
            r[col_] = c;
        col_++;
    }
    void act(char32_t final, const std::u32string& params) {
        size_t n = 0;
        for (char32_t p : params)
            if (p >= U'0' && p <= U'9') n = n * 10 + (p - U'0');
        const size_t count = n == 0 ? 1 : n;
        std::u32string& r = rows_[row_];
        switch (final) {
            case U'K':
                if (r.size() > col_) r.resize(col_);
                break;
            case U'J':
                rows_.assign(1, {});
                row_ = 0;
                break;
            case U'H':
                row_ = col_ = 0;
                break;
            case U'C':
                col_ += count;
                break;
            case U'D':
                col_ -= std::min(col_, count);
                break;
            case U'@':
                if (r.size() > col_) r.insert(col_, count, U' ');
                break;
            case U'P':
                if (r.size() > col_) r.erase(col_, count);
                break;
        }
    }

    std::vector<std::u32string> rows_{1};
    size_t row_ = 0, col_ = 0;
    std::u32string esc_;
};

class TermTest : public ::testing::Test {
  protected:
    TermTest() {
        r->state = "running";
        term = std::make_unique<Term>(*r, Identity{"admin"}, "telnet", "127.0.0.1",
                                      [this](std::string_view s) {
                                          std::lock_guard<std::mutex> l(mu);
                                          raw.append(s);
                                          screen.feed(s);
                                          writes++;
                                          return writable.load();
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
    bool waitFor(const std::string& text, std::chrono::milliseconds d = std::chrono::seconds(30)) {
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

    // The visible line and cursor column, as a terminal shows them.
    std::pair<std::string, size_t> shows() {
        std::lock_guard<std::mutex> l(mu);
        return {screen.line(), screen.col()};
    }

    std::unique_ptr<Router> r = factoryRouter("hap-ax2", false);
    std::mutex mu;
    std::string raw;
    Screen screen;
    size_t writes = 0;
    std::atomic<bool> writable{true};
    std::atomic<int> closes{0};
    std::unique_ptr<Term> term;
};

}  // namespace nelvar
