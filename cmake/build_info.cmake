# Writes OUTPUT, the source that tells which build a program is: the commit of the checkout it was built from
# (with "+changes" when the checkout had uncommitted ones; "unknown" outside a git checkout) and the date of
# the build (SOURCE_DATE_EPOCH's when set, as reproducible builds ask). Run at every build; the file is
# rewritten only when its text changes, so that an unchanged build compiles nothing again.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR commit STREQUAL "")
  set(commit unknown)
else()
  execute_process(COMMAND git -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT changes STREQUAL "")
    string(APPEND commit "+changes")
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%d" UTC)
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT [[
#include "agent/build_info.hpp"

namespace velto {

const char kBuildCommit[] = "@commit@";
const char kBuildDate[] = "@date@";

}  // namespace velto
]] @ONLY)
