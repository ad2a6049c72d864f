// The configuration reader: a valid file read into every field, then a table of wrong files
// with the position and the words of their first error.
#include "config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

namespace cpci_exec {
namespace {

// The values are chosen to differ from the defaults where the Defaults test below names one, such
// as 3 workers against 4 and a csv format against fields. A key that the reader drops therefore
// shows up as a wrong value instead of passing by chance.
TEST(Config, ReadsEveryKey) {
    const char* text = R"([exec]
workers = 3
max_running = 5

[[table]]
name = "disk"
group = "Disk.Use"
version = 2
columns = ["fs", { name = "size", type = "integer" }, { name = "load", type = "number" }]
format = "csv"
separator = ";"
header = "names"
command = ["df", "-P", "{DEV}x"]
cwd = "/"
env = { LANG = "C", TZ = "UTC" }
timeout = 2.5
grace = 1
output_cap = 1000
nonzero_exit = "accept"
ttl = 60
max_age = 300
max_running = 2
no_leading_dash = ["DEV"]

[[task]]
name = "restart"
shell = "echo $1"
max_lines = 7
)";
    Config c;
    std::vector<ConfigError> errors;
    // The streamed part is evaluated only when the assertion fails, so at(0) is not reached after
    // a good parse, when the list may be empty.
    ASSERT_TRUE(parseConfigText(text, "a.toml", &c, &errors)) << formatError(errors.at(0));
    EXPECT_EQ(c.settings.workers, 3);
    EXPECT_EQ(c.settings.maxRunning, 5);
    ASSERT_EQ(c.tables.size(), 1u);
    const TableDef& t = c.tables[0];
    EXPECT_EQ(t.name, "disk");
    EXPECT_EQ(t.group, "Disk.Use");
    EXPECT_EQ(t.version, 2);
    ASSERT_EQ(t.columns.size(), 3u);
    EXPECT_EQ(t.columns[1].type, ColumnType::Integer);
    EXPECT_EQ(t.columns[2].type, ColumnType::Number);
    EXPECT_EQ(t.format.kind, Format::Csv);
    EXPECT_EQ(t.format.separator, ";");
    EXPECT_EQ(t.format.header, Header::Names);
    // argv keeps each element as written, while args holds the same elements split into pieces.
    // "{DEV}x" gives a placeholder as its first piece, with the x left as text behind it.
    EXPECT_EQ(t.command.argv, (std::vector<std::string>{"df", "-P", "{DEV}x"}));
    ASSERT_EQ(t.command.args.size(), 3u);
    EXPECT_TRUE(t.command.args[2].pieces[0].placeholder);
    EXPECT_EQ(t.command.cwd, "/");
    EXPECT_EQ(t.command.env.size(), 2u);
    // The file gives times in seconds, fractions allowed, and the definition holds milliseconds:
    // 2.5 becomes 2500 and a ttl of 60 becomes 60000. output_cap and max_lines are plain counts
    // and are taken over unscaled.
    EXPECT_EQ(t.command.timeoutMs, 2500);
    EXPECT_EQ(t.command.graceMs, 1000);
    EXPECT_EQ(t.command.outputCap, 1000u);
    EXPECT_TRUE(t.command.acceptNonZero);
    EXPECT_EQ(t.ttlMs, 60000);
    EXPECT_EQ(t.maxAgeMs, 300000);
    EXPECT_EQ(t.maxRunning, 2);
    EXPECT_EQ(t.noLeadingDash, std::vector<std::string>{"DEV"});
    EXPECT_EQ(t.where.line, 5);
    ASSERT_EQ(c.tasks.size(), 1u);
    EXPECT_EQ(c.tasks[0].command.shell, "echo $1");
    EXPECT_EQ(c.tasks[0].maxLines, 7u);
}

// Only a group, its columns and a command are given. The name then falls back to the group, the
// time limit is 10 s, the output cap is 16 << 20 = 16777216 bytes, and a ttl of 0 means that no
// result is reused.
TEST(Config, Defaults) {
    Config c;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(parseConfigText("[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['true']\n", "d.toml",
                                &c, &errors));
    const TableDef& t = c.tables.at(0);
    EXPECT_EQ(t.name, "G");
    EXPECT_EQ(t.command.timeoutMs, 10000);
    EXPECT_EQ(t.command.outputCap, 16u << 20);
    EXPECT_FALSE(t.command.acceptNonZero);
    EXPECT_EQ(t.format.kind, Format::Fields);
    EXPECT_EQ(t.ttlMs, 0);
    EXPECT_EQ(c.settings.workers, 4);
}

// One wrong file and the place where its first error must be reported. Lines and columns count
// from 1. The name becomes part of the test's name, so it has to be unique within the table.
struct Bad {
    const char* name;
    const char* text;
    int line;
    int column;
    const char* words;  // part of the message
};

const char kTable[] = "[[table]]\ngroup = \"G\"\ncolumns = [\"a\"]\n";

// The expected position depends on the kind of error. An unknown key is reported at the key, a
// wrong value at the value: in "timeout=0" the 0 is column 9. A wrong array element is reported at
// its opening quote, as in "command=['x', 'a{b c}']", column 15. A missing key, or a conflict
// between two keys such as backoff and backoff_max, is reported at the header of the entry.
std::vector<Bad> badFiles() {
    return {
        {"toml_syntax", "[[table]\n", 1, 9, ""},
        {"unknown_top_key", "colour = 1\n", 1, 1, "unknown key \"colour\""},
        {"unknown_table_key", "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['x']\ntimeuot=3\n", 5,
         1, "unknown key \"timeuot\""},
        {"missing_group", "[[table]]\ncolumns=['a']\ncommand=['x']\n", 1, 1,
         "\"group\" is missing"},
        {"bad_group_name", "[[table]]\ngroup='a b'\ncolumns=['a']\ncommand=['x']\n", 2, 7,
         "group name"},
        {"missing_command", "[[table]]\ngroup='G'\ncolumns=['a']\n", 1, 1, "\"command\""},
        {"command_and_shell", "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['x']\nshell='y'\n", 5,
         7, "not both"},
        {"command_not_array", "[[table]]\ngroup='G'\ncolumns=['a']\ncommand='ls -l'\n", 4, 9,
         "array of strings"},
        {"empty_command", "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=[]\n", 4, 9,
         "must not be empty"},
        {"bad_placeholder", "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['x', 'a{b c}']\n", 4, 15,
         "placeholder"},
        {"placeholder_in_program", "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['{X}']\n", 4, 10,
         "program"},
        {"column_type", "[[table]]\ngroup='G'\ncolumns=[{name='a', type='float'}]\ncommand=['x']\n",
         3, 26, "\"integer\""},
        {"column_twice", "[[table]]\ngroup='G'\ncolumns=['a', 'a']\ncommand=['x']\n", 3, 15,
         "named twice"},
        {"no_columns", "[[table]]\ngroup='G'\ncolumns=[]\ncommand=['x']\n", 3, 9, "non-empty"},
        {"timeout_range", "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['x']\ntimeout=0\n", 5, 9,
         "seconds"},
        {"timeout_type", "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['x']\ntimeout='5s'\n", 5, 9,
         "seconds"},
        {"bad_format", "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['x']\nformat='xml'\n", 5, 8,
         "\"format\" must be \"fields\", \"csv\", \"keyvalue\", \"json\" or \"jsonlines\""},
        {"bad_header", "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['x']\nheader='first'\n", 5, 8,
         "\"header\" must be \"none\", \"skip\" or \"names\""},
        {"header_on_json",
         "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['x']\nformat='json'\nheader='skip'\n", 6, 8,
         "fields and csv"},
        {"csv_long_separator",
         "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['x']\nformat='csv'\nseparator='ab'\n", 6,
         11, "one byte"},
        {"bad_env", "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['x']\nenv={ 'A-B' = 'x' }\n", 5,
         7, "variable name"},
        {"no_such_user",
         "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['x']\nuser='no-such-user-here'\n", 5, 6,
         "no such user"},
        {"nonzero_value",
         "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['x']\nnonzero_exit='yes'\n", 5, 14,
         "\"nonzero_exit\" must be \"error\" or \"accept\""},
        {"task_two_words", "[[task]]\nname='a b'\ncommand=['x']\n", 2, 6, "one word"},
        {"task_unknown_placeholder", "[[task]]\nname='t'\ncommand=['x', '{HOST}']\n", 3, 15,
         "{args}"},
        {"task_args_not_whole", "[[task]]\nname='t'\ncommand=['x', '-{args}']\n", 3, 15,
         "whole element"},
        {"workers_range", "[exec]\nworkers=0\n", 2, 9, "from 1"},
        {"table_not_array", "table = 3\n", 1, 9, "[[table]]"},
        {"duplicate_group",
         "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['x']\n[[table]]\ngroup='G'\ncolumns=['a']"
         "\ncommand=['x']\n",
         5, 1, "already defined at x.toml:1:1"},
        {"invalid_utf8", "[[table]]\ngroup='\xff'\n", 2, 7, ""},
        {"events_timeout", "[[events]]\ngroup='E'\ncolumns=['a']\ncommand=['x']\ntimeout=3\n", 5, 1,
         "unknown key \"timeout\""},
        {"events_placeholder", "[[events]]\ngroup='E'\ncolumns=['a']\ncommand=['x', '{V}']\n", 4,
         15, "no filter items"},
        {"events_json_array",
         "[[events]]\ngroup='E'\ncolumns=['a']\ncommand=['x']\nformat='json'\n", 5, 8, "jsonlines"},
        {"events_restart", "[[events]]\ngroup='E'\ncolumns=['a']\ncommand=['x']\nrestart='yes'\n",
         5, 9, "\"restart\" must be \"always\", \"on-failure\" or \"never\""},
        {"events_backoff_order",
         "[[events]]\ngroup='E'\ncolumns=['a']\ncommand=['x']\nbackoff=10\nbackoff_max=2\n", 1, 1,
         "backoff_max"},
        {"events_subnode_markup",
         "[[events]]\ngroup='E'\ncolumns=['a']\ncommand=['x']\nsubnode='a\"b'\n", 5, 9, "subnode"},
        {"events_group_of_a_table",
         "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['x']\n[[events]]\ngroup='G'\ncolumns=['a']"
         "\ncommand=['x']\n",
         5, 1, "already defined at x.toml:1:1"},
        {"health_group_taken", "[[table]]\ngroup='cpci_exec'\ncolumns=['a']\ncommand=['x']\n", 1, 1,
         "health table"},
        {"health_group_name", "[exec]\nhealth_group='a b'\n", 2, 14, "switches it off"},
        {"status_file_relative", "[exec]\nstatus_file='status'\n", 2, 13, "absolute"},
        {"max_line_zero", "[[table]]\ngroup='G'\ncolumns=['a']\ncommand=['x']\nmax_line=0\n", 5, 10,
         "\"max_line\" must be a whole number from 1 to 1073741824"},
    };
}

class BadConfig : public ::testing::TestWithParam<Bad> {};

// Only the first error is compared, because one mistake may lead to further messages. A change to
// the order in which the reader checks things can therefore break a case even though the same
// errors are still found.
TEST_P(BadConfig, FirstErrorAtItsPosition) {
    const Bad& b = GetParam();
    Config c;
    std::vector<ConfigError> errors;
    bool ok = parseConfigText(b.text, "x.toml", &c, &errors);
    // Some mistakes can be seen only in the configuration as a whole, so a text that parses goes
    // on to checkConfig. A case passes whichever of the two steps refuses it, and the second step
    // is skipped once the first has failed.
    if (ok) ok = checkConfig(c, &errors);
    ASSERT_FALSE(ok);
    ASSERT_FALSE(errors.empty());
    const ConfigError& e = errors[0];
    EXPECT_EQ(e.where.file, "x.toml");
    EXPECT_EQ(e.where.line, b.line) << formatError(e);
    EXPECT_EQ(e.where.column, b.column) << formatError(e);
    EXPECT_NE(e.message.find(b.words), std::string::npos) << formatError(e);
}

INSTANTIATE_TEST_SUITE_P(Table, BadConfig, ::testing::ValuesIn(badFiles()),
                         [](const ::testing::TestParamInfo<Bad>& p) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // generated name, which is why the cases are named like
                             // "toml_syntax". Two equal names would stop the test program at
                             // registration.
                             return std::string(p.param.name);
                         });

