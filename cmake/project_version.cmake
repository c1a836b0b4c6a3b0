# Writes project_version.h: the project's version and the git description of the tree.
# Run at build time (cmake -P), so the description follows every commit; the file is
# rewritten only when its text changes, so an unchanged tree rebuilds nothing.
#   -DVERSION=x.y.z -DSOURCE_DIR=... -DOUTPUT=.../project_version.h
execute_process(
  COMMAND git -C "${SOURCE_DIR}" describe --always --dirty --tags
  OUTPUT_VARIABLE build OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR build STREQUAL "")
  set(build "unknown")
endif()
set(text "// Generated at build time; do not edit.\n#pragma once\n\
#define PROJECT_VERSION_TEXT \"${VERSION}\"\n#define PROJECT_BUILD_TEXT \"${build}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUTPUT}" "${text}")
endif()
