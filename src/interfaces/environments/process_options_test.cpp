// The options of every process runner list the fields they share in one order, so that one
// designated initialiser fits each of them. Out-of-order designators are only a warning in clang:
// made an error here (for this file only: unity batches join files), a struct that drifts fails to
// compile.

#include <memory>

#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "core/processes/legacy_command.hpp"
#include "core/processes/local_command.hpp"
#include "core/processes/running_process.hpp"
#include "interfaces/environments/environment.hpp"

#pragma clang diagnostic push
#pragma clang diagnostic error "-Wreorder-init-list"

namespace drovanel::process_options_test {

// The fields every runner has, local or in an environment.
template <class Options>
Options with_common_fields(const std::shared_ptr<MutableEvent>& stop) {
    return {.is_checked = false, .timeout = Seconds(5), .cwd = "/tmp", .shutdown_event = stop};
}

// The fields of every local runner that takes a child's environment.
template <class Options>
Options with_local_fields(const std::shared_ptr<MutableEvent>& stop) {
    return {.is_checked = false,
            .timeout = Seconds(5),
            .cwd = "/tmp",
            .env = ProcessEnv{{"ONLY", "this"}},
            .trace_log_context = {},
            .shutdown_event = stop};
}

template <class Options>
void expect_common_fields(const Options& options, const std::shared_ptr<MutableEvent>& stop) {
    EXPECT_FALSE(options.is_checked);
    EXPECT_EQ(options.timeout, Seconds(5));
    EXPECT_EQ(options.shutdown_event, stop);
}

TEST(ProcessOptions, OneInitialiserFitsEveryRunner) {
    const auto stop = std::make_shared<Event>();
    const auto check_common = [&]<class... Options>() {
        (expect_common_fields(with_common_fields<Options>(stop), stop), ...);
    };
    check_common.template operator()<LocalCommandOptions, LegacyCommandOptions, BlockingRunOptions,
                                     StreamingRunOptions, BackgroundRunOptions, BackgroundProcessOptions,
                                     CompletedProcessOptions, EnvironmentProcessOptions>();
    const auto check_local = [&]<class... Options>() {
        (expect_common_fields(with_local_fields<Options>(stop), stop), ...);
    };
    check_local
        .template operator()<LocalCommandOptions, BlockingRunOptions, StreamingRunOptions,
                             BackgroundRunOptions, BackgroundProcessOptions, CompletedProcessOptions>();
    // It has no shutdown event of its own.
    const EnvironmentCompletedProcessOptions completed{
        .is_checked = false, .timeout = Seconds(5), .cwd = "/tmp"};
    EXPECT_EQ(completed.timeout, Seconds(5));
}

}  // namespace drovanel::process_options_test

#pragma clang diagnostic pop
