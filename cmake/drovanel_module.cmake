# drovanel_module(<name> DEPS <libs...>)
#
# One static library `drovanel_<name>` from every .cpp below the calling folder, plus
# up to two test programs: `<name>_tests` (files ending in _test.cpp, label "unit") and
# `<name>_itests` (files ending in _itest.cpp, label "integration": git, docker, sockets...).
# Files are globbed so that adding one needs no edit here.
function(drovanel_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(unit_tests ${sources})
  set(integration_tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_i?test\\.cpp$")
  list(FILTER unit_tests INCLUDE REGEX "_test\\.cpp$")
  list(FILTER integration_tests INCLUDE REGEX "_itest\\.cpp$")

  set(lib drovanel_${name})
  add_library(${lib} STATIC ${sources})
  target_include_directories(${lib} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${lib} PUBLIC ${M_DEPS})

  foreach(kind unit integration)
    if(kind STREQUAL "unit")
      set(files ${unit_tests})
      set(exe ${name}_tests)
    else()
      set(files ${integration_tests})
      set(exe ${name}_itests)
    endif()
    if(files)
      add_executable(${exe} ${files})
      target_link_libraries(${exe} PRIVATE ${lib} drovanel_test_support GTest::gmock_main)
      gtest_discover_tests(${exe}
        DISCOVERY_TIMEOUT 120
        PROPERTIES LABELS ${kind} TIMEOUT 300 ENVIRONMENT DROVANEL_CURRENT_TEST=1)
    endif()
  endforeach()
endfunction()
