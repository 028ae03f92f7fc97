#include "services/local_sync/healthchecks.hpp"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/host_folder_environment.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace healthchecks_test_detail {

// 22:13:20 UTC.
constexpr double kStamp = 1700000000.0;

// Local times in UTC for the texts.
class HealthCheckTexts : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

// "S" and "F" for each completed check, oldest first.
HealthCheckStatus status_of(const std::string& outcomes) {
    HealthCheckStatus status;
    double stamp = kStamp;
    for (const char outcome : outcomes) {
        stamp += 5;
        if (outcome == 'S') {
            status.latest_successes.push_back({healthcheck_marker_name(stamp), stamp, 1.0});
            status.latest_checks.emplace_back(status.latest_successes.back());
        } else {
            status.latest_checks.emplace_back(FailedCheck{healthcheck_marker_name(stamp), stamp, 5.5});
        }
    }
    return status;
}

// One side on a clock the test moves.
class SideChecker : public ::testing::Test {
  protected:
    void SetUp() override {
        checker.healthcheck_signal_side_effect.set_once([this] { ++side_effects; });
    }

    PathSet marker(const std::string& name) const { return {std::filesystem::path("/hc") / name}; }
    std::vector<std::string> outcomes() const {
        std::vector<std::string> result;
        for (const auto& check : checker.latest_status()->latest_checks) {
            result.push_back(std::holds_alternative<SuccessfulCheck>(check) ? "S" : "F");
        }
        return result;
    }

    double now = kStamp;
    int side_effects = 0;
    BaseHealthChecker checker{"/hc", std::make_shared<Event>(), {}, [this] { return now; }};
};

}  // namespace healthchecks_test_detail

using healthchecks_test_detail::HealthCheckTexts;
using healthchecks_test_detail::kStamp;
using healthchecks_test_detail::SideChecker;
using healthchecks_test_detail::status_of;

TEST(HealthCheckStatus, TwoFailuresOfTheLastThreeOrAFailedFirstCheckDisconnect) {
    const std::vector<std::pair<std::string, Severity>> cases = {
        {"F", Severity::DISCONNECTED},   {"S", Severity::ALL_OK},           {"FS", Severity::ALL_OK},
        {"SFF", Severity::DISCONNECTED}, {"FSF", Severity::DISCONNECTED},   {"FSS", Severity::ALL_OK},
        {"FFSS", Severity::ALL_OK},      {"SSSFF", Severity::DISCONNECTED},
    };
    for (const auto& [outcomes, severity] : cases) {
        EXPECT_EQ(status_of(outcomes).severity(), severity) << outcomes;
    }
}

TEST_F(HealthCheckTexts, ChecksDescribeTheirTimeAgeAndLatency) {
    const SuccessfulCheck success{healthcheck_marker_name(kStamp), kStamp, 1.0044};
    EXPECT_EQ(success.describe(kStamp + 60), "1700000000.0 @ 22:13:20, 60s ago OK (ACK took 1.004)");
    EXPECT_EQ(success.describe(kStamp + 61), "1700000000.0 @ 22:13:20, 1m ago OK (ACK took 1.004)");
    EXPECT_EQ((FailedCheck{"1700000000.25", kStamp + 0.25, 5.1}.describe(kStamp + 12.9)),
              "1700000000.25 @ 22:13:20, 12s ago, FAILED");
    EXPECT_EQ((PendingCheck{"1700000000.123456789", kStamp}.describe()),
              "1700000000.123456789 @ 22:13:20 PENDING");

    EXPECT_EQ(status_of("SFF").describe(kStamp + 70),
              "DISCONNECTED: 1 OK and 2 FAILED out of 3 recent checks. Last successful check: "
              "1700000005.0 @ 22:13:25, 1m ago OK (ACK took 1.000).");
    EXPECT_EQ(status_of("F").describe(kStamp + 5),
              "DISCONNECTED: 0 OK and 1 FAILED out of 1 recent checks. "
              "No successful checks seen.");
}

