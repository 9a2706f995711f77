# Writes the source tree's revision and whether it has local changes as
# build settings the program reads at start (-DSRC=<tree> -DOUT=<file.cpp>).
# Runs at every build; the output is rewritten only when its text changes,
# so an unchanged tree recompiles nothing.
set(revision "")
set(modified "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND ${GIT_PROGRAM} -C ${SRC} rev-parse HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    set(revision "${out}")
    execute_process(COMMAND ${GIT_PROGRAM} -C ${SRC} status --porcelain
                    OUTPUT_VARIABLE status RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0)
      if(status STREQUAL "")
        set(modified "false")
      else()
        set(modified "true")
      endif()
    endif()
  endif()
endif()
set(text "// Generated at build time by cmake/vcs_stamp.cmake.
#include \"app/build_info.h\"

namespace tavik::app::internal {
const char* const kVcsRevision = \"${revision}\";
const char* const kVcsModified = \"${modified}\";
}  // namespace tavik::app::internal
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
