# Precompiled headers: the standard, third-party and base headers most files include, parsed once
# per flavour of flags instead of once per unity batch. Clang reads a precompiled header only into
# a file compiled with the same language and sanitizer flags, so there are two owners: one for the
# libraries and fuzz targets (which carry the fuzzers' coverage instrumentation in the gate) and one
# for the test programs and benchmarks (gtest added). Every other target reuses its owner's. A
# target may define more macros than its owner, never one the owner defines otherwise (clang
# refuses that). Only the lowest layer's headers go in: every file sees them, and a higher layer's
# names would clash with a lower one's. The naming check of the files the gate does not compile and
# scripts/check-includes.sh build without them: clang-tidy reports nothing declared in one, and it
# hides a missing include. (The gate's own naming check, inside the compile, checks those names
# when it compiles the header.)

option(DROVANEL_PCH "Precompile the most included headers once per flavour of flags" ON)

set(DROVANEL_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <future>
  <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <variant>
  <vector>
  <boost/describe.hpp> <boost/mp11.hpp> <fmt/format.h> <nlohmann/json.hpp>
  [["core/models/json.hpp"]] [["core/models/model.hpp"]] [["core/errors/errors.hpp"]]
  [["core/ids/object_ids.hpp"]])

function(drovanel_pch_owner name)
  cmake_parse_arguments(P "" "" "OPTIONS;DEPS;HEADERS" ${ARGN})
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  file(GENERATE OUTPUT "${source}" CONTENT "// The precompiled header's own object.\n")
  add_library(${name} OBJECT "${source}")
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${P_OPTIONS})
  # Third-party targets only, for their folders and definitions: an object library links nothing.
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  target_precompile_headers(${name} PRIVATE ${DROVANEL_PCH_HEADERS} ${P_HEADERS})
endfunction()

# drovanel_reuse_pch(<target> libraries|programs)
function(drovanel_reuse_pch target flavour)
  if(DROVANEL_PCH)
    target_precompile_headers(${target} REUSE_FROM drovanel_pch_${flavour})
  endif()
endfunction()

if(DROVANEL_PCH)
  # ccache caches a compile that reads a precompiled header only when told to trust the header's
  # definitions and time macros.
  list(APPEND drovanel_ccache_env CCACHE_SLOPPINESS=pch_defines,time_macros)
endif()
# ccache's settings, those of the including file too, in one wrapper; set before the owners below,
# the first targets, take the launcher.
if(drovanel_ccache_env AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${drovanel_ccache_env} ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
if(DROVANEL_PCH)
  set(pch_deps Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
  set(library_options "")
  if(DROVANEL_FUZZ)
    set(library_options -fsanitize=fuzzer-no-link)
  endif()
  drovanel_pch_owner(drovanel_pch_libraries OPTIONS ${library_options} DEPS ${pch_deps})
  drovanel_pch_owner(drovanel_pch_programs DEPS ${pch_deps} GTest::gmock
    HEADERS <gtest/gtest.h> <gmock/gmock.h>)
endif()
