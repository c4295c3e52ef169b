// The commands over the server's other published interfaces: browse,
// item properties, installed drivers, the configuration text and file,
// asynchronous writes.  A command whose server part is not in the build
// answers "not available in this build" (exit 1); the test then skips.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cli_runner.h"
#include "support/server_fixture.h"

namespace tessel::test {
namespace {

using ::testing::HasSubstr;

class TesselFeatures : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { UsePrivateRegistry(); }
    static void TearDownTestSuite() { RemovePrivateStore(); }
    void SetUp() override {
        if (!HaveSimDriver()) GTEST_SKIP() << "the simulation driver was not built";
    }
};

#define SKIP_IF_NOT_AVAILABLE(result)                                          \
    if ((result).err.find("not available in this build") != std::string::npos) \
    GTEST_SKIP() << (result).err

TEST_F(TesselFeatures, BrowseShowsTheTreeAndTheFlatList) {
    const CliResult tree = RunTessel({"browse", "--limit", "3"});
    SKIP_IF_NOT_AVAILABLE(tree);
    ASSERT_EQ(tree.status, 0) << tree.err;
    const auto lines = Lines(tree.out);
    ASSERT_GE(lines.size(), 4u) << tree.out;
    EXPECT_EQ(lines[0], "SimDriver/");
    EXPECT_EQ(lines[1], "  Hints/");
    EXPECT_THAT(tree.out, HasSubstr("\n    R0\n"));
    EXPECT_THAT(tree.out, HasSubstr("more\n"));  // the limit cut the list
    EXPECT_THAT(tree.out, HasSubstr("\n  Used/"));

    const CliResult hints = RunTessel({"browse", "SimDriver/Hints"});
    ASSERT_EQ(hints.status, 0) << hints.err;
    const CliResult flat = RunTessel({"browse", "--flat"});
    ASSERT_EQ(flat.status, 0) << flat.err;
    EXPECT_EQ(Lines(flat.out).size(), Lines(hints.out).size());
    EXPECT_THAT(flat.out, HasSubstr("R0\n"));

    const CliResult bad = RunTessel({"browse", "NoSuchBranch"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_THAT(bad.err, HasSubstr("NoSuchBranch"));
}

TEST_F(TesselFeatures, PropsOfAnItemAndOfAnUnknownOne) {
    const CliResult r = RunTessel({"props", "L3"});
    SKIP_IF_NOT_AVAILABLE(r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Item Canonical DataType"));
    EXPECT_THAT(r.out, ::testing::ContainsRegex("Item Canonical DataType +short +long"));
    EXPECT_THAT(r.out, HasSubstr("read/write (3)"));

    const CliResult j = RunTessel({"--json", "props", "L3"});
    ASSERT_EQ(j.status, 0) << j.err;
    ASSERT_EQ(Lines(j.out).size(), 6u) << j.out;
    std::map<std::string, std::string> f;
    ASSERT_TRUE(ParseJsonObject(Lines(j.out)[0], &f));
    EXPECT_EQ(f["id"], "1");
    EXPECT_EQ(JsonText(f["text"]), "long");

    const CliResult bad = RunTessel({"props", "Q1"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_THAT(bad.err, HasSubstr("0xC0040008"));
}

TEST_F(TesselFeatures, DriversListsTheSimulationDriver) {
    const CliResult r = RunTessel({"drivers"});
    SKIP_IF_NOT_AVAILABLE(r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Tessel Simulation Driver"));
}

TEST_F(TesselFeatures, ConfigurationSavedAndLoadedBack) {
    const CliResult show = RunTessel({"--set", "Latency=3", "config", "show"});
    SKIP_IF_NOT_AVAILABLE(show);
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_THAT(show.out, HasSubstr("[driver]"));
    EXPECT_THAT(show.out, HasSubstr("[properties]"));
    EXPECT_THAT(show.out, ::testing::ContainsRegex("Latency=3"));

    const std::string file =
        ::testing::TempDir() + "tessel-cli-config-" + std::to_string(::getpid()) + ".txt";
    const CliResult save = RunTessel({"--set", "Latency=3", "config", "save", file});
    SKIP_IF_NOT_AVAILABLE(save);
    ASSERT_EQ(save.status, 0) << save.err;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr("progID="));

    const CliResult load = RunTessel({"config", "load", file});
    EXPECT_EQ(load.status, 0) << load.err;
    EXPECT_THAT(load.out, HasSubstr("Latency=3"));
    // --config brings the same driver: it reads and writes as usual.
    ASSERT_EQ(RunTessel({"--config", file, "write", "R60=61"}).status, 0);
    const CliResult read = RunTessel({"--config", file, "read", "R60"});
    EXPECT_EQ(read.status, 0) << read.err;
    std::remove(file.c_str());

    const CliResult missing = RunTessel({"config", "load", file});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr(file));
}

TEST_F(TesselFeatures, AsyncWriteCompletesAndIsReadBack) {
    const CliResult w = RunTessel({"write", "--async", "R70=321", "S71=async"});
    SKIP_IF_NOT_AVAILABLE(w);
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_THAT(w.out, HasSubstr("R70 = 321"));
    const CliResult r = RunTessel({"--json", "read", "R70", "S71"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u);
    std::map<std::string, std::string> f;
    ASSERT_TRUE(ParseJsonObject(lines[0], &f));
    EXPECT_EQ(f["value"], "321");
    ASSERT_TRUE(ParseJsonObject(lines[1], &f));
    EXPECT_EQ(f["value"], "\"async\"");

    const CliResult bad = RunTessel({"write", "--async", "Q1=1", "R72=1"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_THAT(bad.err, HasSubstr("0xC0040008"));
    EXPECT_THAT(bad.out, HasSubstr("R72 = 1"));
}

}  // namespace
}  // namespace tessel::test
