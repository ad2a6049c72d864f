// Reading the TOML files into a Config, every key checked at its position.
#include "config.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "json.h"

namespace cpci_exec {
namespace {

// Reads the keys of one file, collecting errors with their positions.
class Reader {
  public:
    Reader(const std::string& origin, std::vector<ConfigError>* errors)
        : origin_(origin), errors_(errors) {}

    // Counts the errors of this reader alone. The vector behind errors_ is shared and may already
    // hold those of other files, so its size cannot tell whether this file was read without one.
    size_t errorCount() const { return count_; }

    void error(const toml::source_region& at, const std::string& message) {
        // The other overload ends here too, so count_ grows with each error the reader adds to the
        // vector.
        errors_->push_back({{origin_, (int)at.begin.line, (int)at.begin.column}, message});
        ++count_;
    }
    void error(const toml::node& at, const std::string& message) { error(at.source(), message); }

    Position where(const toml::node& n) const {
        return {origin_, (int)n.source().begin.line, (int)n.source().begin.column};
    }

    // Reads `key` as one of the texts of `names` into *out. True when the key is there and is one
    // of them; any other text is reported as ""key" must be "a", "b" or "c"".
    template <typename E>
    bool choice(const toml::table& t, const char* key,
                std::initializer_list<std::pair<const char*, E>> names, E* out) {
        // text has already reported a value that is not a string, so a false from it needs no
        // second message. *out is left as it was, which is how an absent key keeps the default of
        // its field.
        std::string v;
        if (!text(t, key, &v)) return false;
        std::string list;
        size_t i = 0;
        for (const auto& [name, value] : names) {
            if (v == name) {
                *out = value;
                return true;
            }
            // The word before a name depends on its place: with three names, the first gets
            // nothing, the second ", " and the last " or ", which gives "a", "b" or "c".
            if (i > 0) list += i + 1 == names.size() ? " or " : ", ";
            list += std::string("\"") + name + "\"";
            ++i;
        }
        error(*t.get(key), std::string("\"") + key + "\" must be " + list);
        return false;
    }

    // Reports every key of `t` that is not in `known`.
    void onlyKeys(const toml::table& t, const char* what,
                  std::initializer_list<const char*> known) {
        for (auto&& [key, value] : t) {
            bool ok = false;
            for (const char* k : known) ok = ok || key.str() == k;
            if (!ok) {
                std::string list;
                for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + k;
                // The error points at the key, not at its value, so the position leads to the
                // misspelt word itself.
                error(key.source(), "unknown key \"" + std::string(key.str()) + "\" in " + what +
                                        " (known: " + list + ")");
            }
        }
    }

