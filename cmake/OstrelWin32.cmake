# Windows build (mingw-w64, i686): ostrel.dll and the programs that drive it.
#
# Everything links libgcc, libstdc++ and winpthread statically, so the DLL
# and the programs import nothing but Windows system DLLs.

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib")

add_library(ostrel_win32_flags INTERFACE)
# NOMINMAX keeps <windows.h> from breaking std::min and std::max, which the
# native build of the same code would never notice.
target_compile_definitions(ostrel_win32_flags
                           INTERFACE UNICODE _UNICODE NOMINMAX)
target_link_options(ostrel_win32_flags INTERFACE -static -static-libgcc
                    -static-libstdc++)
target_link_libraries(ostrel_win32_flags INTERFACE ostrel_warnings)

if(NOT EXISTS "${OSTREL_MODULE_DEFINITION}")
  message(FATAL_ERROR "${OSTREL_MODULE_DEFINITION} is missing")
endif()

# The exports are stdcall functions (_Name@N); the module definition binds
# each plain export name to its decorated symbol (Name = Name@N).
add_library(ostrel SHARED ${OSTREL_ENGINE_SOURCES}
                          "${OSTREL_MODULE_DEFINITION}")
if(EXISTS "${OSTREL_EXPORTS_SOURCE}")
  target_sources(ostrel PRIVATE "${OSTREL_EXPORTS_SOURCE}")
endif()
set_target_properties(ostrel PROPERTIES PREFIX "" OUTPUT_NAME "ostrel"
                                        SUFFIX ".dll" IMPORT_PREFIX ""
                                        IMPORT_SUFFIX ".dll.a")
target_link_libraries(ostrel PRIVATE ostrel_includes ostrel_win32_flags
                                     winhttp)
# GCC assumes a 16-byte aligned stack on entry, but 32-bit Windows callers
# (the host's threads, MSVC code) guarantee only 4 bytes. Told so, GCC
# realigns every frame that holds an 8-byte aligned object, such as the
# WorkerContext's 64-bit atomics on DownloadFileW's stack: misaligned, their
# loads and stores may straddle a cache line and tear.
target_compile_options(ostrel PRIVATE -mincoming-stack-boundary=2)
# Release builds ship without symbols.
target_link_options(ostrel PRIVATE $<$<CONFIG:Release>:-s>)

# The import library. The linker's own takes the plain export names as its
# symbols, while a program compiled against ostrel.h asks for the stdcall
# ones (_Name@N). dlltool makes one from the decorated names whose entries
# import the plain names (-k), and it replaces the linker's right after the
# link; the DLL's export table stays as the module definition made it.
set(OSTREL_IMPORT_DEFINITION "${PROJECT_BINARY_DIR}/ostrel_import.def")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                       "${OSTREL_MODULE_DEFINITION}")
file(READ "${OSTREL_MODULE_DEFINITION}" _ostrel_definition)
# "Name = Name@N @ordinal" becomes "Name@N @ordinal"; that each symbol is
# its export's name with the suffix is checked by the e2e tests.
set(_ostrel_name "[A-Za-z_][A-Za-z0-9_]*")
string(REGEX REPLACE "${_ostrel_name}[ \t]*=[ \t]*(${_ostrel_name}@[0-9]+)"
                     "\\1" _ostrel_definition "${_ostrel_definition}")
file(GENERATE OUTPUT "${OSTREL_IMPORT_DEFINITION}"
     CONTENT "${_ostrel_definition}")
if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES ${OSTREL_MINGW_TRIPLE}-dlltool REQUIRED)
endif()
add_custom_command(TARGET ostrel POST_BUILD
  COMMAND "${CMAKE_DLLTOOL}" -k -D ostrel.dll -d "${OSTREL_IMPORT_DEFINITION}"
          -l "$<TARGET_LINKER_FILE_NAME:ostrel>"
  WORKING_DIRECTORY "$<TARGET_LINKER_FILE_DIR:ostrel>"
  COMMENT "Import library with the stdcall symbols of ostrel.h"
  VERBATIM)

# A Windows console program from one source file. Programs whose entry point
# is wmain get -municode; the source is re-read when it changes.
function(ostrel_windows_program name source)
  set(path "${PROJECT_SOURCE_DIR}/${source}")
  if(NOT EXISTS "${path}")
    message(STATUS "Ostrel: ${source} not present yet, ${name}.exe not built")
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  add_executable(${name} "${path}")
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/include"
                                              "${PROJECT_SOURCE_DIR}/host")
  target_link_libraries(${name} PRIVATE ostrel_win32_flags ${ARGN})
  file(STRINGS "${path}" wide_entry REGEX "(^|[^A-Za-z0-9_])wmain[ \t]*\\(")
  if(wide_entry)
    target_compile_options(${name} PRIVATE -municode)
    target_link_options(${name} PRIVATE -municode)
  endif()
endfunction()

ostrel_windows_program(ostrel_host host/ostrel_host.cpp)
ostrel_windows_program(ostrel_driver tests/e2e/driver/ostrel_driver.cpp)
# The driver's helpers and its scenarios, one group per file, beside its main.
if(TARGET ostrel_driver)
  target_sources(ostrel_driver PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/e2e/driver/driver_callback.cpp
    ${PROJECT_SOURCE_DIR}/tests/e2e/driver/driver_shim.cpp
    ${PROJECT_SOURCE_DIR}/tests/e2e/driver/driver_support.cpp
    ${PROJECT_SOURCE_DIR}/tests/e2e/driver/scenarios_exports.cpp
    ${PROJECT_SOURCE_DIR}/tests/e2e/driver/scenarios_get.cpp
    ${PROJECT_SOURCE_DIR}/tests/e2e/driver/scenarios_host.cpp
    ${PROJECT_SOURCE_DIR}/tests/e2e/driver/scenarios_job.cpp
    ${PROJECT_SOURCE_DIR}/tests/e2e/driver/scenarios_size.cpp)
endif()
ostrel_windows_program(trust_ca tests/e2e/driver/trust_ca.cpp crypt32)
ostrel_windows_program(ostrel_cycles tests/e2e/driver/ostrel_cycles.cpp)
ostrel_windows_program(ostrel_free_job tests/e2e/driver/ostrel_free_job.cpp)
ostrel_windows_program(ostrel_linked tests/e2e/driver/ostrel_linked.c ostrel)
