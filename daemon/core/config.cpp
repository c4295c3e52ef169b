// The tesseld configuration file (runtime.h): TOML through toml++, every
// error collected with its line.
//
//   users = "users.json"             # optional, the faces' shared users file
//   registry = "registry.reg"        # optional, the COM registry file
//   [[device]]
//   name = "Press1"                  # letters, digits, '_' and '-'; unique
//   driver = "Tessel.ModbusTcp"      # or da_config = "server.cfg" (one of the two)
//   set = { Host = "10.0.0.5", Port = 502 }
//   items = ["HR0..HR99"]
//   [ua]  port, host, pki, users, allow_anonymous, security
//   [mqtt] [web] [history]           # kept for their faces
//
// Relative paths are taken from the file's folder.  A device may name the
// registry too (it is one per process, so every one that does must agree).
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "item_ranges.h"
#include "tessel/daemon/runtime.h"

namespace tessel::daemon {

namespace {

std::string Join(const std::string& file, const std::vector<ConfigIssue>& issues) {
    std::string out;
    for (const ConfigIssue& i : issues) {
        if (!out.empty()) out += '\n';
        out += file;
        if (i.line > 0) out += ":" + std::to_string(i.line);
        out += ": " + i.message;
    }
    return out;
}

int Line(const toml::node& n) {
    return static_cast<int>(n.source().begin.line);
}

// The entries of a table in the order of the file (toml++ keeps them
// sorted by key; driver properties are set in the file's order).
std::vector<std::pair<std::string, const toml::node*>> InFileOrder(const toml::table& t) {
    std::vector<std::pair<std::string, const toml::node*>> out;
    std::vector<std::pair<std::pair<unsigned, unsigned>, std::size_t>> order;
    for (auto&& [key, node] : t) {
        order.push_back({{key.source().begin.line, key.source().begin.column}, out.size()});
        out.emplace_back(std::string(key.str()), &node);
    }
    std::sort(order.begin(), order.end());
    std::vector<std::pair<std::string, const toml::node*>> sorted;
    for (const auto& o : order) sorted.push_back(out[o.second]);
    return sorted;
}

bool ValidName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '_' || c == '-';
    });
}

// A scalar of a `set` table as the text the driver property takes.
bool ScalarText(const toml::node& n, std::string& out) {
    if (auto s = n.value_exact<std::string>()) {
        out = *s;
    } else if (auto i = n.value_exact<std::int64_t>()) {
        out = std::to_string(*i);
    } else if (auto d = n.value_exact<double>()) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, *d);
        out.assign(buf, r.ptr);
    } else if (auto b = n.value_exact<bool>()) {
        out = *b ? "true" : "false";
    } else {
        return false;
    }
    return true;
}

class Parser {
  public:
    Parser(std::string file) : m_file(std::move(file)) {
        std::error_code ec;
        const auto abs = std::filesystem::absolute(m_file, ec);
        m_dir = ec ? std::filesystem::current_path(ec) : abs.parent_path();
    }

    RuntimeConfig Parse(const std::string& text) {
        RuntimeConfig config;
        config.file = m_file;
        toml::table root;
        try {
            root = toml::parse(text, m_file);
        } catch (const toml::parse_error& e) {
            throw ConfigErrors(
                m_file, {{static_cast<int>(e.source().begin.line), std::string(e.description())}});
        }
        for (auto&& [key, node] : root) {
            const std::string k(key.str());
            const int line = static_cast<int>(key.source().begin.line);
            if (k == "users") {
                config.users = Path(node, "users");
            } else if (k == "registry") {
                TakeRegistry(config, node);
            } else if (k == "device") {
                const toml::array* list = node.as_array();
                if (list == nullptr || !list->is_array_of_tables()) {
                    Issue(line, "device: a list of [[device]] tables");
                    continue;
                }
                for (const toml::node& d : *list) Device(config, *d.as_table());
            } else if (k == "ua") {
                Ua(config.ua, node);
            } else if (k == "mqtt" || k == "web" || k == "history") {
                if (!node.is_table()) Issue(line, "[" + k + "] must be a table");
            } else {
                Issue(line, "unknown setting '" + k + "'");
            }
        }
        std::stable_sort(
            m_issues.begin(), m_issues.end(),
            [](const ConfigIssue& a, const ConfigIssue& b) { return a.line < b.line; });
        if (!m_issues.empty()) throw ConfigErrors(m_file, m_issues);
        config.root = std::make_shared<const toml::table>(std::move(root));
        return config;
    }

  private:
    void Issue(int line, std::string message) { m_issues.push_back({line, std::move(message)}); }

    std::string String(const toml::node& n, const std::string& what) {
        if (auto s = n.value_exact<std::string>()) return *s;
        Issue(Line(n), what + ": a string");
        return {};
    }
    std::string Path(const toml::node& n, const std::string& what) {
        std::string s = String(n, what);
        if (s.empty()) return s;
        std::filesystem::path p(s);
        return p.is_absolute() ? s : (m_dir / p).lexically_normal().string();
    }

    void TakeRegistry(RuntimeConfig& config, const toml::node& n) {
        const std::string r = Path(n, "registry");
        if (r.empty()) return;
        if (!config.registry.empty() && config.registry != r) {
            Issue(Line(n), "registry: one registry per process, and " + config.registry +
                               " was named before");
            return;
        }
        config.registry = r;
    }

