// The bridge's configuration files: every key, its errors at their positions, the drop-in
// folder, the file checks; the schema document.
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "schema.h"

namespace bridge {
namespace {

TEST(BridgeConfig, AFullFileIsReadKeyByKey) {
    const char* text = R"(
[bridge]
namespace = "site"
scrape_timeout_offset = 0.25

[[provider]]
name = "disk"
command = ["cpci-exec", "--config", "disk.toml"]
env = { LC_ALL = "C" }
cwd = "/tmp"
schema_file = "disk.schema.json"
register_timeout = 2
backoff = 0.5
backoff_max = 30
max_message = 2048

[[provider]]
name = "sh"
shell = "exec my-provider"
schema_command = ["my-provider", "--schema"]

[[collect]]
provider = "disk"
group = "DiskUse"
items = { FS = "/" }
labels = { tier = "gold" }
min_interval = 2
timeout = 3
max_age = 60
max_series = 100
columns = ["filesystem", { name = "blocks", type = "integer", unit = "bytes", counter = true, help = "Blocks" }]

[[collect]]
name = "disk2"
provider = "sh"
group = "DiskUse"
interval = 30
items = [{ name = "FS", value = "/home", op = "EQ" }]
)";
    Config c;
    std::vector<ConfigError> errors;
    // The text is parsed directly, so the path need not exist; it serves for error positions and
    // for resolving relative names such as schema_file. What follows << is evaluated when the
    // assertion fails, so errors.at(0) is not reached with an empty list.
    ASSERT_TRUE(parseConfigText(text, "/etc/cpci/bridge.toml", &c, &errors))
        << formatError(errors.at(0));
    ASSERT_TRUE(checkConfig(c, &errors)) << formatError(errors.at(0));
    EXPECT_EQ(c.settings.ns, "site");
    // Times are written in seconds, fractions allowed, and held in whole milliseconds: 0.25
    // becomes 250.
    EXPECT_EQ(c.settings.scrapeTimeoutOffsetMs, 250);
    ASSERT_EQ(c.providers.size(), 2u);
    const ProviderDef& p = c.providers[0];
    EXPECT_EQ(p.argv, (std::vector<std::string>{"cpci-exec", "--config", "disk.toml"}));
    EXPECT_EQ(p.env, (std::vector<std::pair<std::string, std::string>>{{"LC_ALL", "C"}}));
    EXPECT_EQ(p.schemaFile, "/etc/cpci/disk.schema.json");  // beside the file that names it
    EXPECT_EQ(p.registerTimeoutMs, 2000);
    EXPECT_EQ(p.backoffMs, 500);
    EXPECT_EQ(p.backoffMaxMs, 30000);
    EXPECT_EQ(p.maxMessageBytes, 2048u);
    EXPECT_EQ(c.providers[1].shell, "exec my-provider");
    // command and shell exclude each other, so a provider with a shell line has no arguments of
    // its own.
    EXPECT_TRUE(c.providers[1].argv.empty());
    ASSERT_EQ(c.collects.size(), 2u);
    const CollectDef& d = c.collects[0];
    EXPECT_EQ(d.name, "DiskUse");  // the group's, when not given
    // Items can be written in two ways. The short table { FS = "/" } gives a name and a value; the
    // array of tables, used by the second collection, can also carry an op.
    ASSERT_EQ(d.items.size(), 1u);
    EXPECT_EQ(d.items[0].name, "FS");
    EXPECT_EQ(d.items[0].value, "/");
    EXPECT_EQ(d.labels, (Labels{{"tier", "gold"}}));
    EXPECT_EQ(d.minIntervalMs, 2000);
    EXPECT_EQ(d.intervalMs, 0);
    EXPECT_EQ(d.timeoutMs, 3000);
    EXPECT_EQ(d.maxAgeMs, 60000);
    EXPECT_EQ(d.maxSeries, 100);
    ASSERT_EQ(d.columns.size(), 2u);
    // A column given as a bare string becomes a label. The table form is needed to set a type,
    // unit or help, or to make it a counter.
    EXPECT_TRUE(d.columns[0].label);
    EXPECT_EQ(d.columns[1].type, ColumnType::Integer);
    EXPECT_TRUE(d.columns[1].counter);
    EXPECT_EQ(d.columns[1].unit, "bytes");
    EXPECT_EQ(c.collects[1].intervalMs, 30000);
    EXPECT_EQ(c.collects[1].items[0].op, "EQ");
}

// line and column count from 1 and say where the first error must point. message is a part of the
// expected text, so the rest of the wording can change without touching the case.
struct BadCase {
    const char* text;
    int line, column;
    const char* message;
};

class BridgeConfigErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(BridgeConfigErrors, AreReportedAtTheirPosition) {
    const BadCase& b = GetParam();
    Config c;
    std::vector<ConfigError> errors;
    // Parsing and checking add to the same list, and just the first entry is compared. An error
    // found while parsing therefore comes before what checkConfig() finds, such as an unknown
    // provider.
    bool ok = parseConfigText(b.text, "f.toml", &c, &errors);
    // checkConfig() stands on the left of && so that it also runs when parsing has failed; the
    // other way round it would be skipped.
    ok = checkConfig(c, &errors) && ok;
    ASSERT_FALSE(ok);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].where.line, b.line) << formatError(errors[0]);
    EXPECT_EQ(errors[0].where.column, b.column) << formatError(errors[0]);
    // An empty message is found in each text, so the last case, the unclosed [bridge, is checked
    // for its position alone.
    EXPECT_NE(errors[0].message.find(b.message), std::string::npos) << formatError(errors[0]);
}

