// libcurl is loaded the first time a fetch needs it rather than with the program: it and the
// thirty libraries it pulls in (TLS, Kerberos, LDAP, IDN...) cost every start of the program
// their loading and relocation, and most runs never fetch anything.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "core/platform_library.h"

namespace {

// F must be the exact function pointer type of the named libcurl entry, because the cast is
// unchecked and a wrong signature would corrupt the call. A null result means the entry could not
// be had, and each wrapper below turns that into a failure its callers already handle.
template <class F>
F fn(const char* name) {
    // A function template has one such static per F, set up on the first call with that type and
    // safe against two threads arriving together. The outcome is kept for the rest of the run, a
    // failed load included, while the symbol is looked up again on each call.
    static void* const lib = nelvar::openLibrary(NELVAR_CURL_LIBRARY);
    return reinterpret_cast<F>(nelvar::librarySymbol(lib, name));
}

}  // namespace

// One-argument forms of the variadic calls: every option and info value is a single word.
extern "C" {

CURLcode curl_global_init(long flags) {
    auto f = fn<CURLcode (*)(long)>("curl_global_init");
    return f ? f(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    auto f = fn<CURL* (*)()>("curl_easy_init");
    return f ? f() : nullptr;
}

// A variable argument list cannot be forwarded to another variadic function, so the one value is
// taken out as a pointer-sized word and passed by position. libcurl reads it according to opt, as
// a number, a string or a callback.
CURLcode curl_easy_setopt(CURL* c, CURLoption opt, ...) {
    va_list ap;
    va_start(ap, opt);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    auto f = fn<CURLcode (*)(CURL*, CURLoption, void*)>("curl_easy_setopt");
    return f ? f(c, opt, arg) : CURLE_FAILED_INIT;
}

// The word is the address of the caller's result variable. When the library is absent nothing is
// written there, so the variable counts only after CURLE_OK.
CURLcode curl_easy_getinfo(CURL* c, CURLINFO info, ...) {
    va_list ap;
    va_start(ap, info);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    auto f = fn<CURLcode (*)(CURL*, CURLINFO, void*)>("curl_easy_getinfo");
    return f ? f(c, info, arg) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* c) {
    if (auto f = fn<void (*)(CURL*)>("curl_easy_cleanup")) f(c);
}

const char* curl_easy_strerror(CURLcode e) {
    auto f = fn<const char* (*)(CURLcode)>("curl_easy_strerror");
    return f ? f(e) : "the HTTP library could not be loaded";
}

// Memory handed out by libcurl, such as the part from curl_url_get, has to go back through its own
// release function.
void curl_free(void* p) {
    if (auto f = fn<void (*)(void*)>("curl_free")) f(p);
}

CURLM* curl_multi_init(void) {
    auto f = fn<CURLM* (*)()>("curl_multi_init");
    return f ? f() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* c) {
    auto f = fn<CURLMcode (*)(CURLM*, CURL*)>("curl_multi_add_handle");
    return f ? f(m, c) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* c) {
    auto f = fn<CURLMcode (*)(CURLM*, CURL*)>("curl_multi_remove_handle");
    return f ? f(m, c) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
    auto f = fn<CURLMcode (*)(CURLM*)>("curl_multi_cleanup");
    return f ? f(m) : CURLM_INTERNAL_ERROR;
}

// Null is also the regular sign that no message is left, so a draining loop simply ends; left is
// then not written.
CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
    auto f = fn<CURLMsg* (*)(CURLM*, int*)>("curl_multi_info_read");
    return f ? f(m, left) : nullptr;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
    auto f = fn<CURLMcode (*)(CURLM*, int*)>("curl_multi_perform");
    return f ? f(m, running) : CURLM_INTERNAL_ERROR;
}

// Without the library this returns at once instead of waiting, so a loop around it must stop on
// the error code or it would spin.
CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int ms, int* ret) {
    auto f = fn<CURLMcode (*)(CURLM*, curl_waitfd*, unsigned int, int, int*)>("curl_multi_poll");
    return f ? f(m, extra, n, ms, ret) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode e) {
    auto f = fn<const char* (*)(CURLMcode)>("curl_multi_strerror");
    return f ? f(e) : "the HTTP library could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* l, const char* s) {
    auto f = fn<curl_slist* (*)(curl_slist*, const char*)>("curl_slist_append");
    return f ? f(l, s) : nullptr;
}

void curl_slist_free_all(curl_slist* l) {
    if (auto f = fn<void (*)(curl_slist*)>("curl_slist_free_all")) f(l);
}

CURLU* curl_url(void) {
    auto f = fn<CURLU* (*)()>("curl_url");
    return f ? f() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
    if (auto f = fn<void (*)(CURLU*)>("curl_url_cleanup")) f(u);
}

// A failed load is reported as lack of memory, and part stays unwritten.
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
    auto f = fn<CURLUcode (*)(CURLU*, CURLUPart, char**, unsigned int)>("curl_url_get");
    return f ? f(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
    auto f = fn<CURLUcode (*)(CURLU*, CURLUPart, const char*, unsigned int)>("curl_url_set");
    return f ? f(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