class TempDir {
  public:
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal. path_ takes a copy before the array goes out of scope.
    TempDir() {
        char t[] = "/tmp/exec_config_XXXXXX";
        path_ = mkdtemp(t);
    }
    // rm removes a symbolic link itself and not what it points to, so the link to /dev/zero made
    // by one of the tests goes away without touching the device. FIFOs and nested folders are
    // removed the same way.
    ~TempDir() { system(("rm -rf '" + path_ + "'").c_str()); }
    // The stream is a temporary that is closed at the end of the statement, so the text is in the
    // file before a following loadConfig opens it. The folder part of the name must exist already:
    // the tests create exec.d before they write into it.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(path_ + "/" + name) << text;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// 20-b.toml is written before 10-a.toml, so finding group A first shows that the files are ordered
// by name and not by creation. notes.txt is no valid TOML and would give an error if it were read;
// the file count of 3 is the main file and the two drop-ins.
TEST(ConfigFiles, DropInsSortedAndErrorsNameTheirFile) {
    TempDir d;
    d.write("exec.toml", "[exec]\nworkers = 2\n");
    ASSERT_EQ(mkdir((d.path() + "/exec.d").c_str(), 0700), 0);
    d.write("exec.d/20-b.toml", std::string(kTable) + "command=['b']\n");
    d.write("exec.d/10-a.toml", "[[table]]\ngroup='A'\ncolumns=['a']\ncommand=['a']\n");
    d.write("exec.d/notes.txt", "not read");
    Config c;
    std::vector<ConfigError> errors;
    std::string main = d.path() + "/exec.toml";
    ASSERT_EQ(dropInFolderFor(main), d.path() + "/exec.d");
    ASSERT_TRUE(loadConfig(main, dropInFolderFor(main), &c, &errors));
    ASSERT_EQ(c.tables.size(), 2u);
    EXPECT_EQ(c.tables[0].group, "A");
    EXPECT_EQ(c.tables[1].group, "G");
    EXPECT_EQ(c.files.size(), 3u);

    d.write("exec.d/30-bad.toml",
            "\n\n[[table]]\ngroup='C'\ncolumns=['a']\ncommand=['x']\nttl=-1\n");
    // The same Config is loaded a second time. Exactly one error means that groups A and G from
    // the first load are not taken for earlier definitions of the same groups.
    ASSERT_FALSE(loadConfig(main, dropInFolderFor(main), &c, &errors));
    ASSERT_EQ(errors.size(), 1u);
    // formatError puts file:line:column in front of the message, divided from it by a colon and a
    // space. Cutting at the first such pair leaves the position alone to compare.
    EXPECT_EQ(formatError(errors[0]).substr(0, formatError(errors[0]).find(": ")),
              d.path() + "/exec.d/30-bad.toml:7:5");
}

// Texts whose nesting or number of keys would make the TOML parser recurse or grow without
// bound are refused before it sees them, at the place that goes over; texts that only look deep
// inside strings and comments are not.
TEST(ConfigFiles, DeepOrHugeTextsAreRefusedBeforeTheParser) {
    // 50001 key parts joined by dots, 100001 characters in all. Cut to its first 80 characters it
    // still has 40 parts, which is enough to go over the bound of 32.
    std::string dotted = "k";
    for (int i = 0; i < 50000; ++i) dotted += ".k";
    std::string keys;
    // The loop includes 20000, so it writes 20001 keys, one more than allowed. The last line is
    // "k20000 = 1", whose equals sign is at column 8, and that is where the error is expected.
    for (int i = 0; i <= 20000; ++i) keys += "k" + std::to_string(i) + " = 1\n";
    // A column of 0 means that the column is not compared, see the check in the loop below.
    struct Deep {
        std::string text;
        int line, column;
        const char* words;
    };
    // The long dotted key is reported at its equals sign, two columns behind its last character.
    // In the bracket case the values start at column 5, so column 35 is the 31st bracket: the
    // levels above it already count for two of the 32. The inline table holds a key of 32 parts
    // below x, which makes 33. The oversized text is one single comment, so nothing but its length
    // can be the reason to refuse it, and it has no position.
    const std::vector<Deep> refused = {
        {dotted + " = 1\n", 1, (int)dotted.size() + 2, "nested deeper than 32"},
        {"[[table]]\nx = " + std::string(40, '[') + std::string(40, ']') + "\n", 2, 35,
         "nested deeper than 32"},
        {"\n[" + dotted.substr(0, 80) + "]\n", 2, 0, "nested deeper than 32"},
        {"x = {" + std::string(20, ' ') +
             "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f = 1}",
         1, 0, "nested deeper than 32"},
        {keys, 20001, 8, "more than 20000 keys"},
        {std::string(kMaxConfigBytes + 1, '#'), 0, 0, "larger than 1048576 bytes"},
    };
    for (const Deep& d : refused) {
        Config c;
        std::vector<ConfigError> errors;
        ASSERT_FALSE(parseConfigText(d.text, "deep.toml", &c, &errors)) << d.words;
        // One error and no more: the text is given up at the first excess, and the parser adds no
        // complaint of its own about the rest.
        ASSERT_EQ(errors.size(), 1u) << d.words;
        EXPECT_EQ(errors[0].where.file, "deep.toml");
        EXPECT_EQ(errors[0].where.line, d.line) << formatError(errors[0]);
        if (d.column > 0) {
            EXPECT_EQ(errors[0].where.column, d.column) << formatError(errors[0]);
        }
        EXPECT_NE(errors[0].message.find(d.words), std::string::npos) << formatError(errors[0]);
    }
    // Deep-looking strings and comments, and a nesting within the bound, are read as usual.
    std::string fine =
        "# a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g [[[[\n"
        "[[table]]\ngroup = 'G'\ncolumns = [{ name = 'a' }]\n"
        "shell = \"echo " +
        std::string(40, '[') + " " + dotted.substr(0, 80) +
        " \\\" {{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{\"\n"
        "env = { A = '''\n" +
        std::string(40, '{') + "\n''', B = \"\"\"x.y.z\n[[[[\"\"\" }\n";
    // The escaped quote in the shell text matters. A scan that took it for the end of the string
    // would count the braces behind it as nesting and refuse the file. The two multi-line strings
    // check the same for brackets that stand at the start of a line.
    Config c;
    std::vector<ConfigError> errors;
    EXPECT_TRUE(parseConfigText(fine, "fine.toml", &c, &errors))
        << (errors.empty() ? "" : formatError(errors[0]));
}

// Only regular files are read: a FIFO or a link to a device would block or never end, a folder
// read as an empty file. Each is refused with an error that names it, and nothing waits.
TEST(ConfigFiles, OnlyRegularFilesOfBoundedSizeAreRead) {
    // A reader that opened the FIFO in the usual way would wait for a writer, and one that read
    // /dev/zero would find no end. The test would then hang rather than fail, as it sets no time
    // limit of its own.
    TempDir d;
    d.write("exec.toml", "[exec]\nworkers = 2\n");
    ASSERT_EQ(mkdir((d.path() + "/exec.d").c_str(), 0700), 0);
    std::string dir = d.path() + "/exec.d/";
    d.write("exec.d/10-ok.toml", "[[table]]\ngroup='A'\ncolumns=['a']\ncommand=['a']\n");
    ASSERT_EQ(symlink((dir + "10-ok.toml").c_str(), (dir + "15-link.toml").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "20-fifo.toml").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir + "30-zero.toml").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "40-folder.toml").c_str(), 0700), 0);
    d.write("exec.d/50-big.toml", std::string(kMaxConfigBytes + 1, '#'));
    Config c;
    std::vector<ConfigError> errors;
    std::string main = d.path() + "/exec.toml";
    EXPECT_FALSE(loadConfig(main, dropInFolderFor(main), &c, &errors));
    std::vector<std::string> named;
    for (const ConfigError& e : errors) named.push_back(e.where.file + ": " + e.message);
    // The link to a regular file is read (its table is defined twice, at the file and the link).
    ASSERT_EQ(named.size(), 5u) << testing::PrintToString(named);
    EXPECT_EQ(named[0],
              dir + "20-fifo.toml: not read: not a regular file (a FIFO, device or socket)");
    EXPECT_EQ(named[1],
              dir + "30-zero.toml: not read: not a regular file (a FIFO, device or socket)");
    EXPECT_EQ(named[2], dir + "40-folder.toml: not read: a folder, not a file");
    EXPECT_EQ(named[3], dir + "50-big.toml: not read: larger than 1048576 bytes");
    EXPECT_NE(named[4].find("group \"A\" is already defined"), std::string::npos) << named[4];
    // 10-ok.toml sorts before the link to it, so its table counts as the first definition and the
    // error is placed at the link.
    EXPECT_EQ(errors[4].where.file, dir + "15-link.toml");
}

