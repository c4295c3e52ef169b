// The `tessel` command, run as a program: round trips through the
// simulated device, JSON lines, error texts and exit codes, --help.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli_runner.h"
#include "support/server_fixture.h"
#include "tessel/opcerror.h"

namespace tessel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class TesselCli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { UsePrivateRegistry(); }
    static void TearDownTestSuite() { RemovePrivateStore(); }
    void SetUp() override {
        if (!HaveSimDriver()) GTEST_SKIP() << "the simulation driver was not built";
    }
};

// True when the server answers GetErrorString with its texts (the test
// then also checks the text, not only the code).
bool ServerHasErrorTexts() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool has = false;
    {
        ComPtr<IOPCServer> server = NewServer();
        LPWSTR text = nullptr;
        if (server && SUCCEEDED(server->GetErrorString(OPC_E_INVALIDITEMID, 0x0409, &text)))
            has = text != nullptr;
        CoTaskMemFree(text);
    }
    CoUninitialize();
    return has;
}

struct RoundTrip {
    const char* item;
    const char* written;
    const char* read;       // the value as read back, as text
    const char* jsonValue;  // the value in --json output
    const char* type;
};

TEST_F(TesselCli, WrittenValuesReadBackInTextAndJson) {
    const RoundTrip cases[] = {
        {"R5", "1234", "1234", "1234", "short"},
        {"L6", "-70000", "-70000", "-70000", "long"},
        {"F7", "2.5", "2.5", "2.5", "float"},
        {"D8", "-0.125", "-0.125", "-0.125", "double"},
        {"B9", "true", "true", "true", "bool"},
        {"S10", "hello world", "hello world", "\"hello world\"", "string"},
        {"R20{3}", "7,8,9", "[7, 8, 9]", "[7,8,9]", "short[]"},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.item);
        const CliResult w = RunTessel({"write", std::string(c.item) + "=" + c.written});
        ASSERT_EQ(w.status, 0) << w.err;
        EXPECT_THAT(w.out, HasSubstr("written"));

        const CliResult r = RunTessel({"read", c.item});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;  // header and one row
        EXPECT_THAT(lines[1], HasSubstr(c.read));
        EXPECT_THAT(lines[1], HasSubstr("good (0xC0)"));
        EXPECT_THAT(lines[1], HasSubstr(c.type));

        const CliResult j = RunTessel({"--json", "read", c.item});
        ASSERT_EQ(j.status, 0) << j.err;
        const auto jl = Lines(j.out);
        ASSERT_EQ(jl.size(), 1u) << j.out;
        std::map<std::string, std::string> f;
        ASSERT_TRUE(ParseJsonObject(jl[0], &f));
        EXPECT_EQ(JsonText(f["item"]), c.item);
        EXPECT_EQ(f["value"], c.jsonValue);
        EXPECT_EQ(JsonText(f["type"]), c.type);
        EXPECT_EQ(JsonText(f["quality"]), "good");
        EXPECT_EQ(JsonText(f["quality_code"]), "0xC0");
        EXPECT_THAT(JsonText(f["timestamp"]), ::testing::MatchesRegex("[0-9-]+T[0-9:.]+.*"));
    }
}

