// Reading the TOML files into a Config, every key checked at its position.
#include "config.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <sstream>

namespace bridge {
namespace {

// Typed access to the tables of one TOML text. Each getter looks a key up, checks its type and
// range, and on failure appends an error at the key's or value's own position and carries on, so
// one load reports as many mistakes as possible. A getter returns false both for an absent key and
// for a bad one; callers that must tell them apart ask the table again with get().
class Reader {
  public:
    // `origin` is copied into each position. `errors` is borrowed and must outlive the reader.
    Reader(const std::string& origin, std::vector<ConfigError>* errors)
        : origin_(origin), errors_(errors) {}

    // Errors this reader has reported, not the size of the shared vector, which may already hold
    // those of earlier files.
    size_t errorCount() const { return count_; }

    void error(const toml::source_region& at, const std::string& message) {
        errors_->push_back({{origin_, (int)at.begin.line, (int)at.begin.column}, message});
        ++count_;
    }
    void error(const toml::node& at, const std::string& message) { error(at.source(), message); }

    Position where(const toml::node& n) const {
        return {origin_, (int)n.source().begin.line, (int)n.source().begin.column};
    }

    // Reports each unknown key and lists the accepted ones, so a misspelt key fails the load and
    // is not silently ignored. A key newly read by one of the functions below must also be added
    // to its list here, or files that use it are refused.
    void onlyKeys(const toml::table& t, const char* what,
                  std::initializer_list<const char*> known) {
        for (auto&& [key, value] : t) {
            bool ok = false;
            for (const char* k : known) ok = ok || key.str() == k;
            if (!ok) {
                std::string list;
                for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + k;
                error(key.source(), "unknown key \"" + std::string(key.str()) + "\" in " + what +
                                        " (known: " + list + ")");
            }
        }
    }

    // Leaves `out` alone unless it returns true, so the default already in the field survives an
    // absent or bad key. With `nonEmpty`, a key set to "" is an error and not a way to ask for the
    // default.
    bool text(const toml::table& t, const char* key, std::string* out, bool nonEmpty = false) {
        const toml::node* n = t.get(key);
        if (n == nullptr) return false;
        if (!n->is_string()) {
            error(*n, std::string("\"") + key + "\" must be a string");
            return false;
        }
        std::string v = n->as_string()->get();
        if (nonEmpty && v.empty()) {
            error(*n, std::string("\"") + key + "\" must not be empty");
            return false;
        }
        *out = v;
        return true;
    }

    // Both bounds are inclusive. Callers pass a wide local variable and narrow it after the check,
    // which makes their casts lossless.
    bool integer(const toml::table& t, const char* key, long long lo, long long hi,
                 long long* out) {
        const toml::node* n = t.get(key);
        if (n == nullptr) return false;
        if (!n->is_integer() || n->as_integer()->get() < lo || n->as_integer()->get() > hi) {
            error(*n, std::string("\"") + key + "\" must be a whole number from " +
                          std::to_string(lo) + " to " + std::to_string(hi));
            return false;
        }
        *out = n->as_integer()->get();
        return true;
    }

    // Seconds as an integer or a decimal number, stored in milliseconds.
    bool seconds(const toml::table& t, const char* key, double lo, double hi, long* ms) {
        const toml::node* n = t.get(key);
        if (n == nullptr) return false;
        // Any other type becomes NAN, which fails both comparisons below, so a wrong type and a
        // number out of range share one message.
        double v = n->is_integer()          ? (double)n->as_integer()->get()
                   : n->is_floating_point() ? n->as_floating_point()->get()
                                            : NAN;
        // Written as a negated "in range" test because NaN compares false with everything: `v < lo
        // || v > hi` would let a TOML nan through.
        if (!(v >= lo && v <= hi)) {
            std::ostringstream msg;
            msg << "\"" << key << "\" must be a number of seconds from " << lo << " to " << hi;
            error(*n, msg.str());
            return false;
        }
        *ms = std::lround(v * 1000);
        return true;
    }

