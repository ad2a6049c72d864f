/*
 * basic_auth.h: HTTP basic authentication against bcrypt hashes, as the exporter toolkit's
 * basic_auth_users does it, so that a file written for another exporter works here.
 *
 * Hashes are checked by libxcrypt's crypt_r, which reads $2a$, $2b$ and $2y$. A successful
 * check is cached (by a SHA-256 of user, hash and password, so no password is kept), up to
 * 100 entries; failures are not cached. An unknown user is checked against a dummy hash of the
 * same cost as the configured ones, so that the time of an answer does not tell which users
 * exist. The final comparison takes the same time wherever the hashes differ.
 *
 * Threads: check() may be called from several threads; bcrypt runs one at a time.
 */
#ifndef CPCI_BRIDGE_BASIC_AUTH_H_
#define CPCI_BRIDGE_BASIC_AUTH_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace bridge {

// Whether `hash` has the shape of a bcrypt hash: $2a$, $2b$ or $2y$, a two-digit cost from 04
// to 31, "$" and 53 characters of bcrypt's base64.
bool isBcryptHash(std::string_view hash);

// The cost of a bcrypt hash (isBcryptHash must hold).
int bcryptCost(std::string_view hash);

// A new $2b$ hash of `password` at `cost`; empty when libxcrypt could not make one.
std::string makeBcryptHash(const std::string& password, int cost);

// The user and password of an Authorization header "Basic <base64 of user:password>" (the
// scheme in any case). False for any other header, bad base64, or no ":".
bool parseBasicAuthorization(std::string_view header, std::string* user, std::string* password);

class BasicAuth {
  public:
    // `users`: user name -> bcrypt hash (checked by the web configuration's reader).
    explicit BasicAuth(std::map<std::string, std::string> users);
    ~BasicAuth();
    BasicAuth(const BasicAuth&) = delete;
    BasicAuth& operator=(const BasicAuth&) = delete;

    bool enabled() const { return !users_.empty(); }
    // Whether `password` is `user`'s. Cannot fail.
    bool check(const std::string& user, const std::string& password);
    // Whether a check of these would be answered from the cache, without bcrypt.
    bool cached(const std::string& user, const std::string& password) const;

  private:
    std::string cacheKey(const std::string& user, const std::string& hash,
                         const std::string& password) const;
    bool verify(const std::string& password, const std::string& hash);

    std::map<std::string, std::string> users_;
    std::string dummyHash_;
    mutable std::mutex mutex_;  // the cache
    std::mutex cryptMutex_;     // one bcrypt at a time, with its 32 KiB of state
    struct CryptState;
    std::unique_ptr<CryptState> crypt_;
    std::unordered_set<std::string> cache_;
};

}  // namespace bridge

#endif  // CPCI_BRIDGE_BASIC_AUTH_H_
