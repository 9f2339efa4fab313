# Writes the build data source: time stamp and git revision, branch, tag. The source is
# rewritten (and the time stamp taken) only when the git data or the uncommitted changes
# differ from those it was written for, so a build with nothing changed relinks nothing.
find_package(Git QUIET)
set(rev "")
set(branch "")
set(tag "")
set(changes "")
if(GIT_FOUND AND EXISTS "${SRC}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} rev-parse --short=7 HEAD
    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rev AND dirty)
    string(APPEND rev "+")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} rev-parse --abbrev-ref HEAD
    OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} describe --tags --exact-match
    OUTPUT_VARIABLE tag OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(dirty)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} diff HEAD --no-ext-diff --no-color
      OUTPUT_VARIABLE changes ERROR_QUIET)
  endif()
endif()
string(SHA1 changes_hash "${changes}")
set(key "// build data for ${rev} ${branch} ${tag} ${changes_hash}")
if(EXISTS "${OUT}")
  file(STRINGS "${OUT}" old_key LIMIT_COUNT 1)
  if(old_key STREQUAL key)
    return()
  endif()
endif()

# Same form as the compiler's __DATE__ ":" __TIME__, e.g. "Nov  7 2023:07:02:07".
string(TIMESTAMP month "%b")
string(TIMESTAMP day "%d")
string(TIMESTAMP rest "%Y:%H:%M:%S")
string(REGEX REPLACE "^0" " " day "${day}")
set(stamp "${month} ${day} ${rest}")

set(text "${key}
// Generated at build time; do not edit.
#include <string_view>
namespace version {
std::string_view compilation_timestamp() { return \"${stamp}\"; }
std::string_view git_rev() { return \"${rev}\"; }
std::string_view git_branch() { return \"${branch}\"; }
std::string_view git_tag() { return \"${tag}\"; }
}
")
file(WRITE "${OUT}" "${text}")
