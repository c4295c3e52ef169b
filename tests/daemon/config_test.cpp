// The tesseld configuration: what a good file gives, and every error of a
// bad one with its line.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "tessel/daemon/runtime.h"

namespace tessel::test {
namespace {

using daemon::ConfigErrors;
using daemon::ParseRuntimeConfig;

TEST(DaemonConfig, GoodFile) {
    const auto c = ParseRuntimeConfig(R"(users = "users.json"
[[device]]
name = "Press-1"
driver = "Tessel.ModbusTcp"
set = { Host = "10.0.0.5", Port = 502, Fast = true, Gain = 1.5 }
items = ["HR0..HR2", "IR0:R4", "X7..9"]

[[device]]
name = "Sim_2"
da_config = "sim.cfg"

[ua]
port = 4841
allow_anonymous = true
security = ["none", "sign"]

[mqtt]
broker = "127.0.0.1:1883"
)",
                                      "/etc/tessel/tesseld.toml");
    ASSERT_EQ(c.devices.size(), 2U);
    const auto& d = c.devices[0];
    EXPECT_EQ(d.name, "Press-1");
    EXPECT_EQ(d.line, 2);
    EXPECT_EQ(d.session.driver, "Tessel.ModbusTcp");
    EXPECT_EQ(d.session.sets,
              (std::vector<std::string>{"Host=10.0.0.5", "Port=502", "Fast=true", "Gain=1.5"}));
    EXPECT_EQ(d.items, (std::vector<std::string>{"HR0", "HR1", "HR2", "IR0:R4", "X7", "X8", "X9"}));
    EXPECT_EQ(c.devices[1].session.config, "/etc/tessel/sim.cfg");
    EXPECT_EQ(c.devices[1].line, 8);
    EXPECT_EQ(c.users, "/etc/tessel/users.json");
    EXPECT_TRUE(c.ua.enabled);
    EXPECT_EQ(c.ua.port, 4841);
    EXPECT_TRUE(c.ua.allowAnonymous);
    EXPECT_EQ(c.ua.security, (std::vector<std::string>{"none", "sign"}));
    ASSERT_TRUE(c.root);
    EXPECT_EQ((*c.root)["mqtt"]["broker"].value<std::string>(), "127.0.0.1:1883");
    // Equal settings are the same device to a reload, the line aside.
    auto moved = ParseRuntimeConfig("\n\n[[device]]\nname = \"Sim_2\"\nda_config = \"sim.cfg\"\n",
                                    "/etc/tessel/other.toml");
    EXPECT_TRUE(moved.devices[0] == c.devices[1]);
    EXPECT_FALSE(c.devices[0] == c.devices[1]);
    EXPECT_FALSE(ParseRuntimeConfig("", "x.toml").ua.enabled);
}

TEST(DaemonConfig, ErrorsWithTheirLines) {
    struct Case {
        const char* text;
        std::vector<int> lines;
        const char* words;  // in the first message
    } cases[] = {
        {"[[device]]\nname = \"A\"\n", {1}, "either driver or da_config"},
        {"[[device]]\nname = \"A\"\ndriver = \"X\"\nda_config = \"f\"\n", {1}, "not both"},
        {"[[device]]\ndriver = \"X\"\n", {1}, "needs a name"},
        {"[[device]]\nname = \"bad name\"\ndriver = \"X\"\n", {2}, "letters, digits"},
        {"[[device]]\nname = \"A\"\ndriver = \"X\"\n[[device]]\nname = \"A\"\ndriver = \"X\"\n",
         {5},
         "used twice"},
        {"[[device]]\nname = \"A\"\ndriver = \"X\"\ncolour = 1\n", {4}, "unknown device setting"},
        {"bogus = 1\n[ua]\nport = 70000\nflavour = 2\n", {1, 3, 4}, "unknown setting 'bogus'"},
        {"[[device]]\nname = \"A\"\ndriver = \"X\"\nitems = [\"R9..R1\", 5]\n",
         {4, 4},
         "bad bounds"},
        {"[[device]]\nname = \"A\"\ndriver = \"X\"\nitems = [\"R0..R1000001\"]\n",
         {4},
         "bad bounds"},
        {"[[device]]\nname = \"A\"\ndriver = \"X\"\nset = { A = [1] }\n", {4}, "set.A"},
        {"[ua]\nsecurity = [\"rot13\"]\n", {2}, "ua.security"},
        {"mqtt = 3\n", {1}, "[mqtt] must be a table"},
        {"[[device]]\nname = \"A\"\n\ndriver = \n", {4}, ""},  // a syntax error
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ParseRuntimeConfig(c.text, "t.toml");
            ADD_FAILURE() << "accepted";
        } catch (const ConfigErrors& e) {
            std::vector<int> lines;
            for (const auto& i : e.Issues()) lines.push_back(i.line);
            EXPECT_EQ(lines, c.lines) << e.what();
            ASSERT_FALSE(e.Issues().empty());
            EXPECT_NE(e.Issues()[0].message.find(c.words), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("t.toml:" + std::to_string(c.lines[0]) + ": ", 0),
                      0U)
                << e.what();
        }
    }
}

TEST(DaemonConfig, MissingFile) {
    try {
        daemon::LoadRuntimeConfig("/nonexistent/tesseld.toml");
        ADD_FAILURE() << "accepted";
    } catch (const ConfigErrors& e) {
        EXPECT_STREQ(e.what(), "/nonexistent/tesseld.toml: cannot be read");
    }
}

}  // namespace
}  // namespace tessel::test
