#include "core/threads/events.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace drovanel {

namespace events_test_detail {

using Clock = std::chrono::steady_clock;

// Sets `event` from another thread after `delay`.
class DelayedSetter {
  public:
    DelayedSetter(MutableEvent& event, std::chrono::milliseconds delay)
        : thread_([&event, delay] {
              std::this_thread::sleep_for(delay);
              event.set();
          }) {}
    ~DelayedSetter() { thread_.join(); }

  private:
    std::thread thread_;
};

}  // namespace events_test_detail

TEST(ShutdownEvent, IsSetByItselfOrAnyAncestorButNotByADescendant) {
    auto root = ShutdownEvent::build_root();
    auto child = ShutdownEvent::from_parent(root);
    auto grandchild = ShutdownEvent::from_parent(child);
    auto sibling = ShutdownEvent::from_parent(root);

    grandchild->set();
    EXPECT_TRUE(grandchild->is_set());
    EXPECT_FALSE(child->is_set());
    EXPECT_FALSE(root->is_set());

    child->set();
    EXPECT_FALSE(sibling->is_set());
    EXPECT_FALSE(root->is_set());

    root->set();
    EXPECT_TRUE(sibling->is_set());
}

TEST(ShutdownEvent, WaitWakesAtOnceWhenAGrandparentIsSet) {
    using events_test_detail::Clock;
    auto root = ShutdownEvent::build_root();
    auto grandchild = ShutdownEvent::from_parent(ShutdownEvent::from_parent(root));

    auto start = Clock::now();
    events_test_detail::DelayedSetter setter(*root, std::chrono::milliseconds(50));
    EXPECT_TRUE(grandchild->wait(Seconds(5)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(ShutdownEvent, WaitTimesOutWhenOnlyAChildIsSet) {
    using events_test_detail::Clock;
    auto parent = ShutdownEvent::build_root();
    auto child = ShutdownEvent::from_parent(parent);
    child->set();

    auto start = Clock::now();
    EXPECT_FALSE(parent->wait(std::chrono::milliseconds(200)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
}

TEST(ShutdownEvent, ACallersOwnEventIsSharedByEveryNodeBuiltOnIt) {
    auto own = std::make_shared<Event>();
    auto first = ShutdownEvent::from_parent(ShutdownEvent::build_root(), own);
    auto second = ShutdownEvent::from_parent(ShutdownEvent::build_root(), own);

    first->set();
    EXPECT_TRUE(own->is_set());
    EXPECT_TRUE(second->is_set());
}

TEST(ShutdownEvent, SeveralWaitersAreWokenTogether) {
    auto root = ShutdownEvent::build_root();
    auto left = ShutdownEvent::from_parent(root);
    auto right = ShutdownEvent::from_parent(root);
    bool left_woke = false;
    bool right_woke = false;
    {
        std::jthread left_waiter([&] { left_woke = left->wait(Seconds(5)); });
        std::jthread right_waiter([&] { right_woke = right->wait(Seconds(5)); });
        root->set();
    }
    EXPECT_TRUE(left_woke);
    EXPECT_TRUE(right_woke);
}

TEST(CompoundEvent, IsSetWhenAnyMemberIsSetIncludingThroughAnAncestor) {
    struct Row {
        std::string name;
        int member_to_set;  // 0: the plain event, 1: the shutdown node, 2: the node's parent
    };
    for (const Row& row : std::vector<Row>{{"plain event", 0}, {"shutdown node", 1}, {"node's parent", 2}}) {
        SCOPED_TRACE(row.name);
        auto plain = std::make_shared<Event>();
        auto parent = ShutdownEvent::build_root();
        auto node = ShutdownEvent::from_parent(parent);
        CompoundEvent compound({plain, node});
        EXPECT_FALSE(compound.is_set());

        MutableEvent* targets[] = {plain.get(), node.get(), parent.get()};
        events_test_detail::DelayedSetter setter(*targets[row.member_to_set], std::chrono::milliseconds(20));
        EXPECT_TRUE(compound.wait(Seconds(5)));
    }
}

TEST(CompoundEvent, RefusesAnEmptyList) {
    EXPECT_THROW(CompoundEvent({}), std::invalid_argument);
}

TEST(CallOnExit, ReportsHowTheBlockEnded) {
    std::exception_ptr reported = std::make_exception_ptr(1);
    int result = call_on_exit([&](std::exception_ptr failure) { reported = failure; }, [] { return 7; });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(reported, nullptr);

    EXPECT_THROW(call_on_exit([&](std::exception_ptr failure) { reported = failure; },
                              [] { throw std::runtime_error("block"); }),
                 std::runtime_error);
    ASSERT_NE(reported, nullptr);
    EXPECT_THROW(std::rethrow_exception(reported), std::runtime_error);
}

TEST(CallOnExit, TheBlocksFailureWinsOverTheCallbacks) {
    try {
        call_on_exit([](std::exception_ptr) { throw std::logic_error("callback"); },
                     [] { throw std::runtime_error("block"); });
        FAIL() << "nothing was thrown";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "block");
    }
}

}  // namespace drovanel

namespace drovanel::events_timeout_test {

TEST(Seconds, HugeWaitsAreCutInsteadOfOverflowing) {
    EXPECT_EQ(to_steady_duration(Seconds(-1)), std::chrono::steady_clock::duration::zero());
    EXPECT_GT(to_steady_duration(Seconds(1e300)), std::chrono::hours(24 * 365 * 30));
    EXPECT_EQ(to_steady_duration(Seconds(0.5)), std::chrono::milliseconds(500));
}

}  // namespace drovanel::events_timeout_test
