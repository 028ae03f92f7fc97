// The identity check of one request with its key cached: the whole `authenticate` (header, key
// lookup, RS256 verification, claims, and the user's settings read in a transaction of the in-memory
// database), the same without the settings read, and a bare OpenSSL RS256 verification of the same
// token, which nothing can go below.
#include <chrono>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/models/json.hpp"
#include "core/utils/files.hpp"
#include "database/database_urls.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "test_support/signing_keys.hpp"
#include "web/auth/user_session.hpp"

namespace drovanel::auth_bench {

struct Fixture {
    TemporaryFolder folder;
    DrovanelSettings settings;
    std::string token;

    Fixture() {
        const std::filesystem::path key_file = folder.path() / "public.pem";
        std::ofstream(key_file) << test::SigningKey::shared().public_pem();
        settings.JWT_PUBLIC_KEY_PATH = key_file.string();
        const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        const json::Json claims{{"sub", "ada@example.com"},
                                {"usr", "user-ada"},
                                {"org", json::Json::array({"org-1"})},
                                {"aud", settings.AUTHENTIK_CLIENT_ID},
                                {"exp", now + 24 * 3600}};
        token = test::SigningKey::shared().sign_rs256(R"({"alg":"RS256","typ":"JWT"})", claims.dump());
    }
};

void BM_Authenticate(benchmark::State& state) {
    Fixture fixture;
    auto data_model = std::make_shared<SQLDataModelService>(database::create_new_engine("sqlite:///:memory:"),
                                                            std::make_shared<ConcurrencyGroup>("data_model"));
    data_model->run([&] {
        // The key file is read and the settings row stored before the first measured call.
        web::authenticate(fixture.token, *data_model, RequestID(), fixture.settings);
        for (auto _ : state)
            benchmark::DoNotOptimize(
                web::authenticate(fixture.token, *data_model, RequestID(), fixture.settings));
    });
    state.SetLabel("authenticate, key cached, settings read in SQLite in memory");
}
BENCHMARK(BM_Authenticate)->Unit(benchmark::kMicrosecond);

void BM_VerifyWithCachedKey(benchmark::State& state) {
    Fixture fixture;
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        const json::Json header = web::read_token_header(fixture.token);
        const web::PublicKey key = web::get_public_key(fixture.settings, std::nullopt);
        benchmark::DoNotOptimize(
            web::verify_token(fixture.token, key, fixture.settings.AUTHENTIK_CLIENT_ID, now));
    }
    state.SetLabel("header, cached key, RS256 and claims; no storage");
}
BENCHMARK(BM_VerifyWithCachedKey)->Unit(benchmark::kMicrosecond);

void BM_BareRs256Verification(benchmark::State& state) {
    Fixture fixture;
    const std::string pem = test::SigningKey::shared().public_pem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const std::size_t dot = fixture.token.rfind('.');
    const std::string input = fixture.token.substr(0, dot);
    const std::string signature = test::SigningKey::shared().signature_of(input);
    for (auto _ : state) {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key);
        benchmark::DoNotOptimize(EVP_DigestVerify(
            context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
            reinterpret_cast<const unsigned char*>(input.data()), input.size()));
        EVP_MD_CTX_free(context);
    }
    EVP_PKEY_free(key);
    state.SetLabel("EVP_DigestVerify of the same token, key parsed once");
}
BENCHMARK(BM_BareRs256Verification)->Unit(benchmark::kMicrosecond);

}  // namespace drovanel::auth_bench
