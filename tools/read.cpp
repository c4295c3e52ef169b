// `tessel read [--cache|--device] [--as TYPE] ITEM...`: one synchronous read
// of the items, from the device (default) or from the group's cache.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "command.h"
#include "item_group.h"
#include "json.h"
#include "operations.h"
#include "table.h"

namespace tessel::cli {

void ReportItemError(const Session& session, const std::string& id, HRESULT hr) {
    if (session.Options().json) {
        JsonObject o;
        o.Add("item", id).Add("error", HexCode(hr)).Add("message", session.ErrorText(hr));
        PrintJson(o);
    }
    std::fprintf(stderr, "tessel: %s: %s\n", id.c_str(), session.Describe(hr).c_str());
}

int RunRead(Session& session, const ReadOptions& options) {
    VARTYPE vt = VT_EMPTY;
    if (!options.as.empty()) {
        const auto parsed = ParseType(options.as);
        if (!parsed) throw UsageError("--as: unknown type '" + options.as + "'");
        vt = *parsed;
    }
    // A cache read needs an active group that the server has scanned once.
    ItemGroup group(session, {.active = options.cache, .rate = 100});
    const std::vector<ItemInfo> items = group.Add(options.items, vt);
    if (options.cache) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<ItemState> states =
        group.Read(options.cache ? OPC_DS_CACHE : OPC_DS_DEVICE, items);

    const bool utc = session.Options().utc;
    int status = kExitOk;
    Table table({"ITEM", "VALUE", "TYPE", "QUALITY", "TIME"});
    bool anyRow = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ItemInfo& item = items[i];
        const ItemState& s = states[i];
        if (FAILED(s.error)) {
            ReportItemError(session, item.id, s.error);
            status = kExitFailed;
            continue;
        }
        const VARTYPE shown = s.value.vt != VT_EMPTY ? s.value.vt : item.canonical;
        if (session.Options().json) {
            JsonObject o;
            o.Add("item", item.id)
                .AddValue("value", s.value)
                .Add("type", TypeName(shown))
                .Add("canonical_type", TypeName(item.canonical))
                .Add("quality", QualityWord(s.quality))
                .Add("quality_code", QualityCode(s.quality))
                .Add("timestamp", IsoTime(s.time, utc));
            PrintJson(o);
        } else {
            table.Row({item.id, ValueText(s.value), TypeName(shown), QualityText(s.quality),
                       TimeText(s.time, utc)});
            anyRow = true;
        }
    }
    if (anyRow) table.Print(stdout);
    return status;
}

void AddReadCommand(CLI::App& app, Commands& commands) {
    auto opts = std::make_shared<ReadOptions>();
    CLI::App* sub = app.add_subcommand("read", "read item values once");
    auto* cache = sub->add_flag("--cache", opts->cache, "read the group's cached value");
    auto* device = sub->add_flag("--device", opts->device, "read from the device (the default)");
    cache->excludes(device);
    sub->add_option("--as", opts->as, "requested type: short, long, float, double, bool, string...")
        ->option_text("TYPE");
    sub->add_option("ITEM", opts->items, "item IDs, e.g. R1 W10 C1 R100{4}")->required();
    sub->callback([&commands, opts] {
        commands.run = [&commands, opts] {
            Session session(commands.global);
            return RunRead(session, *opts);
        };
    });
}

}  // namespace tessel::cli
