# Native build: the engine and GoogleTest, once per sanitizer variant.
#
# Every piece a unit test links is built with the variant's flags, so
# ThreadSanitizer sees instrumented GoogleTest and engine code alike.

find_package(Threads REQUIRED)

set(OSTREL_GTEST_SOURCE_DIR "/usr/src/googletest"
    CACHE PATH "GoogleTest source tree (Debian package googletest)")
if(NOT EXISTS "${OSTREL_GTEST_SOURCE_DIR}/googletest/src/gtest-all.cc")
  message(FATAL_ERROR "GoogleTest sources not found in "
                      "${OSTREL_GTEST_SOURCE_DIR}: run scripts/setup-deps")
endif()

set(OSTREL_SANITIZER_VARIANTS asan tsan)
set(_ostrel_sanitize_asan -fsanitize=address,undefined
                          -fno-sanitize-recover=all)
set(_ostrel_sanitize_tsan -fsanitize=thread)

# Defaults compiled into each test program, so a test run by hand behaves
# as under CTest; the usual *SAN_OPTIONS variables still override them.
set(_ostrel_options_asan [[
extern "C" const char* __asan_default_options() {
  return "detect_leaks=1:strict_string_checks=1:"
         "detect_stack_use_after_return=1:check_initialization_order=1";
}
extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}
]])
set(_ostrel_options_tsan [[
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1";
}
]])

