/*
 * Turns the YAML text of a web configuration into a checked WebConfig, or into one error message,
 * with a position where one is known. Loading reads the file, works out its folder and passes the
 * text to the parser, which hands the TLS and HTTP sections to helpers. They share one Reader,
 * which checks keys and types, reads the named files and throws a Failure at the first problem;
 * the parser catches it. Results gather in a local config that is moved to the caller only at the
 * end, so a failed call leaves *out as it was.
 */
#include "web_config.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "basic_auth.h"

namespace bridge {
namespace {

// Bounds the configuration file and each file named in it. Both places ask for one byte more than
// this, so a file of exactly 1048576 bytes passes and a longer one is noticed without reading it
// all.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Carries the finished message from Reader::fail to parseWebConfig. It has no standard base class,
// so a handler for std::exception does not catch it.
struct Failure {
    std::string message;
};

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char may hold for non-ASCII bytes.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Holds the file name for messages and the folder for relative paths. Its methods differ on
// missing values: string and strings accept an absent or null node, while keys and boolean do not,
// so callers test for those first.
class Reader {
  public:
    Reader(std::string name, std::string dir) : name_(std::move(name)), dir_(std::move(dir)) {}

    [[noreturn]] void fail(const YAML::Node& at, const std::string& message) const {
        const YAML::Mark m = at.IsDefined() ? at.Mark() : YAML::Mark::null_mark();
        if (m.is_null()) throw Failure{name_ + ": " + message};
        throw Failure{name_ + ":" + std::to_string(m.line + 1) + ":" +
                      std::to_string(m.column + 1) + ": " + message};
    }

    // The keys of a mapping, each allowed and given once.
    void keys(const YAML::Node& map, const std::string& where,
              std::initializer_list<const char*> allowed) const {
        if (!map.IsMap()) fail(map, where + " must be a mapping");
        // Catches a key that the mapping yields twice; a lookup by name would give just one of the
        // values and the other would go unnoticed.
        std::set<std::string> seen;
        for (const auto& kv : map) {
            const std::string key = kv.first.Scalar();
            bool known = false;
            for (const char* a : allowed) known |= key == a;
            if (!known) {
                fail(kv.first, "field " + key + " not found in " + where);
            }
            if (!seen.insert(key).second) fail(kv.first, "field " + key + " given twice");
        }
    }

    std::string string(const YAML::Node& n, const std::string& what) const {
        // Absent and null both become an empty string, so callers cannot tell a key without a
        // value from a missing key and treat both as not given.
        if (!n.IsDefined() || n.IsNull()) return "";
        if (!n.IsScalar()) fail(n, what + " must be a string");
        return n.Scalar();
    }

    bool boolean(const YAML::Node& n, const std::string& what) const {
        // Unlike string(), this refuses null: "http2:" with no value is an error.
        if (!n.IsScalar()) fail(n, what + " must be true or false");
        const std::string v = lower(n.Scalar());
        if (v == "true" || v == "yes" || v == "on") return true;
        if (v == "false" || v == "no" || v == "off") return false;
        fail(n, what + " must be true or false");
    }

    std::vector<std::string> strings(const YAML::Node& n, const std::string& what) const {
        std::vector<std::string> out;
        if (!n.IsDefined() || n.IsNull()) return out;
        if (!n.IsSequence()) fail(n, what + " must be a list of strings");
        // Each node gives exactly one entry, an empty string for null, so an index into the result
        // is also an index into the node. readTls relies on this to place its errors.
        for (const auto& e : n) out.push_back(string(e, what + " entry"));
        return out;
    }

    // The node serves only to place an error. An absolute path is taken as it is; any other is
    // joined to dir_.
    std::string readFile(const YAML::Node& at, const std::string& file) const {
        const std::string path = !file.empty() && file[0] == '/' ? file : dir_ + "/" + file;
        read_.push_back(path);
        std::ifstream in(path, std::ios::binary);
        if (!in) fail(at, "cannot read " + path);
        std::string data;
        data.resize(kMaxFileBytes + 1);
        in.read(&data[0], static_cast<std::streamsize>(data.size()));
        // A file shorter than the buffer sets failbit when its end is reached, so the stream state
        // says nothing useful here and gcount gives the real length.
        data.resize(static_cast<std::size_t>(in.gcount()));
        if (data.size() > kMaxFileBytes) fail(at, path + " is larger than 1 MiB");
        return data;
    }

