# Read by ctest (not by cmake): registers the entries of one GoogleTest program when ctest starts.
#
#   program  one entry for the whole program (unit tests: one process, the debug information read
#            once, shared set-up paid once)
#   suite    one entry per test suite (integration tests: suites keep their own process, so that
#            process-wide state such as the data folder or a Docker engine fixture stays per suite)
#   case     one entry per test (DROVANEL_TEST_ENTRIES=case, as scripts/test.sh sets it for -R),
#            so that `ctest -R Suite.Case` picks one test
#
# Every entry writes GoogleTest's XML report to <results>/<program>/ (scripts/test-report.sh reads
# the per-test times there). The caller sets: exe, name, grouping, labels, environment, results, timeout.

if(DEFINED ENV{DROVANEL_TEST_ENTRIES} AND NOT "$ENV{DROVANEL_TEST_ENTRIES}" STREQUAL "")
  set(grouping "$ENV{DROVANEL_TEST_ENTRIES}")
endif()
if(NOT grouping MATCHES "^(program|suite|case)$")
  message(FATAL_ERROR "DROVANEL_TEST_ENTRIES must be program, suite or case, not '${grouping}'")
endif()
if(NOT EXISTS "${exe}")
  # Not built (a TARGETS= build of other programs): nothing to run.
  return()
endif()

# One entry: NAME, then the extra arguments of the program.
function(drovanel_test_entry entry)
  string(REGEX REPLACE "[^A-Za-z0-9_.-]" "_" report "${entry}")
  add_test("${entry}" "${exe}" ${ARGN} "--gtest_output=xml:${results}/${name}/${report}.xml")
  # Integration entries wait on git, Docker and sockets for most of their time: started first, so
  # that the short unit programs fill the gaps instead of a long suite ending the run alone.
  if(labels MATCHES "(^|;)integration(;|$)")
    set(cost 100)
  else()
    set(cost 10)
  endif()
  set_tests_properties("${entry}" PROPERTIES
    LABELS "${labels}" ENVIRONMENT "${environment}" TIMEOUT ${timeout} COST ${cost})
  # A single test that skipped shows as skipped. Never for a group: a skip beside a failure there
  # would hide the failure.
  if(grouping STREQUAL "case")
    set_tests_properties("${entry}" PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
endfunction()

if(grouping STREQUAL "program")
  drovanel_test_entry("${name}")
  return()
endif()

execute_process(COMMAND "${exe}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${exe} --gtest_list_tests failed (${result}):\n${listing}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
set(test_suite "")
foreach(line IN LISTS listing)
  if(line STREQUAL "" OR line MATCHES "^Running main")
    continue()
  endif()
  if(NOT line MATCHES "^ ")
    # "Suite." or "Prefix/Suite/0.  # TypeParam = ..."
    string(REGEX REPLACE "\\.( *#.*)?$" "" test_suite "${line}")
    if(grouping STREQUAL "suite")
      drovanel_test_entry("${name}:${test_suite}" "--gtest_filter=${test_suite}.*")
    endif()
  elseif(grouping STREQUAL "case")
    string(REGEX REPLACE "^ +| +#.*$" "" test_case "${line}")
    drovanel_test_entry("${test_suite}.${test_case}" "--gtest_filter=${test_suite}.${test_case}")
  endif()
endforeach()
