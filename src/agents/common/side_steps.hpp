#pragma once

// Steps of a turn that need nothing of each other, run together: each costs the turn a `docker exec`
// or a wait on the container, not work here.
//
//   run_beside(environment.concurrency_group(), [&] { update_usage(); }, [&] { wait_for_exit(); });

#include <functional>

#include "core/concurrency/concurrency_group.hpp"

namespace drovanel {

// Runs `side` on a worker of the group while `main` runs on the calling thread, and returns once
// both have ended. The failure of `side` leaves first, as it would have had `side` run before
// `main`; then that of `main`.
void run_beside(ConcurrencyGroup& group, const std::function<void()>& side,
                const std::function<void()>& main);

}  // namespace drovanel
