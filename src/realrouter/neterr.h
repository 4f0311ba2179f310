// How a failed connection to a real router is worded: state words for the diagnosis, the
// test that tells a network failure from the router's own answer, and one-line messages.
#pragma once

#include <string>

namespace nelvar {

// The failure of one step toward a real router. Trap marks the router's own refusal (a
// login it rejected), which is an answer and never a network failure.
struct NetError {
    std::string Msg;
    bool Trap = false;
    bool Timeout = false;  // the step itself ran out of time

    bool failed() const { return Trap || Timeout || !Msg.empty(); }
    static NetError trap(std::string msg) { return NetError{std::move(msg), true, false}; }
    static NetError text(std::string msg) { return NetError{std::move(msg), false, false}; }
};

// "open", "refused", "unreachable", "silent" or "error".
std::string netErrKind(const NetError& e);
// The router never answered: refused, silent, unreachable, reset or cut off.
bool isNetErr(const NetError& e);
// One sentence for the user about service ("API", "SSH", "FTP") at addr; "" for no error.
std::string friendlyNetErr(const std::string& service, const std::string& addr, const NetError& e);

}  // namespace nelvar
