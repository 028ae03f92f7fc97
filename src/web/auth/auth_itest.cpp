// Identity tokens, sessions and the sign-in flow against real storage and a loopback identity
// provider that serves a key set made in the test and answers the token endpoint from a script.

#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "core/utils/constants.hpp"
#include "core/utils/pkce.hpp"
#include "database/database_urls.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/signing_keys.hpp"
#include "test_support/temp_dir.hpp"
#include "web/auth/identity_provider.hpp"
#include "web/auth/sign_in.hpp"
#include "web/auth/user_session.hpp"

namespace drovanel::web {
namespace {

using namespace std::chrono_literals;

constexpr int kServerError = 500;

std::string random_key_id() {
    std::random_device random;
    return fmt::format("key-{:08x}{:08x}", random(), random());
}

json::Json good_claims(const DrovanelSettings& settings) {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return json::Json{{"sub", "ada@example.com"},
                      {"usr", "user-ada"},
                      {"org", json::Json::array({"org-1", "org-2"})},
                      {"aud", settings.AUTHENTIK_CLIENT_ID},
                      {"exp", now + 600}};
}

json::Json rs256_header(const std::optional<std::string>& key_id) {
    json::Json header{{"alg", "RS256"}, {"typ", "JWT"}};
    if (key_id) header["kid"] = *key_id;
    return header;
}

std::string signed_token(const json::Json& claims, const std::optional<std::string>& key_id = std::nullopt) {
    return test::SigningKey::shared().sign_rs256(rs256_header(key_id).dump(), claims.dump());
}

// The percent-decoded pairs of a form body.
std::map<std::string, std::string> form_of(std::string_view body) {
    auto decode = [](std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') {
                out += ' ';
            } else if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> form;
    while (!body.empty()) {
        const std::size_t amp = body.find('&');
        const std::string_view part = body.substr(0, amp);
        const std::size_t equals = part.find('=');
        form[decode(part.substr(0, equals))] = decode(part.substr(equals + 1));
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    }
    return form;
}

// How a token ended: a session, refused as invalid (401), or a server failure (500).
enum class Outcome { SESSION, INVALID, SERVER_ERROR };

Outcome outcome_of(const std::function<void()>& call) {
    try {
        call();
        return Outcome::SESSION;
    } catch (const InvalidTokenError&) {
        return Outcome::INVALID;
    } catch (const HttpException& error) {
        return error.status() == 401 ? Outcome::INVALID : Outcome::SERVER_ERROR;
    } catch (const std::exception&) {
        return Outcome::SERVER_ERROR;
    }
}

struct TokenCase {
    const char* name;
    std::string token;
    Outcome outcome;
};

// The tokens every key source must judge alike; `key_id` names the signing key where the key set is used.
std::vector<TokenCase> token_table(const DrovanelSettings& settings,
                                   const std::optional<std::string>& key_id) {
    const json::Json claims = good_claims(settings);
    auto changed = [&](auto&& edit) {
        json::Json copy = claims;
        edit(copy);
        return copy;
    };
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::string tampered = signed_token(claims, key_id);
    {
        // The claims of another user under the first token's signature.
        const std::size_t first = tampered.find('.');
        const std::size_t second = tampered.find('.', first + 1);
        const std::string other = signed_token(changed([](json::Json& c) { c["usr"] = "user-eve"; }), key_id);
        const std::size_t other_first = other.find('.');
        const std::size_t other_second = other.find('.', other_first + 1);
        tampered = tampered.substr(0, first + 1) +
                   other.substr(other_first + 1, other_second - other_first - 1) + tampered.substr(second);
    }
    json::Json hs256_header{{"alg", "HS256"}, {"typ", "JWT"}};
    json::Json none_header{{"alg", "none"}, {"typ", "JWT"}};
    if (key_id) {
        hs256_header["kid"] = *key_id;
        none_header["kid"] = *key_id;
    }
    return {
        {"valid", signed_token(claims, key_id), Outcome::SESSION},
        {"audience in a list",
         signed_token(changed([&](json::Json& c) {
                          c["aud"] = {"other", settings.AUTHENTIK_CLIENT_ID};
                      }),
                      key_id),
         Outcome::SESSION},
        {"no audience, expiry or start",
         signed_token(changed([](json::Json& c) {
                          c.erase("aud");
                          c.erase("exp");
                      }),
                      key_id),
         Outcome::SESSION},
        // HMAC keyed with the public key: the classic confusion of algorithms.
        {"HS256",
         test::sign_hs256(hs256_header.dump(), claims.dump(), test::SigningKey::shared().public_pem()),
         Outcome::INVALID},
        {"alg none", test::unsigned_token(none_header.dump(), claims.dump()), Outcome::INVALID},
        {"tampered claims", tampered, Outcome::INVALID},
        {"signed by another key", test::SigningKey().sign_rs256(rs256_header(key_id).dump(), claims.dump()),
         Outcome::INVALID},
        {"expired", signed_token(changed([&](json::Json& c) { c["exp"] = now - 1; }), key_id),
         Outcome::INVALID},
        {"expiry not a number", signed_token(changed([&](json::Json& c) { c["exp"] = "soon"; }), key_id),
         Outcome::INVALID},
        {"not valid yet", signed_token(changed([&](json::Json& c) { c["nbf"] = now + 120; }), key_id),
         Outcome::INVALID},
        {"wrong audience", signed_token(changed([](json::Json& c) { c["aud"] = "another-client"; }), key_id),
         Outcome::INVALID},
        {"empty org", signed_token(changed([](json::Json& c) { c["org"] = json::Json::array(); }), key_id),
         Outcome::INVALID},
        {"no sub", signed_token(changed([](json::Json& c) { c.erase("sub"); }), key_id), Outcome::INVALID},
        {"no usr", signed_token(changed([](json::Json& c) { c.erase("usr"); }), key_id), Outcome::INVALID},
        {"not a token", "not-a-token", Outcome::INVALID},
        {"two parts", "e30.e30", Outcome::INVALID},
        {"sub not an e-mail address", signed_token(changed([](json::Json& c) { c["sub"] = "ada"; }), key_id),
         Outcome::SERVER_ERROR},
        {"empty usr", signed_token(changed([](json::Json& c) { c["usr"] = ""; }), key_id),
         Outcome::SERVER_ERROR},
        {"empty first org",
         signed_token(changed([](json::Json& c) {
                          c["org"] = {"", "org-2"};
                      }),
                      key_id),
         Outcome::SERVER_ERROR},
    };
}

// A started data model service on a database of the test's backend.
class AuthStorageTest : public test::DatabaseTest {
  protected:
    void SetUp() override {
        test::DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        services_.data_model_service = std::make_shared<SQLDataModelService>(
            database::create_new_engine(url()), std::make_shared<ConcurrencyGroup>("test"));
        std::ofstream(key_file()) << test::SigningKey::shared().public_pem();
        settings_.JWT_PUBLIC_KEY_PATH = key_file().string();
    }