    std::vector<std::string> filesRead() const { return read_; }

  private:
    std::string name_;
    std::string dir_;
    mutable std::vector<std::string> read_;  // the files named in it, as read
};

// Seconds from a Go-style duration ("1s", "500ms", "1m30s").
bool parseDuration(const std::string& text, double* seconds) {
    // Sums pairs of number and unit: "1m30s" gives 1 * 60 + 30 * 1 = 90. A number without a unit
    // is refused, and *seconds is written only once the whole text has been accepted.
    if (text.empty()) return false;
    double total = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        while (i < text.size() &&
               (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
            ++i;
        }
        if (start == i) return false;
        // strtod, not stod: a lone "." or a number past a double's range is a wrong duration,
        // never an exception.
        const std::string number = text.substr(start, i - start);
        // The number holds only digits and dots, so no sign or exponent reaches strtod. In "1.2.3"
        // it stops at the second dot, and end shows that something was left over.
        char* end = nullptr;
        // strtod does not reset errno on success, so a value left by an earlier call would look
        // like a range error.
        errno = 0;
        const double v = std::strtod(number.c_str(), &end);
        if (end != number.c_str() + number.size() || errno == ERANGE || !std::isfinite(v)) {
            return false;
        }
        start = i;
        while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
        const std::string unit = text.substr(start, i - start);
        double scale = 0;
        if (unit == "ns")
            scale = 1e-9;
        else if (unit == "us" || unit == "µs")
            scale = 1e-6;
        else if (unit == "ms")
            scale = 1e-3;
        else if (unit == "s")
            scale = 1;
        else if (unit == "m")
            scale = 60;
        else if (unit == "h")
            scale = 3600;
        else
            return false;
        total += v * scale;
    }
    *seconds = total;
    return true;
}

// Also the validity test for version names: readTls calls it before versionRank, which reads the
// fifth character without checking the length.
const char* versionKeyword(const std::string& v) {
    if (v == "TLS10") return "VERS-TLS1.0";
    if (v == "TLS11") return "VERS-TLS1.1";
    if (v == "TLS12") return "VERS-TLS1.2";
    if (v == "TLS13") return "VERS-TLS1.3";
    return nullptr;
}

// TLS10 to TLS13 rank 0 to 3 by their last digit. Empty stands for no maximum and ranks 99, above
// them all.
int versionRank(const std::string& v) {
    return v.empty() ? 99 : v[4] - '0';
}

// A suite split into the parts that a GnuTLS priority string switches separately. AEAD ciphers
// authenticate by themselves, so their rows carry the keyword AEAD in place of a MAC.
struct Suite {
    const char* name;
    const char* kx;
    const char* cipher;
    const char* mac;
};
// The ChaCha20 suites are listed with and without _SHA256, and both spellings map to the same
// parts. A name not in this table is refused by readTls.
const Suite kSuites[] = {
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "RSA", "AES-128-CBC", "SHA1"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "RSA", "AES-256-CBC", "SHA1"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "RSA", "AES-128-GCM", "AEAD"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "RSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA", "AES-128-CBC", "SHA1"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA", "AES-256-CBC", "SHA1"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA", "AES-128-CBC", "SHA1"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA", "AES-256-CBC", "SHA1"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA", "AES-128-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA", "AES-128-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA", "CHACHA20-POLY1305", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA", "CHACHA20-POLY1305", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA", "CHACHA20-POLY1305", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA", "CHACHA20-POLY1305", "AEAD"},
};

const char* curveKeyword(const std::string& c) {
    if (c == "CurveP256") return "GROUP-SECP256R1";
    if (c == "CurveP384") return "GROUP-SECP384R1";
    if (c == "CurveP521") return "GROUP-SECP521R1";
    if (c == "X25519") return "GROUP-X25519";
    return nullptr;
}

void appendUnique(std::vector<std::string>* list, const std::string& v) {
    for (const std::string& e : *list) {
        if (e == v) return;
    }
    list->push_back(v);
}

// Whether the certificate and key belong together; the GnuTLS message otherwise.
std::string checkKeyPair(const std::string& cert, const std::string& key) {
    // These credentials exist only for the test and are freed before returning. The datums borrow
    // the memory of the strings, and the casts are there because gnutls_datum_t has a non-const
    // pointer.
    gnutls_certificate_credentials_t creds = nullptr;
    if (gnutls_certificate_allocate_credentials(&creds) != 0) return "out of memory";
    gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.data())),
                     static_cast<unsigned>(cert.size())};
    gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                     static_cast<unsigned>(key.size())};
    const int rc =
        gnutls_certificate_set_x509_key_mem2(creds, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_certificate_free_credentials(creds);
    return rc < 0 ? gnutls_strerror(rc) : "";
}

