// The program's console output. Every write reaches the terminal or pipe at once, so that
// a log reader or a test sees each line as soon as it is printed.
#pragma once

#include <string_view>

namespace nelvar {

// Writes the text exactly as given and flushes it; writes from several tasks never mix
// within one call.
void conWrite(std::string_view text);
// A line of news: "  - " and the message.
void say(std::string_view msg);
// A line about a problem: "  ! " and the message.
void problem(std::string_view msg);

}  // namespace nelvar
