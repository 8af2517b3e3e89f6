// The functions of libzip that the installer calls. On Linux the library is loaded by its soname
// the first time an archive is extracted, not with the program: it and its own dependencies would
// otherwise be mapped and relocated at every start-up for an update that may never come. Windows
// links its static libzip and takes the functions as they are.
#pragma once

#include <zip.h>

#include <expected>
#include <string>

namespace dovra::updater {

struct ZipLibrary {
  decltype(&::zip_error_init) error_init;
  decltype(&::zip_error_init_with_code) error_init_with_code;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_error_code_zip) error_code_zip;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_source_buffer_create) source_buffer_create;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_open_from_source) open_from_source;
  decltype(&::zip_discard) discard;
  decltype(&::zip_get_error) get_error;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_stat_init) stat_init;
  decltype(&::zip_stat_index) stat_index;
  decltype(&::zip_compression_method_supported) compression_method_supported;
  decltype(&::zip_fopen_index) file_open_index;
  decltype(&::zip_fread) file_read;
  decltype(&::zip_fclose) file_close;
  decltype(&::zip_file_get_error) file_get_error;
};

// The library, loaded once for the life of the process; the loader's complaint when it cannot be.
const std::expected<ZipLibrary, std::string>& zip_library();

}  // namespace dovra::updater
