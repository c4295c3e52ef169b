// Running the `tessel` binary for the tests.
#include "cli_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/server_fixture.h"

extern char** environ;

namespace tessel::test {

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string TempPath(const char* what) {
    static std::atomic<int> counter{0};
    return ::testing::TempDir() + "tessel-cli-" + std::to_string(::getpid()) + "-" +
           std::to_string(++counter) + "." + what;
}

// Starts the binary with stdout and stderr going to files.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    std::vector<std::string> all = {TesselPath()};
    for (const std::string& o : CommonOptions()) all.push_back(o);
    for (const std::string& a : args) all.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

CliResult Finish(pid_t pid, const std::string& out, const std::string& err) {
    CliResult r;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

}  // namespace

std::string TesselPath() {
    return std::string(TESSEL_BIN_DIR) + "/tessel";
}

std::string PrivateStoreName() {
    return "tools-test-" + std::to_string(::getpid());
}

std::vector<std::string> CommonOptions() {
    UsePrivateRegistry();
    return {"--registry", PrivateRegistryPath(), "--set", "Store=" + PrivateStoreName()};
}

void RemovePrivateStore() {
    // Where the simulation driver keeps its stores.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string folder = runtime != nullptr && runtime[0] == '/'
                                   ? std::string(runtime) + "/tessel"
                                   : "/tmp/tessel-" + std::to_string(::getuid());
    std::remove((folder + "/" + PrivateStoreName()).c_str());
}

CliResult RunTessel(const std::vector<std::string>& args) {
    const std::string out = TempPath("out"), err = TempPath("err");
    return Finish(Spawn(args, out, err), out, err);
}

CliResult RunTesselAndSignal(const std::vector<std::string>& args, int signal, unsigned delayMs) {
    const std::string out = TempPath("out"), err = TempPath("err");
    const pid_t pid = Spawn(args, out, err);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (pid > 0) ::kill(pid, signal);
    return Finish(pid, out, err);
}

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

namespace {

// A small recursive-descent reader: enough JSON for the command's output.
class JsonReader {
  public:
    explicit JsonReader(const std::string& text) : m_text(text) {}

    bool Object(std::map<std::string, std::string>* fields) {
        Skip();
        if (!Eat('{')) return false;
        Skip();
        if (Eat('}')) return End();
        for (;;) {
            std::string key;
            if (!String(&key)) return false;
            Skip();
            if (!Eat(':')) return false;
            const std::size_t start = m_pos;
            if (!Value()) return false;
            (*fields)[JsonText(key)] = m_text.substr(start, m_pos - start);
            Skip();
            if (Eat('}')) return End();
            if (!Eat(',')) return false;
            Skip();
        }
    }

  private:
    bool End() {
        Skip();
        return m_pos == m_text.size();
    }
    void Skip() {
        while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos])))
            ++m_pos;
    }
    bool Eat(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool String(std::string* raw) {
        const std::size_t start = m_pos;
        if (!Eat('"')) return false;
        while (m_pos < m_text.size() && m_text[m_pos] != '"') {
            if (m_text[m_pos] == '\\') ++m_pos;
            ++m_pos;
        }
        if (!Eat('"')) return false;
        *raw = m_text.substr(start, m_pos - start);
        return true;
    }
    bool Value() {
        Skip();
        if (m_pos >= m_text.size()) return false;
        const char c = m_text[m_pos];
        if (c == '"') {
            std::string ignored;
            return String(&ignored);
        }
        if (c == '[') {
            ++m_pos;
            Skip();
            if (Eat(']')) return true;
            for (;;) {
                if (!Value()) return false;
                Skip();
                if (Eat(']')) return true;
                if (!Eat(',')) return false;
            }
        }
        for (const char* word : {"true", "false", "null"}) {
            const std::string w(word);
            if (m_text.compare(m_pos, w.size(), w) == 0) {
                m_pos += w.size();
                return true;
            }
        }
        const char* begin = m_text.c_str() + m_pos;
        char* end = nullptr;
        std::strtod(begin, &end);
        if (end == begin) return false;
        m_pos += static_cast<std::size_t>(end - begin);
        return true;
    }

    const std::string& m_text;
    std::size_t m_pos = 0;
};

}  // namespace

bool ParseJsonObject(const std::string& text, std::map<std::string, std::string>* fields) {
    fields->clear();
    const bool ok = JsonReader(text).Object(fields);
    EXPECT_TRUE(ok) << "not one JSON object: " << text;
    return ok;
}

std::string JsonText(const std::string& s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return s;
    std::string out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] == '\\' && i + 2 < s.size()) {
            const char e = s[++i];
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace tessel::test