TEST(Config, MaxLineForEveryKindOfSource) {
    Config c;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(
        parseConfigText("[[table]]\ngroup='T'\ncolumns=['a']\ncommand=['x']\n"
                        "[[table]]\ngroup='U'\ncolumns=['a']\ncommand=['x']\nmax_line=100\n"
                        "[[events]]\ngroup='E'\ncolumns=['a']\ncommand=['x']\nmax_line=200\n"
                        "[[task]]\nname='k'\ncommand=['x']\nmax_line=300\n",
                        "m.toml", &c, &errors))
        << formatError(errors.at(0));
    // Without the key the bound is 1 << 20 = 1048576 bytes. The second table, the event source and
    // the task each carry their own value, so a value stored in the wrong entry would be noticed.
    // An event source keeps its command inside the table part of its definition.
    EXPECT_EQ(c.tables.at(0).command.maxLine, 1u << 20);
    EXPECT_EQ(c.tables.at(1).command.maxLine, 100u);
    EXPECT_EQ(c.events.at(0).table.command.maxLine, 200u);
    EXPECT_EQ(c.tasks.at(0).command.maxLine, 300u);
    EXPECT_FALSE(sameDefinition(c.tables.at(0),
                                [&] {
                                    // The copy differs from the original in this one field, so
                                    // nothing else can make the comparison fail.
                                    TableDef t = c.tables.at(0);
                                    t.command.maxLine = 100;
                                    return t;
                                }()))
        << "a reload that changes max_line applies it";
}