std::string checkCaList(const std::string& pem) {
    gnutls_x509_trust_list_t list = nullptr;
    if (gnutls_x509_trust_list_init(&list, 0) != 0) return "out of memory";
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                     static_cast<unsigned>(pem.size())};
    // The result is the number of CAs added, so 0 is not a GnuTLS error but still means the text
    // is of no use; it gets its own message below.
    const int rc =
        gnutls_x509_trust_list_add_trust_mem(list, &d, nullptr, GNUTLS_X509_FMT_PEM, 0, 0);
    // The 1 frees the certificates held by the list along with the list itself.
    gnutls_x509_trust_list_deinit(list, 1);
    if (rc < 0) return gnutls_strerror(rc);
    if (rc == 0) return "no certificate in it";
    return "";
}

// Fills *tls in order: certificate and key, client policy and CAs, allowed SANs, then the priority
// string. The later checks also run when no certificate is given and enabled stays false.
void readTls(const Reader& r, const YAML::Node& n, TlsServerConfig* tls) {
    r.keys(n, "tls_server_config",
           {"cert_file", "key_file", "cert", "key", "client_auth_type", "client_ca_file",
            "client_ca", "client_allowed_sans", "cipher_suites", "curve_preferences", "min_version",
            "max_version", "prefer_server_cipher_suites"});
    // n is const, so looking up a missing key gives an undefined node and adds nothing to the
    // mapping.
    const auto get = [&](const char* key) { return r.string(n[key], key); };
    const std::string certFile = get("cert_file"), keyFile = get("key_file");
    const std::string certInline = get("cert"), keyInline = get("key");
    if (!certFile.empty() && !certInline.empty()) {
        r.fail(n["cert"], "cert and cert_file are mutually exclusive");
    }
    if (!keyFile.empty() && !keyInline.empty()) {
        r.fail(n["key"], "key and key_file are mutually exclusive");
    }
    const bool haveCert = !certFile.empty() || !certInline.empty();
    const bool haveKey = !keyFile.empty() || !keyInline.empty();
    // Equal flags mean both or neither, and neither leaves TLS off. The message names the missing
    // half, not the one given.
    if (haveCert != haveKey) r.fail(n, haveCert ? "missing key_file" : "missing cert_file");
    if (haveCert) {
        tls->enabled = true;
        tls->certPem = certFile.empty() ? certInline : r.readFile(n["cert_file"], certFile);
        tls->keyPem = keyFile.empty() ? keyInline : r.readFile(n["key_file"], keyFile);
        const std::string bad = checkKeyPair(tls->certPem, tls->keyPem);
        if (!bad.empty()) {
            r.fail(n[certFile.empty() ? "cert" : "cert_file"],
                   "certificate and key cannot be used: " + bad);
        }
    }

    const std::string auth = get("client_auth_type");
    if (auth.empty() || auth == "NoClientCert") {
        tls->clientAuth = ClientAuth::None;
    } else if (auth == "RequestClientCert") {
        tls->clientAuth = ClientAuth::Request;
    } else if (auth == "RequireAnyClientCert" || auth == "RequireClientCert") {
        tls->clientAuth = ClientAuth::RequireAny;
    } else if (auth == "VerifyClientCertIfGiven") {
        tls->clientAuth = ClientAuth::VerifyIfGiven;
    } else if (auth == "RequireAndVerifyClientCert") {
        tls->clientAuth = ClientAuth::RequireAndVerify;
    } else {
        r.fail(n["client_auth_type"], "Invalid ClientAuth: " + auth);
    }
    const std::string caFile = get("client_ca_file"), caInline = get("client_ca");
    if (!caFile.empty() && !caInline.empty()) {
        r.fail(n["client_ca"], "client_ca and client_ca_file are mutually exclusive");
    }
    if (!caFile.empty() || !caInline.empty()) {
        tls->clientCaPem = caFile.empty() ? caInline : r.readFile(n["client_ca_file"], caFile);
        const std::string bad = checkCaList(tls->clientCaPem);
        if (!bad.empty()) {
            r.fail(n[caFile.empty() ? "client_ca" : "client_ca_file"],
                   "client CA cannot be used: " + bad);
        }
        if (tls->clientAuth == ClientAuth::None) {
            r.fail(n[caFile.empty() ? "client_ca" : "client_ca_file"],
                   "Client CA's have been configured without a Client Auth Policy");
        }
    }
    // The server asks a client for its certificate only together with the list of CAs it
    // trusts, so every policy that asks needs one here.
    if (tls->clientAuth != ClientAuth::None && tls->clientCaPem.empty()) {
        r.fail(n["client_auth_type"], auth + " needs client_ca_file");
    }
    tls->clientAllowedSans = r.strings(n["client_allowed_sans"], "client_allowed_sans");
    // The other policies let a client connect without a certificate or with an unverified one, and
    // a list of allowed names would then prove nothing.
    if (!tls->clientAllowedSans.empty() && tls->clientAuth != ClientAuth::RequireAndVerify) {
        r.fail(n["client_allowed_sans"],
               "client_allowed_sans needs client_auth_type RequireAndVerifyClientCert");
    }
    if (n["prefer_server_cipher_suites"]) {
        r.boolean(n["prefer_server_cipher_suites"], "prefer_server_cipher_suites");
    }

    // The GnuTLS priority string: the allowed versions, then suites and curves if given.
    std::string minV = get("min_version"), maxV = get("max_version");
    // The default goes in before the comparison below, so max_version TLS11 on its own is an
    // error: its rank 1 is below the 2 of TLS12.
    if (minV.empty()) minV = "TLS12";
    if (versionKeyword(minV) == nullptr) r.fail(n["min_version"], "unknown TLS version: " + minV);
    if (!maxV.empty() && versionKeyword(maxV) == nullptr) {
        r.fail(n["max_version"], "unknown TLS version: " + maxV);
    }
    if (versionRank(maxV) < versionRank(minV)) {
        r.fail(n["max_version"], "max_version is below min_version");
    }
    // Removes all versions, then adds back the range. With TLS12 as minimum and no maximum, ranks
    // 3 and 2 pass while 1 and 0 do not, which gives NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2.
    std::string prio = "NORMAL:-VERS-ALL";
    for (const char* v : {"TLS13", "TLS12", "TLS11", "TLS10"}) {
        if (versionRank(v) >= versionRank(minV) && versionRank(v) <= versionRank(maxV)) {
            prio += std::string(":+") + versionKeyword(v);
        }
    }
    const YAML::Node suitesNode = n["cipher_suites"];
    const std::vector<std::string> suites = r.strings(suitesNode, "cipher_suites");
    if (!suites.empty()) {
        // Gathering the parts separately lets in combinations that were not listed.
        // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 and TLS_RSA_WITH_AES_256_CBC_SHA give two key
        // exchanges, two ciphers and the MACs AEAD and SHA1, so ECDHE-RSA with AES-256-CBC is
        // allowed too.
        std::vector<std::string> kx, ciphers, macs;
        for (std::size_t i = 0; i < suites.size(); ++i) {
            const Suite* found = nullptr;
            for (const Suite& s : kSuites) {
                if (suites[i] == s.name) found = &s;
            }
            if (found == nullptr) r.fail(suitesNode[i], "unknown cipher suite: " + suites[i]);
            appendUnique(&kx, found->kx);
            appendUnique(&ciphers, found->cipher);
            appendUnique(&macs, found->mac);
        }
        prio += ":-KX-ALL";
        for (const std::string& k : kx) prio += ":+" + k;
        // TLS 1.3 takes its ciphers from the same list, so its suites stay allowed.
        prio += ":-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";
        for (const std::string& c : ciphers) prio += ":+" + c;
        // The three ciphers added above need AEAD; without it a list of CBC suites alone would
        // leave TLS 1.3 with nothing to use.
        prio += ":-MAC-ALL:+AEAD";
        for (const std::string& m : macs) prio += ":+" + m;
    }
    const YAML::Node curvesNode = n["curve_preferences"];
    const std::vector<std::string> curves = r.strings(curvesNode, "curve_preferences");
    if (!curves.empty()) {
        // Dropping all groups first makes the list exclusive, and its order is kept. An absent or
        // empty list leaves the groups of NORMAL.
        prio += ":-GROUP-ALL";
        for (std::size_t i = 0; i < curves.size(); ++i) {
            const char* k = curveKeyword(curves[i]);
            if (k == nullptr) r.fail(curvesNode[i], "unknown curve: " + curves[i]);
            prio += std::string(":+") + k;
        }
    }
    const char* errPos = nullptr;
    gnutls_priority_t p = nullptr;
    // A trial parse, so that settings GnuTLS rejects are reported with the configuration. The
    // parsed object is freed and only the string is kept.
    if (gnutls_priority_init(&p, prio.c_str(), &errPos) < 0) {
        r.fail(n, "TLS settings give no usable GnuTLS priority: " + prio);
    }
    gnutls_priority_deinit(p);
    tls->priorities = prio;
}