TEST_F(TesselCli, JsonLinesOfSeveralItemsAndStatusParse) {
    ASSERT_EQ(RunTessel({"write", "R30=-5"}).status, 0);
    const CliResult r = RunTessel({"--json", "--utc", "read", "R30", "W10", "C1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    std::map<std::string, std::string> f;
    ASSERT_TRUE(ParseJsonObject(lines[0], &f));
    EXPECT_EQ(f["value"], "-5");
    EXPECT_THAT(JsonText(f["timestamp"]), ::testing::EndsWith("Z"));
    ASSERT_TRUE(ParseJsonObject(lines[1], &f));
    EXPECT_EQ(JsonText(f["item"]), "W10");
    const double sine = std::strtod(f["value"].c_str(), nullptr);
    EXPECT_LE(sine, 100.0);
    EXPECT_GE(sine, -100.0);
    EXPECT_EQ(JsonText(f["type"]), "double");
    ASSERT_TRUE(ParseJsonObject(lines[2], &f));
    EXPECT_EQ(JsonText(f["type"]), "long");

    const CliResult s = RunTessel({"--json", "status"});
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(Lines(s.out).size(), 1u);
    ASSERT_TRUE(ParseJsonObject(Lines(s.out)[0], &f));
    EXPECT_EQ(JsonText(f["state"]), "running");
    EXPECT_EQ(f["driver_connected"], "true");
    EXPECT_EQ(JsonText(f["driver"]), "SimDriver");
}

TEST_F(TesselCli, RequestedTypeConvertsTheValue) {
    ASSERT_EQ(RunTessel({"write", "R31=12"}).status, 0);
    const CliResult r = RunTessel({"--json", "read", "--as", "double", "R31"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> f;
    ASSERT_TRUE(ParseJsonObject(Lines(r.out).at(0), &f));
    EXPECT_EQ(JsonText(f["type"]), "double");
    EXPECT_EQ(JsonText(f["canonical_type"]), "short");
    EXPECT_EQ(f["value"], "12");
}

TEST_F(TesselCli, UnknownItemFailsWithTheServersText) {
    const CliResult r = RunTessel({"read", "Q1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Q1"));
    EXPECT_THAT(r.err, HasSubstr("0xC0040008"));
    // A good item beside a bad one is still read, the status stays 1.
    const CliResult mixed = RunTessel({"read", "Q1", "R1"});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_THAT(mixed.out, HasSubstr("R1"));
    const CliResult w = RunTessel({"write", "Q1=5"});
    EXPECT_EQ(w.status, 1);
    EXPECT_THAT(w.err, HasSubstr("0xC0040008"));
    if (!ServerHasErrorTexts()) GTEST_SKIP() << "the server's GetErrorString is not in this build";
    EXPECT_THAT(r.err, HasSubstr("This ItemID is not valid."));
    EXPECT_THAT(w.err, HasSubstr("This ItemID is not valid."));
}

TEST_F(TesselCli, ValueThatDoesNotFitTheItemFails) {
    const CliResult r = RunTessel({"write", "R32=70000", "R33=abc", "R34=7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("R32"));
    EXPECT_THAT(r.err, HasSubstr("out of range"));
    EXPECT_THAT(r.err, HasSubstr("R33"));
    EXPECT_THAT(r.out, HasSubstr("R34 = 7"));  // the good one is written
    EXPECT_THAT(r.out, Not(HasSubstr("R32 =")));
}

TEST_F(TesselCli, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"read"},
        {"read", "--cache", "--device", "R1"},
        {"read", "--as", "nosuchtype", "R1"},
        {"write", "R1"},
        {"write", "=5"},
        {"watch", "--for", "1", "--count", "2", "C1"},
        {"watch", "--rate", "0", "C1"},
        {"config", "rewrite"},
        {"--set", "Store", "read", "R1"},
        {"--no-such-option", "status"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const CliResult r = RunTessel(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_F(TesselCli, HelpOnEveryLevel) {
    const std::vector<std::string> levels = {"",       "register", "unregister", "drivers",
                                             "status", "browse",   "props",      "read",
                                             "write",  "watch",    "config",     "demo"};
    for (const std::string& level : levels) {
        SCOPED_TRACE(level);
        std::vector<std::string> args;
        if (!level.empty()) args.push_back(level);
        args.push_back("--help");
        const CliResult r = RunTessel(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("Usage: tessel"));
    }
}

TEST_F(TesselCli, AnotherDriverThatIsNotRegisteredFails) {
    const CliResult r = RunTessel({"--driver", "No.Such.Driver", "read", "R1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("No.Such.Driver"));
}

}  // namespace
}  // namespace tessel::test
