#pragma once

// A local environment for tests of whatever runs in environments (git in an environment, agents,
// checks) and of the environment interface itself: a fresh sandbox, laid out as the local provider
// lays one out ("/code", "/telvo_addons/state" and "/telvo_addons/artifacts" made, all empty), in
// this process's temporary data folder. HOME points into that data folder too, so the environment's
// home folder and whatever its processes write there stay out of the user's own.
//
// The data folder is taken on the first call (see data_folder.hpp): a test whose program may read
// the data folder earlier takes it itself in its SetUpTestSuite. Sandboxes go with the data folder
// when the process ends.
//
// Link drovanel_test_environment into a test that uses it.

#include <memory>

#include "providers/local/local_environment.hpp"

namespace drovanel::test {

// The group outlives the environment; the check becomes the environment's provider health check.
std::unique_ptr<LocalEnvironment> make_host_folder_environment(
    ConcurrencyGroup& concurrency_group, ProviderHealthCheck provider_health_check = {});

}  // namespace drovanel::test