    void Device(RuntimeConfig& config, const toml::table& t) {
        DeviceSettings d;
        d.line = Line(t);
        d.session.clientName = u"tesseld";
        bool haveDriver = false, haveConfig = false, haveName = false;
        for (auto&& [key, node] : t) {
            const std::string k(key.str());
            const int line = static_cast<int>(key.source().begin.line);
            if (k == "name") {
                haveName = true;
                d.name = String(node, "name");
                if (node.is_string() && !ValidName(d.name)) {
                    Issue(line, "device name '" + d.name + "': letters, digits, '_' and '-' only");
                } else if (node.is_string() && !m_names.insert(d.name).second) {
                    Issue(line, "device name '" + d.name + "' is used twice");
                }
            } else if (k == "driver") {
                haveDriver = true;
                d.session.driver = String(node, "driver");
                if (node.is_string() && d.session.driver.empty()) Issue(line, "driver: a ProgID");
            } else if (k == "da_config") {
                haveConfig = true;
                d.session.config = Path(node, "da_config");
                if (node.is_string() && d.session.config.empty()) Issue(line, "da_config: a file");
            } else if (k == "set") {
                const toml::table* sets = node.as_table();
                if (sets == nullptr) {
                    Issue(line, "set: a table of NAME = VALUE");
                    continue;
                }
                for (const auto& [name, value] : InFileOrder(*sets)) {
                    std::string text;
                    if (!ScalarText(*value, text)) {
                        Issue(Line(*value), "set." + name + ": a string, a number or a boolean");
                        continue;
                    }
                    d.session.sets.push_back(name + "=" + text);
                }
            } else if (k == "items") {
                const toml::array* items = node.as_array();
                if (items == nullptr) {
                    Issue(line, "items: a list of item IDs");
                    continue;
                }
                for (const toml::node& item : *items) {
                    auto id = item.value_exact<std::string>();
                    std::string error;
                    if (!id || id->empty()) {
                        Issue(Line(item), "items: an item ID is a non-empty string");
                    } else if (!ExpandItemEntry(*id, d.items, error)) {
                        Issue(Line(item), error);
                    }
                }
            } else if (k == "registry") {
                TakeRegistry(config, node);
            } else {
                Issue(line, "unknown device setting '" + k + "'");
            }
        }
        if (!haveName) Issue(d.line, "[[device]] needs a name");
        if (haveDriver == haveConfig)
            Issue(d.line, "device " + d.name + ": either driver or da_config, " +
                              (haveDriver ? "not both" : "one of them"));
        config.devices.push_back(std::move(d));
    }

    void Ua(UaFaceSettings& ua, const toml::node& n) {
        const toml::table* t = n.as_table();
        if (t == nullptr) {
            Issue(Line(n), "[ua] must be a table");
            return;
        }
        ua.enabled = true;
        for (auto&& [key, node] : *t) {
            const std::string k(key.str());
            const int line = static_cast<int>(key.source().begin.line);
            if (k == "port") {
                auto p = node.value_exact<std::int64_t>();
                if (!p || *p < 0 || *p > 65535) {
                    Issue(line, "ua.port: a number from 0 to 65535");
                } else {
                    ua.port = static_cast<int>(*p);
                }
            } else if (k == "host") {
                ua.host = String(node, "ua.host");
            } else if (k == "pki") {
                ua.pki = Path(node, "ua.pki");
            } else if (k == "users") {
                ua.users = Path(node, "ua.users");
            } else if (k == "allow_anonymous") {
                auto b = node.value_exact<bool>();
                if (!b) {
                    Issue(line, "ua.allow_anonymous: true or false");
                } else {
                    ua.allowAnonymous = *b;
                }
            } else if (k == "security") {
                const toml::array* list = node.as_array();
                std::vector<std::string> modes;
                bool ok = list != nullptr && !list->empty();
                if (list != nullptr) {
                    for (const toml::node& m : *list) {
                        auto s = m.value_exact<std::string>();
                        if (!s || (*s != "none" && *s != "sign" && *s != "sign-encrypt")) {
                            ok = false;
                        } else if (std::find(modes.begin(), modes.end(), *s) == modes.end()) {
                            modes.push_back(*s);
                        }
                    }
                }
                if (!ok) {
                    Issue(line, "ua.security: a list of \"none\", \"sign\", \"sign-encrypt\"");
                } else {
                    ua.security = modes;
                }
            } else {
                Issue(line, "unknown [ua] setting '" + k + "'");
            }
        }
    }

    std::string m_file;
    std::filesystem::path m_dir;
    std::vector<ConfigIssue> m_issues;
    std::set<std::string> m_names;
};

}  // namespace

ConfigErrors::ConfigErrors(std::string file, std::vector<ConfigIssue> issues)
    : std::runtime_error(Join(file, issues)), m_issues(std::move(issues)) {}

RuntimeConfig ParseRuntimeConfig(const std::string& text, const std::string& file) {
    return Parser(file).Parse(text);
}

RuntimeConfig LoadRuntimeConfig(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ConfigErrors(file, {{0, "cannot be read"}});
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ConfigErrors(file, {{0, "cannot be read"}});
    return ParseRuntimeConfig(text.str(), file);
}

}  // namespace tessel::daemon