    bool boolean(const toml::table& t, const char* key, bool* out) {
        const toml::node* n = t.get(key);
        if (n == nullptr) return false;
        if (!n->is_boolean()) {
            error(*n, std::string("\"") + key + "\" must be true or false");
            return false;
        }
        *out = n->as_boolean()->get();
        return true;
    }

    // Clears `out` before filling it, so a list replaces a default whole. At a bad element it
    // stops and returns false, with the elements before it left in `out`; the reported error is
    // what fails the load.
    bool strings(const toml::table& t, const char* key, std::vector<std::string>* out) {
        const toml::node* n = t.get(key);
        if (n == nullptr) return false;
        const toml::array* a = n->as_array();
        if (a == nullptr) {
            error(*n, std::string("\"") + key + "\" must be an array of strings");
            return false;
        }
        out->clear();
        for (const toml::node& e : *a) {
            if (!e.is_string()) {
                error(e, std::string("every element of \"") + key + "\" must be a string");
                return false;
            }
            out->push_back(e.as_string()->get());
        }
        return true;
    }

    // A table of strings (env, labels, items) in the order written.
    bool stringTable(const toml::table& t, const char* key,
                     std::vector<std::pair<std::string, std::string>>* out,
                     bool (*validKey)(const std::string&), const char* what) {
        // Returns true whenever the value is a table, even if some entries were refused: those are
        // reported and skipped, and the good ones are still appended. `what` completes the message
        // "... is not", so it needs its article, as in "a label name".
        const toml::node* n = t.get(key);
        if (n == nullptr) return false;
        const toml::table* tt = n->as_table();
        if (tt == nullptr) {
            error(*n, std::string("\"") + key + "\" must be a table of strings, e.g. " + key +
                          " = { NAME = \"value\" }");
            return false;
        }
        for (auto&& [k, value] : *tt) {
            std::string name(k.str());
            // The name is tested first, so an entry with both a bad name and a bad value gives one
            // error, not two.
            if (!validKey(name))
                error(k.source(), "\"" + name + "\" is not " + what);
            else if (!value.is_string())
                error(value, std::string("the value of ") + key + "." + name + " must be a string");
            else
                out->emplace_back(name, value.as_string()->get());
        }
        return true;
    }

