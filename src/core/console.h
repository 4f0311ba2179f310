// The program's console output. Every write reaches the terminal or pipe at once, so that
// a log reader or a test sees each line as soon as it is printed.
#pragma once

#include <string>
#include <string_view>

namespace nelvar {

// Writes the text exactly as given and flushes it; writes from several tasks never mix
// within one call.
void conWrite(std::string_view text);
// Writes the text later, in order with the other posted texts, from a task of its own: for
// callers that must not wait for the console (they hold a lock). When the console falls far
// behind, posted texts are dropped.
void conPost(std::string text);
// Waits until every text posted so far is written.
void conFlush();
// A line of news: "  - " and the message.
void say(std::string_view msg);
// A line about a problem: "  ! " and the message.
void problem(std::string_view msg);

}  // namespace nelvar