    bool text(const toml::table& t, const char* key, std::string* out, bool nonEmpty = false) {
        // False means either absent, without an error, or refused, with one; *out is untouched in
        // both cases. A caller that must tell them apart, such as one that reports a missing key,
        // asks t.get(key) as well.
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

    bool integer(const toml::table& t, const char* key, long long lo, long long hi,
                 long long* out) {
        const toml::node* n = t.get(key);
        if (n == nullptr) return false;
        // The type is tested first because as_integer gives null for another type; the range tests
        // after it rely on that. Both bounds are allowed values.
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
        // Anything that is not a number becomes NAN, and a NAN fails both comparisons below.
        // Written as !(v >= lo && v <= hi), the test therefore refuses wrong types, a TOML nan and
        // values out of range with one message. A value that passes is rounded to whole
        // milliseconds: 1.5 gives 1500.
        double v = n->is_integer()          ? (double)n->as_integer()->get()
                   : n->is_floating_point() ? n->as_floating_point()->get()
                                            : NAN;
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

    // An array of strings. False (with an error) when it is something else.
    bool strings(const toml::table& t, const char* key, std::vector<std::string>* out,
                 std::vector<const toml::node*>* nodes = nullptr) {
        const toml::node* n = t.get(key);
        if (n == nullptr) return false;
        const toml::array* a = n->as_array();
        if (a == nullptr) {
            error(*n, std::string("\"") + key + "\" must be an array of strings");
            return false;
        }
        // Cleared only once the value is known to be an array. If a later element is refused, the
        // strings before it stay in *out although the answer is false, so a caller must not take
        // false to mean an empty list.
        out->clear();
        for (const toml::node& e : *a) {
            if (!e.is_string()) {
                error(e, std::string("every element of \"") + key + "\" must be a string");
                return false;
            }
            out->push_back(e.as_string()->get());
            // Kept in step with *out: (*nodes)[i] is the node of (*out)[i], by which readCommand
            // reports an error at the very element.
            if (nodes != nullptr) nodes->push_back(&e);
        }
        return true;
    }

  private:
    std::string origin_;
    std::vector<ConfigError>* errors_;
    size_t count_ = 0;
};

bool validGroupName(const std::string& name) {
    // The length is in bytes. The ranges below are spelled out in ASCII, so the answer does not
    // depend on the locale, and a letter outside ASCII is refused.
    if (name.empty() || name.size() > 128) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool validEnvName(const std::string& name) {
    // An = is refused with the other characters, so a name cannot run into its value in the
    // NAME=value form of an environment.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Which placeholders a command may hold.
enum class Owner { Table, Task, Events };

bool taskPlaceholder(const std::string& name) {
    if (name == "args" || name == "user") return true;
    // Besides the two words, a placeholder is a number from 1 to 9999 without a leading zero: "1"
    // and "12" pass, "0", "01" and "12345" do not.
    if (name.empty() || name.size() > 4 || name[0] == '0') return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The keys shared by tables and tasks: command or shell, cwd, env, user, limits.
void readCommand(Reader& r, const toml::table& t, const toml::node& at, Owner owner,
                 CommandDef* c) {
    // Holds the node of each argv element for the error positions. When strings stops at a bad
    // element, argv keeps the ones before it, and nodes has the same length, so the loop below can
    // still check those.
    std::vector<const toml::node*> nodes;
    bool hasArgv = r.strings(t, "command", &c->argv, &nodes);
    bool hasShell = r.text(t, "shell", &c->shell, true);
    if (hasArgv && hasShell)
        r.error(*t.get("shell"), "give either \"command\" or \"shell\", not both");
    // The t.get tests keep a key that is present but of the wrong type from being reported a
    // second time as missing. The error goes to the entry itself, as there is no key to point at.
    if (!hasArgv && !hasShell && t.get("command") == nullptr && t.get("shell") == nullptr)
        r.error(at, "a \"command\" (an array of arguments) is missing");
    if (hasArgv && c->argv.empty()) r.error(*t.get("command"), "\"command\" must not be empty");
    for (size_t i = 0; i < c->argv.size(); ++i) {
        ArgTemplate tmpl;
        std::string why;
        size_t offset = 0;
        if (!parseTemplate(c->argv[i], &tmpl, &why, &offset)) {
            // The offset counts from 0 and the message from 1. The element adds nothing to args,
            // so args matches argv index by index only when no template failed; the error reported
            // here makes the load fail in that case.
            r.error(*nodes[i], why + " (at byte " + std::to_string(offset + 1) + ")");
            continue;
        }
        for (const TemplatePiece& p : tmpl.pieces) {
            if (!p.placeholder) continue;
            // Element 0 names the program, so it has to be fixed in the file; a request fills
            // arguments only.
            if (i == 0)
                r.error(*nodes[i], "the program (the first element) cannot hold a placeholder");
            if (owner == Owner::Events)
                r.error(*nodes[i],
                        "an event source has no filter items: {" + p.text + "} cannot be filled");
            if (owner == Owner::Task && !taskPlaceholder(p.text))
                r.error(*nodes[i], "unknown placeholder {" + p.text +
                                       "} in a task (known: {1}, {2} ..., {args}, {user})");
            // Stands apart from the check of the name: {args} is a known placeholder, but
            // "--x={args}" is refused while "{args}" alone passes.
            if (owner == Owner::Task && p.text == "args" && !tmpl.wholePlaceholder())
                r.error(*nodes[i], "{args} must be a whole element of \"command\"");
        }
        c->args.push_back(std::move(tmpl));
    }
    r.text(t, "cwd", &c->cwd, true);
    if (const toml::node* env = t.get("env")) {
        if (const toml::table* e = env->as_table()) {
            for (auto&& [key, value] : *e) {
                std::string name(key.str());
                if (!validEnvName(name))
                    r.error(key.source(), "\"" + name + "\" is not a variable name");
                else if (!value.is_string())
                    r.error(value, "the value of env." + name + " must be a string");
                else
                    c->env.emplace_back(name, value.as_string()->get());
            }
        } else {
            r.error(*env, "\"env\" must be a table of strings, e.g. env = { LANG = \"C\" }");
        }
    }
    // The account is looked up while the file is read, so a misspelt name shows up at its position
    // here and not at the first run. The && order matters: without the key there is no name to
    // look up.
    if (r.text(t, "user", &c->user, true) && getpwnam(c->user.c_str()) == nullptr)
        r.error(*t.get("user"), "no such user: \"" + c->user + "\"");
    // The lowest timeout, 0.001 seconds, becomes 1 millisecond, so a file cannot round down to 0.
    // That value is kept for readEvents, which sets it to mean no time limit.
    r.seconds(t, "timeout", 0.001, 86400, &c->timeoutMs);
    r.seconds(t, "grace", 0, 600, &c->graceMs);
    // A long long, because the bound 1 << 32 does not fit in 32 bits. The variable serves both
    // keys in turn and is copied only after integer said true, so a refused value leaves the
    // field's default.
    long long cap = 0;
    if (r.integer(t, "output_cap", 1, 1ll << 32, &cap)) c->outputCap = (size_t)cap;
    if (r.integer(t, "max_line", 1, 1ll << 30, &cap)) c->maxLine = (size_t)cap;
    r.choice(t, "nonzero_exit", {{"error", false}, {"accept", true}}, &c->acceptNonZero);
}

void readColumns(Reader& r, const toml::table& t, const toml::node& at, TableDef* d) {
    const toml::node* n = t.get("columns");
    if (n == nullptr) {
        r.error(at, "\"columns\" is missing");
        return;
    }
    const toml::array* a = n->as_array();
    if (a == nullptr || a->empty()) {
        r.error(*n, "\"columns\" must be a non-empty array of names or { name = ..., type = ... }");
        return;
    }
    // Names met so far, compared exactly: "Size" and "size" are two columns.
    std::set<std::string> seen;
    for (const toml::node& e : *a) {
        Column col;
        if (e.is_string()) {
            col.name = e.as_string()->get();
        } else if (const toml::table* ct = e.as_table()) {
            r.onlyKeys(*ct, "a column", {"name", "type", "header", "pointer"});
            r.text(*ct, "name", &col.name);
            // text accepts "" here, and the second test refuses it, since an empty header given on
            // purpose is not the same as leaving the key out.
            if (r.text(*ct, "header", &col.header) && col.header.empty())
                r.error(*ct->get("header"), "a column's \"header\" must not be empty");
            std::string pointer, why;
            if (r.text(*ct, "pointer", &pointer)) {
                col.pointer = pointer;
                if (!validJsonPointer(pointer, &why))
                    r.error(*ct->get("pointer"), "\"pointer\" is not a JSON Pointer: " + why);
            }
            std::string type;
            // The && chain parses the type only if it was read as a string. Without the key the
            // column keeps the default type.
            if (r.text(*ct, "type", &type) && !parseColumnType(type, &col.type))
                r.error(*ct->get("type"),
                        "a column's type must be \"text\", \"integer\" or \"number\"");
        } else {
            r.error(e, "a column is a name or { name = ..., type = ... }");
            continue;
        }
        // This covers a plain "" as well as a table whose name is absent or not a string, because
        // col.name is still empty then. An empty name does not enter the set, so two of them are
        // not also called duplicates.
        if (col.name.empty())
            r.error(e, "a column needs a non-empty name");
        else if (!seen.insert(col.name).second)
            r.error(e, "column \"" + col.name + "\" is named twice");
        // A column with an error is added all the same. The reading goes on to find further
        // errors, and the result is refused through the error count.
        d->columns.push_back(col);
    }
}

void readFormat(Reader& r, const toml::table& t, FormatSpec* f) {
    // The format is read first because the checks of separator, header and rows below depend on
    // f->kind. If the key is absent or refused, they go by the default kind.
    r.choice(t, "format",
             {{"fields", Format::Fields},
              {"csv", Format::Csv},
              {"keyvalue", Format::KeyValue},
              {"json", Format::JsonArray},
              {"jsonlines", Format::JsonLines}},
             &f->kind);
    if (r.text(t, "separator", &f->separator)) {
        const toml::node& s = *t.get("separator");
        // Size is in bytes, so a character of several bytes in UTF-8 is refused for csv, and so is
        // "". The branches form one chain: a separator gets at most one error, the one for its
        // format before the one for a line feed.
        if (f->kind == Format::Csv && f->separator.size() != 1)
            r.error(s, "a csv \"separator\" is one byte");
        else if (f->kind == Format::Fields && f->separator.empty())
            r.error(s, "\"separator\" must not be empty (leave it out to split at blanks)");
        else if (f->kind != Format::Fields && f->kind != Format::Csv)
            r.error(s, "\"separator\" applies to the fields and csv formats only");
        else if (f->separator.find('\n') != std::string::npos)
            r.error(s, "\"separator\" cannot hold a line feed");
    }
    // Comes after the checks, so that an empty separator written in the file is reported and not
    // silently replaced. For the fields format an empty separator keeps its own meaning, splitting
    // at blanks.
    if (f->kind == Format::Csv && f->separator.empty()) f->separator = ",";
    if (t.get("header") != nullptr) {
        r.choice(t, "header",
                 {{"none", Header::None}, {"skip", Header::Skip}, {"names", Header::Names}},
                 &f->header);
        // choice has already reported a header that is not a string; the is_string test keeps that
        // mistake from getting a second message about the format.
        if (t.get("header")->is_string() && f->kind != Format::Fields && f->kind != Format::Csv)
            r.error(*t.get("header"), "\"header\" applies to the fields and csv formats only");
    }
    std::string why;
    if (r.text(t, "rows", &f->rows)) {
        const toml::node& n = *t.get("rows");
        // The three tests run from general to particular: first whether the format has \"rows\" at
        // all, then whether it is empty, and only then whether its text is a JSON Pointer, which
        // fills why.
        if (f->kind != Format::JsonArray && f->kind != Format::JsonLines)
            r.error(n, "\"rows\" applies to the json and jsonlines formats only");
        else if (f->rows.empty())
            r.error(n, "\"rows\" must point into the object (\"\" is the object itself)");
        else if (!validJsonPointer(f->rows, &why))
            r.error(n, "\"rows\" is not a JSON Pointer: " + why);
    }
}

// What a column's keys mean depends on the format: each is refused where it has no effect.
void checkColumnKeys(Reader& r, const toml::table& t, const TableDef& d) {
    // The columns are taken from the TOML table again, because a TableDef does not hold the
    // positions of their keys. A missing or wrongly typed array is passed over without a word:
    // readColumns has reported it.
    const toml::node* n = t.get("columns");
    const toml::array* a = n != nullptr ? n->as_array() : nullptr;
    if (a == nullptr) return;
    bool json = d.format.kind == Format::JsonArray || d.format.kind == Format::JsonLines;
    for (const toml::node& e : *a) {
        const toml::table* ct = e.as_table();
        if (ct == nullptr) continue;
        if (ct->get("header") != nullptr && d.format.header != Header::Names)
            r.error(*ct->get("header"),
                    "a column's \"header\" applies with header = \"names\" only");
        if (ct->get("pointer") != nullptr && !json)
            r.error(*ct->get("pointer"),
                    "a column's \"pointer\" applies to the json and jsonlines formats only");
    }
}

// What tables and event sources share: the group, its name, version and columns, and how the
// command's output is read.
void readGroup(Reader& r, const toml::table& t, const toml::node& at, TableDef* d) {
    // Kept for checkConfig, which names this place when another definition takes the same group.
    d->where = r.where(at);
    if (!r.text(t, "group", &d->group) && t.get("group") == nullptr)
        r.error(at, "\"group\" is missing");
    else if (!d->group.empty() && !validGroupName(d->group))
        r.error(*t.get("group"), "a group name is 1 to 128 letters, digits, _, - or .");
    // Has to follow the reading of the group, which is the default name. A name that is refused
    // also falls back to it, after its error.
    if (!r.text(t, "name", &d->name, true)) d->name = d->group;
    long long version = 1;
    if (r.integer(t, "version", 0, 1000000, &version)) d->version = (int)version;
    // This order is needed: checkColumnKeys judges the keys of the columns by the format and
    // header mode that readFormat stores.
    readColumns(r, t, at, d);
    readFormat(r, t, &d->format);
    checkColumnKeys(r, t, *d);
}

void readTable(Reader& r, const toml::table& t, const toml::node& at, Config* config) {
    r.onlyKeys(
        t, "a [[table]]",
        {"name",        "group",           "version",         "columns",      "format", "separator",
         "header",      "command",         "shell",           "cwd",          "env",    "user",
         "timeout",     "grace",           "output_cap",      "nonzero_exit", "ttl",    "max_age",
         "max_running", "no_leading_dash", "max_filter_sets", "max_line",     "rows"});
    TableDef d;
    readGroup(r, t, at, &d);
    readCommand(r, t, at, Owner::Table, &d.command);
    // A ttl or max_age of 0 is allowed and switches that use of the cache off: SourceCache then
    // finds nothing fresh, or serves nothing stale.
    r.seconds(t, "ttl", 0, 31536000, &d.ttlMs);
    r.seconds(t, "max_age", 0, 31536000, &d.maxAgeMs);
    long long running = 1;
    if (r.integer(t, "max_running", 1, 1000, &running)) d.maxRunning = (int)running;
    r.strings(t, "no_leading_dash", &d.noLeadingDash);
    long long sets = 0;
    if (r.integer(t, "max_filter_sets", 1, 65536, &sets)) d.maxFilterSets = (size_t)sets;
    // Added even after errors, so that checkConfig can report clashes with other entries in the
    // same load. The Config may be used only when the load as a whole said true.
    config->tables.push_back(std::move(d));
}

void readEvents(Reader& r, const toml::table& t, const toml::node& at, Config* config) {
    // Some keys of a [[table]] are left out here, among them timeout, output_cap, ttl and max_age,
    // so an event source that gives one gets an error and not a setting without effect.
    r.onlyKeys(t, "an [[events]] source",
               {"name",    "group",   "version",     "columns", "format",   "separator", "header",
                "command", "shell",   "cwd",         "env",     "user",     "grace",     "subnode",
                "restart", "backoff", "backoff_max", "queue",   "max_line", "rows"});
    EventDef e;
    // A reference into e: readGroup and readCommand fill e.table in place, and the move at the end
    // takes it along.
    TableDef& d = e.table;
    readGroup(r, t, at, &d);
    if (d.format.kind == Format::JsonArray)
        r.error(*t.get("format"),
                "an event source reads its rows as they come: use \"jsonlines\", not \"json\"");
    readCommand(r, t, at, Owner::Events, &d.command);
    d.command.timeoutMs = 0;  // runs for as long as the program is connected
    // The output of a source that keeps running has no natural end, so its total is not bounded.
    // Both assignments must follow readCommand, which would otherwise store what the keys say over
    // them.
    d.command.outputCap = SIZE_MAX;
    // The refused characters are those with a meaning in XML, and the line feed.
    if (r.text(t, "subnode", &e.subnode, true) &&
        e.subnode.find_first_of("&<>\"'\n") != std::string::npos)
        r.error(*t.get("subnode"), "a subnode cannot hold & < > \" ' or a line feed");
    r.choice(t, "restart",
             {{"always", Restart::Always},
              {"on-failure", Restart::OnFailure},
              {"never", Restart::Never}},
             &e.restart);
    r.seconds(t, "backoff", 0.01, 3600, &e.backoffMs);
    r.seconds(t, "backoff_max", 0.01, 86400, &e.backoffMaxMs);
    // Compared after both were read, in milliseconds and with the defaults filled in. A file that
    // gives only a backoff above the default backoff_max is therefore reported too. Equal values
    // pass and make the wait constant from the start.
    if (e.backoffMaxMs < e.backoffMs) r.error(at, "\"backoff_max\" must not be below \"backoff\"");
    long long queue = 0;
    if (r.integer(t, "queue", 1, 1000000, &queue)) e.queueRows = (size_t)queue;
    config->events.push_back(std::move(e));
}

void readTask(Reader& r, const toml::table& t, const toml::node& at, Config* config) {
    r.onlyKeys(t, "a [[task]]",
               {"name", "command", "shell", "cwd", "env", "user", "timeout", "grace", "output_cap",
                "max_lines", "nonzero_exit", "max_line"});
    TaskDef d;
    d.where = r.where(at);
    if (!r.text(t, "name", &d.name, true) && t.get("name") == nullptr)
        r.error(at, "\"name\" is missing");
    else if (d.name.find_first_of(" \t") != std::string::npos)
        r.error(*t.get("name"), "a task's name is one word");
    readCommand(r, t, at, Owner::Task, &d.command);
    // Must stay after readCommand, which stores the nonzero_exit key in the same field.
    d.command.acceptNonZero = true;  // a task's exit status is its return code, not an error
    long long lines = 0;
    if (r.integer(t, "max_lines", 0, 1000000, &lines)) d.maxLines = (size_t)lines;
    config->tasks.push_back(std::move(d));
}

void readSettings(Reader& r, const toml::table& t, const toml::node& at, Config* config) {
    r.onlyKeys(t, "[exec]", {"workers", "max_running", "health_group", "status_file"});
    // One Config collects all files, and a non-empty where.file marks that an [exec] was met. The
    // second one is refused whole, so settings are not mixed from two files, and the first keeps
    // its values.
    if (!config->settings.where.file.empty()) {
        r.error(at, "[exec] was already given in " + config->settings.where.file);
        return;
    }
    // Set before the keys are read, so an [exec] with errors in it also counts as given.
    config->settings.where = r.where(at);
    long long v = 0;
    if (r.integer(t, "workers", 1, 256, &v)) config->settings.workers = (int)v;
    if (r.integer(t, "max_running", 1, 4096, &v)) config->settings.maxRunning = (int)v;
    std::string health;
    if (r.text(t, "health_group", &health)) {
        // An empty text is accepted on purpose: it is the way to have no health table. An absent
        // key instead leaves the default group.
        if (!health.empty() && !validGroupName(health))
            r.error(*t.get("health_group"),
                    "a group name is 1 to 128 letters, digits, _, - or . (\"\" switches it off)");
        else
            config->settings.healthGroup = health;
    }
    std::string status;
    if (r.text(t, "status_file", &status)) {
        if (!status.empty() && status[0] != '/')
            r.error(*t.get("status_file"), "\"status_file\" must be an absolute path or \"\"");
        else
            config->settings.statusFile = status;
        // Set for \"\" as well, so that loadConfig does not put the default path over a file that
        // switched the status file off. Only a key that is absent or not a string leaves it false.
        config->settings.statusFileSet = true;
    }
}

// Calls `each` for every table of the array of tables `key` (with its node for positions).
template <typename Each>
void eachEntry(Reader& r, const toml::table& root, const char* key, Each each) {
    const toml::node* n = root.get(key);
    if (n == nullptr) return;
    // A single [table] header makes a table and not an array, which is the usual way to get here
    // with the wrong form. The message shows the double brackets.
    const toml::array* a = n->as_array();
    if (a == nullptr) {
        r.error(*n, std::string("\"") + key + "\" must be written as [[" + key + "]] entries");
        return;
    }
    for (const toml::node& e : *a) {
        // The entry is passed twice, as a table for its keys and as a node for its position. A bad
        // element does not end the loop, so the others are still read.
        if (const toml::table* t = e.as_table())
            each(*t, e);
        else
            r.error(e, std::string("every \"") + key + "\" entry must be a table");
    }
}

// Reads a configuration file: a regular file (a link to one is followed) of at most
// kMaxConfigBytes. Anything else is refused without waiting on it: a FIFO or a device could
// block the read or never end, a folder reads as nothing.
bool readFile(const std::string& path, std::string* text, std::string* why) {
    // O_NONBLOCK lets the open of a FIFO return at once even if nobody writes to it. O_NOCTTY
    // keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out
    // of the programs that are started.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = false;
    // Asked of the open descriptor and not of the path, so the type and size are those of the file
    // that is read below, even if the name is given to another file meanwhile.
    if (fstat(fd, &st) != 0) {
        *why = std::string("cannot read: ") + strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? "not read: a folder, not a file"
                                   : "not read: not a regular file (a FIFO, device or socket)";
    } else if ((size_t)st.st_size > kMaxConfigBytes) {
        *why = "not read: larger than " + std::to_string(kMaxConfigBytes) + " bytes";
    } else {
        text->clear();
        char buf[65536];
        ok = true;
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            // A signal that interrupts the read is no error; the same read is tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *why = std::string("cannot read: ") + strerror(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            if (text->size() + (size_t)n > kMaxConfigBytes) {  // it grew while being read
                *why = "not read: larger than " + std::to_string(kMaxConfigBytes) + " bytes";
                ok = false;
                break;
            }
            text->append(buf, (size_t)n);
        }
    }
    // The paths after the open all meet here, with success or failure in ok, so the descriptor is
    // closed once on each of them.
    close(fd);
    return ok;
}

// A look at a file's text before the TOML parser builds it: how deep its tables, dotted keys,
// arrays and inline tables nest, and how many keys it has. The parser recurses with the
// nesting, so a deep file is refused here, at the place where it goes over. Strings and
// comments are skipped as TOML reads them; up to the first TOML error the count is exact, and
// the parser stops at that error anyway.
class Shape {
  public:
    // Holds a view, not a copy: the text must outlive the Shape.
    explicit Shape(std::string_view text) : s_(text) {}

    // False with *error at the place that goes over a bound.
    bool check(ConfigError* error) {
        // A small state machine: key tells keys from values, open holds the brackets around. For
        // a.b = [{c = 1}] outside a table, the first = gives 1 dot + 1 = depth 2, the [ gives 1,
        // the { gives 2, and the inner = gives 2 open + 1 = 3. Below a header [x.y], 2 is added to
        // each.
        bool key = true;         // reading a key (else a value)
        size_t dots = 0;         // of the key being read
        size_t header = 0;       // depth of the last [table] header
        std::vector<char> open;  // the arrays and inline tables around
        bool atLineStart = true;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\n') {
                ++line_;
                lineStart_ = ++i_;
                // A line feed ends a value only outside brackets. Within an array that spans lines
                // the state must stay, or its next element would be read as a key.
                if (open.empty()) key = true, dots = 0;
                atLineStart = true;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
                continue;
            }
            if (c == '#') {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
                continue;
            }
            // True for the first character of a line that is neither blank nor comment. A [ starts
            // a table header only there; elsewhere it opens an array.
            bool first = atLineStart;
            atLineStart = false;
            if (c == '"' || c == '\'') {
                // Skipping a quoted key whole keeps the dots inside it from counting as levels:
                // \"a.b\" is one level, a.b is two. A key has no multi-line form, hence !key.
                skipString(!key);
                continue;
            }
            if (key && open.empty() && first && c == '[') {  // [table] or [[array of tables]]
                // One level for the first name, one more for the second bracket and one for each
                // dot outside quotes: [a.b] gives 2 and [[a.b]] gives 3.
                size_t depth = 1;
                ++i_;
                if (i_ < s_.size() && s_[i_] == '[') ++i_, ++depth;
                while (i_ < s_.size() && s_[i_] != ']' && s_[i_] != '\n') {
                    if (s_[i_] == '"' || s_[i_] == '\'') {
                        skipString(false);
                        continue;
                    }
                    depth += s_[i_] == '.';
                    ++i_;
                }
                // Stays in force for the keys below until the next header replaces it. A header
                // does not add to the one before, since TOML names tables from the root.
                header = depth;
                if (!count(depth, i_, error)) return false;
                while (i_ < s_.size() && s_[i_] == ']') ++i_;
                continue;
            }
            // The character is consumed before it is judged, which is why the positions handed on
            // below are i_ - 1.
            ++i_;
            if (key) {
                if (c == '.') ++dots;
                if (c == '=') {
                    if (!count(header + open.size() + dots + 1, i_ - 1, error)) return false;
                    key = false;
                    dots = 0;
                } else if (c == '}' && !open.empty()) {  // an empty inline table: a value
                    // After { the state is key, so the } of {} arrives here and not in the value
                    // branch. Once it is closed, the text around it is again after a value.
                    open.pop_back();
                    key = false;
                }
                continue;
            }
            if (c == '[' || c == '{') {
                open.push_back(c);
                // An array or inline table counts as a level when it opens, even if no key follows
                // in it: [[[ would otherwise nest without reaching count.
                if (!deep(header + open.size(), i_ - 1, error)) return false;
                if (c == '{') key = true, dots = 0;
            } else if ((c == ']' || c == '}') && !open.empty()) {
                open.pop_back();
            } else if (c == ',' && !open.empty() && open.back() == '{') {
                // A comma brings another key in an inline table only. In an array the next element
                // is a value again, so the state stays.
                key = true;
                dots = 0;
            }
        }
        return true;
    }

  private:
    // A key at `depth`, its = or ] at byte `pos`.
    bool count(size_t depth, size_t pos, ConfigError* error) {
        // Counts headers as well as keys with an =. Exactly kMaxConfigKeys are allowed; the next
        // one is refused.
        if (++keys_ > kMaxConfigKeys) {
            *error = at(pos, "more than " + std::to_string(kMaxConfigKeys) + " keys in one file");
            return false;
        }
        return deep(depth, pos, error);
    }
    bool deep(size_t depth, size_t pos, ConfigError* error) {
        if (depth <= kMaxConfigNesting) return true;
        *error = at(pos, "nested deeper than " + std::to_string(kMaxConfigNesting) +
                             " levels (tables, dotted keys, arrays and inline tables together)");
        return false;
    }
    ConfigError at(size_t pos, const std::string& message) const {
        ConfigError e;
        // The file name is left empty here; parseConfigText fills it in. The column counts bytes
        // from 1: with a line that starts at byte 10, byte 14 is column 5. That holds because pos
        // lies on the current line.
        e.where.line = line_;
        e.where.column = (int)(pos - lineStart_) + 1;
        e.message = message;
        return e;
    }
    // Skips a string at i_: basic "..." with escapes, literal '...', and (values only) the
    // multi-line forms.
    void skipString(bool value) {
        char q = s_[i_];
        // The substr is cut short at the end of the text, so the comparison fails there without
        // reading beyond it.
        if (value && s_.substr(i_, 3) == std::string(3, q)) {
            i_ += 3;
            while (i_ < s_.size() && s_.substr(i_, 3) != std::string(3, q)) {
                // Steps over the backslash, so that an escaped quote does not end the string. The
                // character after it may be a line feed, which the next line still counts.
                if (q == '"' && s_[i_] == '\\') ++i_;
                if (i_ < s_.size() && s_[i_] == '\n') ++line_, lineStart_ = i_ + 1;
                ++i_;
            }
            // For a string that is not closed this can go beyond the end of the text. The loops
            // therefore test i_ < size, not equality, before they look at a character.
            i_ += 3;
            while (i_ < s_.size() && s_[i_] == q) ++i_;  // up to two quotes end the content
            return;
        }
        ++i_;
        // Stops at a line feed without taking it, so that check sees it, counts the line and
        // returns to reading a key.
        while (i_ < s_.size() && s_[i_] != q && s_[i_] != '\n') {
            if (q == '"' && s_[i_] == '\\') ++i_;
            ++i_;
        }
        if (i_ < s_.size() && s_[i_] == q) ++i_;
    }

    std::string_view s_;
    size_t i_ = 0;
    size_t lineStart_ = 0;
    int line_ = 1;
    size_t keys_ = 0;
};

// An error about a whole file (no line or column). Built field by field: an aggregate
// initialiser here makes GCC's optimiser see an uninitialised string.
ConfigError fileError(const std::string& file, const std::string& message) {
    ConfigError e;
    e.where.file = file;
    e.message = message;
    return e;
}

}  // namespace

std::string positionText(const Position& p) {
    return p.file + ":" + std::to_string(p.line) + ":" + std::to_string(p.column);
}

std::string formatError(const ConfigError& e) {
    return positionText(e.where) + ": " + e.message;
}

bool parseConfigText(std::string_view text, const std::string& origin, Config* config,
                     std::vector<ConfigError>* errors) {
    Reader r(origin, errors);
    ConfigError shapeError;
    // Size, then shape, then the parser: each step bounds what the next one has to handle. Shape
    // must have passed before toml::parse, whose recursion follows the nesting of the text.
    if (text.size() > kMaxConfigBytes) {
        errors->push_back(
            fileError(origin, "larger than " + std::to_string(kMaxConfigBytes) + " bytes"));
        return false;
    }
    if (!Shape(text).check(&shapeError)) {
        shapeError.where.file = origin;
        errors->push_back(shapeError);
        return false;
    }
    toml::table root;
    try {
        // The parser throws at the first syntax error, so a file yields one such message and none
        // about its keys. The checks below, in contrast, collect as many errors as they find.
        root = toml::parse(text, origin);
    } catch (const toml::parse_error& e) {
        r.error(e.source(), std::string(e.description()));
        return false;
    }
    r.onlyKeys(root, "the file", {"exec", "table", "task", "events"});
    if (const toml::node* s = root.get("exec")) {
        if (const toml::table* st = s->as_table())
            readSettings(r, *st, *s, config);
        else
            r.error(*s, "\"exec\" must be a table: [exec]");
    }
    eachEntry(r, root, "table",
              [&](const toml::table& t, const toml::node& n) { readTable(r, t, n, config); });
    eachEntry(r, root, "task",
              [&](const toml::table& t, const toml::node& n) { readTask(r, t, n, config); });
    eachEntry(r, root, "events",
              [&](const toml::table& t, const toml::node& n) { readEvents(r, t, n, config); });
    // Reached even when keys were refused; a file that failed to parse is not listed.
    config->files.push_back(origin);
    return r.errorCount() == 0;
}

bool checkConfig(const Config& config, std::vector<ConfigError>* errors) {
    // The vector may already hold errors, so the answer compares its size and speaks of this check
    // alone.
    size_t before = errors->size();
    std::vector<const TableDef*> groups;  // tables and event sources: one group each
    for (const TableDef& t : config.tables) groups.push_back(&t);
    for (const EventDef& e : config.events) groups.push_back(&e.table);
    for (size_t i = 0; i < groups.size(); ++i) {
        // Each pair is compared once, and the error goes to the later definition and names the
        // earlier one. A group given three times yields three messages: one for the second entry,
        // two for the third.
        for (size_t j = 0; j < i; ++j) {
            if (groups[i]->group == groups[j]->group)
                errors->push_back({groups[i]->where, "group \"" + groups[i]->group +
                                                         "\" is already defined at " +
                                                         positionText(groups[j]->where)});
        }
        if (groups[i]->group == config.settings.healthGroup)
            errors->push_back(
                {groups[i]->where, "group \"" + groups[i]->group +
                                       "\" is the health table's (rename it with health_group)"});
    }
    // The health table, when it is on, takes one of the places.
    size_t room = kMaxGroups - (config.settings.healthGroup.empty() ? 0 : 1);
    // groups[room] is the first that finds no place, with event sources counted after the tables.
    // The number in the message adds the health table back: were kMaxGroups 64 and health on, room
    // would be 63, and 64 groups would be reported as 64 + 64 - 63 = 65 given.
    if (groups.size() > room)
        errors->push_back({groups[room]->where,
                           "group \"" + groups[room]->group + "\" is one too many: at most " +
                               std::to_string(kMaxGroups) +
                               " groups (tables, event sources and the health table together) "
                               "can be registered, since each takes one of the process's "
                               "thread-specific keys (" +
                               std::to_string(groups.size() + kMaxGroups - room) + " given)"});
    // Tasks are compared among themselves only, so a task may have the name of a group.
    for (size_t i = 0; i < config.tasks.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (config.tasks[i].name == config.tasks[j].name)
                errors->push_back({config.tasks[i].where, "task \"" + config.tasks[i].name +
                                                              "\" is already defined at " +
                                                              positionText(config.tasks[j].where)});
        }
    }
    return errors->size() == before;
}

std::string dropInFolderFor(const std::string& mainFile) {
    size_t slash = mainFile.rfind('/');
    // The slash is kept with the folder: /etc/cpci/exec.toml gives /etc/cpci/exec.d, and a bare
    // exec.toml gives exec.d in the working directory.
    return (slash == std::string::npos ? std::string() : mainFile.substr(0, slash + 1)) + "exec.d";
}

// Works out the prefix from the place of the program. With program /opt/x/bin/prog, binDir bin and
// confDir etc, the folder is /opt/x/bin, the tail /bin is cut off, and the result is
// /opt/x/etc/exec.toml. An absolute confDir is used as it is, without a look at the program.
std::string defaultConfigFile(const std::string& program, const std::string& binDir,
                              const std::string& confDir) {
    const std::string fallback = "/etc/cpci/exec.toml";
    if (!confDir.empty() && confDir[0] == '/') return confDir + "/exec.toml";
    size_t slash = program.rfind('/');
    if (confDir.empty() || binDir.empty() || slash == std::string::npos || slash == 0)
        return fallback;
    // The folder of the program must end in /binDir; what comes before is the prefix.
    std::string dir = program.substr(0, slash), tail = "/" + binDir;
    while (tail.size() > 1 && tail.back() == '/') tail.pop_back();
    // The slash at the front of the tail makes whole names match: /opt/sbin does not end in /bin.
    // The <= also refuses a folder that is nothing but the tail, so /bin itself leads to the
    // fallback.
    if (dir.size() <= tail.size() || dir.compare(dir.size() - tail.size(), tail.size(), tail) != 0)
        return fallback;
    return dir.substr(0, dir.size() - tail.size()) + "/" + confDir + "/exec.toml";
}

std::string ownProgramPath() {
    char path[PATH_MAX];
    // readlink does not end its result with a zero byte, so the string is built from the length.
    // On failure the empty answer makes defaultConfigFile use its fallback, unless confDir is
    // absolute.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    return std::string(path, (size_t)n);
}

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
                // A name must have something before .toml, and hidden files are skipped, as
                // editors often leave such copies.
                if (n.size() > 5 && n[0] != '.' && n.compare(n.size() - 5, 5, ".toml") == 0)
                    names.push_back(n);
            }
            closedir(d);
            // readdir gives no fixed order. Sorting makes the load repeatable, which matters
            // because the order decides which [exec] is taken and which of two equal groups is
            // called the duplicate.
            std::sort(names.begin(), names.end());
            for (const std::string& n : names) files.push_back(dropIn + "/" + n);
        } else if (int e = errno; e != ENOENT) {
            // A drop-in folder that does not exist is normal and adds no error; any other reason
            // is reported.
            errors->push_back(
                fileError(dropIn, std::string("cannot read the folder: ") + strerror(e)));
        }
    }
    // A file that cannot be read or has errors does not stop the loop, so one load reports the
    // errors of all files.
    for (const std::string& f : files) {
        std::string text, why;
        if (!readFile(f, &text, &why))
            errors->push_back(fileError(f, why));
        else
            parseConfigText(text, f, config, errors);
    }
    // Waits until all files are read, since any of them may hold the [exec] with status_file.
    if (!config->settings.statusFileSet) config->settings.statusFile = defaultStatusFile();
    // Runs on the whole, because two files may define the same group or task. Its answer is not
    // needed: the errors it adds change the size compared below.
    checkConfig(*config, errors);
    return errors->size() == before;
}