TEST(HealthCheckMarkers, NamesAreStampsWithAPoint) {
    EXPECT_EQ(healthcheck_marker_name(kStamp), "1700000000.0");
    EXPECT_EQ(healthcheck_marker_name(kStamp + 0.25), "1700000000.25");
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1700000000.0", true}, {"1765000000.123456789", true}, {"1700000000.5.tmp", true},
        {"170000000.5", false}, {"1700000000.", false},         {"x1700000000.5", false},
        {"1700000000", false},
    };
    for (const auto& [name, is_marker] : cases)
        EXPECT_EQ(is_healthcheck_marker_name(name), is_marker) << name;
}

TEST_F(SideChecker, AcknowledgementsCompleteChecksAndLateOnesAreOnlyLogged) {
    test::LogCapture logs;
    checker.do_periodic_healthcheck();
    EXPECT_EQ(checker.latest_status(), nullptr) << "nothing completed yet";
    EXPECT_EQ(side_effects, 1);

    checker.add_pending_check("1700000000.0");
    now += 5.5;
    checker.do_periodic_healthcheck();
    EXPECT_EQ(outcomes(), std::vector<std::string>{"F"});
    EXPECT_EQ(checker.latest_status()->severity(), Severity::DISCONNECTED);

    // Late: the failure stays, its lateness is logged.
    now += 2.2;
    EXPECT_TRUE(checker.maybe_process_event(marker("1700000000.0")));
    EXPECT_EQ(outcomes(), std::vector<std::string>{"F"});
    EXPECT_TRUE(logs.wait_for_message("1700000000.0 was acknowledged 2s after its time-out", {}));

    checker.add_pending_check("1700000008.0");
    now += 1.25;
    EXPECT_TRUE(checker.maybe_process_event(marker("1700000008.0")));
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"F", "S"}));
    EXPECT_DOUBLE_EQ(std::get<SuccessfulCheck>(checker.latest_status()->latest_checks.back()).latency, 1.25);
    EXPECT_EQ(checker.latest_status()->severity(), Severity::ALL_OK);

    // A second event for either marker, the folder itself and other files: claimed, nothing completes.
    for (const auto& paths :
         {marker("1700000008.0"), marker("1700000000.0"), PathSet{"/hc"}, marker("notes.txt")}) {
        EXPECT_TRUE(checker.maybe_process_event(paths));
    }
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"F", "S"}));
    EXPECT_TRUE(logs.wait_for_message("unmatched acknowledgements in /hc: 1700000008.0", {}));
    EXPECT_TRUE(logs.wait_for_message("unmatched acknowledgements in /hc: 1700000000.0", {}));
    EXPECT_FALSE(checker.maybe_process_event({"/hcx/1700000008.0"}));
    EXPECT_EQ(checker.check_count(), 2U);
}

TEST(LocalSyncHealthChecker, ClaimsCreationsAndChangesOfEitherSidesMarkersOnly) {
    test::TempDir local;
    ConcurrencyGroup group("healthchecks_test");
    group.enter();
    {
        auto environment = test::make_host_folder_environment(group);
        const auto checker =
            LocalSyncHealthChecker::build(std::make_shared<Event>(), *environment, {}, local.path() / "hc");
        const std::filesystem::path host_marker = local.path() / "hc" / "1700000000.5";
        const std::filesystem::path agent_marker = std::string(ENVIRONMENT_HEALTHCHECK_DIR) + "/1700000000.6";
        struct Case {
            FileSystemEventKind kind;
            std::filesystem::path path;
            bool is_claimed;
        };
        const std::vector<Case> cases = {
            {FileSystemEventKind::CREATED, host_marker, true},
            {FileSystemEventKind::MODIFIED, agent_marker, true},
            {FileSystemEventKind::DELETED, host_marker, false},
            {FileSystemEventKind::MOVED, agent_marker, false},
            {FileSystemEventKind::MODIFIED, local.path() / "other.txt", false},
        };
        for (const auto& [kind, path, is_claimed] : cases) {
            const auto interception =
                checker->maybe_intercept_event({.kind = kind, .src_path = path}, {path});
            EXPECT_EQ(interception.is_claimed, is_claimed) << path;
            EXPECT_EQ(interception.notices, NoticeTuple{}) << "no check has completed";
        }
        EXPECT_EQ(checker->local_dirs_to_watch(), std::vector{local.path() / "hc"});
        EXPECT_EQ(checker->environment_dirs_to_watch(),
                  std::vector{std::filesystem::path(ENVIRONMENT_HEALTHCHECK_DIR)});
    }
    group.exit();
}

}  // namespace drovanel
