// `tessel browse [--flat] [BRANCH]`: the server's address space.  Without
// BRANCH the whole tree is printed; BRANCH is a path of branch names
// separated by "/" ("SimDriver/Hints"); --flat lists every item ID the
// driver suggests.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "command.h"
#include "json.h"
#include "operations.h"
#include "tessel/toolkit/strings.h"

namespace tessel::cli {

namespace {

class Browser {
  public:
    Browser(Session& session, const BrowseOptions& options)
        : m_session(session), m_options(options) {
        m_browse = ComPtr<IOPCServer>(session.Server()).As<IOPCBrowseServerAddressSpace>();
        if (!m_browse) throw Failure("browse: not available in this build");
    }

    std::vector<std::string> List(OPCBROWSETYPE type) {
        ComPtr<IEnumString> names;
        const HRESULT hr = m_browse->BrowseOPCItemIDs(type, u"", VT_EMPTY, 0, names.put());
        m_session.Check(hr, "browse");
        std::vector<std::string> out;
        if (!names) return out;
        for (;;) {
            LPOLESTR batch[32] = {};
            ULONG fetched = 0;
            const HRESULT next = names->Next(32, batch, &fetched);
            for (ULONG i = 0; i < fetched && i < 32; ++i) {
                out.push_back(ToUtf8(View(batch[i])));
                CoTaskMemFree(batch[i]);
            }
            if (next != S_OK || fetched == 0) break;
        }
        return out;
    }

    void ToRoot() {
        for (int i = 0; i < 8 && SUCCEEDED(m_browse->ChangeBrowsePosition(OPC_BROWSE_UP, u""));
             ++i) {
        }
    }

    void Down(const std::string& name) {
        const std::u16string w = ToUtf16(name);
        m_session.Check(m_browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, w.c_str()),
                        "branch " + name);
    }
    void Up() { m_browse->ChangeBrowsePosition(OPC_BROWSE_UP, u""); }

    void Emit(const std::string& path, const std::string& name, bool branch, int depth) {
        if (m_session.Options().json) {
            JsonObject o;
            o.Add("path", path).Add("name", name).Add("kind", branch ? "branch" : "leaf");
            PrintJson(o);
        } else {
            std::printf("%*s%s%s\n", depth * 2, "", name.c_str(), branch ? "/" : "");
        }
    }

    void Walk(const std::string& path, int depth, bool recurse) {
        for (const std::string& b : List(OPC_BRANCH)) {
            Emit(path, b, true, depth);
            if (!recurse || depth > 4) continue;
            Down(b);
            Walk(path.empty() ? b : path + "/" + b, depth + 1, recurse);
            Up();
        }
        const std::vector<std::string> leaves = List(OPC_LEAF);
        std::size_t shown = 0;
        for (const std::string& l : leaves) {
            if (m_options.limit != 0 && shown == m_options.limit && !m_session.Options().json) {
                std::printf("%*s... and %zu more\n", depth * 2, "", leaves.size() - shown);
                break;
            }
            Emit(path, l, false, depth);
            ++shown;
        }
    }

    int Run() {
        if (m_options.flat) {
            for (const std::string& id : List(OPC_FLAT)) Emit("", id, false, 0);
            std::fflush(stdout);
            return kExitOk;
        }
        ToRoot();
        std::string path;
        if (!m_options.branch.empty()) {
            std::string_view rest = m_options.branch;
            while (!rest.empty()) {
                const auto slash = rest.find('/');
                const std::string part(rest.substr(0, slash));
                if (!part.empty()) {
                    Down(part);
                    path = path.empty() ? part : path + "/" + part;
                }
                if (slash == std::string_view::npos) break;
                rest.remove_prefix(slash + 1);
            }
        }
        Walk(path, 0, m_options.branch.empty());
        ToRoot();
        std::fflush(stdout);
        return kExitOk;
    }

  private:
    Session& m_session;
    const BrowseOptions& m_options;
    ComPtr<IOPCBrowseServerAddressSpace> m_browse;
};

}  // namespace

int RunBrowse(Session& session, const BrowseOptions& options) {
    return Browser(session, options).Run();
}

void AddBrowseCommand(CLI::App& app, Commands& commands) {
    auto opts = std::make_shared<BrowseOptions>();
    CLI::App* sub = app.add_subcommand("browse", "list the server's branches and item IDs");
    sub->add_flag("--flat", opts->flat, "list every suggested item ID, without branches");
    sub->add_option("--limit", opts->limit, "show at most N leaves per branch")->option_text("N");
    sub->add_option("BRANCH", opts->branch, "branch path, e.g. SimDriver/Hints");
    sub->callback([&commands, opts] {
        commands.run = [&commands, opts] {
            Session session(commands.global);
            return RunBrowse(session, *opts);
        };
    });
}

}  // namespace tessel::cli
