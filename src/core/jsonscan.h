// A strict reader that walks a JSON text in place, for loads where a full document tree
// costs too much. It takes exactly what nlohmann-json takes and decodes strings the same
// way; numbers are read only as plain whole numbers that fit 64 bits. Every step answers
// false when the text does not go on as asked, and the scanner is then done with: callers
// give up and let the full parser name the fault.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>
#include <string_view>

namespace nelvar {

class JSONScanner {
  public:
    // Reads a text held in memory.
    explicit JSONScanner(std::string_view text) : s_(text) {}
    // Reads a stream piece by piece, so that a large file never sits in memory whole.
    explicit JSONScanner(std::streambuf& in, size_t piece = 1 << 16) : in_(&in), piece_(piece) {}

    // Consumes a null when one comes next; false (nothing consumed) otherwise.
    bool null();
    // A string, decoded into out.
    bool string(std::string& out);
    // A whole number without fraction or exponent.
    bool wholeNumber(int64_t& out);
    // An object: member(key) is called for each member and must read its value.
    template <class F>
    bool object(F&& member) {
        if (!eat('{')) return false;
        if (eat('}')) return true;
        std::string key;
        do {
            if (!string(key) || !eat(':') || !member(key)) return false;
        } while (eat(','));
        return eat('}');
    }
    // An array: element() is called for each element and must read it.
    template <class F>
    bool array(F&& element) {
        if (!eat('[')) return false;
        if (eat(']')) return true;
        do {
            if (!element()) return false;
        } while (eat(','));
        return eat(']');
    }
    // True when only white space is left.
    bool atEnd();

  private:
    // Makes n bytes available from the read position on; false when the text ends first.
    bool have(size_t n) { return s_.size() - i_ >= n || refill(n); }
    bool refill(size_t n);
    void skipSpace();
    bool eat(char c);
    bool escape(std::string& out);
    bool hex4(unsigned& out);

    std::string_view s_;  // the text at hand: all of it, or the unread part of a stream's
    size_t i_ = 0;        // the read position in s_
    std::streambuf* in_ = nullptr;
    size_t piece_ = 0;  // how much to read at a time
    std::string held_;  // holds s_ while a stream is read
};

}  // namespace nelvar