// The drop-in folder does not exist either, yet there is one error only, the one about the main
// file. A missing folder is no error of its own.
TEST(ConfigFiles, MissingMainFileIsAnError) {
    Config c;
    std::vector<ConfigError> errors;
    EXPECT_FALSE(loadConfig("/nonexistent/exec.toml", "/nonexistent/exec.d", &c, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("cannot read"), std::string::npos);
}

TEST(Config, ReadsAnEventSourceAndItsDefaults) {
    Config c;
    std::vector<ConfigError> errors;
    // The first source sets each of the keys that only event sources have, and the second sets
    // none of them, so one text covers both the values read and their defaults.
    ASSERT_TRUE(parseConfigText(R"([exec]
health_group = ""
status_file = "/run/x.status"

[[events]]
group = "Log"
columns = ["t", "m"]
command = ["tail", "-F", "/var/log/x"]
subnode = "s1"
restart = "on-failure"
backoff = 0.5
backoff_max = 20
queue = 64

[[events]]
group = "Plain"
columns = ["m"]
shell = "exec journalctl -f"
)",
                                "e.toml", &c, &errors))
        << formatError(errors.at(0));
    EXPECT_EQ(c.settings.healthGroup, "");
    EXPECT_EQ(c.settings.statusFile, "/run/x.status");
    ASSERT_EQ(c.events.size(), 2u);
    const EventDef& e = c.events[0];
    EXPECT_EQ(e.table.group, "Log");
    // No name is given, so the group serves as the name, as it does for a table.
    EXPECT_EQ(e.table.name, "Log");
    EXPECT_EQ(e.subnode, "s1");
    EXPECT_EQ(e.restart, Restart::OnFailure);
    EXPECT_EQ(e.backoffMs, 500);
    EXPECT_EQ(e.backoffMaxMs, 20000);
    EXPECT_EQ(e.queueRows, 64u);
    EXPECT_EQ(e.table.command.timeoutMs, 0);  // no time limit for a command meant to keep running
    // The second source shows the defaults: restart in any case, a first delay of 1 s that may
    // grow to 300 s, and a queue of 1024 rows. Its resetAfterMs is 60000 although neither source
    // sets it.
    const EventDef& d = c.events[1];
    EXPECT_EQ(d.restart, Restart::Always);
    EXPECT_EQ(d.backoffMs, 1000);
    EXPECT_EQ(d.backoffMaxMs, 300000);
    EXPECT_EQ(d.resetAfterMs, 60000);
    EXPECT_EQ(d.queueRows, 1024u);
    EXPECT_TRUE(d.subnode.empty());
}

