// A strict reader that walks a JSON text in place, for loads where a full document tree
// costs too much. It takes exactly what nlohmann-json takes and decodes strings the same
// way; numbers are read only as plain whole numbers that fit 64 bits. Every step answers
// false when the text does not go on as asked, and the scanner is then done with: callers
// give up and let the full parser name the fault.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nelvar {

class JSONScanner {
  public:
    explicit JSONScanner(std::string_view text) : s_(text) {}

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
    void skipSpace();
    bool eat(char c);
    bool escape(std::string& out);
    bool hex4(unsigned& out);

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace nelvar
