#include "core/llm/response_cache.hpp"

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::llm {
namespace {

using ::testing::HasSubstr;

CachedCostedLanguageModelResponse cached_response(std::string text) {
    CostedLanguageModelResponse costed{
        .usage = {.prompt_tokens_used = 10,
                  .completion_tokens_used = 3,
                  .dollars_used = 0.25,
                  .caching_info =
                      CachingInfo{.read_from_cache = 2,
                                  .provider_specific_data = AnthropicCachingInfo{.written_5m = 1}}},
        .responses =
            FrozenSequence<AnyLanguageModelResponse>{
                LanguageModelResponse{
                    .text = text, .token_count = 3, .stop_reason = ResponseStopReason::END_TURN},
                LanguageModelResponseWithThoughts{
                    {.text = "b", .token_count = 1, .stop_reason = ResponseStopReason::MAX_TOKENS},
                    ThoughtResponse{.text = "hmm", .completion_tokens = 4}},
                LanguageModelResponseWithLogits{
                    {.text = "c", .token_count = 1, .stop_reason = ResponseStopReason::STOP_SEQUENCE},
                    FrozenSequence<FrozenSequence<TokenProbability>>{FrozenSequence<TokenProbability>{
                        TokenProbability{.token = "c", .log_probability = -0.5}}}},
            },
    };
    CachedCostedLanguageModelResponse cached;
    cached.response = costed;
    cached.inputs = LanguageModelCompleteInputs{.prompt = "Say hi", .params = {.max_tokens = 5}};
    return cached;
}

class ResponseCacheTest : public ::testing::Test {
  protected:
    test::TempDir folder_;
    ResponseCache<CachedCostedLanguageModelResponse> cache_{folder_.path()};
};

TEST_F(ResponseCacheTest, StoredResponseReadsBackEqualAndAbsentKeysMiss) {
    const auto value = cached_response("hi");
    const auto fallback = cached_response("default");
    cache_.run([&](auto& open) {
        EXPECT_TRUE(open.set("key", value));
        EXPECT_EQ(open.get("key"), value);
        EXPECT_EQ(open.get("other"), std::nullopt);
        EXPECT_EQ(open.get("other", fallback), fallback);
        EXPECT_THAT(open.get_all_keys(), ::testing::ElementsAre("key"));
        EXPECT_TRUE(open.remove("key"));
        EXPECT_EQ(open.get("key"), std::nullopt);
    });
    EXPECT_THROW(cache_.get("key"), CacheClosedError);
}

TEST_F(ResponseCacheTest, CorruptOrTruncatedEntriesAreLoggedMisses) {
    const auto value = cached_response("hi");
    cache_.run([&](auto& open) { open.set("key", value); });
    const auto entry = DiskStore(folder_.path()).entry_path("key");
    std::ifstream in(entry);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();

    std::string flipped = whole;
    flipped[flipped.find("\\\"hi\\\"") + 3] = 'o';  // valid JSON, wrong digest
    const struct {
        const char* name;
        std::string content;
    } rows[] = {
        {"truncated", whole.substr(0, whole.size() / 2)},
        {"empty", ""},
        {"a byte changed", flipped},
        {"not an entry", R"({"key":"key"})"},
        {"value of another type", R"({"key":"key","digest":")" + sha256_hex("1") + R"(","value":"1"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(entry, std::ios::trunc) << row.content;
        test::LogCapture logs;
        cache_.run([&](auto& open) { EXPECT_EQ(open.get("key"), std::nullopt); });
        EXPECT_THAT(logs.messages(),
                    ::testing::Contains(HasSubstr("Ignoring unreadable response cache entry")));
    }
}

TEST_F(ResponseCacheTest, ConcurrentWritersOfOneKeyLeaveOneWholeEntry) {
    constexpr int kWriters = 8;
    constexpr int kWritesEach = 20;
    std::vector<CachedCostedLanguageModelResponse> values;
    // Values of different sizes, so that a mix of two would not parse or match its digest.
    for (int i = 0; i < kWriters; ++i)
        values.push_back(cached_response(std::string(1000 * (i + 1), 'a' + i)));
    cache_.run([&](auto& open) {
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.emplace_back([&, i] {
                for (int n = 0; n < kWritesEach; ++n) open.set("shared", values[i]);
            });
        }
        for (auto& writer : writers) writer.join();
        const auto stored = open.get("shared");
        ASSERT_TRUE(stored.has_value());
        EXPECT_THAT(values, ::testing::Contains(*stored));
    });
    std::vector<std::string> left;
    for (const auto& file : std::filesystem::directory_iterator(folder_.path()))
        left.push_back(file.path().filename());
    EXPECT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
}

TEST_F(ResponseCacheTest, SecretsAreMaskedBeforeTheyReachTheDisk) {
    CachedCostedLanguageModelResponse failed;
    failed.error =
        "401 from https://api.example.com: Authorization: Bearer abc.def.ghi; x-api-key: sk-ant-api03-"
        "AAAAAAAAAAAAAAAAAAAAAAAA sent";
    failed.inputs = LanguageModelStreamInputs{.prompt = "use key sk-proj-BBBBBBBBBBBBBBBBBBBB please"};
    cache_.run([&](auto& open) {
        open.set("k", failed);
        const auto stored = open.get("k");
        ASSERT_TRUE(stored.has_value());
        EXPECT_THAT(*stored->error, HasSubstr("Authorization: [redacted]"));
    });
    std::ifstream in(DiskStore(folder_.path()).entry_path("k"));
    const std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* secret : {"abc.def.ghi", "AAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBB"}) {
        SCOPED_TRACE(secret);
        EXPECT_THAT(on_disk, ::testing::Not(HasSubstr(secret)));
    }
}

TEST_F(ResponseCacheTest, EntriesLapseAfterExpireAndKeepTheirTag) {
    Timestamp now = get_current_time();
    auto store = std::make_shared<DiskStore>(folder_.path(), StoreOptions{.now = [&] { return now; }});
    ResponseCache<CachedCostedLanguageModelResponse> cache(store);
    const auto value = cached_response("hi");
    cache.run([&](auto& open) {
        EXPECT_TRUE(open.set("lapsing", value, {.expire = std::chrono::seconds(60), .tag = "run-7"}));
        EXPECT_TRUE(open.set("lasting", value, {.read = true}));
        const auto hit = open.get_entry("lapsing", {.expire_time = true, .tag = true});
        ASSERT_TRUE(hit.has_value());
        EXPECT_EQ(hit->value, value);
        EXPECT_EQ(hit->expire_time, now + std::chrono::seconds(60));
        EXPECT_EQ(hit->tag, "run-7");
        // Without asking, neither comes along; with `read` the stored text does, not decoded.
        const auto plain = open.get_entry("lapsing", {});
        EXPECT_EQ(plain->expire_time, std::nullopt);
        EXPECT_EQ(plain->tag, std::nullopt);
        const auto raw = open.get_entry("lapsing", {.read = true});
        EXPECT_EQ(raw->value, std::nullopt);
        EXPECT_EQ(typed_json::deserialize_from_json_with_type<CachedCostedLanguageModelResponse>(*raw->text),
                  value);

        now += std::chrono::seconds(59);
        EXPECT_TRUE(open.get("lapsing").has_value());
        now += std::chrono::seconds(1);
        EXPECT_EQ(open.get("lapsing"), std::nullopt);
        EXPECT_THAT(open.get_all_keys(), ::testing::ElementsAre("lasting"));
        EXPECT_EQ(open.get_entry("lasting", {.expire_time = true})->expire_time, std::nullopt);
    });
    EXPECT_FALSE(std::filesystem::exists(store->entry_path("lapsing")));
}

TEST_F(ResponseCacheTest, TransientDiskFailuresAreTriedAgainOnlyWithRetry) {
    std::map<std::string, int> failures_left;
    int error_number = EBUSY;
    auto store = std::make_shared<DiskStore>(
        folder_.path(), StoreOptions{.before_file_operation = [&](std::string_view operation) {
            if (int& left = failures_left[std::string(operation)]; left > 0) {
                --left;
                throw std::system_error(error_number, std::generic_category(), "stand-in disk");
            }
        }});
    ResponseCache<CachedCostedLanguageModelResponse> cache(store);
    const auto value = cached_response("hi");
    cache.run([&](auto& open) {
        failures_left["write"] = 2;
        EXPECT_FALSE(open.set("k", value));
        EXPECT_FALSE(std::filesystem::exists(store->entry_path("k")));
        EXPECT_TRUE(open.set("k", value, {.retry = true}));  // one failure left, then through

        failures_left["read"] = 1;
        EXPECT_EQ(open.get("k"), std::nullopt);
        failures_left["read"] = kStoreAttempts - 1;
        EXPECT_EQ(open.get("k", GetOptions{.retry = true}), value);
        failures_left["read"] = kStoreAttempts;
        EXPECT_EQ(open.get("k", GetOptions{.retry = true}), std::nullopt);

        // Only transient failures are taken in stride.
        error_number = EACCES;
        failures_left["write"] = 1;
        EXPECT_THROW(open.set("k", value, {.retry = true}), std::system_error);
    });
}

TEST_F(ResponseCacheTest, WritesPastTheSizeLimitAreRefusedAndNothingIsEvicted) {
    const auto value = cached_response("hi");
    std::uintmax_t entry_size = 0;
    {
        const test::TempDir probe;
        DiskStore measuring(probe.path());
        ResponseCache<CachedCostedLanguageModelResponse> sizing(std::make_shared<DiskStore>(probe.path()));
        sizing.run([&](auto& open) { open.set("first", value); });
        entry_size = std::filesystem::file_size(measuring.entry_path("first"));
    }
    // Room for one entry and a half; a second store on the folder counts what is already there.
    ResponseCache<CachedCostedLanguageModelResponse> cache(
        std::make_shared<DiskStore>(folder_.path(), StoreOptions{.size_limit = entry_size * 3 / 2}));
    cache.run([&](auto& open) {
        EXPECT_TRUE(open.set("first", value));
        EXPECT_FALSE(open.set("second", value));
        EXPECT_EQ(open.get("first"), value);
        EXPECT_EQ(open.get("second"), std::nullopt);
        // Replacing an entry counts what it frees.
        EXPECT_TRUE(open.set("first", value));
        EXPECT_TRUE(open.remove("first"));
        EXPECT_TRUE(open.set("second", value));
    });
    ResponseCache<CachedCostedLanguageModelResponse> reopened(
        std::make_shared<DiskStore>(folder_.path(), StoreOptions{.size_limit = entry_size * 3 / 2}));
    reopened.run([&](auto& open) { EXPECT_FALSE(open.set("third", value)); });
}

TEST_F(ResponseCacheTest, GetAllRunsItsGetsAtOnceAndKeepsTheKeysOrder) {
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0;
    int most_in_flight = 0;
    bool is_gathering = false;
    auto store = std::make_shared<DiskStore>(
        folder_.path(), StoreOptions{.before_file_operation = [&](std::string_view operation) {
            if (operation != "read") return;
            std::unique_lock lock(mutex);
            if (!is_gathering) return;
            most_in_flight = std::max(most_in_flight, ++in_flight);
            changed.notify_all();
            // Each read waits until all three are under way (bounded, so sequential gets would not hang).
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return most_in_flight >= 3; });
            --in_flight;
        }});
    ResponseCache<CachedCostedLanguageModelResponse> cache(store);
    const auto a = cached_response("a");
    const auto c = cached_response("c");
    cache.run([&](auto& open) {
        open.set("a", a);
        open.set("c", c);
        {
            const std::lock_guard lock(mutex);
            is_gathering = true;
        }
        const auto all = open.get_all({"c", "absent", "a"});
        ASSERT_EQ(all.size(), 3U);
        EXPECT_EQ(all[0].first, "c");
        EXPECT_EQ(all[0].second, c);
        EXPECT_EQ(all[1].first, "absent");
        EXPECT_EQ(all[1].second, std::nullopt);
        EXPECT_EQ(all[2].second, a);
    });
    EXPECT_EQ(most_in_flight, 3);
}