// What a reload compares: the registered groups and their columns, not the commands.
TEST(Config, RegisteredShapeChangesWithGroupsAndColumnsOnly) {
    // EXPECT is used because an ASSERT returns without a value and would not compile in a lambda
    // that returns the shape. A text that fails to parse is still reported as a failure.
    auto shape = [](const std::string& text) {
        Config c;
        std::vector<ConfigError> errors;
        EXPECT_TRUE(parseConfigText(text, "s.toml", &c, &errors));
        return registeredShape(c);
    };
    const std::string base = std::string(kTable) + "command=['x']\n";
    // A new command and a ttl leave the shape alone, so they can be taken over without registering
    // again. The lines below each change one thing that does count: group, column name, version,
    // the health group, and whether the group belongs to a table or to an event source.
    EXPECT_EQ(shape(base), shape(std::string(kTable) + "command=['y']\nttl=5\n"));
    EXPECT_NE(shape(base), shape("[[table]]\ngroup = \"H\"\ncolumns = [\"a\"]\ncommand=['x']\n"));
    EXPECT_NE(shape(base), shape("[[table]]\ngroup = \"G\"\ncolumns = [\"b\"]\ncommand=['x']\n"));
    EXPECT_NE(shape(base), shape(base + "version = 2\n"));
    EXPECT_NE(shape(base), shape("[exec]\nhealth_group = \"h\"\n" + base));
    EXPECT_NE(shape(base), shape("[[events]]\ngroup = \"G\"\ncolumns = [\"a\"]\ncommand=['x']\n"));
}

TEST(ConfigFiles, SameDefinitionIgnoresPositionsOnly) {
    Config a, b;
    std::vector<ConfigError> errors;
    std::string t = std::string(kTable) + "command=['x']\n";
    ASSERT_TRUE(parseConfigText(t, "a.toml", &a, &errors));
    // The same text two lines further down and under another file name: all positions differ while
    // the definition stays equal. Only b is then changed, in a single field, to show that the
    // comparison does look at the values.
    ASSERT_TRUE(parseConfigText("\n\n" + t, "b.toml", &b, &errors));
    EXPECT_TRUE(sameDefinition(a.tables[0], b.tables[0]));
    b.tables[0].command.timeoutMs = 1;
    EXPECT_FALSE(sameDefinition(a.tables[0], b.tables[0]));
}

