// `tessel config show|save FILE|load FILE`: the server's configuration text
// of the loaded driver (ProgID and property values).  save writes it with
// the server's IPersistFile; load applies a file the same way --config does
// and shows the configuration that results.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "command.h"
#include "json.h"
#include "operations.h"
#include "tessel/toolkit/strings.h"

namespace tessel::cli {

namespace {

struct ConfigOptions {
    std::string action;
    std::string file;
};

// The file the server writes is 8-bit text (Windows-1252); bytes of the
// Latin-1 range map to themselves, the few others become '?'.
std::string AnsiToUtf8(const std::string& bytes) {
    std::u16string wide;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        wide += b < 0x80 || b >= 0xA0 ? static_cast<char16_t>(b) : u'?';
    }
    return ToUtf8(wide);
}

// The configuration text through IPersistFile::Save into a private
// temporary file, for servers whose administrative interface does not
// hand the text out.
std::string SavedConfigurationText(Session& session) {
    auto persist = ComPtr<IOPCServer>(session.Server()).As<IPersistFile>();
    if (!persist) throw Failure("configuration: not available in this build");
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    std::string name = (dir / "tessel-config-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw Failure("configuration: cannot make a temporary file");
    ::close(fd);
    const std::u16string path = ToUtf16(name);
    const HRESULT hr = persist->Save(path.c_str(), FALSE);
    std::ifstream in(name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    in.close();
    std::remove(name.c_str());
    session.Check(hr, "configuration");
    return AnsiToUtf8(bytes.str());
}

std::string ConfigurationText(Session& session) {
    Bstr text;
    const HRESULT hr = session.Admin()->GetConfiguration(text.put());
    std::string utf8;
    if (hr == E_NOTIMPL) {
        utf8 = SavedConfigurationText(session);
    } else {
        session.Check(hr, "configuration");
        if (hr != S_OK) throw Failure("configuration: no driver is loaded");
        utf8 = ToUtf8(text.view());
    }
    std::string out;
    for (const char c : utf8) {
        if (c != '\r') out += c;  // the server ends lines with CR LF
    }
    return out;
}

void Show(Session& session) {
    const std::string text = ConfigurationText(session);
    if (session.Options().json) {
        JsonObject o;
        o.Add("configuration", text);
        PrintJson(o);
    } else {
        std::fputs(text.c_str(), stdout);
        if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

int RunConfig(Session& session, const ConfigOptions& options) {
    if (options.action == "show") {
        Show(session);
        return kExitOk;
    }
    if (options.file.empty()) throw UsageError("config " + options.action + " needs a FILE");
    if (options.action == "save") {
        auto persist = ComPtr<IOPCServer>(session.Server()).As<IPersistFile>();
        if (!persist) throw Failure("configuration files: not available in this build");
        std::error_code ec;
        const std::u16string path = ToUtf16(std::filesystem::absolute(options.file, ec).string());
        session.Check(persist->Save(path.c_str(), TRUE), "saving " + options.file);
        if (session.Options().json) {
            JsonObject o;
            o.Add("saved", options.file);
            PrintJson(o);
        } else {
            std::printf("configuration saved to %s\n", options.file.c_str());
        }
        return kExitOk;
    }
    session.LoadConfigFile(options.file);
    const bool connected = session.Connect(5000);
    if (!session.Options().json)
        std::printf("loaded %s (driver %s)\n", options.file.c_str(),
                    connected ? "connected" : "not connected");
    Show(session);
    return kExitOk;
}

}  // namespace

void AddConfigCommand(CLI::App& app, Commands& commands) {
    auto opts = std::make_shared<ConfigOptions>();
    CLI::App* sub = app.add_subcommand("config", "show, save or load the driver configuration");
    sub->add_option("ACTION", opts->action, "show, save or load")
        ->required()
        ->check(CLI::IsMember({"show", "save", "load"}));
    sub->add_option("FILE", opts->file, "configuration file (save, load)");
    sub->callback([&commands, opts] {
        commands.run = [&commands, opts] {
            // load brings its own driver: none is loaded before the file.
            Session session(commands.global, opts->action == "load" ? Session::Driver::kNone
                                                                    : Session::Driver::kConnect);
            return RunConfig(session, *opts);
        };
    });
}

}  // namespace tessel::cli
