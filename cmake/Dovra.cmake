# Project-wide compiler settings and small helpers shared by every folder.

# The warnings of our own code, as an interface library that dovra_apply_warnings() links into
# every target of ours; code from elsewhere built here keeps its own flags. Warnings are errors
# only when DOVRA_WERROR asks for it (the tests and CI do; a packager's build need not).
add_library(dovra_warnings INTERFACE)
target_compile_options(dovra_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers>
  $<$<AND:$<BOOL:${DOVRA_WERROR}>,$<COMPILE_LANGUAGE:C,CXX>>:-Werror>)
if(DOVRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides std::expected behind the C++20 concepts level that clang 16 implements
  # without announcing it.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined)
endif()

if(DOVRA_FUZZ)
  # Everything is instrumented so that the fuzzers see coverage inside the libraries too.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
# dovra_soname(OUT LIBRARY): the soname recorded in the shared library file LIBRARY, for a library
# the program loads by name when it first needs it rather than linking it.
function(dovra_soname out library)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${library}" OUTPUT_VARIABLE headers
                  RESULT_VARIABLE failed)
  if(failed OR NOT headers MATCHES "SONAME +([^ \n]+)")
    message(FATAL_ERROR "no soname found in ${library}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# dovra_check_version(VERSION WHAT): stops the configuration unless VERSION is a program version
# as the build takes it: MAJOR.MINOR.PATCH, decimal numbers without leading zeros, each at most
# 65535 (the limit of the Windows version resource). WHAT names the setting in the message.
function(dovra_check_version version what)
  set(number "(0|[1-9][0-9]*)")
  if(NOT version MATCHES "^${number}\\.${number}\\.${number}$")
    message(FATAL_ERROR "${what} must be MAJOR.MINOR.PATCH (three decimal numbers): '${version}'")
  endif()
  foreach(part ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
    string(LENGTH "${part}" digits)
    if(digits GREATER 5 OR part GREATER 65535)
      message(FATAL_ERROR "${what}: each number must be at most 65535: '${version}'")
    endif()
  endforeach()
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt, in name order.
function(dovra_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# dovra_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest executable registered with CTest, one CTest test per test case.
function(dovra_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock_main GTest::gtest)
  target_compile_definitions(${T_NAME} PRIVATE
    DOVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    DOVRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# dovra_fuzzer(NAME name SOURCES ... LIBS ...): with DOVRA_FUZZ, a libFuzzer target. In the test
# build, the same entry point as `<name>_replay`, a test that runs it once on every saved input of
# the folders `seeds/` and `regressions/` beside the CMakeLists.txt (fuzz/replay_main.cpp).
function(dovra_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(DOVRA_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    return()
  endif()
  set(corpus "")
  foreach(folder seeds regressions)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${folder}")
      list(APPEND corpus "${CMAKE_CURRENT_SOURCE_DIR}/${folder}")
    endif()
  endforeach()
  if(NOT corpus)
    return()
  endif()
  add_executable(${F_NAME}_replay ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS})
  add_test(NAME ${F_NAME}_replay COMMAND ${F_NAME}_replay ${corpus})
endfunction()
include_directories(${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
# asio picks its aligned allocation functions from what the standard headers included before it
# say; a file that includes asio first would pick differently from one that does not, and memory
# allocated in one would be freed the wrong way in the other. One choice for every file: the
# plain operator new and delete (what it uses on Windows anyway).
add_compile_definitions(ASIO_DISABLE_STD_ALIGNED_ALLOC)

# dovra_apply_warnings(): links dovra_warnings into every compiled target defined in the source
# tree, folder by folder from the top, so that a new library or program is covered without a line
# of its own. A target none of whose sources lies in the source or build tree is not ours and is
# left alone. Called once, after the last add_subdirectory().
function(dovra_apply_warnings)
  set(folders "${CMAKE_SOURCE_DIR}")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(children DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      get_target_property(target_dir ${target} SOURCE_DIR)
      set(ours FALSE)
      foreach(source IN LISTS sources)
        if(source MATCHES "^\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${target_dir}" NORMALIZE)
        cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${source}" in_source)
        cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${source}" in_build)
        if(in_source OR in_build)
          set(ours TRUE)
          break()
        endif()
      endforeach()
      if(ours)
        target_link_libraries(${target} PRIVATE dovra_warnings)
      endif()
    endforeach()
  endwhile()
endfunction()