    std::filesystem::path key_file() const { return folder().path() / "public.pem"; }

    template <class Body>
    void with_service(Body&& body) {
        services_.data_model_service->run([&] { body(*services_.data_model_service); });
    }

    struct Services {
        std::shared_ptr<DataModelService> data_model_service;
    };
    Services services_;
    DrovanelSettings settings_;
};

TEST_P(AuthStorageTest, TokensFromTheKeyFileAreJudgedByTheirSignatureTimesAudienceAndClaims) {
    with_service([&](DataModelService& data_model) {
        for (const TokenCase& c : token_table(settings_, std::nullopt)) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(outcome_of([&] { authenticate(c.token, data_model, RequestID(), settings_); }),
                      c.outcome);
        }
        const RequestID request_id;
        const UserSession session =
            authenticate(signed_token(good_claims(settings_)), data_model, request_id, settings_);
        EXPECT_EQ(session.user_email, "ada@example.com");
        EXPECT_EQ(session.user_reference, UserReference("user-ada"));
        EXPECT_EQ(session.organization_reference, OrganizationReference("org-1"));
        EXPECT_EQ(session.request_id, request_id);
        EXPECT_FALSE(session.is_anonymous());
        EXPECT_TRUE(session.logger_kwargs.empty());
    });
}

TEST_P(AuthStorageTest, ASessionResolvesFromTheBearerHeaderOrTheJwtParameterElseAnonymouslyWhenAllowed) {
    with_service([&](DataModelService& data_model) {
        const std::string ada = signed_token(good_claims(settings_));
        json::Json bob_claims = good_claims(settings_);
        bob_claims["usr"] = "user-bob";
        bob_claims["sub"] = "bob@example.com";
        const std::string bob = signed_token(bob_claims);
        auto request = [](std::optional<std::string> authorization, std::optional<std::string> jwt) {
            HttpRequest r{.path = "/api/v1/auth/me"};
            if (authorization) r.headers.add("Authorization", *authorization);
            if (jwt) r.query["jwt"] = *jwt;
            return r;
        };
        struct Case {
            const char* name;
            HttpRequest request;
            RequestKind kind;
            bool is_anonymous_allowed;
            std::optional<std::string> user;  // the session's user; absent: 401 with `detail`
            std::string detail;
        };
        const std::vector<Case> cases = {
            {"bearer beats jwt", request("Bearer " + ada, bob), RequestKind::HTTP, false, "user-ada", ""},
            {"scheme in any case", request("bEaReR " + ada, std::nullopt), RequestKind::HTTP, false,
             "user-ada", ""},
            {"jwt parameter", request(std::nullopt, bob), RequestKind::HTTP, false, "user-bob", ""},
            {"empty bearer falls back to jwt", request("Bearer ", bob), RequestKind::HTTP, false, "user-bob",
             ""},
            {"other scheme falls back to jwt", request("Basic " + ada, bob), RequestKind::HTTP, false,
             "user-bob", ""},
            {"websocket reads jwt only", request("Bearer " + ada, bob), RequestKind::WEBSOCKET, false,
             "user-bob", ""},
            {"anonymous", request(std::nullopt, std::nullopt), RequestKind::HTTP, true, "777777777", ""},
            {"anonymous off", request(std::nullopt, std::nullopt), RequestKind::HTTP, false, std::nullopt,
             "Missing credentials."},
            {"websocket anonymous off, bearer only", request("Bearer " + ada, std::nullopt),
             RequestKind::WEBSOCKET, false, std::nullopt, "Missing credentials."},
            {"jwt not a token", request(std::nullopt, "x"), RequestKind::HTTP, false, std::nullopt,
             "Invalid token"},
            {"invalid token refused with anonymous on", request("Bearer x.y.z", std::nullopt),
             RequestKind::HTTP, true, std::nullopt, "Invalid token"},
            {"empty jwt is a token", request(std::nullopt, ""), RequestKind::HTTP, true, std::nullopt,
             "Invalid token"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            DrovanelSettings settings = settings_;
            settings.ALLOW_ANONYMOUS_USERS = c.is_anonymous_allowed;
            try {
                const UserSession session =
                    resolve_user_session(c.request, c.kind, settings, data_model, nullptr);
                ASSERT_TRUE(c.user.has_value()) << "resolved as " << session.user_reference;
                EXPECT_EQ(session.user_reference.str(), *c.user);
                EXPECT_EQ(session.logger_kwargs.at("user_reference"), *c.user);
                EXPECT_EQ(session.logger_kwargs.at("route"), "/api/v1/auth/me");
                EXPECT_EQ(session.logger_kwargs.at("request_id"), session.request_id.str());
            } catch (const HttpException& error) {
                ASSERT_FALSE(c.user.has_value()) << error.detail();
                EXPECT_EQ(error.status(), 401);
                EXPECT_EQ(error.detail(), c.detail);
                EXPECT_EQ(error.headers().get("www-authenticate"), "Bearer");
            }
        }
    });
}

TEST_P(AuthStorageTest, TheSessionCarriesTheClientsRequestIdIntoItsTransactionsAndAnUnparsableOneFails) {
    with_service([&](DataModelService& data_model) {
        const RequestID sent;
        HttpRequest request{.path = "/api/v1/projects"};
        request.headers.add("drovanel-request-id", sent.str());
        const UserSession session =
            resolve_user_session(request, RequestKind::HTTP, settings_, data_model, nullptr);
        EXPECT_EQ(session.request_id, sent);
        EXPECT_TRUE(session.is_anonymous());
        EXPECT_EQ(session.user_email, ANONYMOUS_USER_EMAIL);
        EXPECT_EQ(session.organization_reference, ANONYMOUS_ORGANIZATION_REFERENCE);
        session.open_transaction(services_, [&](DataModelTransaction& transaction) {
            EXPECT_EQ(transaction.request_id(), sent);
            // The settings row the session read was stored.
            EXPECT_EQ(transaction.get_user_settings(ANONYMOUS_USER_REFERENCE), session.user_settings);
        });
        // The same user again finds the same row.
        EXPECT_EQ(authenticate_anonymous(data_model, RequestID()).user_settings.object_id,
                  session.user_settings.object_id);

        test::LogCapture capture;
        session.contextualize([&] { log::info("inside"); });
        const auto records = capture.records();
        ASSERT_FALSE(records.empty());
        bool has_route = false;
        for (const auto& field : records.back().extra)
            has_route = has_route ||
                        (field.name == "route" && field.value == log::Value(std::string("/api/v1/projects")));
        EXPECT_TRUE(has_route);

        HttpRequest bad{.path = "/api/v1/projects"};
        bad.headers.add("Drovanel-Request-ID", "not-an-id");
        try {
            resolve_user_session(bad, RequestKind::HTTP, settings_, data_model, nullptr);
            ADD_FAILURE() << "resolved";
        } catch (const HttpException& error) {
            EXPECT_EQ(error.status(), kServerError);
            EXPECT_EQ(error.to_response().body, R"({"detail":"Internal Server Error"})");
        }
    });
}

TEST_P(AuthStorageTest, TheCurrentUserIsNullForTheAnonymousSession) {
    with_service([&](DataModelService& data_model) {
        EXPECT_EQ(current_user(authenticate_anonymous(data_model, RequestID())).body, "null");
        const HttpResponse me = current_user(
            authenticate(signed_token(good_claims(settings_)), data_model, RequestID(), settings_));
        EXPECT_EQ(me.status, 200);
        EXPECT_EQ(me.body, R"({"userReference":"user-ada","email":"ada@example.com"})");
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, AuthStorageTest, test::kAllDatabaseBackends, test::database_backend_name);

// The identity provider on loopback; the data model in memory, where storage is not the point.
class IdentityProviderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.AUTHENTIK_BASE_URL = provider_.base_url() + "/";
        data_model_ = std::make_shared<SQLDataModelService>(database::create_new_engine("sqlite:///:memory:"),
                                                            std::make_shared<ConcurrencyGroup>("test"));
    }

    void serve_key_set(const std::string& key_id) {
        provider_.set_default_answer({.body = R"({"keys":[{"kty":"EC","kid":"ec","crv":"P-256"},)" +
                                              test::SigningKey::shared().jwk(key_id) + "]}"});
    }

    template <class Body>
    void with_service(Body&& body) {
        data_model_->run([&] { body(*data_model_); });
    }

    // Runs a login and returns its state and verifier.
    std::pair<std::string, std::string> start_sign_in(const std::string& next_path = "/") {
        const HttpResponse redirect =
            login(HttpRequest{.query = {{"next_path", next_path}}}, settings_, store_);
        const std::string location = redirect.headers.get("location").value_or("");
        const std::string state = location.substr(location.rfind("state=") + 6);
        return {state, store_.get(state).value().code_verifier};
    }

    static HttpRequest callback(const std::string& code, const std::string& state) {
        return HttpRequest{.path = "/api/v1/auth/callback", .query = {{"code", code}, {"state", state}}};
    }

    test::HttpStandIn provider_;
    DrovanelSettings settings_;
    PKCEStore store_;
    std::shared_ptr<SQLDataModelService> data_model_;
};

TEST_F(IdentityProviderTest, TokensFromTheKeySetAreJudgedAlikeAndRefusedAlgorithmsCostNoFetch) {
    const std::string key_id = random_key_id();
    serve_key_set(key_id);
    with_service([&](DataModelService& data_model) {
        const std::vector<TokenCase> cases = token_table(settings_, key_id);
        for (const TokenCase& c : cases) {
            if (std::string_view(c.name) != "HS256" && std::string_view(c.name) != "alg none") continue;
            SCOPED_TRACE(c.name);
            EXPECT_EQ(outcome_of([&] { authenticate(c.token, data_model, RequestID(), settings_); }),
                      c.outcome);
        }
        EXPECT_TRUE(provider_.requests().empty());

        for (const TokenCase& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(outcome_of([&] { authenticate(c.token, data_model, RequestID(), settings_); }),
                      c.outcome);
        }
        ASSERT_EQ(provider_.requests().size(), 1u);
        EXPECT_EQ(provider_.requests()[0].target, "/application/o/drovanel-local/jwks/");

        // Unknown and missing key ids are failures of the server, and within the pause ask nothing.
        for (const std::optional<std::string>& other :
             {std::optional<std::string>(random_key_id()), std::optional<std::string>(random_key_id()),
              std::optional<std::string>()}) {
            try {
                authenticate(signed_token(good_claims(settings_), other), data_model, RequestID(), settings_);
                ADD_FAILURE() << "accepted";
            } catch (const PublicKeyUnavailableError& error) {
                if (other)
                    EXPECT_EQ(error.what(), fmt::format("No key found with ID {} in JWKS at {}", *other,
                                                        get_jwks_url(settings_)));
            }
        }
        EXPECT_EQ(provider_.requests().size(), 1u);
    });
}

TEST_F(IdentityProviderTest, AKeySetThatCannotBeFetchedIsAServerFailure) {
    provider_.set_default_answer({.status = 503, .body = "down"});
    with_service([&](DataModelService& data_model) {
        EXPECT_THROW(authenticate(signed_token(good_claims(settings_), random_key_id()), data_model,
                                  RequestID(), settings_),
                     PublicKeyUnavailableError);
    });
}

TEST_F(IdentityProviderTest, ACallbackExchangesTheCodeOnceAndRedirectsWithBothTokens) {
    test::LogCapture capture;
    const auto [state, verifier] = start_sign_in("/tasks/7");
    provider_.script({.status = 400, .body = R"({"error":"invalid_grant"})"});
    provider_.script({.body = R"({"access_token":"aaa.bbb.ccc","refresh_token":"r/+ &x=1","id_token":"i"})"});

    // A refused exchange keeps the sign-in: the same state works again.
    try {
        auth_callback(callback("code-1", state), settings_, store_);
        ADD_FAILURE() << "accepted";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_EQ(error.detail(), "Failed to exchange code for tokens");
    }
    const HttpResponse redirect = auth_callback(callback("code-2", state), settings_, store_);
    EXPECT_EQ(redirect.status, 307);
    EXPECT_EQ(redirect.headers.get("location"),
              "http://localhost:5174/tasks/7?accessToken=aaa.bbb.ccc&refreshToken=r%2F%2B%20%26x%3D1");

    ASSERT_EQ(provider_.requests().size(), 2u);
    const test::StandInRequest exchange = provider_.requests()[1];
    EXPECT_EQ(exchange.method, "POST");
    EXPECT_EQ(exchange.target, "/application/o/token/");
    EXPECT_EQ(exchange.headers.at("accept"), "application/json");
    EXPECT_EQ(form_of(exchange.body), (std::map<std::string, std::string>{
                                          {"grant_type", "authorization_code"},
                                          {"client_id", settings_.AUTHENTIK_CLIENT_ID},
                                          {"code", "code-2"},
                                          {"redirect_uri", "http://localhost:5050/api/v1/auth/callback"},
                                          {"code_verifier", verifier},
                                      }));

    // Used up: the same state is refused without asking the provider.
    try {
        auth_callback(callback("code-3", state), settings_, store_);
        ADD_FAILURE() << "accepted";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_EQ(error.detail(), "Invalid state or expired login");
    }
    EXPECT_EQ(provider_.requests().size(), 2u);

    for (const std::string& message : capture.messages()) {
        for (const std::string& secret : {state, verifier, std::string("code-2"), std::string("aaa.bbb.ccc")})
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
}

TEST_F(IdentityProviderTest, CallbacksRefusedBeforeOrByTheProvider) {
    struct Case {
        const char* name;
        std::optional<test::StandInAnswer> answer;  // absent: the provider is not asked
        HttpRequest request;
        int status;
        std::string detail;
    };
    const auto [state, verifier] = start_sign_in();
    const std::vector<Case> cases = {
        {"unknown state", std::nullopt, callback("c", "never-issued"), 400, "Invalid state or expired login"},
        {"empty code", std::nullopt, callback("", state), 400, "Missing code or state"},
        {"empty state", std::nullopt, callback("c", ""), 400, "Missing code or state"},
        {"no code", std::nullopt, HttpRequest{.query = {{"state", state}}}, 422,
         "Missing query parameter: code"},
        {"provider error status", test::StandInAnswer{.status = 503}, callback("c", state), 503,
         "Failed to exchange code for tokens"},
        {"provider redirect", test::StandInAnswer{.status = 302}, callback("c", state), 502,
         "Failed to exchange code for tokens"},
        {"answer without a refresh token", test::StandInAnswer{.body = R"({"access_token":"a"})"},
         callback("c", state), kServerError, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t asked = provider_.requests().size();
        if (c.answer) provider_.script(*c.answer);
        try {
            auth_callback(c.request, settings_, store_);
            ADD_FAILURE() << "accepted";
        } catch (const HttpException& error) {
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(error.detail(), c.detail);
        } catch (const std::exception&) {
            EXPECT_EQ(c.status, kServerError);
        }
        EXPECT_EQ(provider_.requests().size(), asked + (c.answer ? 1 : 0));
    }
    // Every refusal left the sign-in in place.
    EXPECT_TRUE(store_.get(state).has_value());
}

TEST_F(IdentityProviderTest, TwoInterleavedSignInsEachExchangeTheirOwnVerifier) {
    const auto [first_state, first_verifier] = start_sign_in("/one");
    const auto [second_state, second_verifier] = start_sign_in("/two");
    EXPECT_NE(first_verifier, second_verifier);
    provider_.set_default_answer({.body = R"({"access_token":"a","refresh_token":"r"})"});

    EXPECT_EQ(auth_callback(callback("c2", second_state), settings_, store_).headers.get("location"),
              "http://localhost:5174/two?accessToken=a&refreshToken=r");
    EXPECT_EQ(auth_callback(callback("c1", first_state), settings_, store_).headers.get("location"),
              "http://localhost:5174/one?accessToken=a&refreshToken=r");
    ASSERT_EQ(provider_.requests().size(), 2u);
    EXPECT_EQ(form_of(provider_.requests()[0].body).at("code_verifier"), second_verifier);
    EXPECT_EQ(form_of(provider_.requests()[1].body).at("code_verifier"), first_verifier);
}

TEST_F(IdentityProviderTest, AnExpiredSignInIsAnUnknownStateAndAsksNobody) {
    auto now = std::chrono::steady_clock::now();
    PKCEStore store([&] { return now; });
    const HttpResponse redirect = login(HttpRequest{}, settings_, store);
    const std::string location = redirect.headers.get("location").value_or("");
    const std::string state = location.substr(location.rfind("state=") + 6);
    now += kPendingSignInLifetime;
    try {
        auth_callback(callback("c", state), settings_, store);
        ADD_FAILURE() << "accepted";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.detail(), "Invalid state or expired login");
    }
    EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(IdentityProviderTest, RenewalTradesTheRefreshTokenForANewPair) {
    provider_.script({.body = R"({"access_token":"new-a","refresh_token":"new-r","expires_in":300})"});
    const HttpResponse renewed =
        renew_tokens(HttpRequest{.method = "POST", .body = R"({"refreshToken":"old-r"})"}, settings_);
    EXPECT_EQ(renewed.status, 200);
    EXPECT_EQ(renewed.body, R"({"accessToken":"new-a","refreshToken":"new-r"})");
    ASSERT_EQ(provider_.requests().size(), 1u);
    EXPECT_EQ(form_of(provider_.requests()[0].body),
              (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                  {"client_id", settings_.AUTHENTIK_CLIENT_ID},
                                                  {"refresh_token", "old-r"}}));

    provider_.script({.status = 401});
    try {
        renew_tokens(HttpRequest{.method = "POST", .body = R"({"refresh_token":"old-r"})"}, settings_);
        ADD_FAILURE() << "accepted";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.status(), 401);
        EXPECT_EQ(error.detail(), "Failed to refresh token");
    }
    try {
        renew_tokens(HttpRequest{.method = "POST", .body = R"({"token":"old-r"})"}, settings_);
        ADD_FAILURE() << "accepted";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.status(), 422);
    }
    EXPECT_EQ(provider_.requests().size(), 2u);
}

}  // namespace
}  // namespace drovanel::web