// The position follows the kind of error. A bad value is reported at the value: in name = "a b"
// the quote is column 8. An unknown key is reported at the key, and something missing at the
// header of its table, such as 1:1. Conflicts between tables point at the later one, while the
// message for a repeated collect also names the earlier, f.toml:4:1.
INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeConfigErrors,
    ::testing::Values(
        BadCase{"[[provider]]\nname = \"a\"\ncommand = [\"x\"]\ncolour = 1\n", 4, 1,
                "unknown key \"colour\" in [[provider]]"},
        BadCase{"[[provider]]\nname = \"a\"\n", 1, 1, "a \"command\""},
        BadCase{"[[provider]]\nname = \"a b\"\ncommand = [\"x\"]\n", 2, 8, "\"name\" must be"},
        BadCase{"[[provider]]\nname = \"a\"\ncommand = [\"x\"]\nshell = \"y\"\n", 4, 9, "not both"},
        BadCase{"[[provider]]\nname = \"a\"\ncommand = []\n", 3, 11, "must not be empty"},
        BadCase{"[[provider]]\nname = \"a\"\ncommand = [\"x\"]\nbackoff = -1\n", 4, 11,
                "\"backoff\" must be a number of seconds"},
        BadCase{"[[provider]]\nname = \"a\"\ncommand = [\"x\"]\nuser = \"no-such-user-here\"\n", 4,
                8, "no such user"},
        BadCase{"[[collect]]\nprovider = \"p\"\ngroup = \"G\"\n", 1, 1,
                "names provider \"p\", which is not defined"},
        BadCase{"[[provider]]\nname = \"p\"\ncommand = [\"x\"]\n[[collect]]\nprovider = \"p\"\n", 4,
                1, "needs a \"group\""},
        BadCase{"[[provider]]\nname = \"p\"\ncommand = [\"x\"]\n[[collect]]\nprovider = "
                "\"p\"\ngroup = \"G\"\nlabels = { __name__ = \"x\" }\n",
                7, 12, "is not a label name"},
        BadCase{"[[provider]]\nname = \"p\"\ncommand = [\"x\"]\n[[collect]]\nprovider = "
                "\"p\"\ngroup = \"G\"\ncolumns = [{ name = \"n\", type = \"float\" }]\n",
                7, 33, "\"type\" must be"},
        BadCase{"[[provider]]\nname = \"p\"\ncommand = [\"x\"]\n[[collect]]\nprovider = "
                "\"p\"\ngroup = \"G\"\ncolumns = [{ name = \"n\", counter = true }]\n",
                7, 12, "only a numeric column can be a counter"},
        BadCase{"[[provider]]\nname = \"p\"\ncommand = [\"x\"]\n[[collect]]\nprovider = "
                "\"p\"\ngroup = \"G\"\n[[collect]]\nprovider = \"p\"\ngroup = \"G\"\n",
                7, 1, "collect \"G\" is already defined at f.toml:4:1"},
        BadCase{"[[provider]]\nname = \"p\"\ncommand = [\"x\"]\n[[provider]]\nname = "
                "\"p\"\ncommand = [\"y\"]\n",
                4, 1, "provider \"p\" is already defined"},
        BadCase{"[[provider]]\nname = \"p\"\ncommand = [\"x\"]\n[[collect]]\nprovider = "
                "\"p\"\ngroup = \"G\"\ninterval = 60\nmax_age = 10\n",
                4, 1, "\"max_age\" is shorter than \"interval\""},
        BadCase{"[bridge]\nnamespace = \"9x\"\n", 2, 13, "\"namespace\" must be"},
        BadCase{"[bridge\n", 1, 8, ""}));

