#include "core/errors/deferred_text.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace drovanel {

TEST(DeferredText, IsWorkedOutOnceWhenFirstReadWhateverCopyAndThreadReadsIt) {
    std::atomic<int> made{0};
    const auto text = DeferredText::deferred([&made] {
        ++made;
        return std::string("worked out");
    });
    const DeferredText copy = text;
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(text.is_deferred());
    EXPECT_EQ(made, 0);

    std::vector<std::thread> readers;
    std::vector<std::string> read(8);
    for (std::size_t i = 0; i < read.size(); ++i) {
        readers.emplace_back([&, i] { read[i] = (i % 2 == 0 ? text : copy).str(); });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(made, 1);
    for (const auto& one : read) EXPECT_EQ(one, "worked out");
    EXPECT_EQ(fmt::format("[{}]", copy), "[worked out]");

    // A text in hand reads as it is; assigning one drops what was deferred.
    DeferredText reused = copy;
    reused.assign("plain");
    EXPECT_FALSE(reused.is_deferred());
    EXPECT_EQ(reused, "plain");
    EXPECT_EQ(copy, "worked out");
}

TEST(DeferredText, AFailureToWorkItOutBecomesTheText) {
    const auto text = DeferredText::deferred([]() -> std::string { throw std::runtime_error("no symbols"); });
    EXPECT_EQ(text, "[text not available: no symbols]");
}

}  // namespace drovanel