void readHttp(const Reader& r, const YAML::Node& n, WebConfig* out) {
    r.keys(n, "http_server_config", {"http2", "headers"});
    if (n["http2"]) r.boolean(n["http2"], "http2");
    const YAML::Node headers = n["headers"];
    if (!headers || headers.IsNull()) return;
    if (!headers.IsMap()) r.fail(headers, "headers must be a mapping");
    static const char* const allowed[] = {"Strict-Transport-Security", "X-Content-Type-Options",
                                          "X-Frame-Options", "X-XSS-Protection",
                                          "Content-Security-Policy"};
    for (const auto& kv : headers) {
        const std::string key = kv.first.Scalar();
        const char* canonical = nullptr;
        for (const char* a : allowed) {
            // Names match in any letter case but the spelling of the table is stored:
            // "x-frame-options" is kept as X-Frame-Options.
            if (lower(key) == lower(a)) canonical = a;
        }
        if (canonical == nullptr) r.fail(kv.first, "HTTP header " + key + " can not be configured");
        const std::string value = r.string(kv.second, key);
        // A line break would end the header early and turn the rest of the value into further
        // lines of the response.
        if (value.find_first_of("\r\n") != std::string::npos) {
            r.fail(kv.second, "HTTP header " + key + " holds a line break");
        }
        // Used only for comparing: "DENY" passes for X-Frame-Options and is stored as written.
        const std::string v = lower(value);
        if (std::string(canonical) == "X-Content-Type-Options" && v != "nosniff") {
            r.fail(kv.second,
                   "invalid value for X-Content-Type-Options. Expected one of: "
                   "[\"nosniff\"], but got: \"" +
                       value + "\"");
        }
        if (std::string(canonical) == "X-Frame-Options" && v != "deny" && v != "sameorigin") {
            r.fail(kv.second,
                   "invalid value for X-Frame-Options. Expected one of: "
                   "[\"deny\" \"sameorigin\"], but got: \"" +
                       value + "\"");
        }
        out->headers.emplace_back(canonical, value);
    }
}

}  // namespace

