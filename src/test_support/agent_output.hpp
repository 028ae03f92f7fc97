#pragma once

// Reading an agent's output in tests: every wait is on the agent's own signal (output_ready), so a
// test wakes when the agent has something and never polls.

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <vector>

#include "interfaces/agent_interface/agent.hpp"

namespace drovanel::test {

// Pops the agent's messages into `messages` until one for which `is_last` holds (true; what came with
// it in the same pop is kept too), or until the agent has finished with nothing more to give or
// `limit` has passed (false).
inline bool pop_until(Agent& agent, std::vector<AnyMessage>& messages,
                      const std::function<bool(const AnyMessage&)>& is_last,
                      std::chrono::duration<double> limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
        if (!agent.wait_for_messages(std::max(left.count(), 0.0))) return false;
        std::vector<AnyMessage> popped = agent.pop_messages();
        if (popped.empty() && agent.poll()) return false;
        const bool is_done = std::ranges::any_of(popped, is_last);
        std::ranges::move(popped, std::back_inserter(messages));
        if (is_done) return true;
    }
}

}  // namespace drovanel::test
