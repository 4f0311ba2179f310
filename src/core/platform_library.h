// Libraries loaded on first use instead of at start (implemented with the other platform code).
#pragma once

namespace nelvar {

// The handle of a shared library by its file name, or null when it cannot be loaded.
void* openLibrary(const char* name);
// A function of that library, or null.
void* librarySymbol(void* lib, const char* name);

}  // namespace nelvar

// The file's library, loaded by the first call that needs it; null when it cannot be loaded.
#define NELVAR_LAZY_LIBRARY(file)                                  \
    namespace {                                                    \
    void* lazyLibrary() {                                          \
        static void* const lib = nelvar::openLibrary(file);        \
        return lib;                                                \
    }                                                              \
    }

// A function of the file's library, forwarded under the library's own name and declaration;
// without the library the call answers `fallback`, the way the library answers when it fails.
#define LAZY(R, name, fallback, params, args)                      \
    R name params {                                                \
        static const auto lazy_fn = reinterpret_cast<decltype(&name)>( \
            nelvar::librarySymbol(lazyLibrary(), #name));          \
        return lazy_fn ? lazy_fn args : fallback;                  \
    }
#define LAZY_VOID(name, params, args)                              \
    void name params {                                             \
        static const auto lazy_fn = reinterpret_cast<decltype(&name)>( \
            nelvar::librarySymbol(lazyLibrary(), #name));          \
        if (lazy_fn) lazy_fn args;                                 \
    }