class BridgeConfigFiles : public ::testing::Test {
  protected:
    // mkdtemp() writes the final name over the X characters, so it needs a writable array and not
    // a string literal. Each test gets a folder of its own, so files left by one cannot be read by
    // another.
    void SetUp() override {
        char tmpl[] = "/tmp/bridge_config_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // loadConfig() looks for it. The folder part of name must exist already: opening the file does
    // not create it.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir + "/" + name) << text;
    }
    std::string dir;
};

TEST_F(BridgeConfigFiles, DropInsAreReadSortedByNameAfterTheMainFile) {
    mkdir((dir + "/bridge.d").c_str(), 0755);
    write("bridge.toml", "[[provider]]\nname = \"p\"\ncommand = [\"x\"]\n");
    // Written before 10-a.toml on purpose: reading in order of creation would put B first. Both
    // files name provider p from the main file, which comes ahead of them.
    write("bridge.d/20-b.toml", "[[collect]]\nprovider = \"p\"\ngroup = \"B\"\n");
    write("bridge.d/10-a.toml", "[[collect]]\nprovider = \"p\"\ngroup = \"A\"\n");
    // Neither this nor the hidden file below is valid configuration, so reading either would make
    // loading fail. They are passed over for the missing .toml ending and for the leading dot.
    write("bridge.d/notes.txt", "not toml");
    write("bridge.d/.hidden.toml", "garbage");
    Config c;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(
        loadConfig(dir + "/bridge.toml", dropInFolderFor(dir + "/bridge.toml"), &c, &errors))
        << formatError(errors.at(0));
    ASSERT_EQ(c.collects.size(), 2u);
    EXPECT_EQ(c.collects[0].group, "A");
    EXPECT_EQ(c.collects[1].group, "B");
    // The main file and the two drop-ins; files passed over are not listed.
    EXPECT_EQ(c.files.size(), 3u);
}

TEST_F(BridgeConfigFiles, OnlyRegularFilesOfBoundedSizeAreRead) {
    struct Case {
        std::string path;
        const char* message;
    };
    mkdir((dir + "/folder.toml").c_str(), 0755);
    // One byte over the limit, and made of # characters, which TOML takes as a comment. The
    // content is thus acceptable, and the size alone can be the reason to refuse it.
    write("big.toml", std::string(kMaxConfigBytes + 1, '#'));
    // /dev/zero is a device that never reaches an end, so the kind of file has to be checked and
    // not just what can be read from it. Each case must leave exactly one error that names the
    // path.
    for (const Case& c :
         {Case{dir + "/folder.toml", "not a regular file"}, Case{"/dev/zero", "not a regular file"},
          Case{dir + "/big.toml", "larger than"}, Case{dir + "/missing.toml", "cannot read"}}) {
        Config config;
        std::vector<ConfigError> errors;
        EXPECT_FALSE(loadConfig(c.path, "", &config, &errors)) << c.path;
        ASSERT_EQ(errors.size(), 1u) << c.path;
        EXPECT_EQ(errors[0].where.file, c.path);
        EXPECT_NE(errors[0].message.find(c.message), std::string::npos) << errors[0].message;
    }
}

