#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http/http_client.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::http::client_test {

using std::chrono::milliseconds;

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsAnyStatus) {
    test::HttpStandIn server;
    server.script({.status = 413, .body = "too big"});
    server.script({.status = 500, .body = "broken"});

    Response first = send({.method = "POST",
                           .url = server.base_url() + "/api/1/envelope/?x=1",
                           .headers = {{"X-Custom", "value"}},
                           .body = std::string(2'000'000, 'a')});
    Response second = send({.method = "PUT", .url = server.base_url() + "/bucket/key.txt", .body = "hello"});
    Response third = send({.url = server.base_url() + "/"});

    EXPECT_EQ(first.status, 413);
    EXPECT_EQ(first.body, "too big");
    EXPECT_EQ(second.status, 500);
    EXPECT_EQ(third.status, 200);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/1/envelope/?x=1");
    EXPECT_EQ(requests[0].headers["x-custom"], "value");
    EXPECT_EQ(requests[0].body.size(), 2'000'000U);
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].body, "hello");
    EXPECT_EQ(requests[2].method, "GET");
}

TEST(HttpClient, BodyFromAFileIsStreamedAndSignedOnRequest) {
    test::HttpStandIn server;
    const test::TempDir folder;
    std::string bytes;
    for (int i = 0; bytes.size() < 1'000'000; ++i) bytes += std::to_string(i) + ',';
    test::write_text(folder.path() / "object.tar", bytes);

    const Response stored = send({.method = "PUT",
                                  .url = server.base_url() + "/bucket/object.tar",
                                  .headers = {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}},
                                  .body = "ignored",
                                  .body_file = folder.path() / "object.tar",
                                  .aws_signature = {.provider = "aws:amz:us-west-2:s3",
                                                    .access_key_id = "AKIDEXAMPLE",
                                                    .secret_access_key = "secret"}});
    EXPECT_EQ(stored.status, 200);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].body, bytes);
    EXPECT_EQ(requests[0].headers["content-length"], std::to_string(bytes.size()));
    EXPECT_THAT(requests[0].headers["authorization"],
                ::testing::StartsWith("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"));
    EXPECT_THAT(requests[0].headers["authorization"], ::testing::HasSubstr("/us-west-2/s3/aws4_request"));
    EXPECT_THAT(requests[0].headers["authorization"], ::testing::HasSubstr("x-amz-content-sha256"));
    EXPECT_FALSE(requests[0].headers["x-amz-date"].empty());

    EXPECT_THROW(
        send({.method = "PUT", .url = server.base_url() + "/x", .body_file = folder.path() / "missing"}),
        HttpError);
    EXPECT_EQ(server.requests().size(), 1U);
}

TEST(HttpClient, SlowAnswerTimesOutWithinItsLimit) {
    test::HttpStandIn server;
    server.script({.delay = milliseconds(3000)});
    const auto start = std::chrono::steady_clock::now();
    try {
        send({.url = server.base_url() + "/slow", .timeout = milliseconds(200)});
        FAIL() << "expected a time-out";
    } catch (const HttpError& error) {
        EXPECT_TRUE(error.is_timeout());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
}

TEST(HttpClient, AnswerLongerThanTheCapFails) {
    struct Row {
        const char* name;
        std::size_t body_size;
        bool is_refused;
    };
    const std::vector<Row> rows = {
        {"at the cap", 100'000, false},
        {"one byte over the cap", 100'001, true},
        {"far over the cap", 5'000'000, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::HttpStandIn server;
        server.script({.body = std::string(row.body_size, 'x')});
        try {
            const Response response =
                send({.url = server.base_url() + "/big", .max_response_bytes = 100'000});
            EXPECT_FALSE(row.is_refused);
            EXPECT_EQ(response.body.size(), row.body_size);
        } catch (const HttpError& error) {
            EXPECT_TRUE(row.is_refused) << error.what();
            EXPECT_NE(std::string(error.what()).find("longer than 100000 bytes"), std::string::npos)
                << error.what();
            EXPECT_FALSE(error.is_timeout());
            EXPECT_TRUE(error.is_too_long());
        }
    }
}

TEST(HttpClient, AnswerHeadersComeInOrderAndRawBodiesAsSent) {
    test::HttpStandIn server;
    // Not valid gzip on purpose: any decoding attempt would fail or change the bytes.
    const std::string compressed("\x1f\x8b\x08\x00\x01\x02", 6);
    server.script({.body = compressed,
                   .headers = {{"Set-Cookie", "a=1; Path=/"},
                               {"Content-Encoding", "gzip"},
                               {"Set-Cookie", "b=2"},
                               {"X-Empty", ""}}});
    const Response response =
        send({.url = server.base_url() + "/c", .headers = {{"Accept-Encoding", "gzip"}}, .is_raw = true});
    EXPECT_EQ(response.body, compressed);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Set-Cookie", "a=1; Path=/"},
        {"Content-Encoding", "gzip"},
        {"Set-Cookie", "b=2"},
        {"X-Empty", ""},
        {"Content-Type", "application/json"},
        {"Content-Length", "6"},
        {"Connection", "close"},
    };
    EXPECT_EQ(response.headers, expected);
}

TEST(HttpClient, ZeroTimeOutIsTheShortestNotNone) {
    test::HttpStandIn server;
    server.set_default_answer({.delay = milliseconds(3000)});
    for (const auto& [name, request] : std::vector<std::pair<const char*, Request>>{
             {"whole exchange", {.timeout = milliseconds(0)}}, {"negative", {.timeout = milliseconds(-5)}}}) {
        SCOPED_TRACE(name);
        Request zero = request;
        zero.url = server.base_url() + "/slow";
        try {
            send(zero);
            ADD_FAILURE() << "expected a time-out";
        } catch (const HttpError& error) {
            EXPECT_TRUE(error.is_timeout()) << error.what();
        }
    }
}

TEST(HttpClient, RefusedConnectionFailsWithoutShowingCredentials) {
    int closed_port = 0;
    {
        test::HttpStandIn server;
        closed_port = server.port();
    }
    const std::string url = "http://someone:hunter2@127.0.0.1:" + std::to_string(closed_port) + "/x";
    try {
        send({.url = url, .timeout = milliseconds(2000)});
        FAIL() << "expected a failure";
    } catch (const HttpError& error) {
        const std::string text = error.what();
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        EXPECT_EQ(text.find("someone"), std::string::npos) << text;
        EXPECT_NE(text.find("[redacted]@127.0.0.1"), std::string::npos) << text;
        EXPECT_FALSE(error.is_timeout());
    }
}

}  // namespace drovanel::http::client_test
