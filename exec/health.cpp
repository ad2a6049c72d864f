// The health table: one row per source, from the registry's and the event sources' counters.
#include "health.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "text.h"

namespace cpci_exec {
namespace {

// Turns the counters of table sources, event sources and tasks into one table of text cells, lays
// such a table out as aligned text, and writes and reads back the head line and the file that
// carry it. healthTable adds tables first, then events, then tasks, and addRow makes each cell
// sendable. Wall-clock seconds go through isoTime and monotonic milliseconds through ageText, so
// the two clocks must not be mixed. In both, zero or less means "never" and gives an empty cell.
std::string isoTime(int64_t wall) {
    if (wall <= 0) return "";
    time_t t = (time_t)wall;
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Both times must come from the same clock: 12345 ms between them gives "12.3".
std::string ageText(int64_t at, int64_t now) {
    if (at <= 0) return "";
    char text[32];
    snprintf(text, sizeof text, "%.1f", (now - at) / 1000.0);
    return text;
}

// The first line of a text, made sendable.
std::string firstLine(const std::string& text) {
    // Without a line feed, find gives npos and substr then takes the whole text.
    std::string out;
    appendSanitized(std::string_view(text).substr(0, text.find('\n')), &out);
    return out;
}

// The caller must pass one value per column. Rows are found by index arithmetic alone, so a
// missing cell would shift all later rows.
void addRow(ParsedTable* t, const std::vector<std::string>& values) {
    for (const std::string& v : values) {
        std::string clean;
        appendSanitized(v, &clean);
        t->add(clean);
    }
}

// The order of the tests matters: a run under way hides the last result. After a failure the
// source is stale while its newest good result may still be used: with maxAgeMs 60000, a result
// 60000 ms old is stale and one of 60001 ms is failing.
std::string tableState(const Source& s, const SourceStats& st, int64_t now) {
    if (s.running > 0) return "running";
    if (st.runs == 0) return "idle";
    if (st.lastError == 0) return "ok";
    int64_t at = s.cache.newestGoodAt();
    if (at > 0 && now - at <= s.def.maxAgeMs) return "stale";
    return "failing";
}

}  // namespace

const std::vector<std::string>& healthColumns() {
    // The order here must match the value lists passed to addRow in healthTable.
    static const std::vector<std::string> columns = {
        "source", "group",   "kind", "state",    "last_run",   "duration_ms", "exit",
        "rows",   "dropped", "runs", "failures", "last_error", "age_s",       "queue_full"};
    return columns;
}

ParsedTable healthTable(Engine& engine, const std::vector<std::unique_ptr<EventSource>>& events) {
    ParsedTable t;
    t.columns = healthColumns().size();
    int64_t now = monotonicMs();
    for (const auto& s : engine.sources()) {
        std::string state, name, group;
        int64_t goodAt = 0;
        SourceStats st;
        // The values are copied out, so that the row is built after inspect has returned.
        engine.inspect(s.get(), [&](const Source& src) {
            st = src.stats;
            name = src.def.name;
            group = src.def.group;
            state = tableState(src, st, now);
            goodAt = src.cache.newestGoodAt();
        });
        addRow(&t, {name, group, "table", state, isoTime(st.lastRunWall),
                    st.runs ? std::to_string(st.lastDurationMs) : "", st.lastExit,
                    std::to_string(st.lastGoodRows), std::to_string(st.rowsDropped),
                    std::to_string(st.runs), std::to_string(st.failures), firstLine(st.lastReason),
                    ageText(goodAt, now), ""});
    }
    for (const auto& e : events) {
        EventStats st = e->stats();
        EventDef def = e->def();
        bool running = st.state == EventStats::State::Running;
        // During a run lastDurationMs still belongs to an earlier one, so the time since the start
        // is used.
        long duration = running ? (long)(now - st.runStartedMs) : st.lastDurationMs;
        std::string state = stateName(st.state);
        // The later of last line and start is shown, so a source that has started but sent nothing
        // yet has a time too.
        addRow(&t, {def.table.name, def.table.group, "events", state,
                    isoTime(std::max(st.lastLineWall, st.runStartedWall)),
                    st.runs ? std::to_string(duration) : "", st.lastExit, std::to_string(st.events),
                    std::to_string(st.dropped), std::to_string(st.runs),
                    std::to_string(st.failures), firstLine(st.lastError),
                    ageText(st.lastLineMs, now), std::to_string(st.queueFull)});
    }
    for (const auto& [name, st] : engine.taskStats()) {
        std::string state = st.runs == 0 ? "idle" : st.lastRc == 0 ? "ok" : "failing";
        addRow(&t, {name, "", "task", state, isoTime(st.lastRunWall),
                    st.runs ? std::to_string(st.lastDurationMs) : "",
                    st.runs ? "return code " + std::to_string(st.lastRc) : "", "", "",
                    std::to_string(st.runs), std::to_string(st.failures), firstLine(st.lastReason),
                    "", ""});
    }
    return t;
}

std::string healthText(const ParsedTable& t) {
    // The table must have as many columns as there are names: width is sized by the names but
    // indexed by t.columns.
    const std::vector<std::string>& names = healthColumns();
    std::vector<size_t> width(names.size());
    for (size_t c = 0; c < names.size(); ++c) width[c] = names[c].size();
    for (size_t i = 0; i < t.values(); ++i)
        width[i % t.columns] = std::max(width[i % t.columns], t.view(i).size());
    std::string out;
    auto line = [&](auto cell) {
        std::string l;
        for (size_t c = 0; c < names.size(); ++c) {
            std::string v(cell(c));
            l += v;
            // No cell is wider than its column, so the unsigned subtraction cannot wrap. In a
            // column of width 6, "ok" gets 6 blanks.
            if (c + 1 < names.size()) l += std::string(width[c] - v.size() + 2, ' ');
        }
        while (!l.empty() && l.back() == ' ') l.pop_back();
        out += l + "\n";
    };
    line([&](size_t c) { return names[c]; });
    for (size_t r = 0; r < t.rows(); ++r)
        line([&](size_t c) { return std::string(t.view(r * t.columns + c)); });
    return out;
}

std::string statusHeadLine(long pid, int64_t wall) {
    return "cpci-exec pid " + std::to_string(pid) + ", written " + isoTime(wall);
}

bool readStatusHeadLine(const std::string& text, long* pid, int64_t* wall) {
    struct tm tm = {};
    char end = 0;
    long long seconds = 0;
    // The form of earlier versions (seconds since the epoch), for a program that still runs
    // through an upgrade.
    if (sscanf(text.c_str(), "cpci-exec pid %ld, written %lld%c", pid, &seconds, &end) == 3 &&
        end == '\n') {
        *wall = (int64_t)seconds;
        return true;
    }
    // All eight conversions must succeed, the last being the Z. A time in this form also gives
    // three matches above, but there the character after 2027 is '-', not a line feed.
    if (sscanf(text.c_str(), "cpci-exec pid %ld, written %d-%d-%dT%d:%d:%d%c", pid, &tm.tm_year,
               &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &end) != 8 ||
        end != 'Z')
        return false;
    // struct tm counts years from 1900 and months from 0: 2027-01 becomes 127 and 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    *wall = (int64_t)timegm(&tm);
    return true;
}

bool writeStatusFile(const std::string& path, const std::string& text, std::string* why) {
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);  // mode 0600, a new file: no link is followed
    if (fd < 0) {
        // Saved first, since building the message may change errno.
        int e = errno;
        *why = "cannot create " + tmp + ": " + strerror(e);
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    // write may take only a part, so the loop goes on from done; an interrupted call is repeated.
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += (size_t)n;
    }
    // close can overwrite errno, so the error of an earlier step is kept here.
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    // Before a successful rename the target is untouched, so removing the temporary file is all
    // the clean-up needed.
    if (!ok) {
        *why = "cannot write " + path + ": " + strerror(e);
        unlink(tmp.c_str());
    }
    return ok;
}

}  // namespace cpci_exec