TEST(BridgeSchema, ParsesAndWritesTheDocument) {
    std::vector<GroupSchema> groups;
    std::string error;
    ASSERT_TRUE(parseSchema(R"({"schema": 1, "groups": [{"name": "DiskUse", "version": 1,
        "columns": [{"name": "mount", "type": "text"},
                    {"name": "free", "type": "integer", "unit": "bytes", "help": "Free"},
                    {"name": "ratio", "type": "number", "extra": true}]}]})",
                            &groups, &error))
        << error;
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].columns.size(), 3u);
    // The document gives just a name and the type text; being a label follows from the type. The
    // key "extra" on the third column is unknown and does not make parsing fail.
    EXPECT_TRUE(groups[0].columns[0].label);
    EXPECT_EQ(groups[0].columns[1].type, ColumnType::Integer);
    EXPECT_EQ(groups[0].columns[1].unit, "bytes");
    EXPECT_EQ(groups[0].columns[2].type, ColumnType::Number);
    std::vector<GroupSchema> again;
    ASSERT_TRUE(parseSchema(formatSchema(groups), &again, &error)) << error;
    // Compares two written forms instead of the original text, whose spacing and unknown key need
    // not come back. Equal forms show that reading and writing again loses nothing that
    // formatSchema() puts out.
    EXPECT_EQ(formatSchema(again), formatSchema(groups));
    EXPECT_NE(findSchema(groups, "DiskUse", 1), nullptr);
    // Name and version must both match: version 2 of a known group is as absent as an unknown
    // group.
    EXPECT_EQ(findSchema(groups, "DiskUse", 2), nullptr);
    EXPECT_EQ(findSchema(groups, "Other", 1), nullptr);
}

TEST(BridgeSchema, RefusesWhatIsNotOne) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The cases about groups leave out "schema" and still get the message about the group, so a
    // missing version number is not what is reported, while a wrong one, 2, is.
    for (const Case& c :
         {Case{"", "not valid JSON"}, Case{"[]", "an array \"groups\""},
          Case{R"({"schema": 2, "groups": []})", "\"schema\" must be 1"},
          Case{R"({"groups": [{"columns": []}]})", "with a \"name\""},
          Case{R"({"groups": [{"name": "G"}]})", "\"columns\" must be an array"},
          Case{R"({"groups": [{"name": "G", "columns": [{"name": "a", "type": "date"}]}]})",
               "\"type\" must be"},
          Case{R"({"groups": [{"name": "G", "columns": [{"name": ""}]}]})", "non-empty"},
          Case{R"({"groups": [{"name": "G", "columns": [{"name": "a", "unit": 3}]}]})",
               "\"unit\" must be a string"}}) {
        std::vector<GroupSchema> groups;
        std::string error;
        EXPECT_FALSE(parseSchema(c.text, &groups, &error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << ": " << error;
    }
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

TEST(BridgeSchema, TheShippedSchemaOfGmPmxClientDescribesItsThreeGroups) {
    // CPCI_SOURCE_DIR has to be a string literal, as it is joined with the path at compile time. A
    // file that cannot be opened gives an empty text, which parseSchema() refuses, so a missing
    // file shows up as a failed parse below.
    std::ifstream in(CPCI_SOURCE_DIR "/custom_dp/gm_pmx_client.schema.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<GroupSchema> groups;
    std::string error;
    ASSERT_TRUE(parseSchema(text, &groups, &error)) << error;
    ASSERT_EQ(groups.size(), 3u);
    // The widths of the rows the program sends (docs/protocol.md).
    for (auto [name, width] : {std::pair<const char*, size_t>{"Epoch", 9},
                               {"Epoch_All", 12},
                               {"Packet_References", 13}}) {
        // The lookup asks for version 1, so raising a group's version in the schema file fails
        // here until this test is changed with it. ASSERT_NE stops before the null pointer would
        // be used.
        const GroupSchema* g = findSchema(groups, name, 1);
        ASSERT_NE(g, nullptr) << name;
        EXPECT_EQ(g->columns.size(), width) << name;
    }
}

}  // namespace
}  // namespace bridge