// Describes what is registered as lines of text, such as "table disk v1: name size", so that two
// configurations can be compared. Column names stand in their order, so swapping two changes the
// shape; commands, times and column types are not part of it.
std::vector<std::string> registeredShape(const Config& config) {
    std::vector<std::string> shape;
    auto add = [&](const char* kind, const TableDef& t) {
        std::string s = std::string(kind) + " " + t.group + " v" + std::to_string(t.version) + ":";
        for (const Column& c : t.columns) s += " " + c.name;
        shape.push_back(s);
    };
    for (const TableDef& t : config.tables) add("table", t);
    for (const EventDef& e : config.events) add("events", e.table);
    if (!config.settings.healthGroup.empty())
        shape.push_back("health " + config.settings.healthGroup);
    // Sorted, so that moving an entry within a file or to another one leaves the shape equal.
    std::sort(shape.begin(), shape.end());
    return shape;
}

std::string defaultStatusFile() {
    // Goes by the effective user. Others get a path in their runtime folder if the variable holds
    // an absolute path, and otherwise the empty text, which means no default file.
    if (geteuid() == 0) return "/run/cpci-exec.status";
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/cpci-exec.status";
    return "";
}

bool operator==(const Column& a, const Column& b) {
    // A field that is added to the struct must be added on both sides here, or a change of it goes
    // unnoticed.
    return std::tie(a.name, a.type, a.header, a.pointer) ==
           std::tie(b.name, b.type, b.header, b.pointer);
}

