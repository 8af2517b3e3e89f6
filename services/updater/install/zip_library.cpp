/*
 * Fills one table of libzip function pointers, either by taking the addresses of linked functions
 * on Windows or by looking each name up in a library opened at run time elsewhere. Callers get the
 * same table, or the same error text, for the rest of the process.
 */
#include "services/updater/install/zip_library.hpp"

#ifndef _WIN32
#include <dlfcn.h>

#include <type_traits>
#endif

namespace dovra::updater {

const std::expected<ZipLibrary, std::string>& zip_library() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failure is kept like a success, so later calls return the first error without trying to load
  // again.
  static const std::expected<ZipLibrary, std::string> loaded =
      []() -> std::expected<ZipLibrary, std::string> {
    ZipLibrary functions{};
#ifdef _WIN32
#define DOVRA_RESOLVE(member, name) functions.member = &::name
#else
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call. The handle is not
    // closed, since the table's pointers are valid only while the library stays mapped.
    void* library = ::dlopen(DOVRA_ZIP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      return std::unexpected(std::string("libzip could not be loaded: ") +
                             (why != nullptr ? why : DOVRA_ZIP_LIBRARY));
    }
    std::string missing;
    // Only the first absent name is kept for the message; the remaining lookups still run.
    const auto resolve = [&](auto& function, const char* name) {
      function =
          reinterpret_cast<std::remove_reference_t<decltype(function)> >(::dlsym(library, name));
      if (function == nullptr && missing.empty()) missing = name;
    };
#define DOVRA_RESOLVE(member, name) resolve(functions.member, #name)
#endif
    DOVRA_RESOLVE(error_init, zip_error_init);
    DOVRA_RESOLVE(error_init_with_code, zip_error_init_with_code);
    DOVRA_RESOLVE(error_fini, zip_error_fini);
    DOVRA_RESOLVE(error_code_zip, zip_error_code_zip);
    DOVRA_RESOLVE(error_strerror, zip_error_strerror);
    DOVRA_RESOLVE(source_buffer_create, zip_source_buffer_create);
    DOVRA_RESOLVE(source_free, zip_source_free);
    DOVRA_RESOLVE(open_from_source, zip_open_from_source);
    DOVRA_RESOLVE(discard, zip_discard);
    DOVRA_RESOLVE(get_error, zip_get_error);
    DOVRA_RESOLVE(get_num_entries, zip_get_num_entries);
    DOVRA_RESOLVE(stat_init, zip_stat_init);
    DOVRA_RESOLVE(stat_index, zip_stat_index);
    DOVRA_RESOLVE(compression_method_supported, zip_compression_method_supported);
    DOVRA_RESOLVE(file_open_index, zip_fopen_index);
    DOVRA_RESOLVE(file_read, zip_fread);
    DOVRA_RESOLVE(file_close, zip_fclose);
    DOVRA_RESOLVE(file_get_error, zip_file_get_error);
#undef DOVRA_RESOLVE
#ifndef _WIN32
    if (!missing.empty()) return std::unexpected("libzip could not be loaded: no " + missing);
#endif
    return functions;
  }();
  return loaded;
}

}  // namespace dovra::updater
