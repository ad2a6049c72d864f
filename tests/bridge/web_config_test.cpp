// The web configuration file as tables of cases (accepted files and what they set; refused
// files and their file:line:column messages), and the bcrypt basic auth underneath.
#include "web_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "basic_auth.h"

using namespace bridge;

namespace {

// The certificates of make_test_certs.sh, made once for the suite in the build tree.
struct Scratch {
    std::string dir;
    // Runs at normal process exit, because certDir() keeps its Scratch as a function static. An
    // empty dir means that mkdtemp failed, so there is nothing to remove.
    ~Scratch() {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// Gives the absolute path of the certificate directory, or an empty string when making the
// directory or running the script failed. The function statics keep the outcome, failure included,
// so the script runs at most once per process. Tests that need the files first assert that the
// result is not empty.
std::string certDir() {
    static Scratch scratch;
    static std::string dir = [] {
        // mkdtemp overwrites the six X's in place, so the template must be a writable array and
        // not a pointer to a literal. It is a relative name, so the directory appears under the
        // working directory.
        char tmpl[] = "webcfg-certs-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return std::string();
        // With a null buffer glibc's getcwd allocates the result, hence the free below.
        char* cwd = getcwd(nullptr, 0);
        std::string d = std::string(cwd != nullptr ? cwd : ".") + "/" + tmpl;
        free(cwd);
        const std::string cmd = std::string("bash ") + CPCI_MAKE_TEST_CERTS + " " + d;
        // Recorded before the script runs, so that a directory left half filled by a failing
        // script is still removed by ~Scratch.
        scratch.dir = d;
        if (std::system(cmd.c_str()) != 0) return std::string();
        return d;
    }();
    return dir;
}

// Hashes each password once and then repeats the stored result. Cost 4 is the lowest bcrypt
// allows, which keeps building the case table quick.
std::string hashOf(const std::string& password) {
    static std::map<std::string, std::string> made;
    auto& h = made[password];
    if (h.empty()) h = makeBcryptHash(password, 4);
    return h;
}

}  // namespace

struct GoodCase {
    const char* name;
    std::string yaml;
    bool tls;
    ClientAuth clientAuth;
    // A piece that must occur somewhere in tls.priorities. An empty string is found at position 0
    // of any string, so such a row checks nothing about the priorities.
    const char* prioritiesHave;
    std::size_t users;
    std::size_t headers;
};

class GoodWebConfigs : public ::testing::TestWithParam<GoodCase> {};
TEST_P(GoodWebConfigs, AreRead) {
    ASSERT_FALSE(certDir().empty());
    const GoodCase& c = GetParam();
    WebConfig w;
    std::string error;
    // certDir() is the base for relative names, so "cert_file: server.crt" is read from that
    // directory, while "web.yml" names the source in messages.
    ASSERT_TRUE(parseWebConfig(c.yaml, "web.yml", certDir(), &w, &error)) << error;
    EXPECT_EQ(w.tls.enabled, c.tls);
    EXPECT_EQ(w.tls.clientAuth, c.clientAuth);
    EXPECT_NE(w.tls.priorities.find(c.prioritiesHave), std::string::npos) << w.tls.priorities;
    EXPECT_EQ(w.users.size(), c.users);
    EXPECT_EQ(w.headers.size(), c.headers);
    // The config carries the PEM text itself and not the file names, so both files have been read
    // by the time parsing returns.
    if (c.tls) {
        EXPECT_NE(w.tls.certPem.find("BEGIN CERTIFICATE"), std::string::npos);
        EXPECT_NE(w.tls.keyPem.find("PRIVATE KEY"), std::string::npos);
    }
}
// A tls_server_config with neither cert_file nor key_file is accepted and leaves TLS off, even
// with min_version set. In users_and_headers, substr(4) cuts the four characters $2b$ from bob's
// hash and $2y$ takes their place, so the row covers two prefixes. It counts 3 headers because
// http2 is a setting and not a header, and the lower-case x-content-type-options is accepted. The
// last argument makes a row's name the test's name, so names must be unique and use letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodWebConfigs,
    ::testing::Values(
        GoodCase{"empty", "", false, ClientAuth::None, "", 0, 0},
        GoodCase{"comment_only", "# nothing\n", false, ClientAuth::None, "", 0, 0},
        GoodCase{"tls", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n",
                 true, ClientAuth::None, "+VERS-TLS1.3:+VERS-TLS1.2", 0, 0},
        GoodCase{"tls_without_files_is_no_tls", "tls_server_config:\n  min_version: TLS13\n", false,
                 ClientAuth::None, "", 0, 0},
        GoodCase{"tls13_only",
                 "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                 "  min_version: TLS13\n",
                 true, ClientAuth::None, "NORMAL:-VERS-ALL:+VERS-TLS1.3", 0, 0},
        GoodCase{"mtls",
                 "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                 "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
                 "  client_allowed_sans: [client.example]\n",
                 true, ClientAuth::RequireAndVerify, "", 0, 0},
        GoodCase{
            "suites_and_curves",
            "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
            "  max_version: TLS12\n  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n"
            "  curve_preferences: [CurveP256, X25519]\n  prefer_server_cipher_suites: true\n",
            true, ClientAuth::None, ":+ECDHE-ECDSA:", 0, 0},
        GoodCase{"users_and_headers",
                 "basic_auth_users:\n  alice: " + hashOf("a") + "\n  bob: '" + "$2y$" +
                     hashOf("b").substr(4) +
                     "'\n"
                     "http_server_config:\n  http2: false\n  headers:\n"
                     "    X-Frame-Options: SameOrigin\n    x-content-type-options: nosniff\n"
                     "    Content-Security-Policy: \"default-src 'self'\"\n",
                 false, ClientAuth::None, "", 2, 3},
        GoodCase{"rate_limit", "rate_limit:\n  interval: 1s\n  burst: 5\n", false, ClientAuth::None,
                 "", 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

struct BadCase {
    const char* name;
    std::string yaml;
    std::string error;  // the whole message after "web.yml:"
};

class BadWebConfigs : public ::testing::TestWithParam<BadCase> {};
TEST_P(BadWebConfigs, AreRefusedWithTheirPlace) {
    ASSERT_FALSE(certDir().empty());
    const BadCase& c = GetParam();
    WebConfig w;
    // A user planted beforehand, so that the size check at the end shows whether a refused file
    // touched the output.
    w.users = {{"kept", "x"}};
    std::string error;
    ASSERT_FALSE(parseWebConfig(c.yaml, "web.yml", certDir(), &w, &error));
    std::string expected = std::string("web.yml:") + c.error;
    // The certificate directory gets a random name at run time, so a row writes DIR for it:
    // "cannot read DIR/nope.crt" gets the full path before the comparison. Just the first DIR is
    // replaced.
    const std::size_t dir = expected.find("DIR");
    if (dir != std::string::npos) expected.replace(dir, 3, certDir());
    EXPECT_EQ(error, expected);
    EXPECT_EQ(w.users.size(), 1u);  // nothing changed
}
// Lines and columns count from 1. An unknown key is reported at the key and a bad value at the
// value: in "  cert_file: nope.crt" two spaces, ten characters of key and colon and one more space
// put nope.crt at column 14. When half of the pair is missing, the place is that of the key that
// is there, 2:3. A pair that does not match is reported at the value of cert_file. The interval of
// 1 and 400 zeros lies beyond the range of a double, and the message must still repeat it in full.
INSTANTIATE_TEST_SUITE_P(
    Table, BadWebConfigs,
    ::testing::Values(
        BadCase{"unknown_top_key", "tls_server_config: {}\nbasic_auth: {}\n",
                "2:1: field basic_auth not found in web.Config"},
        BadCase{"unknown_tls_key", "tls_server_config:\n  cert_file: server.crt\n  certfile: x\n",
                "3:3: field certfile not found in tls_server_config"},
        BadCase{"key_alone", "tls_server_config:\n  key_file: server.key\n",
                "2:3: missing cert_file"},
        BadCase{"cert_alone", "tls_server_config:\n  cert_file: server.crt\n",
                "2:3: missing key_file"},
        BadCase{"no_such_file",
                "tls_server_config:\n  cert_file: nope.crt\n  key_file: server.key\n",
                "2:14: cannot read DIR/nope.crt"},
        BadCase{"mismatched_pair",
                "tls_server_config:\n  cert_file: server.crt\n  key_file: client.key\n",
                "2:14: certificate and key cannot be used: The certificate and the given key do "
                "not match."},
        BadCase{"bad_auth_type",
                "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                "  client_auth_type: Sometimes\n",
                "4:21: Invalid ClientAuth: Sometimes"},
        BadCase{"ca_without_policy",
                "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                "  client_ca_file: ca.crt\n",
                "4:19: Client CA's have been configured without a Client Auth Policy"},
        BadCase{"asking_without_ca",
                "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                "  client_auth_type: RequireAnyClientCert\n",
                "4:21: RequireAnyClientCert needs client_ca_file"},
        BadCase{"bad_version",
                "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                "  min_version: SSL3\n",
                "4:16: unknown TLS version: SSL3"},
        BadCase{"unknown_suite",
                "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                "  cipher_suites:\n    - TLS_FANCY\n",
                "5:7: unknown cipher suite: TLS_FANCY"},
        BadCase{"not_bcrypt", "basic_auth_users:\n  alice: plaintext\n",
                "2:10: the password of alice is not a bcrypt hash ($2a$, $2b$ or $2y$)"},
        BadCase{"header_not_allowed", "http_server_config:\n  headers:\n    Server: mine\n",
                "3:5: HTTP header Server can not be configured"},
        BadCase{"bad_nosniff",
                "http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
                "3:29: invalid value for X-Content-Type-Options. Expected one of: [\"nosniff\"], "
                "but got: \"sniff\""},
        BadCase{"http2_not_bool", "http_server_config:\n  http2: maybe\n",
                "2:10: http2 must be true or false"},
        BadCase{"bad_interval", "rate_limit:\n  interval: soon\n",
                "2:13: interval is not a duration: soon"},
        BadCase{"lone_dot_interval", "rate_limit:\n  interval: .s\n",
                "2:13: interval is not a duration: .s"},
        BadCase{"huge_interval", "rate_limit:\n  interval: 1" + std::string(400, '0') + "s\n",
                "2:13: interval is not a duration: 1" + std::string(400, '0') + "s"},
        BadCase{"not_yaml", "tls_server_config: [\n", "2:1: end of sequence flow not found"},
        BadCase{"top_not_mapping", "- a\n- b\n", "1:1: web.Config must be a mapping"}),
    [](const auto& p) { return std::string(p.param.name); });

// Unlike the tables, this goes through real files: server.crt is found because web.yml is written
// into the directory that holds it. checkWebConfigFile gives an empty string for a good file and
// the message otherwise.
TEST(WebConfigFile, PathsAreRelativeToTheFileAndCheckSaysWhatIsWrong) {
    ASSERT_FALSE(certDir().empty());
    const std::string path = certDir() + "/web.yml";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before loadWebConfig opens it.
    std::ofstream(path) << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
    WebConfig w;
    std::string error;
    EXPECT_TRUE(loadWebConfig(path, &w, &error)) << error;
    EXPECT_TRUE(w.tls.enabled);
    EXPECT_EQ(checkWebConfigFile(path), "");
    std::ofstream(path) << "\n\ntls_server_config:\n    bogus: 1\n";
    EXPECT_EQ(checkWebConfigFile(path), path + ":4:5: field bogus not found in tls_server_config");
    // A file that cannot be read has no place to point at, so the message has the path without
    // line and column.
    EXPECT_EQ(checkWebConfigFile(certDir() + "/absent.yml"),
              certDir() + "/absent.yml: cannot be read");
}

struct HashShape {
    const char* hash;
    bool bcrypt;
};
class BcryptShapes : public ::testing::TestWithParam<HashShape> {};
TEST_P(BcryptShapes, AreRecognised) {
    EXPECT_EQ(isBcryptHash(GetParam().hash), GetParam().bcrypt);
}
// The check looks at form alone; no password is involved. Refused in turn are a prefix outside
// $2a$, $2b$ and $2y$, a cost of 03, below bcrypt's minimum of 4, a hash of 59 characters where 60
// are needed, one with a final ! that is not in bcrypt's alphabet, a hash of another scheme, and
// an empty string.
INSTANTIATE_TEST_SUITE_P(
    Table, BcryptShapes,
    ::testing::Values(
        HashShape{"$2y$10$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi", true},
        HashShape{"$2b$04$abcdefghijklmnopqrstuu5Ptt3l7yUdTv0Wz0H1sjnIuXb6bTbmK", true},
        HashShape{"$2x$10$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi", false},
        HashShape{"$2y$03$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi", false},
        HashShape{"$2y$10$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeS", false},
        HashShape{"$2y$10$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeS!", false},
        HashShape{"$y$j9T$abc", false}, HashShape{"", false}));

struct AuthHeader {
    const char* header;
    bool ok;
    const char* user;
    const char* password;
};
class AuthHeaders : public ::testing::TestWithParam<AuthHeader> {};
TEST_P(AuthHeaders, AreParsed) {
    // Filled with a value that no row expects, so that the row with an empty user proves that the
    // parser stored an empty string and did not just leave the variable alone.
    std::string user = "?", password = "?";
    const AuthHeader& c = GetParam();
    ASSERT_EQ(parseBasicAuthorization(c.header, &user, &password), c.ok) << c.header;
    if (!c.ok) return;
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
}
// The scheme's case does not matter, a space after the token is tolerated, and the split comes at
// the first colon: user a has the password b:c. An empty user is accepted, while text without a
// colon, characters outside base64, padding before the end, another scheme and a missing token are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, AuthHeaders,
    ::testing::Values(AuthHeader{"Basic YWxpY2U6czNjcmV0", true, "alice", "s3cret"},
                      AuthHeader{"basic YWxpY2U6czNjcmV0 ", true, "alice", "s3cret"},
                      AuthHeader{"Basic YTpiOmM=", true, "a", "b:c"},
                      AuthHeader{"Basic OnB3", true, "", "pw"},
                      AuthHeader{"Basic YWxpY2U=", false, "", ""},  // no colon
                      AuthHeader{"Basic !!!!", false, "", ""},
                      AuthHeader{"Basic YQ=a", false, "", ""},
                      AuthHeader{"Bearer YWxpY2U6czNjcmV0", false, "", ""},
                      AuthHeader{"Basic", false, "", ""}, AuthHeader{"", false, "", ""}));

TEST(BasicAuth, ChecksEveryBcryptPrefixAndCachesSuccessOnly) {
    const std::string h = makeBcryptHash("s3cret", 4);
    ASSERT_TRUE(isBcryptHash(h)) << h;
    ASSERT_EQ(h.substr(0, 4), "$2b$");
    // The three hashes share salt, cost and digest and differ in the prefix alone, so the one
    // password must pass for each user.
    BasicAuth auth({{"a", "$2a$" + h.substr(4)}, {"b", h}, {"y", "$2y$" + h.substr(4)}});
    for (const char* user : {"a", "b", "y"}) {
        // The order of these calls counts: cached() must say no before any check and for a
        // password that has just failed, and yes once the right one has passed.
        EXPECT_FALSE(auth.cached(user, "s3cret"));
        EXPECT_FALSE(auth.check(user, "wrong")) << user;
        EXPECT_FALSE(auth.cached(user, "wrong"));
        EXPECT_TRUE(auth.check(user, "s3cret")) << user;
        EXPECT_TRUE(auth.cached(user, "s3cret"));
    }
    EXPECT_FALSE(auth.check("nobody", "s3cret"));
    EXPECT_FALSE(auth.check("a", ""));
    // The explicit length of 8 keeps the zero byte and the x after it. Code that took the password
    // as a C string would see just s3cret, which is right for user a and already cached by now.
    EXPECT_FALSE(auth.check("a", std::string("s3cret\0x", 8)));
}

TEST(BasicAuth, AnUnknownUserCostsABcryptRunToo) {
    // Not a timing goal: the dummy check must run bcrypt at all, which at cost 12 takes far
    // longer than a map lookup. One run for each, compared with each other.
    const std::string h = makeBcryptHash("pw", 12);
    ASSERT_FALSE(h.empty());
    BasicAuth auth({{"alice", h}});
    // Both users get a wrong password. Failures are not cached, so the time is that of a full
    // check and not of a cache hit.
    const auto time = [&](const char* user) {
        const auto start = std::chrono::steady_clock::now();
        auth.check(user, "wrong");
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double known = time("alice");
    const double unknown = time("mallory");
    // A quarter leaves room for a noisy machine: if the known user takes 0.2 s, the unknown one
    // must take more than 0.05 s, which a bare lookup would not reach.
    EXPECT_GT(unknown, known / 4) << "known " << known << " s, unknown " << unknown << " s";
}
