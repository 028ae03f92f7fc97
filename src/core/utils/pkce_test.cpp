#include "core/utils/pkce.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel {

// RFC 7636 appendix B: the verifier's octets, the verifier and its S256 challenge.
TEST(Pkce, ChallengeMatchesTheRfcVector) {
    const std::vector<unsigned char> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                               125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                               191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    const std::string verifier = base64_url_without_padding(std::string(octets.begin(), octets.end()));
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pkce_code_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, Base64UrlPadsNothingForEveryRemainder) {
    struct Row {
        std::string bytes;
        std::string expected;
    };
    const std::vector<Row> rows = {{"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
                                   {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xff\xff\xfe", "___-"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(base64_url_without_padding(row.bytes), row.expected);
    }
}

TEST(Pkce, FreshValuesHaveTheirLengthsAndTheUrlSafeAlphabet) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::set<std::string> states;
    for (int i = 0; i < 20; ++i) {
        const PkceValues values = generate_pkce_verifier_challenge_and_state();
        EXPECT_EQ(values.state.size(), 43u);
        EXPECT_EQ(values.code_verifier.size(), 86u);
        EXPECT_EQ(values.code_challenge.size(), 43u);
        for (const std::string* text : {&values.state, &values.code_verifier, &values.code_challenge}) {
            EXPECT_EQ(text->find_first_not_of(alphabet), std::string::npos) << *text;
        }
        EXPECT_EQ(values.code_challenge, pkce_code_challenge(values.code_verifier));
        states.insert(values.state);
    }
    EXPECT_EQ(states.size(), 20u);
}

}  // namespace drovanel