bool operator==(const FormatSpec& a, const FormatSpec& b) {
    return std::tie(a.kind, a.separator, a.header, a.rows) ==
           std::tie(b.kind, b.separator, b.header, b.rows);
}

bool operator==(const CommandDef& a, const CommandDef& b) {
    // args is not compared: readCommand derives it from argv, so equal argv lists mean equal
    // templates.
    return std::tie(a.argv, a.shell, a.cwd, a.env, a.user, a.timeoutMs, a.graceMs, a.outputCap,
                    a.maxLine, a.acceptNonZero) == std::tie(b.argv, b.shell, b.cwd, b.env, b.user,
                                                            b.timeoutMs, b.graceMs, b.outputCap,
                                                            b.maxLine, b.acceptNonZero);
}

bool operator==(const TableDef& a, const TableDef& b) {
    // where is left out, so a table that merely moved to another line or file still counts as the
    // same definition.
    return std::tie(a.name, a.group, a.version, a.columns, a.format, a.command, a.ttlMs, a.maxAgeMs,
                    a.maxRunning, a.noLeadingDash, a.maxFilterSets) ==
           std::tie(b.name, b.group, b.version, b.columns, b.format, b.command, b.ttlMs, b.maxAgeMs,
                    b.maxRunning, b.noLeadingDash, b.maxFilterSets);
}

bool operator==(const EventDef& a, const EventDef& b) {
    // The comparison of table uses the operator above, so the position of an event source does not
    // count either.
    return std::tie(a.table, a.subnode, a.restart, a.backoffMs, a.backoffMaxMs, a.resetAfterMs,
                    a.queueRows) == std::tie(b.table, b.subnode, b.restart, b.backoffMs,
                                             b.backoffMaxMs, b.resetAfterMs, b.queueRows);
}

bool sameDefinition(const TableDef& a, const TableDef& b) {
    return a == b;
}

bool sameDefinition(const EventDef& a, const EventDef& b) {
    return a == b;
}

}  // namespace cpci_exec