  private:
    std::string origin_;
    // Borrowed from the caller and shared by all files of a load.
    std::vector<ConfigError>* errors_;
    size_t count_ = 0;
};

// Letters, digits and '_', with no digit in front. Also the rule for "namespace" and the base of
// the label name rule, so loosening it here loosens those two as well.
bool validEnvName(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A label name Prometheus accepts that is not reserved for its own use (leading "__").
bool validLabelName(const std::string& name) {
    // The length needs no check of its own: "_" compared with "__" is a mismatch and passes, while
    // "__x" has the reserved start and is refused.
    if (!validEnvName(name)) return false;
    return name.compare(0, 2, "__") != 0;
}

// Filter item names: anything printable without quotes or markup, since they go out as
// attribute text unchanged.
bool validItemName(const std::string& name) {
    // The limit counts bytes, not characters, so a name in multibyte UTF-8 reaches it sooner.
    if (name.empty() || name.size() > 256) return false;
    // The loop variable is unsigned so that UTF-8 bytes from 0x80 up count as large values. With a
    // signed char they would be negative, fall below 0x20 and be refused.
    for (unsigned char c : name)
        if (c < 0x20 || c == '"' || c == '<' || c == '>' || c == '&') return false;
    return true;
}

// Keeps the trailing slash, so a name can be appended directly: "/etc/a.toml" gives "/etc/". A
// bare "a.toml" gives "", which leaves the appended name relative to the working directory.
std::string folderOf(const std::string& file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

// Calls `f` with each table of the array under `key`, and with its node for the position. An
// absent key means no entries and is no error. Writing [provider] in place of [[provider]] makes a
// table and not an array, which is what the first message explains.
template <typename F>
void eachEntry(Reader& r, const toml::table& root, const char* key, F&& f) {
    const toml::node* n = root.get(key);
    if (n == nullptr) return;
    const toml::array* a = n->as_array();
    if (a == nullptr) {
        r.error(*n, std::string("\"") + key + "\" must be written as [[" + key + "]] entries");
        return;
    }
    for (const toml::node& e : *a) {
        if (const toml::table* t = e.as_table())
            f(*t, e);
        else
            r.error(e, std::string("every \"") + key + "\" must be a table: [[" + key + "]]");
    }
}

// Fills the single settings block. The Config is shared by all files of a load, so a second
// [bridge] in any later file is an error that points back at the first, and none of its values are
// taken.
void readSettings(Reader& r, const toml::table& t, const toml::node& at, Config* config) {
    if (config->settings.given) {
        r.error(at, "[bridge] is already given at " + positionText(config->settings.where));
        return;
    }
    config->settings.given = true;
    config->settings.where = r.where(at);
    r.onlyKeys(t, "[bridge]",
               {"namespace", "scrape_timeout_offset", "default_scrape_timeout", "events_kept",
                "textfile", "textfile_interval"});
    // Read into a local first, so that a namespace refused below never reaches the settings. The
    // get() in the error is not null because text() has just found the key.
    std::string ns;
    if (r.text(t, "namespace", &ns, true)) {
        if (!validEnvName(ns))
            r.error(*t.get("namespace"),
                    "\"namespace\" must be letters, digits and '_', not starting with a digit");
        else
            config->settings.ns = ns;
    }
    r.seconds(t, "scrape_timeout_offset", 0, 60, &config->settings.scrapeTimeoutOffsetMs);
    r.seconds(t, "default_scrape_timeout", 0.01, 3600, &config->settings.defaultScrapeTimeoutMs);
    long long kept = 0;
    if (r.integer(t, "events_kept", 0, 1000, &kept)) config->settings.eventsKept = (size_t)kept;
    r.text(t, "textfile", &config->settings.textfile, true);
    r.seconds(t, "textfile_interval", 0.1, 86400, &config->settings.textfileIntervalMs);
}

// Reads one [[provider]]. Rules that need a view of all files, such as unique names, are left to
// checkConfig().
void readProvider(Reader& r, const toml::table& t, const toml::node& at, const std::string& origin,
                  Config* config) {
    ProviderDef p;
    p.where = r.where(at);
    r.onlyKeys(
        t, "[[provider]]",
        {"name", "command", "shell", "cwd", "env", "user", "schema_command", "schema_file",
         "register_timeout", "grace", "backoff", "backoff_max", "reset_after", "max_message"});
    // The second test limits this message to a missing key: a name that is present but empty or
    // not a string has already been reported by text().
    if (!r.text(t, "name", &p.name, true) && t.get("name") == nullptr)
        r.error(at, "a provider needs a \"name\"");
    else if (!p.name.empty() && !validName(p.name))
        r.error(*t.get("name"), "\"name\" must be 1 to 128 letters, digits, '_', '-' or '.'");
    bool hasArgv = r.strings(t, "command", &p.argv);
    bool hasShell = r.text(t, "shell", &p.shell, true);
    if (hasArgv && hasShell)
        r.error(*t.get("shell"), "give either \"command\" or \"shell\", not both");
    // Asks for the keys and not for hasArgv and hasShell, so a command of the wrong type is
    // reported once as such and not also as missing.
    if (t.get("command") == nullptr && t.get("shell") == nullptr)
        r.error(at, "a \"command\" (an array of arguments) is missing");
    if (hasArgv && p.argv.empty()) r.error(*t.get("command"), "\"command\" must not be empty");
    r.text(t, "cwd", &p.cwd, true);
    r.stringTable(t, "env", &p.env, validEnvName, "a variable name");
    // The user is looked up while the file is read, so a configuration is checked against the
    // accounts of the machine that loads it and may be refused on another.
    if (r.text(t, "user", &p.user, true) && getpwnam(p.user.c_str()) == nullptr)
        r.error(*t.get("user"), "no such user: \"" + p.user + "\"");
    if (r.strings(t, "schema_command", &p.schemaCommand) && p.schemaCommand.empty())
        r.error(*t.get("schema_command"), "\"schema_command\" must not be empty");
    // A relative path is taken from the folder of the file that names it, not from the working
    // directory: "s.toml" in "/etc/b/main.toml" becomes "/etc/b/s.toml". Indexing [0] is fine
    // because text() has refused an empty string.
    if (r.text(t, "schema_file", &p.schemaFile, true) && p.schemaFile[0] != '/')
        p.schemaFile = folderOf(origin) + p.schemaFile;
    if (!p.schemaCommand.empty() && !p.schemaFile.empty())
        r.error(*t.get("schema_file"),
                "give either \"schema_command\" or \"schema_file\", not both");
    r.seconds(t, "register_timeout", 0.01, 3600, &p.registerTimeoutMs);
    r.seconds(t, "grace", 0, 600, &p.graceMs);
    r.seconds(t, "backoff", 0.01, 3600, &p.backoffMs);
    r.seconds(t, "backoff_max", 0.01, 86400, &p.backoffMaxMs);
    r.seconds(t, "reset_after", 0, 86400, &p.resetAfterMs);
    // A first delay above the ceiling raises the ceiling and is no error: with backoff = 120 and
    // backoff_max = 60, both end at 120000 ms. This also covers a file that sets only "backoff",
    // above the default ceiling, and must stay after both reads.
    if (p.backoffMaxMs < p.backoffMs) p.backoffMaxMs = p.backoffMs;
    long long cap = 0;
    // From 1 KiB to 1 GiB (1024 to 1073741824 bytes).
    if (r.integer(t, "max_message", 1024, 1ll << 30, &cap)) p.maxMessageBytes = (size_t)cap;
    // Added even when errors were found, so that collects naming this provider are not reported as
    // well for an undefined one. The errors already fail the load.
    config->providers.push_back(std::move(p));
}

// Reads the optional "columns" into `d` in array order. An empty array is refused: leaving the key
// out is the way to configure no columns.
void readColumns(Reader& r, const toml::table& t, CollectDef* d) {
    const toml::node* n = t.get("columns");
    if (n == nullptr) return;
    const toml::array* a = n->as_array();
    if (a == nullptr || a->empty()) {
        r.error(*n, "\"columns\" must be a non-empty array of names or { name = ..., type = ... }");
        return;
    }
    // Names seen so far in this collect only; other collects may use the same ones.
    std::set<std::string> seen;
    for (const toml::node& e : *a) {
        Column c;
        // The short form: a bare string names a column that is a label.
        if (e.is_string()) {
            c.name = e.as_string()->get();
            c.label = true;
        } else if (const toml::table* ct = e.as_table()) {
            r.onlyKeys(*ct, "a column", {"name", "type", "help", "unit", "label", "counter"});
            if (!r.text(*ct, "name", &c.name, true) && ct->get("name") == nullptr)
                r.error(e, "a column needs a \"name\"");
            std::string type = "text";
            if (r.text(*ct, "type", &type)) {
                if (type == "text")
                    c.type = ColumnType::Text;
                else if (type == "integer")
                    c.type = ColumnType::Integer;
                else if (type == "number")
                    c.type = ColumnType::Number;
                else
                    r.error(*ct->get("type"),
                            "\"type\" must be \"text\", \"integer\" or \"number\"");
            }
            r.text(*ct, "help", &c.help);
            r.text(*ct, "unit", &c.unit);
            // The default follows the type, so this must come after "type" is read and before
            // "label" is. A text column is a label unless it says label = false; a numeric one is
            // not, and label = true on it is the error below.
            c.label = c.type == ColumnType::Text;
            r.boolean(*ct, "label", &c.label);
            r.boolean(*ct, "counter", &c.counter);
            if (c.label && c.type != ColumnType::Text)
                r.error(e, "only a text column can be a label");
            if (c.counter && c.type == ColumnType::Text)
                r.error(e, "only a numeric column can be a counter");
        } else {
            r.error(e, "a column is a name or a table { name = ..., type = ... }");
            continue;
        }
        // Columns whose name is missing or refused stay "", and are left out here so that two of
        // them are not reported as duplicates.
        if (!c.name.empty() && !seen.insert(c.name).second)
            r.error(e, "column \"" + c.name + "\" is given twice");
        d->columns.push_back(std::move(c));
    }
}

// Takes two forms: a table { NAME = "value" } for plain items, whose operator is left empty, and
// an array of tables, which can also give an "op" and can repeat a name, as a TOML table cannot.
void readItems(Reader& r, const toml::table& t, CollectDef* d) {
    const toml::node* n = t.get("items");
    if (n == nullptr) return;
    if (const toml::table* tt = n->as_table()) {
        std::vector<std::pair<std::string, std::string>> kv;
        // Looks "items" up again by itself, and reports bad names and values one by one; the valid
        // ones are added.
        r.stringTable(t, "items", &kv, validItemName, "a filter item name");
        for (auto& [k, v] : kv) d->items.push_back({k, v, ""});
        (void)tt;
        return;
    }
    const toml::array* a = n->as_array();
    if (a == nullptr) {
        r.error(*n,
                "\"items\" must be a table { NAME = \"value\" } or an array of "
                "{ name = ..., value = ..., op = ... }");
        return;
    }
    for (const toml::node& e : *a) {
        const toml::table* it = e.as_table();
        if (it == nullptr) {
            r.error(e, "every element of \"items\" must be { name = ..., value = ... }");
            continue;
        }
        r.onlyKeys(*it, "a filter item", {"name", "value", "op"});
        FilterItem f;
        if (!r.text(*it, "name", &f.name, true))
            r.error(e, "a filter item needs a \"name\"");
        else if (!validItemName(f.name))
            r.error(*it->get("name"), "\"" + f.name + "\" is not a filter item name");
        r.text(*it, "value", &f.value);
        r.text(*it, "op", &f.op);
        d->items.push_back(std::move(f));
    }
}

// Reads one [[collect]]. Whether its provider exists is not tested here, since a file read later
// may define it; checkConfig() does that at the end.
void readCollect(Reader& r, const toml::table& t, const toml::node& at, Config* config) {
    CollectDef d;
    d.where = r.where(at);
    r.onlyKeys(t, "[[collect]]",
               {"name", "provider", "group", "items", "labels", "min_interval", "interval",
                "timeout", "max_age", "max_series", "columns"});
    if (!r.text(t, "provider", &d.provider, true) && t.get("provider") == nullptr)
        r.error(at, "a collect needs a \"provider\"");
    if (!r.text(t, "group", &d.group, true) && t.get("group") == nullptr)
        r.error(at, "a collect needs a \"group\"");
    else if (!d.group.empty() && !validName(d.group))
        r.error(*t.get("group"), "\"group\" must be 1 to 128 letters, digits, '_', '-' or '.'");
    if (r.text(t, "name", &d.name, true) && !validName(d.name))
        r.error(*t.get("name"), "\"name\" must be 1 to 128 letters, digits, '_', '-' or '.'");
    // The name defaults to the group, so two unnamed collects of the same group clash in
    // checkConfig(), even with different providers. This must follow the reading of both keys.
    if (d.name.empty()) d.name = d.group;
    readItems(r, t, &d);
    r.stringTable(t, "labels", &d.labels, validLabelName, "a label name");
    r.seconds(t, "min_interval", 0, 86400, &d.minIntervalMs);
    // 0 is accepted and turns off the comparison with max_age in checkConfig().
    r.seconds(t, "interval", 0, 86400, &d.intervalMs);
    r.seconds(t, "timeout", 0.01, 3600, &d.timeoutMs);
    // At most seven days, 604800 seconds.
    r.seconds(t, "max_age", 0, 7 * 86400, &d.maxAgeMs);
    long long series = 0;
    if (r.integer(t, "max_series", 1, 10000000, &series)) d.maxSeries = series;
    readColumns(r, t, &d);
    config->collects.push_back(std::move(d));
}

// Reads a regular file of at most kMaxConfigBytes.
bool readFile(const std::string& path, std::string* text, std::string* why) {
    // Without O_NONBLOCK, opening a FIFO would hang until a writer came, before the type check
    // below could refuse it. O_CLOEXEC keeps the descriptor out of programs this process executes.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    // Examines the open descriptor and not the path, so the file tested is the one that is read
    // even if the path is replaced meanwhile.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = "not a regular file";
        return false;
    }
    // Refuses a large file before reading any of it. The loop below checks again, because the file
    // can grow after this point.
    if ((size_t)st.st_size > kMaxConfigBytes) {
        close(fd);
        *why = "larger than " + std::to_string(kMaxConfigBytes) + " bytes";
        return false;
    }
    text->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no failure: try again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("cannot read: ") + strerror(errno);
            // Closed only after the message is built, since close() may change errno.
            close(fd);
            return false;
        }
        if (n == 0) break;
        text->append(buf, (size_t)n);
        // Tested after each append, so the text passes the limit by at most one buffer, 65536
        // bytes, before reading stops.
        if (text->size() > kMaxConfigBytes) {
            close(fd);
            *why = "larger than " + std::to_string(kMaxConfigBytes) + " bytes";
            return false;
        }
    }
    close(fd);
    return true;
}

// For failures of a whole file or folder, which have no line to point at: only the file name is
// set, and the position keeps its defaults.
ConfigError fileError(const std::string& file, const std::string& message) {
    ConfigError e;
    e.where.file = file;
    e.message = message;
    return e;
}

}  // namespace

