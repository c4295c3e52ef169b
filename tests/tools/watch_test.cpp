// `tessel watch`: one line or JSON object per change on a pipe, a clean
// end on Ctrl-C, and the live table in a real terminal (a tmux pane).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cli_runner.h"
#include "support/server_fixture.h"

namespace tessel::test {
namespace {

using ::testing::HasSubstr;

class TesselWatch : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { UsePrivateRegistry(); }
    static void TearDownTestSuite() { RemovePrivateStore(); }
    void SetUp() override {
        if (!HaveSimDriver()) GTEST_SKIP() << "the simulation driver was not built";
    }
};

// Skips the test when the server has no data callbacks yet.
#define SKIP_WITHOUT_CALLBACKS(result)                                         \
    if ((result).err.find("not available in this build") != std::string::npos) \
    GTEST_SKIP() << "data change callbacks are not in this build: " << (result).err

TEST_F(TesselWatch, CountStopsAfterThatManyChangesOfACounter) {
    const CliResult r = RunTessel({"watch", "--rate", "50", "--count", "5", "C1"});
    SKIP_WITHOUT_CALLBACKS(r);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    long previous = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        EXPECT_THAT(line, HasSubstr("  C1  "));
        // The first report may come before the item's first read: a new
        // item is uncertain with no value until the scan reads it.
        if (i == 0 && line.find("uncertain (0x40)") != std::string::npos) continue;
        EXPECT_THAT(line, HasSubstr("good (0xC0)"));
        // "<date> <time>  C1  <value>  good (0xC0)"
        const auto at = line.find("  C1  ");
        const long value = std::strtol(line.c_str() + at + 6, nullptr, 10);
        EXPECT_GT(value, previous) << line;  // a counter only goes up
        previous = value;
    }
}

TEST_F(TesselWatch, JsonObjectPerChange) {
    const CliResult r = RunTessel({"--json", "watch", "--rate", "50", "--count", "4", "C2"});
    SKIP_WITHOUT_CALLBACKS(r);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::map<std::string, std::string> f;
        ASSERT_TRUE(ParseJsonObject(lines[i], &f));
        EXPECT_EQ(JsonText(f["item"]), "C2");
        EXPECT_EQ(f["changes"], std::to_string(i + 1));
        // As above: the first report may precede the item's first read.
        if (i == 0 && JsonText(f["quality"]) == "uncertain") continue;
        EXPECT_EQ(JsonText(f["quality"]), "good");
    }
}

TEST_F(TesselWatch, InterruptEndsCleanlyWithStatusZero) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const CliResult r =
            RunTesselAndSignal({"watch", "--rate", "100", "W5", "C3"}, signal, 1500);
        SKIP_WITHOUT_CALLBACKS(r);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("W5"));
        EXPECT_THAT(r.out, HasSubstr("C3"));
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
}

TEST_F(TesselWatch, ForEndsAfterTheTimeAndSeesWrites) {
    ASSERT_EQ(RunTessel({"write", "R40=1"}).status, 0);
    // A write from another process, half way through, shows up as a change.
    std::thread writer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        RunTessel({"write", "R40=2"});
    });
    const auto start = std::chrono::steady_clock::now();
    const CliResult r = RunTessel({"watch", "--rate", "100", "--for", "2.5", "R40"});
    const auto took = std::chrono::steady_clock::now() - start;
    writer.join();
    SKIP_WITHOUT_CALLBACKS(r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, std::chrono::seconds(15));
    auto lines = Lines(r.out);
    // A report before the item's first read (uncertain, no value) may come first.
    if (!lines.empty() && lines[0].find("uncertain (0x40)") != std::string::npos) {
        lines.erase(lines.begin());
    }
    ASSERT_EQ(lines.size(), 2u) << r.out;  // the first value, then the written one
    EXPECT_THAT(lines[0], HasSubstr("R40  1  good"));
    EXPECT_THAT(lines[1], HasSubstr("R40  2  good"));
}

// --- the live table in a terminal -------------------------------------

bool HaveTmux() {
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

// A tmux server of its own for one test, killed at the end.
class TmuxPane {
  public:
    explicit TmuxPane(const std::string& command)
        : m_socket("tessel-test-" + std::to_string(::getpid())) {
        Tmux("new-session -d -s t -x 120 -y 20 " + ShellQuote(command));
    }
    ~TmuxPane() { Tmux("kill-server"); }
    std::string Capture() {
        const std::string file = ::testing::TempDir() + m_socket + ".pane";
        Tmux("capture-pane -p -t t > " + ShellQuote(file));
        std::FILE* f = std::fopen(file.c_str(), "r");
        std::string text;
        if (f != nullptr) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
                text.append(buffer, n);
            std::fclose(f);
        }
        std::remove(file.c_str());
        return text;
    }
    void Keys(const std::string& keys) { Tmux("send-keys -t t " + keys); }

  private:
    int Tmux(const std::string& args) {
        return std::system(("tmux -L " + m_socket + " " + args + " 2>/dev/null").c_str());
    }
    std::string m_socket;
};

std::string CommandLine(const std::vector<std::string>& args) {
    std::string line = ShellQuote(TesselPath());
    for (const std::string& o : CommonOptions()) line += " " + ShellQuote(o);
    for (const std::string& a : args) line += " " + ShellQuote(a);
    return line;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(TesselWatch, LiveTableStaysInPlaceInATerminal) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    // The probe decides whether callbacks exist, as the other tests do.
    const CliResult probe = RunTessel({"watch", "--count", "1", "C4"});
    SKIP_WITHOUT_CALLBACKS(probe);
    ASSERT_EQ(probe.status, 0) << probe.err;

    ASSERT_EQ(RunTessel({"write", "R41=77"}).status, 0);
    TmuxPane pane(CommandLine({"watch", "--rate", "100", "W4", "C4", "R41"}) +
                  "; echo TESSEL-EXIT=$?; sleep 30");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::string screen = pane.Capture();
    SCOPED_TRACE(screen);
    // One header and one row per item: redrawn in place, never scrolled.
    EXPECT_EQ(Count(screen, "ITEM"), 1u);
    EXPECT_THAT(screen, HasSubstr("CHANGES"));
    EXPECT_THAT(screen, HasSubstr("RECENT"));
    EXPECT_EQ(Count(screen, "\nW4 "), 1u);
    EXPECT_EQ(Count(screen, "\nC4 "), 1u);
    EXPECT_EQ(Count(screen, "\nR41 "), 1u);
    EXPECT_THAT(screen, HasSubstr("good (0xC0)"));
    EXPECT_THAT(screen, HasSubstr("77"));
    // The sine and the counter have moved: their sparklines have several
    // blocks of different heights.
    EXPECT_THAT(screen, ::testing::ContainsRegex("W4 .*(▁|▂|▃).*(▆|▇|█)|W4 .*(▆|▇|█).*(▁|▂|▃)"));
    EXPECT_THAT(screen, HasSubstr("▁"));
    EXPECT_THAT(screen, HasSubstr("█"));

    // Ctrl-C ends the watch with status 0 and the table stays on screen.
    pane.Keys("C-c");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::string after = pane.Capture();
    EXPECT_THAT(after, HasSubstr("TESSEL-EXIT=0")) << after;
    EXPECT_EQ(Count(after, "ITEM"), 1u) << after;
}

}  // namespace
}  // namespace tessel::test