file(GLOB OSTREL_NATIVE_KERNEL_SOURCES CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/src/platform/native/*.cpp")
file(GLOB OSTREL_FAKE_SOURCES CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/tests/fakes/*.cpp")

foreach(variant IN LISTS OSTREL_SANITIZER_VARIANTS)
  set(flags ${_ostrel_sanitize_${variant}})

  add_library(ostrel_sanitize_${variant} INTERFACE)
  target_compile_options(ostrel_sanitize_${variant}
                         INTERFACE ${flags} -fno-omit-frame-pointer -g -O1)
  target_link_options(ostrel_sanitize_${variant} INTERFACE ${flags})
  target_compile_definitions(ostrel_sanitize_${variant}
                             INTERFACE OSTREL_NATIVE=1)
  target_link_libraries(ostrel_sanitize_${variant} INTERFACE Threads::Threads)

  set(options_source "${PROJECT_BINARY_DIR}/sanitizer_options_${variant}.cpp")
  file(CONFIGURE OUTPUT "${options_source}"
       CONTENT "${_ostrel_options_${variant}}")
  set(OSTREL_SANITIZER_OPTIONS_${variant} "${options_source}")

  set(gtest "${OSTREL_GTEST_SOURCE_DIR}/googletest")
  set(gmock "${OSTREL_GTEST_SOURCE_DIR}/googlemock")
  add_library(ostrel_gtest_${variant} STATIC "${gtest}/src/gtest-all.cc"
                                             "${gmock}/src/gmock-all.cc")
  target_include_directories(ostrel_gtest_${variant} SYSTEM
                             PUBLIC "${gtest}/include" "${gmock}/include")
  target_include_directories(ostrel_gtest_${variant} PRIVATE "${gtest}"
                                                             "${gmock}")
  target_link_libraries(ostrel_gtest_${variant}
                        PUBLIC ostrel_sanitize_${variant})
  add_library(ostrel_gtest_main_${variant} STATIC "${gtest}/src/gtest_main.cc")
  target_link_libraries(ostrel_gtest_main_${variant}
                        PUBLIC ostrel_gtest_${variant})

  add_library(ostrel_engine_${variant} STATIC
              ${OSTREL_ENGINE_SOURCES} ${OSTREL_NATIVE_KERNEL_SOURCES})
  if(EXISTS "${OSTREL_EXPORTS_SOURCE}")
    target_sources(ostrel_engine_${variant} PRIVATE "${OSTREL_EXPORTS_SOURCE}")
  endif()
  target_link_libraries(ostrel_engine_${variant}
                        PUBLIC ostrel_includes ostrel_sanitize_${variant}
                        PRIVATE ostrel_warnings)

  # Objects, not an archive: the engine archive needs the fake WinHTTP
  # whatever order the linker meets them in.
  if(OSTREL_FAKE_SOURCES)
    add_library(ostrel_fakes_${variant} OBJECT ${OSTREL_FAKE_SOURCES})
    target_include_directories(ostrel_fakes_${variant}
                               PUBLIC "${PROJECT_SOURCE_DIR}/tests"
                                      "${PROJECT_SOURCE_DIR}/tests/fakes")
    target_link_libraries(ostrel_fakes_${variant}
                          PUBLIC ostrel_engine_${variant}
                          PRIVATE ostrel_warnings)
  endif()
endforeach()

# The Windows part: this same tree, configured with the mingw-w64 toolchain
# into build/win32. It is always rebuilt so a source change reaches the DLL.
option(OSTREL_BUILD_WIN32 "Cross-build ostrel.dll and the Windows programs"
       ON)
set(OSTREL_WIN32_BUILD_TYPE "RelWithDebInfo"
    CACHE STRING "Build type of the Windows sub-build")
set(OSTREL_WIN32_DIR "${PROJECT_BINARY_DIR}/win32")
set(OSTREL_WINEPREFIX "${PROJECT_BINARY_DIR}/wineprefix")

find_program(OSTREL_OBJDUMP NAMES i686-w64-mingw32-objdump objdump
             DOC "objdump that reads PE files")

if(OSTREL_BUILD_WIN32)
  find_program(OSTREL_MINGW_CXX i686-w64-mingw32-g++-posix)
  if(NOT OSTREL_MINGW_CXX)
    message(FATAL_ERROR "i686-w64-mingw32-g++-posix not found: run "
                        "scripts/setup-deps (or -DOSTREL_BUILD_WIN32=OFF)")
  endif()
  include(ExternalProject)
  ExternalProject_Add(ostrel_win32
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${OSTREL_WIN32_DIR}"
    PREFIX "${PROJECT_BINARY_DIR}/win32-subbuild"
    CMAKE_ARGS
      "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake"
      "-DCMAKE_BUILD_TYPE=${OSTREL_WIN32_BUILD_TYPE}"
      "-DOSTREL_WERROR=${OSTREL_WERROR}"
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS
      "${OSTREL_WIN32_DIR}/ostrel.dll"
      "${OSTREL_WIN32_DIR}/ostrel_host.exe"
      "${OSTREL_WIN32_DIR}/ostrel_driver.exe"
      "${OSTREL_WIN32_DIR}/trust_ca.exe"
      "${OSTREL_WIN32_DIR}/ostrel_cycles.exe"
      "${OSTREL_WIN32_DIR}/ostrel_free_job.exe"
      "${OSTREL_WIN32_DIR}/ostrel_linked.exe")
endif()

# libFuzzer targets (fuzz/), built with clang in a sub-build of their own:
# the test programs above use the default compiler.
option(OSTREL_BUILD_FUZZ "Build the libFuzzer targets with clang" ON)
set(OSTREL_FUZZ_DIR "${PROJECT_BINARY_DIR}/fuzz")
set(OSTREL_FUZZ_TARGETS content_range total layout)
if(OSTREL_BUILD_FUZZ)
  find_program(OSTREL_CLANGXX NAMES clang++ clang++-14)
  if(NOT OSTREL_CLANGXX)
    message(FATAL_ERROR "clang++ not found: run scripts/setup-deps "
                        "(or -DOSTREL_BUILD_FUZZ=OFF)")
  endif()
  include(ExternalProject)
  set(_fuzz_byproducts)
  foreach(target IN LISTS OSTREL_FUZZ_TARGETS)
    list(APPEND _fuzz_byproducts "${OSTREL_FUZZ_DIR}/fuzz_${target}")
  endforeach()
  ExternalProject_Add(ostrel_fuzz
    SOURCE_DIR "${PROJECT_SOURCE_DIR}/fuzz"
    BINARY_DIR "${OSTREL_FUZZ_DIR}"
    PREFIX "${PROJECT_BINARY_DIR}/fuzz-subbuild"
    CMAKE_ARGS "-DCMAKE_CXX_COMPILER=${OSTREL_CLANGXX}"
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${_fuzz_byproducts})
endif()
