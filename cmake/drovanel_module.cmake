# The environment of every test process.
function(drovanel_test_environment out)
  set(environment DROVANEL_CURRENT_TEST=1)
  # The symbolizer is named outright: the runtimes' own search settles on a versioned name that may
  # not exist, and then reports show bare addresses and no suppression matches.
  if(DROVANEL_TSAN OR DROVANEL_SANITIZE)
    find_program(DROVANEL_LLVM_SYMBOLIZER NAMES llvm-symbolizer-16 llvm-symbolizer REQUIRED)
  endif()
  if(DROVANEL_TSAN)
    list(APPEND environment
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp:external_symbolizer_path=${DROVANEL_LLVM_SYMBOLIZER}")
  endif()
  if(DROVANEL_SANITIZE)
    list(APPEND environment
      "ASAN_OPTIONS=external_symbolizer_path=${DROVANEL_LLVM_SYMBOLIZER}"
      "UBSAN_OPTIONS=external_symbolizer_path=${DROVANEL_LLVM_SYMBOLIZER}:print_stacktrace=1")
  endif()
  set(${out} "${environment}" PARENT_SCOPE)
endfunction()

# drovanel_add_test_entries(<program> <program|suite> <labels> <environment>)
#
# Registers a GoogleTest program with ctest, read when ctest starts (cmake/test_entries.cmake): one
# entry for the whole program, or one per test suite; DROVANEL_TEST_ENTRIES=case gives one per test.
function(drovanel_add_test_entries exe grouping labels environment)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_entries.cmake")
  string(CONCAT content
    "set(exe [==[$<TARGET_FILE:${exe}>]==])\n"
    "set(name ${exe})\n"
    "set(grouping ${grouping})\n"
    "set(labels [==[${labels}]==])\n"
    "set(environment [==[${environment}]==])\n"
    "set(results [==[${CMAKE_BINARY_DIR}/test-results]==])\n"
    "set(timeout 1200)\n"
    "include([==[${PROJECT_SOURCE_DIR}/cmake/test_entries.cmake]==])\n")
  file(GENERATE OUTPUT "${file}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# drovanel_module(<name> [FOLDERS <folder>...] DEPS <libs...> [TEST_DEPS <libs...>])
#
# One static library `drovanel_<name>` from every .cpp below the calling folder (or, with FOLDERS,
# below those of its sub-folders), plus up to two test programs: `<name>_tests` (files ending in
# _test.cpp, label "unit") and `<name>_itests` (files ending in _itest.cpp, label "integration": git,
# docker, sockets...), which also link TEST_DEPS; every test also carries the label <name> (`ctest -L runtime`). Files are
# globbed so that adding one needs no edit here.
function(drovanel_module name)
  cmake_parse_arguments(M "" "" "FOLDERS;DEPS;TEST_DEPS" ${ARGN})
  set(roots "${CMAKE_CURRENT_SOURCE_DIR}")
  if(M_FOLDERS)
    list(TRANSFORM M_FOLDERS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE roots)
  endif()
  set(sources "")
  foreach(root ${roots})
    if(NOT IS_DIRECTORY "${root}")
      message(FATAL_ERROR "drovanel_module(${name}): no folder ${root}")
    endif()
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${root}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY DROVANEL_MODULE_SOURCES ${sources})
  set(unit_tests ${sources})
  set(integration_tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_i?test\\.cpp$")
  list(FILTER unit_tests INCLUDE REGEX "_test\\.cpp$")
  list(FILTER integration_tests INCLUDE REGEX "_itest\\.cpp$")

  drovanel_test_environment(environment)

  set(lib drovanel_${name})
  add_library(${lib} STATIC ${sources})
  # Unity batches sized so that no batch needs more than about 1 GB to compile. Libraries and unit
  # tests take the preset's batches of 8 (up to 810 and 720 MB); integration-test files, which hold
  # whole stacks of the system, go four together (up to 920 MB; eight passed 1.1 GB). Every batch
  # compiles its headers and the inline code it uses once more, so the larger batches cost a quarter
  # less compile time than fours and ones did. The naming check only parses, in little memory: it
  # keeps the preset's batches for every program. Modules with heavier files set smaller batches.
  target_include_directories(${lib} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${lib} PUBLIC ${M_DEPS})
  if(DROVANEL_FUZZ)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  drovanel_reuse_pch(${lib} libraries)

  foreach(kind unit integration)
    if(kind STREQUAL "unit")
      set(files ${unit_tests})
      set(exe ${name}_tests)
    else()
      set(files ${integration_tests})
      set(exe ${name}_itests)
    endif()
    if(files AND DROVANEL_TESTS)
      add_executable(${exe} ${files})
      if(kind STREQUAL "integration")
        set_target_properties(${exe} PROPERTIES UNITY_BUILD_BATCH_SIZE 4)
      endif()
      target_link_libraries(${exe} PRIVATE ${lib} drovanel_test_support ${M_TEST_DEPS} drovanel_test_main)
      drovanel_reuse_pch(${exe} programs)
      if(kind STREQUAL "unit")
        drovanel_add_test_entries(${exe} program "${kind};${name}" "${environment}")
      else()
        drovanel_add_test_entries(${exe} suite "${kind};${name}" "${environment}")
      endif()
    endif()
  endforeach()
endfunction()

# Fails when a .cpp below the calling folder belongs to no module (a folder missing from every
# FOLDERS list would otherwise never be built).
function(drovanel_check_modules_cover_folder)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  get_property(claimed GLOBAL PROPERTY DROVANEL_MODULE_SOURCES)
  list(REMOVE_ITEM all ${claimed})
  if(all)
    list(JOIN all "\n  " left)
    message(FATAL_ERROR "Files in no module (add their folder to a FOLDERS list):\n  ${left}")
  endif()
endfunction()
