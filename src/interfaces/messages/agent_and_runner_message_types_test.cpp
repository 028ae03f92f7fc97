// The round trip of the agent's and the runner's messages: apart from message_types_test.cpp, whose
// other families' samples would otherwise make it the longest compilation of the tests.

#include <gtest/gtest.h>

#include "interfaces/messages/message_types.hpp"
#include "test_support/message_samples.hpp"

namespace drovanel {

TEST(MessageTypes, EveryAgentAndRunnerMessageRoundTripsInBothKeyStylesAndKeepsTheInvariants) {
    test::expect_every_round_trip<AgentMessageUnion::Members>();
    test::expect_every_round_trip<RunnerMessageUnion::Members>();
}

}  // namespace drovanel