// The library can register only so many groups (one thread-specific key each): a configuration
// with more is refused at the first group too many, health table included.
TEST(ConfigFiles, NoMoreGroupsThanTheLibraryCanRegister) {
    // Makes a configuration of the given number of tables, G0 upwards. The health table is on
    // unless the text switches it off, and the [exec] part has to stand before the first table,
    // since keys after a [[table]] header belong to that table.
    auto load = [](size_t tables, bool health) {
        std::string text = health ? "" : "[exec]\nhealth_group = \"\"\n";
        for (size_t i = 0; i < tables; ++i)
            text += "[[table]]\ngroup = \"G" + std::to_string(i) +
                    "\"\ncolumns = [\"a\"]\ncommand = [\"x\"]\n";
        Config c;
        std::vector<ConfigError> errors;
        // checkConfig runs only on a text that parsed. The first error is returned as text because
        // the list itself ends with the lambda.
        bool ok = parseConfigText(text, "many.toml", &c, &errors) && checkConfig(c, &errors);
        return std::make_pair(ok, errors.empty() ? std::string() : formatError(errors[0]));
    };
    EXPECT_TRUE(load(kMaxGroups, false).first);
    EXPECT_TRUE(load(kMaxGroups - 1, true).first);
    // The health table takes one place. 1000 tables without it fit, and so do 999 with it, but
    // 1000 with it make 1001. Numbering starts at 0, so the table refused is the last one, G999.
    auto over = load(kMaxGroups, true);
    EXPECT_FALSE(over.first);
    EXPECT_NE(over.second.find("group \"G999\" is one too many: at most 1000 groups"),
              std::string::npos)
        << over.second;
    EXPECT_NE(over.second.find("(1001 given)"), std::string::npos) << over.second;
}

// The keys an entry accepts, as the reader lists them for an unknown key.
std::vector<std::string> knownKeys(const std::string& header, const std::string& entry) {
    Config c;
    std::vector<ConfigError> errors;
    // The made-up key is there to provoke the error that lists the valid ones, so the parse is
    // expected to fail and its result is not used. It is appended to the entry's last line, which
    // must therefore end with a newline.
    parseConfigText(header + "\n" + entry + "zzz_not_a_key = 1\n", "k.toml", &c, &errors);
    std::vector<std::string> keys;
    for (const ConfigError& e : errors) {
        size_t at = e.message.find("(known: ");
        if (at == std::string::npos) continue;
        // The 8 is the length of "(known: ". The list runs from there to the last closing
        // parenthesis of the message.
        std::string list = e.message.substr(at + 8, e.message.rfind(')') - at - 8);
        // Splits at each comma and space. For "a, b" the first round takes a and moves start to 3.
        // The second finds no further comma, takes b up to the end at 4 and moves start to 6,
        // which ends the loop.
        for (size_t start = 0; start <= list.size();) {
            size_t comma = std::min(list.find(", ", start), list.size());
            keys.push_back(list.substr(start, comma - start));
            start = comma + 2;
        }
    }
    return keys;
}

// An entry with every key given, and for every key another value: each change alone must make
// the definition differ, so that a reload applies it; the same text elsewhere must not.
struct KeyChange {
    std::string key;                      // the key changed (or given instead of `replaces`)
    std::string replaces;                 // the key whose line goes; empty: `key`'s own
    std::string line;                     // the new line
    std::vector<std::string> drops = {};  // more keys whose lines go (keys the change excludes)
};

// Loads the base entry twice at different positions, which must compare equal, then once per
// change, which must compare different. At the end it asks the reader which keys it knows and
// fails for a key without a change. A key added to the reader thus fails here until a change for
// it is listed. Def cannot be deduced from a lambda passed as pick, so callers name it.
template <typename Def>
void expectEveryKeyCompared(const std::string& header, const std::string& base,
                            const std::vector<KeyChange>& changes,
                            const std::function<const Def&(const Config&)>& pick) {
    auto load = [&](const std::string& text, const std::string& origin, Config* c) {
        std::vector<ConfigError> errors;
        bool ok = parseConfigText(header + "\n" + text, origin, c, &errors);
        EXPECT_TRUE(ok) << (errors.empty() ? "" : formatError(errors[0])) << "\n" << text;
        return ok;
    };
    Config a, b;
    ASSERT_TRUE(load(base, "a.toml", &a));
    ASSERT_TRUE(load("\n# moved\n\n" + base, "b.toml", &b));
    EXPECT_TRUE(pick(a) == pick(b)) << "the same definition at another position";
    std::vector<std::string> covered;
    for (const KeyChange& ch : changes) {
        const std::string& gone = ch.replaces.empty() ? ch.key : ch.replaces;
        std::string text = base;
        // The newline in front and the " = " behind make this match a whole key at the start of a
        // line, so "name" does not match inside an inline table of columns. The base text must
        // keep to that layout, with one key on each line.
        size_t at = text.find("\n" + gone + " = ");
        ASSERT_NE(at, std::string::npos) << gone;
        size_t end = text.find('\n', at + 1);
        // Replaces what lies between the two newlines and keeps both. The new text may itself hold
        // several lines, such as a header line followed by a columns line.
        text.replace(at + 1, end - at - 1, ch.line);
        for (const std::string& key : ch.drops) {
            // Finds the first line with that key, after the new lines are already in. When a
            // change brings its own columns line, the old one must stand above the line it
            // replaces, otherwise the new one would be erased and the old one kept.
            size_t from = text.find("\n" + key + " = ");
            ASSERT_NE(from, std::string::npos) << key;
            // The count reaches from the character after the first newline up to and including the
            // next one, so the whole line goes and no blank line stays behind.
            text.erase(from + 1, text.find('\n', from + 1) - from);
        }
        Config changed;
        // A change that does not parse has been reported by load already. It is not counted as
        // covered, because it showed nothing about the comparison.
        if (!load(text, "c.toml", &changed)) continue;
        EXPECT_FALSE(pick(a) == pick(changed)) << "a change of \"" << ch.key << "\" goes unseen";
        covered.push_back(ch.key);
    }
    for (const std::string& key : knownKeys(header, base))
        EXPECT_NE(std::find(covered.begin(), covered.end(), key), covered.end())
            << "no change of \"" << key << "\" is tried";
}

