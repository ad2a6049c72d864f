/*
 * web_config.h: the web configuration file (--web.config.file) in the exporter toolkit's
 * format, so that a file written for node_exporter works here unchanged:
 *
 *   tls_server_config:    cert_file/key_file (or inline cert/key), client_auth_type,
 *                         client_ca_file (or inline client_ca), client_allowed_sans,
 *                         min_version, max_version, cipher_suites, curve_preferences,
 *                         prefer_server_cipher_suites
 *   http_server_config:   http2 (read; this server speaks HTTP/1.1), headers
 *   basic_auth_users:     user: bcrypt hash
 *   rate_limit:           interval (a duration such as "1s"), burst
 *
 * As in the toolkit: unknown keys are refused; a tls_server_config without certificate and key
 * means no TLS, one of the two alone is an error; client CAs without a client_auth_type are
 * an error; min_version defaults to TLS12; only the five security headers may be set,
 * X-Content-Type-Options only to nosniff, X-Frame-Options to deny or sameorigin. Files named
 * in it are relative to the file's own folder. Unlike the toolkit, every client_auth_type that
 * asks for a certificate needs client_ca_file (the TLS library asks only together with a CA
 * list); cipher_suites are mapped to GnuTLS's key exchanges, ciphers and MACs (a union, not
 * exact suites; TLS 1.3's own suites stay allowed); prefer_server_cipher_suites and http2 are
 * read and have no effect. The certificate and key are read and checked to belong together
 * when the file is read, so that --check finds what the server would refuse.
 *
 * Errors read "file:line:column: message" (line and column from 1), or "file: message" where
 * no position applies.
 */
#ifndef CPCI_BRIDGE_WEB_CONFIG_H_
#define CPCI_BRIDGE_WEB_CONFIG_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge {

enum class ClientAuth { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };

struct TlsServerConfig {
    bool enabled = false;
    std::string certPem, keyPem;  // the contents, read from the files or given inline
    ClientAuth clientAuth = ClientAuth::None;
    std::string clientCaPem;  // empty: none
    std::vector<std::string> clientAllowedSans;
    std::string priorities;  // GnuTLS priority string from versions, suites and curves
};

struct WebConfig {
    TlsServerConfig tls;
    std::vector<std::pair<std::string, std::string>> headers;  // configured security headers
    std::map<std::string, std::string> users;                  // user -> bcrypt hash
    double rateInterval = 0;  // seconds between requests the limiter lets through; 0: no limit
    int rateBurst = 0;
    std::vector<std::string> files;  // the files it names (certificate, key, CA), as read
};

// Reads and checks the file at `path`. On failure returns false and sets *error.
bool loadWebConfig(const std::string& path, WebConfig* out, std::string* error);

// The same from text; `name` is used in messages and `dir` resolves relative file names.
bool parseWebConfig(std::string_view text, const std::string& name, const std::string& dir,
                    WebConfig* out, std::string* error);

// For --check: empty when the file is good, else the error.
std::string checkWebConfigFile(const std::string& path);

}  // namespace bridge

#endif  // CPCI_BRIDGE_WEB_CONFIG_H_
