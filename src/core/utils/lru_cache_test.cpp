#include "core/utils/lru_cache.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel {
namespace {

std::vector<std::string> keys(const LruCache<std::string, int>& cache) {
    std::vector<std::string> out;
    for (const auto& [key, value] : cache) out.push_back(key);
    return out;
}

TEST(LruCache, ForgetsTheLeastRecentlyUsedEntryPastItsCapacity) {
    LruCache<std::string, int> cache(2);
    cache.put("a", 1);
    cache.put("b", 2);
    ASSERT_NE(cache.get("a"), nullptr);  // "b" is now the least recently used
    cache.put("c", 3);
    EXPECT_EQ(keys(cache), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(cache.get("b"), nullptr);
    cache.put("a", 10);  // rewriting refreshes too
    cache.put("d", 4);
    EXPECT_EQ(keys(cache), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(*cache.get("a"), 10);  // reading refreshes as well
    EXPECT_EQ(keys(cache), (std::vector<std::string>{"d", "a"}));

    // A copy is independent and keeps the order.
    LruCache<std::string, int> copy = cache;
    copy.put("e", 5);
    EXPECT_EQ(keys(copy), (std::vector<std::string>{"a", "e"}));
    EXPECT_EQ(keys(cache), (std::vector<std::string>{"d", "a"}));
    EXPECT_TRUE(cache.erase("a"));
    EXPECT_FALSE(cache.erase("a"));
    EXPECT_EQ(cache.size(), 1U);
    using Cache = LruCache<std::string, int>;
    EXPECT_THROW(Cache(0), ValueError);
}

}  // namespace
}  // namespace drovanel