// A column's header text and pointer, and `rows`, are part of the definition: the same entry
// with another one of them differs, and each is refused where it does nothing.
TEST(Config, ColumnHeaderPointerAndRows) {
    auto load = [](const std::string& text, Config* c) {
        std::vector<ConfigError> errors;
        bool ok = parseConfigText(text, "c.toml", c, &errors);
        return std::make_pair(ok, errors.empty() ? std::string() : errors[0].message);
    };
    // Has no columns yet: each case adds its own, since most of them are about what a column may
    // hold.
    const std::string json = "[[table]]\ngroup = \"G\"\ncommand = [\"x\"]\nformat = \"json\"\n";
    struct Shape {
        std::string entry;
        bool ok;
        std::string error;  // a part of the first error
    };
    // The refused cases fall into two groups: a pointer or rows value that is badly formed, and a
    // key used with a format or header setting where it would have no effect. The first case is a
    // pointer with an escape, where ~1 stands for a slash within a name.
    const std::vector<Shape> shapes = {
        {json + "columns = [{ name = \"a\", pointer = \"/x/0/~1y\" }]\nrows = \"/r\"", true, ""},
        {json + "columns = [{ name = \"a\", pointer = \"\" }]", true, ""},
        {json + "columns = [{ name = \"a\", pointer = \"x\" }]", false,
         "must be empty or start with /"},
        {json + "columns = [{ name = \"a\", pointer = \"/~2\" }]", false,
         "a ~ must be followed by 0 or 1"},
        {json + "columns = [\"a\"]\nrows = \"\"", false, "\"rows\" must point into the object"},
        {json + "columns = [{ name = \"a\", header = \"A\" }]", false,
         "applies with header = \"names\" only"},
        {"[[table]]\ngroup = \"G\"\ncommand = [\"x\"]\ncolumns = [{ name = \"a\", pointer = \"/a\" "
         "}]",
         false, "\"pointer\" applies to the json and jsonlines formats only"},
        {"[[table]]\ngroup = \"G\"\ncommand = [\"x\"]\ncolumns = [\"a\"]\nrows = \"/a\"", false,
         "\"rows\" applies to the json and jsonlines formats only"},
        {"[[table]]\ngroup = \"G\"\ncommand = [\"x\"]\nheader = \"names\"\ncolumns = [{ name = "
         "\"a\", header = \"\" }]",
         false, "must not be empty"},
    };
    for (const Shape& sh : shapes) {
        Config c;
        auto [ok, error] = load(sh.entry, &c);
        EXPECT_EQ(ok, sh.ok) << sh.entry << "\n" << error;
        if (!sh.ok) {
            EXPECT_NE(error.find(sh.error), std::string::npos) << error;
        }
    }
    Config a, b, none;
    ASSERT_TRUE(load(json + "columns = [{ name = \"a\", pointer = \"\" }]", &a).first);
    ASSERT_TRUE(load(json + "columns = [{ name = \"a\", pointer = \"/a\" }]", &b).first);
    ASSERT_TRUE(load(json + "columns = [\"a\"]", &none).first);
    // The pointer is optional, so one that is given but empty stays apart from none at all. The
    // comparison with none below relies on that difference.
    EXPECT_EQ(a.tables[0].columns[0].pointer, std::optional<std::string>(""));
    EXPECT_FALSE(none.tables[0].columns[0].pointer.has_value());
    EXPECT_FALSE(a.tables[0] == b.tables[0]);
    EXPECT_FALSE(a.tables[0] == none.tables[0]);
    const std::string names = "[[table]]\ngroup = \"G\"\ncommand = [\"x\"]\nheader = \"names\"\n";
    // These pairs differ only in the header text and, further down, only in rows, so each
    // comparison depends on that one value.
    Config h1, h2;
    ASSERT_TRUE(load(names + "columns = [{ name = \"a\", header = \"A b\" }]", &h1).first);
    ASSERT_TRUE(load(names + "columns = [{ name = \"a\", header = \"A c\" }]", &h2).first);
    EXPECT_EQ(h1.tables[0].columns[0].header, "A b");
    EXPECT_FALSE(h1.tables[0] == h2.tables[0]);
    Config r1, r2;
    ASSERT_TRUE(load(json + "columns = [\"a\"]\nrows = \"/r\"", &r1).first);
    ASSERT_TRUE(load(json + "columns = [\"a\"]\nrows = \"/s\"", &r2).first);
    EXPECT_EQ(r1.tables[0].format.rows, "/r");
    EXPECT_FALSE(r1.tables[0] == r2.tables[0]);
}

// Without --config the program reads the configuration folder of its own install.
TEST(ConfigFiles, DefaultFileFollowsTheInstall) {
    struct Where {
        std::string program, binDir, confDir, file;
    };
    // In the first case the file name and the bin folder are taken off /opt/cpci/bin/cpci-exec,
    // which leaves /opt/cpci, and the relative configuration folder is added to it. An absolute
    // folder is used as it is, whatever the program's path. A slash at the end of the bin folder
    // makes no difference. The folder name has to match as a whole: /xbin is not bin, and the
    // result is then the one under /etc.
    const std::vector<Where> cases = {
        {"/opt/cpci/bin/cpci-exec", "bin", "etc/cpci", "/opt/cpci/etc/cpci/exec.toml"},
        {"/usr/local/bin/cpci-exec", "bin", "etc/cpci", "/usr/local/etc/cpci/exec.toml"},
        {"/opt/x/sbin/cpci-exec", "sbin/", "etc/cpci", "/opt/x/etc/cpci/exec.toml"},
        {"/usr/bin/cpci-exec", "bin", "/etc/cpci", "/etc/cpci/exec.toml"},
        {"/opt/cpci/bin/cpci-exec", "bin", "/etc/cpci", "/etc/cpci/exec.toml"},
        // Not where an install puts it: the build folder, no path, a bare name.
        {"/src/build/default/exec/cpci-exec", "bin", "etc/cpci", "/etc/cpci/exec.toml"},
        {"/xbin/cpci-exec", "bin", "etc/cpci", "/etc/cpci/exec.toml"},
        {"", "bin", "etc/cpci", "/etc/cpci/exec.toml"},
        {"cpci-exec", "bin", "etc/cpci", "/etc/cpci/exec.toml"},
    };
    for (const Where& w : cases)
        EXPECT_EQ(defaultConfigFile(w.program, w.binDir, w.confDir), w.file) << w.program;
}