TEST(RequestCacheKeyTest, KeyIsADigestOfTheFullRequest) {
    const LanguageModelCompleteInputs inputs{.prompt = "p", .params = {.temperature = 0.2}};
    EXPECT_EQ(request_cache_key(inputs), request_cache_key(inputs));
    EXPECT_EQ(request_cache_key(inputs).size(), 64u);
    for (const auto& changed : {with(inputs, &LanguageModelCompleteInputs::prompt, std::string("q")),
                                with(inputs, &LanguageModelCompleteInputs::network_failure_count, 1LL),
                                evolve(inputs, [](auto& draft) { draft.params.seed = 1; })}) {
        EXPECT_NE(request_cache_key(changed), request_cache_key(inputs));
    }
}

TEST(CachedResponseTest, ExactlyOneOfResponseOrError) {
    register_llm_typed_types();
    CachedCountTokensResponse both;
    both.response = CountTokensResponse{.input_tokens = 1};
    both.error = "e";
    EXPECT_THAT([&] { both.validate(); },
                ::testing::ThrowsMessage<ValueError>("Must provide exactly one of response or error"));
    CachedCountTokensResponse neither;
    EXPECT_THROW(neither.validate(), ValueError);
    // A stored entry holding both is refused when read.
    const std::string text = typed_json::serialize_to_json(both);
    EXPECT_THROW(typed_json::deserialize_from_json_with_type<CachedCountTokensResponse>(text),
                 typed_json::SerializationError);
}

TEST(StopReasonTest, NotFinishedOnlyForFilterLimitAndError) {
    for (auto [reason, expected] : {std::pair{ResponseStopReason::END_TURN, false},
                                    {ResponseStopReason::MAX_TOKENS, true},
                                    {ResponseStopReason::CONTENT_FILTER, true},
                                    {ResponseStopReason::ERROR, true},
                                    {ResponseStopReason::TOOL_CALLS, false}}) {
        SCOPED_TRACE(stored_value(reason));
        EXPECT_EQ(response_not_finished(reason), expected);
    }
}

TEST(InMemoryCacheTest, PositionsAreKeys) {
    InMemoryCache<int> cache({10, 20, 30});
    EXPECT_EQ(cache.get("2"), 30);
    EXPECT_THROW(cache.get("3"), std::out_of_range);
    EXPECT_EQ(cache.get_all({"x"}).size(), 3u);
    EXPECT_THAT(cache.get_all_keys(), ::testing::ElementsAre("0", "1", "2"));
}

}  // namespace
}  // namespace drovanel::llm
