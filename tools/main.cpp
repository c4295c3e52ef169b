// The `tessel` command: a client of the Tessel OPC server and its
// registration tool.  `tessel --help` lists the commands, `tessel COMMAND
// --help` explains one.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "command.h"

namespace {

using namespace tessel::cli;

void AddGlobalOptions(CLI::App& app, GlobalOptions& g) {
    app.add_option("--driver", g.driver, "ProgID of the driver to load (default Tessel.SimDriver)")
        ->option_text("PROGID");
    app.add_option("--config", g.config, "load this configuration file instead of --driver")
        ->option_text("FILE");
    app.add_option("--set", g.sets, "set a driver property before connecting (repeatable)")
        ->option_text("NAME=VALUE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--json", g.json, "print one JSON object per line");
    app.add_option("--registry", g.registry, "registry file (instead of $TESSEL_REGISTRY)")
        ->option_text("FILE");
    app.add_flag("--utc", g.utc, "show timestamps in UTC instead of local time");
}

// The first word that is neither an option nor an option's value, when it
// names no command: CLI11 alone would only say that a command is missing.
const char* UnknownCommand(CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") return nullptr;
        if (word.starts_with("-")) {
            const bool takesValue =
                word == "--driver" || word == "--config" || word == "--set" || word == "--registry";
            if (takesValue) ++i;
            continue;
        }
        for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
            if (sub->check_name(word)) return nullptr;
        }
        return argv[i];
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    Commands commands;
    CLI::App app{"tessel: talk to the Tessel OPC server and its drivers.", "tessel"};
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(
        "The registry file is --registry, else $TESSEL_REGISTRY, else\n"
        "${XDG_CONFIG_HOME:-$HOME/.config}/tessel/registry.reg.  Without --set Store=...,\n"
        "the simulation driver uses Store=default, shared by every tessel process.\n"
        "Exit status: 0 success, 1 an OPC or driver error, 2 a usage error.");
    AddGlobalOptions(app, commands.global);
    AddRegisterCommands(app, commands);
    AddDriversCommand(app, commands);
    AddStatusCommand(app, commands);
    AddBrowseCommand(app, commands);
    AddPropsCommand(app, commands);
    AddReadCommand(app, commands);
    AddWriteCommand(app, commands);
    AddWatchCommand(app, commands);
    AddConfigCommand(app, commands);
    AddDemoCommand(app, commands);

    if (const char* word = UnknownCommand(app, argc, argv)) {
        std::fprintf(stderr,
                     "tessel: usage error: unknown command '%s'\nRun with --help for more information.\n", word);
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "tessel: usage error: %s\nRun with --help for more information.\n",
                     e.what());
        return kExitUsage;
    }
    if (!commands.run) return kExitUsage;

    // A registry named on the command line must be in place before the
    // runtime reads the registry for the first time.
    if (!commands.global.registry.empty())
        ::setenv("TESSEL_REGISTRY", commands.global.registry.c_str(), 1);

    try {
        return commands.run();
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tessel: usage error: %s\nRun with --help for more information.\n",
                     e.what());
        return kExitUsage;
    } catch (const Failure& e) {
        std::fprintf(stderr, "tessel: %s\n", e.what());
        return kExitFailed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessel: %s\n", e.what());
        return kExitFailed;
    }
}
