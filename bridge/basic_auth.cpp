/*
 * Checks a user name and password against stored bcrypt hashes and remembers successes. check
 * looks in the cache first, then runs crypt_r through verify, and adds a key only after a match.
 * Two mutexes split the shared state, mutex_ for the cache and cryptMutex_ for the crypt buffer;
 * they are not held together, so a cached login does not wait behind a running bcrypt. The user
 * map and the dummy hash are set in the constructor and only read later, hence without a lock.
 */
#include "basic_auth.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstring>

namespace bridge {
namespace {

constexpr std::size_t kCacheEntries = 100;

bool bcryptChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '/';
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Gathers six bits per character in acc and emits a byte once eight are there. For "YTpi", 24 and
// 19 give 1555 with 12 bits, and 1555 >> 4 is 97, 'a'. Bits already emitted drift off the top of
// acc, as only the low ones are read.
bool base64Decode(std::string_view in, std::string* out) {
    out->clear();
    uint32_t acc = 0;
    int bits = 0;
    std::size_t pads = 0;
    for (char c : in) {
        if (c == '=') {
            ++pads;
            continue;
        }
        if (pads > 0) return false;  // data after padding
        const int v = base64Value(c);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Padding may be left out, but if present it must fill the last group of four: "YTpiYw" and
    // "YTpiYw==" both decode, "YTpiYw=" does not.
    return pads <= 2 && (in.size() % 4 == 0 || pads == 0);
}

}  // namespace

struct BasicAuth::CryptState {
    struct crypt_data data;
};

bool isBcryptHash(std::string_view h) {
    if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
    if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
    if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9') return false;
    const int cost = (h[4] - '0') * 10 + (h[5] - '0');
    if (cost < 4 || cost > 31) return false;
    for (std::size_t i = 7; i < h.size(); ++i) {
        if (!bcryptChar(h[i])) return false;
    }
    return true;
}

int bcryptCost(std::string_view h) {
    return (h[4] - '0') * 10 + (h[5] - '0');
}

std::string makeBcryptHash(const std::string& password, int cost) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed in, libxcrypt draws the salt from the system itself.
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
        nullptr) {
        return "";
    }
    auto state = std::make_unique<struct crypt_data>();
    std::memset(state.get(), 0, sizeof(struct crypt_data));
    const char* hash = crypt_r(password.c_str(), salt, state.get());
    // Failure can come as null or as a string starting with '*', which is no valid hash.
    if (hash == nullptr || hash[0] == '*') return "";
    return hash;
}

bool parseBasicAuthorization(std::string_view header, std::string* user, std::string* password) {
    while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
    if (header.size() < 6) return false;
    for (std::size_t i = 0; i < 5; ++i) {
        // Setting bit 0x20 folds ASCII capitals to small letters, so "BASIC" matches too.
        const char c = static_cast<char>(header[i] | 0x20);
        if (c != "basic"[i]) return false;
    }
    if (header[5] != ' ') return false;
    header.remove_prefix(6);
    while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
    while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
    std::string decoded;
    if (!base64Decode(header, &decoded)) return false;
    // The first colon splits: "a:b:c" is user "a" with password "b:c". A user name therefore
    // cannot hold a colon, but a password can.
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    *user = decoded.substr(0, colon);
    *password = decoded.substr(colon + 1);
    return true;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users)
    : users_(std::move(users)), crypt_(std::make_unique<CryptState>()) {
    std::memset(&crypt_->data, 0, sizeof crypt_->data);
    if (users_.empty()) return;
    // The first well-formed hash in order of user name sets the dummy's cost; 10 stands if there
    // is none.
    int cost = 10;
    for (const auto& [name, hash] : users_) {
        if (isBcryptHash(hash)) {
            cost = bcryptCost(hash);
            break;
        }
    }
    dummyHash_ = makeBcryptHash("fakepassword", cost);
}

BasicAuth::~BasicAuth() = default;

std::string BasicAuth::cacheKey(const std::string& user, const std::string& hash,
                                const std::string& password) const {
    std::string material = user;
    // The NUL bytes mark where each part ends, so that moving characters from one part to the next
    // gives a different digest.
    material.push_back('\0');
    material += hash;
    material.push_back('\0');
    material += password;
    unsigned char digest[32];
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, material.data(), material.size(), digest) != 0) {
        // An empty key tells the callers to go without the cache; the password is still checked by
        // bcrypt.
        return "";
    }
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool BasicAuth::verify(const std::string& password, const std::string& hash) {
    if (hash.empty()) return false;
    // Held until the return, because the result points into crypt_->data, which the next call
    // overwrites.
    std::lock_guard<std::mutex> lock(cryptMutex_);
    const char* out = crypt_r(password.c_str(), hash.c_str(), &crypt_->data);
    if (out == nullptr || out[0] == '*') return false;
    const std::size_t n = std::strlen(out);
    // Every byte compared whatever the first difference.
    unsigned char diff = n == hash.size() ? 0 : 1;
    for (std::size_t i = 0; i < hash.size(); ++i) {
        diff |= static_cast<unsigned char>(hash[i] ^ (i < n ? out[i] : 0));
    }
    return diff == 0;
}

bool BasicAuth::cached(const std::string& user, const std::string& password) const {
    const auto found = users_.find(user);
    if (found == users_.end()) return false;
    const std::string key = cacheKey(user, found->second, password);
    std::lock_guard<std::mutex> lock(mutex_);
    return !key.empty() && cache_.count(key) != 0;
}

bool BasicAuth::check(const std::string& user, const std::string& password) {
    const auto found = users_.find(user);
    // crypt_r reads the password up to a NUL: "pw\0x" must not pass for "pw".
    if (found == users_.end() || password.find('\0') != std::string::npos) {
        verify(password, dummyHash_);  // the same time as for a user who exists
        return false;
    }
    const std::string key = cacheKey(user, found->second, password);
    {
        // Released before bcrypt runs. Two threads with the same new login may both compute it,
        // and the second insert changes nothing.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!key.empty() && cache_.count(key) != 0) return true;
    }
    if (!verify(password, found->second)) return false;
    if (!key.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The 101st distinct success empties the set and then goes in alone, so there are never
        // more than 100 keys.
        if (cache_.size() >= kCacheEntries) cache_.clear();
        cache_.insert(key);
    }
    return true;
}

}  // namespace bridge
