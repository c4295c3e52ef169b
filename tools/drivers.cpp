// `tessel drivers`: the drivers registered in the driver category, as the
// server lists them (display name, else ProgID).
#include <CLI/CLI.hpp>
#include <cstdio>

#include "command.h"
#include "json.h"
#include "operations.h"
#include "tessel/toolkit/strings.h"

namespace tessel::cli {

namespace {

int RunDrivers(Session& session) {
    Variant list;
    const HRESULT hr = session.Admin()->GetInstalledDrivers(&list);
    session.Check(hr, "listing the installed drivers");
    std::vector<std::string> names;
    if (list.vt == (VT_ARRAY | VT_BSTR) && list.parray != nullptr &&
        SafeArrayGetDim(list.parray) == 1) {
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(list.parray, 1, &lo);
        SafeArrayGetUBound(list.parray, 1, &hi);
        for (LONG i = lo; i <= hi; ++i) {
            Bstr name;
            if (SUCCEEDED(SafeArrayGetElement(list.parray, &i, name.put())))
                names.push_back(ToUtf8(name.view()));
        }
    }
    if (session.Options().json) {
        for (const std::string& n : names) {
            JsonObject o;
            o.Add("driver", n);
            PrintJson(o);
        }
    } else if (names.empty()) {
        std::printf("no drivers registered\n");
    } else {
        for (const std::string& n : names) std::printf("%s\n", n.c_str());
    }
    std::fflush(stdout);
    return kExitOk;
}

}  // namespace

void AddDriversCommand(CLI::App& app, Commands& commands) {
    CLI::App* sub = app.add_subcommand("drivers", "list the installed drivers");
    sub->callback([&commands] {
        commands.run = [&commands] {
            Session session(commands.global, Session::Driver::kNone);
            return RunDrivers(session);
        };
    });
}

}  // namespace tessel::cli