// Wider than validEnvName(): '-' and '.' are allowed, and any accepted character may come first.
// The explicit ranges keep the answer the same in every locale.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string positionText(const Position& p) {
    return p.file + ":" + std::to_string(p.line) + ":" + std::to_string(p.column);
}

std::string formatError(const ConfigError& e) {
    return positionText(e.where) + ": " + e.message;
}

// Adds what the text defines to `config`, which is not reset, so several files build up one
// configuration. The result speaks for this text alone. After a false, `config` may hold partly
// filled entries and should not be used.
bool parseConfigText(std::string_view text, const std::string& origin, Config* config,
                     std::vector<ConfigError>* errors) {
    Reader r(origin, errors);
    toml::table root;
    try {
        root = toml::parse(text, origin);
    } catch (const toml::parse_error& e) {
        // A syntax error ends the work on this text: nothing of it is added, and it is not listed
        // in config->files. Mistakes found after parsing do not stop the reading.
        r.error(e.source(), std::string(e.description()));
        return false;
    }
    r.onlyKeys(root, "the file", {"bridge", "provider", "collect"});
    if (const toml::node* s = root.get("bridge")) {
        if (const toml::table* st = s->as_table())
            readSettings(r, *st, *s, config);
        else
            r.error(*s, "\"bridge\" must be a table: [bridge]");
    }
    eachEntry(r, root, "provider", [&](const toml::table& t, const toml::node& n) {
        readProvider(r, t, n, origin, config);
    });
    eachEntry(r, root, "collect",
              [&](const toml::table& t, const toml::node& n) { readCollect(r, t, n, config); });
    config->files.push_back(origin);
    return r.errorCount() == 0;
}