bool parseWebConfig(std::string_view text, const std::string& name, const std::string& dir,
                    WebConfig* out, std::string* error) {
    const Reader r(name, dir.empty() ? "." : dir);
    WebConfig config;
    try {
        const YAML::Node root = YAML::Load(std::string(text));
        // An empty text, or one with comments only, loads as null and is valid: the caller gets
        // the defaults, with no TLS, no users and no rate limit.
        if (root.IsNull()) {
            *out = std::move(config);
            return true;
        }
        r.keys(root, "web.Config",
               {"tls_server_config", "http_server_config", "basic_auth_users", "rate_limit"});
        // A section name with nothing under it counts as absent; without the null test, keys()
        // would refuse it as not being a mapping.
        if (root["tls_server_config"] && !root["tls_server_config"].IsNull()) {
            readTls(r, root["tls_server_config"], &config.tls);
        }
        if (root["http_server_config"] && !root["http_server_config"].IsNull()) {
            readHttp(r, root["http_server_config"], &config);
        }
        const YAML::Node users = root["basic_auth_users"];
        if (users && !users.IsNull()) {
            if (!users.IsMap()) r.fail(users, "basic_auth_users must be a mapping");
            for (const auto& kv : users) {
                const std::string user = kv.first.Scalar();
                const std::string hash = r.string(kv.second, "the hash of " + user);
                // Basic authentication sends user and password joined by a colon and splits at the
                // first one, so a name with a colon would be cut short.
                if (user.find(':') != std::string::npos) {
                    r.fail(kv.first, "user name " + user + " holds a colon");
                }
                if (!isBcryptHash(hash)) {
                    r.fail(kv.second, "the password of " + user +
                                          " is not a bcrypt hash ($2a$, $2b$ or $2y$)");
                }
                // emplace does not overwrite; false in second means the user is there already.
                if (!config.users.emplace(user, hash).second) {
                    r.fail(kv.first, "user " + user + " given twice");
                }
            }
        }
        const YAML::Node rate = root["rate_limit"];
        if (rate && !rate.IsNull()) {
            r.keys(rate, "rate_limit", {"interval", "burst"});
            if (rate["interval"]) {
                const std::string iv = r.string(rate["interval"], "interval");
                if (!parseDuration(iv, &config.rateInterval)) {
                    r.fail(rate["interval"], "interval is not a duration: " + iv);
                }
            }
            if (rate["burst"]) {
                const std::string b = r.string(rate["burst"], "burst");
                std::size_t used = 0;
                // The -1 catches what the length test cannot: for an empty text stoi throws, and
                // used and the size are both 0. "5x" fails because used is 1 and the size 2, and a
                // number past the range of int because used is set to 0.
                int v = -1;
                try {
                    v = std::stoi(b, &used);
                } catch (const std::exception&) {
                    used = 0;
                }
                if (used != b.size() || v < 0) r.fail(rate["burst"], "burst must be a count");
                config.rateBurst = v;
            }
            // An interval with burst absent or 0 gets a burst of 1. A burst without an interval is
            // kept, but the interval stays 0, which means no limit.
            if (config.rateInterval > 0 && config.rateBurst == 0) config.rateBurst = 1;
        }
    } catch (const Failure& f) {
        *error = f.message;
        return false;
    } catch (const YAML::Exception& e) {
        // Errors raised by yaml-cpp itself, such as bad syntax, get the same form as those from
        // Reader::fail, with positions moved from 0-based to 1-based.
        if (e.mark.is_null()) {
            *error = name + ": " + e.msg;
        } else {
            *error = name + ":" + std::to_string(e.mark.line + 1) + ":" +
                     std::to_string(e.mark.column + 1) + ": " + e.msg;
        }
        return false;
    }
    config.files = r.filesRead();
    *out = std::move(config);
    return true;
}

bool loadWebConfig(const std::string& path, WebConfig* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    std::string text;
    text.resize(kMaxFileBytes + 1);
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileBytes) {
        *error = path + ": larger than 1 MiB";
        return false;
    }
    const std::size_t slash = path.rfind('/');
    // "web.yml" gives "." and "/etc/web.yml" gives "/etc". "/web.yml" gives an empty string, which
    // must become "/" below because parseWebConfig takes an empty dir for the current folder.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    return parseWebConfig(text, path, dir.empty() ? "/" : dir, out, error);
}

// Runs the full load, with the key pair, CA and priority checks, and drops the resulting config.
std::string checkWebConfigFile(const std::string& path) {
    WebConfig config;
    std::string error;
    return loadWebConfig(path, &config, &error) ? "" : error;
}

}  // namespace bridge