TEST(ConfigFiles, EveryTableKeyIsPartOfItsDefinition) {
    // Every line is written as the search in expectEveryKeyCompared expects it. The columns line
    // stands above format and header because some changes replace those lines and bring new
    // columns with them. rows is left out, as it is refused with the fields format.
    const std::string base = R"([[table]]
name = "n"
group = "G"
version = 1
columns = ["a", "b"]
format = "fields"
separator = ";"
header = "none"
command = ["x", "1"]
cwd = "/"
env = { A = "1" }
user = "root"
timeout = 10
grace = 2
output_cap = 1000
nonzero_exit = "error"
ttl = 1
max_age = 1
max_running = 1
no_leading_dash = ["H"]
max_filter_sets = 256
max_line = 1000
)";
    // A key may appear more than once: columns is changed by name, type, header text and pointer,
    // each stored in a field of its own. shell takes the place of command because an entry may not
    // have both. The changes to json and jsonlines drop the header line, which those formats
    // refuse. The user is looked up when the file is read, so root and nobody must both exist on
    // the machine.
    const std::vector<KeyChange> changes = {
        {"name", "", "name = \"m\""},
        {"group", "", "group = \"H\""},
        {"version", "", "version = 2"},
        {"columns", "", "columns = [\"a\", \"c\"]"},
        {"columns", "", "columns = [\"a\", { name = \"b\", type = \"integer\" }]"},
        {"format", "", "format = \"csv\""},
        {"separator", "", "separator = \",\""},
        {"header", "", "header = \"skip\""},
        {"command", "", "command = [\"x\", \"2\"]"},
        {"shell", "command", "shell = \"x 1\""},
        {"cwd", "", "cwd = \"/tmp\""},
        {"env", "", "env = { A = \"2\" }"},
        {"user", "", "user = \"nobody\""},
        {"timeout", "", "timeout = 11"},
        {"grace", "", "grace = 3"},
        {"output_cap", "", "output_cap = 1001"},
        {"nonzero_exit", "", "nonzero_exit = \"accept\""},
        {"ttl", "", "ttl = 2"},
        {"max_age", "", "max_age = 2"},
        {"max_running", "", "max_running = 2"},
        {"no_leading_dash", "", "no_leading_dash = [\"I\"]"},
        {"max_filter_sets", "", "max_filter_sets = 10"},
        {"max_line", "", "max_line = 1001"},
        {"columns",
         "header",
         "header = \"names\"\ncolumns = [\"a\", { name = \"b\", header = \"B\" }]",
         {"columns"}},
        {"columns",
         "format",
         "format = \"json\"\ncolumns = [\"a\", { name = \"b\", pointer = \"/b/0\" }]",
         {"separator", "header", "columns"}},
        {"rows", "format", "format = \"jsonlines\"\nrows = \"/r\"", {"separator", "header"}},
    };
    // The return type is spelled out so that the lambda hands back a reference into the Config.
    // Left to deduction it would return a copy, and the reference that pick promises would refer
    // to an object already gone.
    expectEveryKeyCompared<TableDef>(
        "", base, changes, [](const Config& c) -> const TableDef& { return c.tables[0]; });
}

TEST(ConfigFiles, EveryEventSourceKeyIsPartOfItsDefinition) {
    // Has no timeout, which an events entry refuses as an unknown key. The keys that only event
    // sources have stand next to those shared with tables.
    const std::string base = R"([[events]]
name = "n"
group = "G"
version = 1
columns = ["a", "b"]
format = "fields"
separator = ";"
header = "none"
command = ["x", "1"]
cwd = "/"
env = { A = "1" }
user = "root"
grace = 2
subnode = "s"
restart = "always"
backoff = 1
backoff_max = 300
queue = 1024
max_line = 1000
)";
    // The new backoff of 2 stays below backoff_max, since a larger one would be refused and the
    // change could not be compared. rows comes with jsonlines here because an event source does
    // not accept json.
    const std::vector<KeyChange> changes = {
        {"name", "", "name = \"m\""},
        {"group", "", "group = \"H\""},
        {"version", "", "version = 2"},
        {"columns", "", "columns = [\"a\", \"c\"]"},
        {"format", "", "format = \"csv\""},
        {"separator", "", "separator = \",\""},
        {"header", "", "header = \"skip\""},
        {"command", "", "command = [\"x\", \"2\"]"},
        {"shell", "command", "shell = \"x 1\""},
        {"cwd", "", "cwd = \"/tmp\""},
        {"env", "", "env = { A = \"2\" }"},
        {"user", "", "user = \"nobody\""},
        {"grace", "", "grace = 3"},
        {"subnode", "", "subnode = \"t\""},
        {"restart", "", "restart = \"never\""},
        {"backoff", "", "backoff = 2"},
        {"backoff_max", "", "backoff_max = 301"},
        {"queue", "", "queue = 1025"},
        {"max_line", "", "max_line = 1001"},
        {"rows", "format", "format = \"jsonlines\"\nrows = \"/r\"", {"separator", "header"}},
    };
    // The whole EventDef is compared, so the keys kept in its table part are covered together with
    // its own, such as subnode and queue.
    expectEveryKeyCompared<EventDef>(
        "", base, changes, [](const Config& c) -> const EventDef& { return c.events[0]; });
}

}  // namespace
}  // namespace cpci_exec
