# Source lists and settings shared by the native and the Windows build.

# Engine parts arrive one at a time; a listed file that is not there yet is
# left out of the build (the module definition still names only the exports
# that exist, so nothing is missed silently). A file in src/engine/ that is
# not listed draws a warning: the list below is the authority.
set(OSTREL_ENGINE_PARTS
    cancel
    url_exchange
    probe
    layout
    fetch
    worker
    merge
    monitor
    parts_lock
    output_path
    download
    job_progress
    job)

file(GLOB _ostrel_engine_present CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/src/engine/*.cpp")

set(OSTREL_ENGINE_SOURCES)
set(_ostrel_engine_absent)
foreach(part IN LISTS OSTREL_ENGINE_PARTS)
  set(file "${PROJECT_SOURCE_DIR}/src/engine/${part}.cpp")
  if(file IN_LIST _ostrel_engine_present)
    list(APPEND OSTREL_ENGINE_SOURCES "${file}")
  else()
    list(APPEND _ostrel_engine_absent ${part})
  endif()
endforeach()
foreach(file IN LISTS _ostrel_engine_present)
  if(NOT file IN_LIST OSTREL_ENGINE_SOURCES)
    message(WARNING "${file} is not in OSTREL_ENGINE_PARTS and is not built")
  endif()
endforeach()
if(_ostrel_engine_absent)
  string(REPLACE ";" ", " _absent "${_ostrel_engine_absent}")
  message(STATUS "Ostrel engine parts not present yet: ${_absent}")
endif()

set(OSTREL_EXPORTS_SOURCE "${PROJECT_SOURCE_DIR}/src/exports/load_unload.cpp")
set(OSTREL_MODULE_DEFINITION "${PROJECT_SOURCE_DIR}/src/exports/ostrel.def")

# Our own code builds warning-free; third-party code (GoogleTest) does not
# link this target and keeps its own flags.
add_library(ostrel_warnings INTERFACE)
target_compile_options(ostrel_warnings INTERFACE -Wall -Wextra
                       $<$<BOOL:${OSTREL_WERROR}>:-Werror>)

add_library(ostrel_includes INTERFACE)
target_include_directories(ostrel_includes
                           INTERFACE "${PROJECT_SOURCE_DIR}/include"
                                     "${PROJECT_SOURCE_DIR}/src")

# The public header must stay plain C: compile it as C99 with pedantic
# warnings, which also checks the stdcall declarations on Win32.
function(ostrel_add_header_check)
  set(source "${PROJECT_BINARY_DIR}/ostrel_header_check.c")
  file(CONFIGURE OUTPUT "${source}" CONTENT [[
#include "ostrel.h"

/* Each export assigned to a pointer of its contract's exact type. */
void (OSTREL_CALL *const check_cancel)(void) = CancelDownload;
int32_t (OSTREL_CALL *const check_download)(const wchar_t *, const wchar_t *,
                                            int32_t, int32_t, ProgressCallback,
                                            void *) = DownloadFileW;
void (OSTREL_CALL *const check_finish)(void) = FinishDownload;
void (OSTREL_CALL *const check_progress)(uint64_t *, uint64_t *) =
    GetDownloadProgress;
int32_t (OSTREL_CALL *const check_status)(void) = GetDownloadStatus;
int32_t (OSTREL_CALL *const check_size)(const wchar_t *, uint64_t *) =
    GetRemoteFileSizeW;
int32_t (OSTREL_CALL *const check_start)(const wchar_t *, const wchar_t *,
                                         int32_t, int32_t) = StartDownloadW;
int32_t (OSTREL_CALL *const check_callback)(uint64_t, uint64_t, void *) =
    (ProgressCallback)0;
]])
  add_library(ostrel_header_check OBJECT "${source}")
  target_include_directories(ostrel_header_check
                             PRIVATE "${PROJECT_SOURCE_DIR}/include")
  set_target_properties(ostrel_header_check PROPERTIES C_STANDARD 99
                                                       C_EXTENSIONS OFF)
  target_compile_options(ostrel_header_check PRIVATE -Wpedantic)
  target_link_libraries(ostrel_header_check PRIVATE ostrel_warnings)
endfunction()
