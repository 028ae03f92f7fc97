// The buffers kept for large answers: one taken never shows an earlier answer's text, and what is
// kept stays bounded.

#include "web/http_records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel::web {
namespace {

std::string written(std::size_t capacity, char fill) {
    std::string text;
    text.reserve(capacity);
    text.assign(capacity / 2, fill);
    return text;
}

std::vector<std::string> take_all() {
    std::vector<std::string> taken;
    while (true) {
        std::string buffer = take_answer_buffer();
        if (buffer.capacity() == std::string().capacity()) return taken;
        taken.push_back(std::move(buffer));
    }
}

TEST(AnswerBufferTest, ATakenBufferIsEmptyAndOnlyAFewOfBoundedSizeAreKept) {
    take_all();
    const struct {
        const char* name;
        std::vector<std::size_t> given;
        std::vector<std::size_t> kept;
    } cases[] = {
        {"a large answer's buffer is kept whole", {1 << 20}, {1 << 20}},
        {"a small one comes from the allocator's free lists", {4096}, {}},
        {"a huge one is freed, not held", {8 << 20}, {}},
        {"no more than a few are held",
         {1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20},
         {1 << 20, 1 << 20, 1 << 20, 1 << 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t capacity : c.given) give_back_answer_buffer(written(capacity, 'x'));
        std::vector<std::size_t> kept;
        for (const std::string& buffer : take_all()) {
            EXPECT_EQ(buffer, "");
            kept.push_back(buffer.capacity());
        }
        EXPECT_EQ(kept.size(), c.kept.size());
        for (std::size_t i = 0; i < kept.size() && i < c.kept.size(); ++i) EXPECT_GE(kept[i], c.kept[i]);
    }
}

}  // namespace
}  // namespace drovanel::web
