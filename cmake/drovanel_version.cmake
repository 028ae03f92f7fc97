# The build's version and commit. The product version lives in drovanel.toml (`[project]`, `version`,
# written by `drovanel_release`); CMake's own project version holds only major.minor.patch, so the build
# version is the whole text ("1.4.0rc1"). The commit is `git rev-parse --short HEAD`, or, in a source
# archive without ".git", the one `drovanel_release create-version-file` wrote into resources/_version.
#
# Run as a script it prints "<version> <numeric version> <sha>" for ROOT:
#   cmake -DROOT=/path/to/checkout -P cmake/drovanel_version.cmake

# drovanel_read_version(ROOT VERSION_VAR NUMERIC_VAR)
function(drovanel_read_version root version_var numeric_var)
  file(STRINGS "${root}/drovanel.toml" lines REGEX "^[ \t]*version[ \t]*=")
  if(NOT lines MATCHES "\"(([0-9]+)(\\.[0-9]+)?(\\.[0-9]+)?[^\"]*)\"")
    message(FATAL_ERROR "${root}/drovanel.toml has no version = \"...\" line")
  endif()
  set(version "${CMAKE_MATCH_1}")
  string(REGEX MATCH "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?" numeric "${version}")
  set(${version_var} "${version}" PARENT_SCOPE)
  set(${numeric_var} "${numeric}" PARENT_SCOPE)
endfunction()

# drovanel_build_git_sha(ROOT SHA_VAR): empty when neither git nor the version file knows it.
function(drovanel_build_git_sha root sha_var)
  execute_process(
    COMMAND git rev-parse --short HEAD
    WORKING_DIRECTORY "${root}"
    OUTPUT_VARIABLE sha
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status
    ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(sha "")
  endif()
  if(sha STREQUAL "" AND EXISTS "${root}/resources/_version")
    file(STRINGS "${root}/resources/_version" line REGEX "^git_sha = \"[0-9a-f]*\"$")
    string(REGEX REPLACE "^git_sha = \"([0-9a-f]*)\"$" "\\1" sha "${line}")
  endif()
  set(${sha_var} "${sha}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  drovanel_read_version("${ROOT}" version numeric)
  drovanel_build_git_sha("${ROOT}" sha)
  message("${version} ${numeric} ${sha}")
endif()
