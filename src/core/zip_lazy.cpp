// libzip is loaded by the first archive packed or unpacked rather than with the program: it and
// the compression libraries it pulls in (bzip2, zlib) cost every start their loading and
// relocation, and most runs never see a zip file.
#include <zip.h>

#include "core/platform_library.h"

NELVAR_LAZY_LIBRARY(NELVAR_ZIP_LIBRARY)

namespace {
constexpr const char* kNoLibrary = "the zip library could not be loaded";
}

// Each function of the library that the program calls; without the library it answers as the
// library does when it fails (no handle, -1).
extern "C" {

LAZY(int, zip_close, -1, (zip_t* za), (za))
LAZY_VOID(zip_discard, (zip_t* za), (za))
LAZY_VOID(zip_error_fini, (zip_error_t* ze), (ze))
LAZY_VOID(zip_error_init, (zip_error_t* ze), (ze))
LAZY_VOID(zip_error_set, (zip_error_t* ze, int code, int sys), (ze, code, sys))
LAZY(const char*, zip_error_strerror, kNoLibrary, (zip_error_t* ze), (ze))
LAZY(int, zip_fclose, -1, (zip_file_t* f), (f))
LAZY(zip_int64_t, zip_file_add, -1, (zip_t* za, const char* name, zip_source_t* s, zip_flags_t fl), (za, name, s, fl))
LAZY(int, zip_file_set_mtime, -1, (zip_t* za, zip_uint64_t i, time_t t, zip_flags_t fl), (za, i, t, fl))
LAZY(zip_file_t*, zip_fopen_index, nullptr, (zip_t* za, zip_uint64_t i, zip_flags_t fl), (za, i, fl))
LAZY(zip_int64_t, zip_fread, -1, (zip_file_t* f, void* buf, zip_uint64_t n), (f, buf, n))
LAZY(const char*, zip_get_name, nullptr, (zip_t* za, zip_uint64_t i, zip_flags_t fl), (za, i, fl))
LAZY(zip_int64_t, zip_get_num_entries, -1, (zip_t* za, zip_flags_t fl), (za, fl))
LAZY(zip_t*, zip_open_from_source, nullptr, (zip_source_t* s, int fl, zip_error_t* ze), (s, fl, ze))
LAZY(int, zip_set_file_compression, -1, (zip_t* za, zip_uint64_t i, zip_int32_t m, zip_uint32_t lvl), (za, i, m, lvl))
LAZY(zip_source_t*, zip_source_buffer, nullptr, (zip_t* za, const void* d, zip_uint64_t n, int fr), (za, d, n, fr))
LAZY(zip_source_t*, zip_source_buffer_create, nullptr, (const void* d, zip_uint64_t n, int fr, zip_error_t* ze), (d, n, fr, ze))
LAZY(int, zip_source_close, -1, (zip_source_t* s), (s))
LAZY_VOID(zip_source_free, (zip_source_t* s), (s))
LAZY_VOID(zip_source_keep, (zip_source_t* s), (s))
LAZY(int, zip_source_open, -1, (zip_source_t* s), (s))
LAZY(zip_int64_t, zip_source_read, -1, (zip_source_t* s, void* buf, zip_uint64_t n), (s, buf, n))
LAZY(int, zip_source_seek, -1, (zip_source_t* s, zip_int64_t off, int whence), (s, off, whence))
LAZY(zip_int64_t, zip_source_tell, -1, (zip_source_t* s), (s))
LAZY(int, zip_stat_index, -1, (zip_t* za, zip_uint64_t i, zip_flags_t fl, zip_stat_t* st), (za, i, fl, st))

}  // extern "C"
