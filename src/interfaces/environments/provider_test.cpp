#include "interfaces/environments/provider.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "test_support/host_folder_environment.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel::provider_test {

using ::testing::Contains;
using ::testing::HasSubstr;

// What the guarded operation threw, as the caller sees it.
struct Outcome {
    std::string type;
    std::string text;
    // The text of its cause, when it has one of ours.
    std::optional<std::string> cause_text;
};

Outcome outcome_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ProviderIsDownError& e) {
        Outcome outcome{"ProviderIsDownError", e.what(), std::nullopt};
        try {
            if (e.cause()) std::rethrow_exception(e.cause());
        } catch (const std::exception& cause) {
            outcome.cause_text = cause.what();
        }
        return outcome;
    } catch (const SetupError& e) {
        return {"SetupError", e.what(), std::nullopt};
    } catch (const std::runtime_error& e) {
        return {"runtime_error", e.what(), std::nullopt};
    }
}

DownStatus down(const std::string& message, std::optional<std::map<std::string, json::Json>> details) {
    DownStatus status;
    status.message = message;
    status.details = std::move(details);
    return status;
}

TEST(CheckProviderHealthOnFailure, TurnsFailuresIntoWhatTheProvidersStatusExplains) {
    struct Row {
        const char* name;
        bool has_check;
        // What the provider's check does: returns this status, or (none) throws.
        std::optional<ProviderStatusTypes> status;
        Outcome expected;
        std::optional<std::string> expected_log;
    };
    const std::string failure = "container is gone";
    const Row rows[] = {
        {"no check: the failure passes unchanged",
         false,
         std::nullopt,
         {"SetupError", failure, {}},
         std::nullopt},
        {"provider up: the failure passes unchanged",
         true,
         OkStatus{{"fine", std::nullopt}},
         {"SetupError", failure, {}},
         "Provider health check passed"},
        {"provider down, with details",
         true,
         down("Docker daemon is not running", std::map<std::string, json::Json>{{"socket", "/run/x.sock"}}),
         {"ProviderIsDownError",
          R"(Provider is unavailable: Docker daemon is not running (details: {"socket":"/run/x.sock"}))",
          failure},
         "Provider is down"},
        {"provider down, no details",
         true,
         down("Docker is not available", std::nullopt),
         {"ProviderIsDownError", "Provider is unavailable: Docker is not available", failure},
         "Provider is down"},
        {"provider down, empty details",
         true,
         down("Docker is not available", std::map<std::string, json::Json>{}),
         {"ProviderIsDownError", "Provider is unavailable: Docker is not available", failure},
         "Provider is down"},
        {"the check itself fails: its failure wins",
         true,
         std::nullopt,
         {"runtime_error", "status check broke", {}},
         "Provider health check failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConcurrencyGroup group("provider");
        std::atomic<int> checks{0};
        ProviderHealthCheck check;
        if (row.has_check) {
            check = [&checks, status = row.status]() -> ProviderStatusTypes {
                ++checks;
                if (!status) throw std::runtime_error("status check broke");
                return *status;
            };
        }
        const auto owned = test::make_host_folder_environment(group, check);
        const Environment& environment = *owned;
        test::LogCapture logs;

        // A success returns its result and checks nothing.
        EXPECT_EQ(check_provider_health_on_failure(environment, [] { return 7; }), 7);
        EXPECT_EQ(checks.load(), 0);

        std::exception_ptr thrown;
        try {
            check_provider_health_on_failure(environment, [&]() -> int { throw SetupError(failure); });
        } catch (...) {
            thrown = std::current_exception();
        }
        ASSERT_TRUE(thrown);
        const Outcome outcome = outcome_of(thrown);
        EXPECT_EQ(outcome.type, row.expected.type);
        EXPECT_EQ(outcome.text, row.expected.text);
        EXPECT_EQ(outcome.cause_text, row.expected.cause_text);
        EXPECT_EQ(checks.load(), row.has_check ? 1 : 0);
        if (row.expected_log) {
            EXPECT_THAT(logs.messages(), Contains(HasSubstr(*row.expected_log)));
        }
    }
}

TEST(CheckProviderHealthOnFailure, ATerminationRequestPassesWithoutAStatusCheck) {
    ConcurrencyGroup group("provider");
    int checks = 0;
    const auto environment = test::make_host_folder_environment(group, [&]() -> ProviderStatusTypes {
        ++checks;
        return down("down", std::nullopt);
    });
    EXPECT_THROW(check_provider_health_on_failure(*environment, []() -> int { throw Cancellation("stop"); }),
                 Cancellation);
    EXPECT_EQ(checks, 0);
}

TEST(DockerStatuses, AreWrittenAsDownStatusesWithTheirOwnMessages) {
    const std::pair<ProviderStatusTypes, std::string> rows[] = {
        {DockerNotAvailableStatus(), "Docker is not available"},
        {DockerDaemonNotRunningStatus(), "Docker daemon is not running"},
        {DockerPermissionDeniedStatus(), "Permission denied accessing Docker"},
        {DockerNotAvailableStatus("Command failed to start"), "Command failed to start"},
    };
    for (const auto& [status, message] : rows) {
        SCOPED_TRACE(message);
        EXPECT_EQ(model_dump_json(status),
                  R"({"object_type":"DownStatus","message":")" + message + R"(","details":null})");
    }
}

TEST(DefaultTaskSpecificContext, DiscardsWarnings) {
    EXPECT_NO_THROW(default_task_specific_context().emit_warning("ignored"));
    EXPECT_EQ(&default_task_specific_context(), CreateImageOptions{}.task_specific_context);
}

}  // namespace drovanel::provider_test
