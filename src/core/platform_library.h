// Libraries loaded on first use instead of at start (implemented with the other platform code).
#pragma once

namespace nelvar {

// The handle of a shared library by its file name, or null when it cannot be loaded.
void* openLibrary(const char* name);
// A function of that library, or null.
void* librarySymbol(void* lib, const char* name);

}  // namespace nelvar