// Checks what no single entry can show: unique names, collects that refer to defined providers,
// and max_age against interval. Returns whether this call added errors, whatever the vector held
// before.
bool checkConfig(const Config& config, std::vector<ConfigError>* errors) {
    size_t before = errors->size();
    const auto& ps = config.providers;
    // Compares each provider with all earlier ones, so the error stands at the later definition
    // and points to the earlier. Three of the same name give three errors: one for the second and
    // two for the third.
    for (size_t i = 0; i < ps.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (ps[i].name == ps[j].name)
                errors->push_back({ps[i].where, "provider \"" + ps[i].name +
                                                    "\" is already defined at " +
                                                    positionText(ps[j].where)});
    const auto& cs = config.collects;
    for (size_t i = 0; i < cs.size(); ++i) {
        for (size_t j = 0; j < i; ++j)
            if (cs[i].name == cs[j].name)
                errors->push_back(
                    {cs[i].where, "collect \"" + cs[i].name + "\" is already defined at " +
                                      positionText(cs[j].where) + " (give each a \"name\")"});
        bool found = std::any_of(ps.begin(), ps.end(),
                                 [&](const ProviderDef& p) { return p.name == cs[i].provider; });
        // An empty provider name was already reported when the collect was read.
        if (!found && !cs[i].provider.empty())
            errors->push_back({cs[i].where, "collect \"" + cs[i].name + "\" names provider \"" +
                                                cs[i].provider + "\", which is not defined"});
        // Applies only when both are above 0. With interval = 60 and max_age = 30, rows would
        // expire 30 seconds before the next background start; equal values pass.
        if (cs[i].intervalMs > 0 && cs[i].maxAgeMs > 0 && cs[i].maxAgeMs < cs[i].intervalMs)
            errors->push_back({cs[i].where, "collect \"" + cs[i].name +
                                                "\": \"max_age\" is shorter than \"interval\", "
                                                "so its rows would vanish between collections"});
    }
    return errors->size() == before;
}

// "/etc/x/main.toml" gives "/etc/x/bridge.d", and a bare file name gives "bridge.d" in the working
// directory.
std::string dropInFolderFor(const std::string& mainFile) {
    return folderOf(mainFile) + "bridge.d";
}

// Replaces `config` with what the main file and the drop-in folder define, the main file first.
// New errors are appended to `errors`, and the result is true only if there were none. An empty
// `dropIn` means no folder is looked at.
bool loadConfig(const std::string& mainFile, const std::string& dropIn, Config* config,
                std::vector<ConfigError>* errors) {
    *config = Config();
    size_t before = errors->size();
    std::vector<std::string> files = {mainFile};
    if (!dropIn.empty()) {
        if (DIR* d = opendir(dropIn.c_str())) {
            std::vector<std::string> names;
            while (const dirent* e = readdir(d)) {
                std::string n = e->d_name;
                // The size test leaves at least one character before ".toml", and names with a
                // leading '.' are skipped as hidden.
                if (n.size() > 5 && n[0] != '.' && n.compare(n.size() - 5, 5, ".toml") == 0)
                    names.push_back(n);
            }
            closedir(d);
            // readdir() gives no useful order, so sorting makes the load repeatable. It goes by
            // bytes: "10.toml" comes before "9.toml". The order decides which of two duplicates is
            // reported as the earlier one.
            std::sort(names.begin(), names.end());
            for (const std::string& n : names) files.push_back(dropIn + "/" + n);
        } else if (int e = errno; e != ENOENT) {
            errors->push_back(
                fileError(dropIn, std::string("cannot read the folder: ") + strerror(e)));
        }
    }
    // A file that cannot be read or parsed does not stop the others, so one run shows the errors
    // of all of them.
    for (const std::string& f : files) {
        std::string text, why;
        if (!readFile(f, &text, &why))
            errors->push_back(fileError(f, why));
        else
            parseConfigText(text, f, config, errors);
    }
    // Runs once, after the last file, so a collect may name a provider from any file. It also runs
    // after failures, so an unreadable file can bring further errors about the providers it would
    // have defined.
    checkConfig(*config, errors);
    return errors->size() == before;
}

}  // namespace bridge
