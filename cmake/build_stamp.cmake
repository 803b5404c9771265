# Writes OUTPUT, the header that says what was built: the git revision (or
# "release" for a source tree without git), the day of the build (from
# SOURCE_DATE_EPOCH when set, so that a package build is reproducible), the
# compiler, and the RE2 version found at configure time, which the library
# itself cannot tell. The file is only rewritten when its text changes.
# KM_BUILD_REVISION in the environment names the revision of a copy of a
# git tree (scripts/package builds in one).
set(revision release)
if(DEFINED ENV{KM_BUILD_REVISION})
  set(revision "$ENV{KM_BUILD_REVISION}")
elseif(EXISTS "${SOURCE_DIR}/.git")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12
                    OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND described)
      set(revision "${described}")
    endif()
  endif()
endif()
string(TIMESTAMP day "%Y-%m-%d" UTC)

set(text "// Written by cmake/build_stamp.cmake at build time.
#pragma once
#define KM_BUILD_REVISION \"${revision}\"
#define KM_BUILD_DATE \"${day}\"
#define KM_BUILD_COMPILER \"${COMPILER}\"
#define KM_BUILD_RE2 \"${RE2_VERSION}\"
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
