#pragma once

// For the benchmarks on the tests' Docker engine (scripts/docker-engine.sh start, then its `env`
// lines).

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "test_support/docker_engine.hpp"

namespace drovanel::bench {

// Whether the engine and its test image are named; otherwise the benchmark is skipped with why.
inline bool has_engine(benchmark::State& state) {
    const char* host = std::getenv("DOCKER_HOST");
    if (host == nullptr || *host == '\0' || test::test_base_image().empty()) {
        state.SkipWithError("no Docker engine: eval \"$(scripts/docker-engine.sh env)\" first");
        return false;
    }
    return true;
}

}  // namespace drovanel::bench
