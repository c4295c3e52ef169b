// Command line and TOML configuration of tessel-mqtt.
#include "config.h"

#include <toml++/toml.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tessel::mqtt {

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

template <class T>
void Take(const toml::table& t, const char* key, T& out) {
    if (auto v = t[key].value<T>()) out = *v;
}

void TakeU32(const toml::table& t, const char* key, std::uint32_t& out) {
    if (auto v = t[key].value<std::int64_t>()) {
        if (*v < 0 || *v > 0xFFFFFFFFLL) throw ConfigError(std::string(key) + " is out of range");
        out = static_cast<std::uint32_t>(*v);
    }
}

DeviceConfig ParseDevice(const toml::table& t) {
    DeviceConfig d;
    Take(t, "name", d.name);
    if (d.name.empty()) throw ConfigError("[[device]] needs a name");
    TakeU32(t, "rate", d.rate);
    if (auto v = t["deadband"].value<double>()) d.deadband = static_cast<float>(*v);
    const toml::array* items = t["items"].as_array();
    if (items == nullptr) throw ConfigError("device " + d.name + " has no items");
    for (const toml::node& n : *items) {
        ItemConfig item;
        if (auto s = n.value<std::string>()) {
            item.id = *s;
        } else if (const toml::table* it = n.as_table()) {
            Take(*it, "id", item.id);
            Take(*it, "name", item.name);
        }
        if (item.id.empty())
            throw ConfigError("device " + d.name + ": an item is neither an ID nor { id = ... }");
        if (item.name.empty()) item.name = item.id;
        d.items.push_back(item);
    }
    return d;
}

// Splits the `--item-set NAME ITEMS... [--rate MS] [--deadband PCT]`
// groups off the command line (CLI11 has no repeated option groups); what
// remains goes to CLI11.
std::vector<std::string> TakeItemSets(int argc, char** argv, std::vector<DeviceConfig>& sets) {
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg != "--item-set") {
            rest.push_back(arg);
            continue;
        }
        if (i + 1 >= argc || std::string(argv[i + 1]).starts_with("--"))
            throw ConfigError("--item-set wants a name and items");
        DeviceConfig d;
        d.name = argv[++i];
        while (i + 1 < argc && !std::string(argv[i + 1]).starts_with("--")) {
            const std::string id = argv[++i];
            // ID=NAME gives the metric a name of its own.
            const auto eq = id.find('=');
            if (eq == std::string::npos)
                d.items.push_back({id, id});
            else
                d.items.push_back({id.substr(0, eq), id.substr(eq + 1)});
        }
        while (i + 2 < argc) {
            const std::string opt = argv[i + 1];
            const char* value = argv[i + 2];
            char* end = nullptr;
            if (opt == "--rate") {
                const unsigned long v = std::strtoul(value, &end, 10);
                if (*value == '\0' || *end != '\0' || v == 0 || v > 3600000)
                    throw ConfigError("--rate wants milliseconds from 1 to 3600000");
                d.rate = static_cast<std::uint32_t>(v);
            } else if (opt == "--deadband") {
                const float v = std::strtof(value, &end);
                if (*value == '\0' || *end != '\0' || !(v >= 0 && v <= 100))
                    throw ConfigError("--deadband wants a percentage from 0 to 100");
                d.deadband = v;
            } else {
                break;
            }
            i += 2;
        }
        if (d.items.empty()) throw ConfigError("--item-set " + d.name + " has no items");
        sets.push_back(d);
    }
    return rest;
}

bool ValidId(const std::string& s) {
    return !s.empty() && s.find_first_of("+/#") == std::string::npos;
}

}  // namespace

void ParseBrokerAddress(const std::string& broker, const std::string& what, BrokerConfig& b) {
    // HOST, HOST:PORT, [IPv6] or [IPv6]:PORT.
    if (broker.empty()) throw ConfigError(what + ": no host");
    std::string host = broker, port;
    if (broker.starts_with("[")) {
        const auto close = broker.find(']');
        if (close == std::string::npos) throw ConfigError(what + ": a '[' without ']'");
        host = broker.substr(1, close - 1);
        if (close + 1 < broker.size()) {
            if (broker[close + 1] != ':') throw ConfigError(what + ": ':' expected after ']'");
            port = broker.substr(close + 2);
        }
    } else if (const auto colon = broker.rfind(':'); colon != std::string::npos) {
        host = broker.substr(0, colon);
        port = broker.substr(colon + 1);
    }
    if (host.empty()) throw ConfigError(what + ": no host");
    b.host = host;
    if (!port.empty() || broker.back() == ':') {
        char* end = nullptr;
        const long p = std::strtol(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || p < 1 || p > 65535)
            throw ConfigError(what + ": the port must be 1..65535");
        b.port = static_cast<int>(p);
    }
}

std::string DefaultStorePath(const std::string& group, const std::string& node) {
    std::filesystem::path folder;
    const char* home = std::getenv("HOME");
    if (const char* s = std::getenv("STATE_DIRECTORY"); s != nullptr && *s == '/')
        folder = s;
    else if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && *x == '/')
        folder = std::filesystem::path(x) / "tessel";
    else
        folder = std::filesystem::path(home ? home : "/tmp") / ".local" / "state" / "tessel";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return (folder / ("mqtt-" + group + "-" + node + ".db")).string();
}

std::string Config::ReadPassword() const {
    if (!broker.passwordFile.empty()) {
        std::ifstream in(broker.passwordFile, std::ios::binary);
        if (!in) throw ConfigError("cannot read the password file " + broker.passwordFile);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    if (!broker.passwordEnv.empty()) {
        const char* v = std::getenv(broker.passwordEnv.c_str());
        if (v == nullptr)
            throw ConfigError("the password variable " + broker.passwordEnv + " is not set");
        return v;
    }
    return {};
}

void LoadConfigFile(const std::string& path, Config& c) {
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        std::ostringstream s;
        s << path << ":" << e.source().begin.line << ":" << e.source().begin.column << ": "
          << e.description();
        throw ConfigError(s.str());
    }
    if (const toml::table* b = root["broker"].as_table()) {
        Take(*b, "host", c.broker.host);
        if (auto v = (*b)["port"].value<std::int64_t>()) c.broker.port = static_cast<int>(*v);
        Take(*b, "client_id", c.broker.clientId);
        if (auto v = (*b)["keepalive"].value<std::int64_t>())
            c.broker.keepalive = static_cast<int>(*v);
        Take(*b, "username", c.broker.username);
        Take(*b, "password_file", c.broker.passwordFile);
        Take(*b, "password_env", c.broker.passwordEnv);
        if ((*b)["password"])
            throw ConfigError(
                path + ": [broker] password is not accepted: use password_file or password_env");
        Take(*b, "tls_ca", c.broker.tlsCa);
        Take(*b, "tls_cert", c.broker.tlsCert);
        Take(*b, "tls_key", c.broker.tlsKey);
        TakeU32(*b, "reconnect_min_ms", c.broker.reconnectMinMs);
        TakeU32(*b, "reconnect_max_ms", c.broker.reconnectMaxMs);
    }
    if (const toml::table* n = root["node"].as_table()) {
        Take(*n, "group", c.group);
        Take(*n, "node", c.node);
        std::string mode;
        Take(*n, "mode", mode);
        if (mode == "json")
            c.mode = Mode::kJson;
        else if (mode == "sparkplug")
            c.mode = Mode::kSparkplug;
        else if (!mode.empty())
            throw ConfigError(path + ": mode must be sparkplug or json");
        Take(*n, "primary_host", c.primaryHost);
        Take(*n, "json_prefix", c.jsonPrefix);
        if (auto v = (*n)["json_qos"].value<std::int64_t>()) c.jsonQos = static_cast<int>(*v);
        if (auto v = (*n)["data_qos"].value<std::int64_t>()) c.dataQos = static_cast<int>(*v);
    }
    if (const toml::table* s = root["server"].as_table()) {
        Take(*s, "driver", c.driver);
        Take(*s, "config", c.serverConfig);
        Take(*s, "registry", c.registry);
        if (const toml::array* sets = (*s)["set"].as_array())
            for (const toml::node& v : *sets)
                if (auto text = v.value<std::string>()) c.sets.push_back(*text);
    }
    if (const toml::table* s = root["store"].as_table()) {
        Take(*s, "path", c.store.path);
        if (auto v = (*s)["max_changes"].value<std::int64_t>()) {
            if (*v < 1) throw ConfigError(path + ": max_changes must be at least 1");
            c.store.maxChanges = static_cast<std::uint64_t>(*v);
        }
        TakeU32(*s, "replay_batch", c.store.replayBatch);
        TakeU32(*s, "replay_window", c.store.replayWindow);
        TakeU32(*s, "replay_rate", c.store.replayRate);
        Take(*s, "synchronous", c.store.synchronous);
    }
    if (const toml::array* devices = root["device"].as_array()) {
        for (const toml::node& d : *devices) {
            const toml::table* t = d.as_table();
            if (t == nullptr) throw ConfigError(path + ": [[device]] entries must be tables");
            c.devices.push_back(ParseDevice(*t));
        }
    }
}

void ValidateSet(const DeviceConfig& d) {
    if (!ValidId(d.name)) throw ConfigError("device name '" + d.name + "' may not contain + / #");
    if (d.rate == 0) throw ConfigError("device " + d.name + ": rate must be at least 1 ms");
    if (!(d.deadband >= 0 && d.deadband <= 100))
        throw ConfigError("device " + d.name + ": deadband must be 0..100");
    std::set<std::string> metrics;
    for (const ItemConfig& i : d.items)
        if (!metrics.insert(i.name).second)
            throw ConfigError("device " + d.name + ": metric " + i.name + " is given twice");
}

void Validate(const Config& c) {
    if (!ValidId(c.group)) throw ConfigError("--group is required and may not contain + / #");
    if (!ValidId(c.node)) throw ConfigError("--node is required and may not contain + / #");
    if (!c.primaryHost.empty() && !ValidId(c.primaryHost))
        throw ConfigError("the primary host ID may not contain + / #");
    if (c.devices.empty()) throw ConfigError("no item sets: give --item-set or [[device]]");
    std::set<std::string> names;
    for (const DeviceConfig& d : c.devices) {
        ValidateSet(d);
        if (!names.insert(d.name).second) throw ConfigError("device " + d.name + " is given twice");
    }
    ValidateNode(c);
}

void ValidateNode(const Config& c) {
    if (!ValidId(c.group)) throw ConfigError("group is required and may not contain + / #");
    if (!ValidId(c.node)) throw ConfigError("node is required and may not contain + / #");
    if (!c.primaryHost.empty() && !ValidId(c.primaryHost))
        throw ConfigError("the primary host ID may not contain + / #");
    if (c.broker.port < 0 || c.broker.port > 65535)
        throw ConfigError("the broker port must be 1..65535");
    if (c.broker.keepalive < 5 || c.broker.keepalive > 65535)
        throw ConfigError("keepalive must be 5..65535 seconds");
    if (c.broker.reconnectMinMs == 0 || c.broker.reconnectMaxMs < c.broker.reconnectMinMs)
        throw ConfigError("reconnect_min_ms must be at least 1 and at most reconnect_max_ms");
    for (int q : {c.jsonQos, c.dataQos})
        if (q < 0 || q > 2) throw ConfigError("QoS must be 0, 1 or 2");
    if (c.store.replayBatch == 0 || c.store.replayWindow == 0)
        throw ConfigError("replay_batch and replay_window must be at least 1");
    if (c.store.synchronous != "normal" && c.store.synchronous != "full")
        throw ConfigError("store synchronous must be normal or full");
    if (c.broker.tlsCert.empty() != c.broker.tlsKey.empty())
        throw ConfigError("a client certificate needs its key, and the key its certificate");
}

Config ParseCommandLine(int argc, char** argv, bool& run) {
    Config c;
    std::vector<DeviceConfig> cliSets;
    std::vector<std::string> rest = TakeItemSets(argc, argv, cliSets);

    CLI::App app{"tessel-mqtt: publish Tessel items to an MQTT broker as a Sparkplug B edge node.",
                 "tessel-mqtt"};
    std::string config, broker, mode, store, registry, driver;
    std::string group, node, primary, username, passwordFile, passwordEnv, tlsCa, tlsCert, tlsKey;
    std::vector<std::string> sets;
    std::uint32_t reconnectMin = 0, reconnectMax = 0;
    std::uint64_t storeMax = 0;
    app.add_option("--config", config,
                   "a .toml file: the whole gateway configuration; any other file: the server's "
                   "configuration file (instead of --driver)")
        ->option_text("FILE");
    app.add_option("--broker", broker, "broker address (default 127.0.0.1:1883)")
        ->option_text("HOST[:PORT]");
    app.add_option("--group", group, "Sparkplug group ID")->option_text("G");
    app.add_option("--node", node, "Sparkplug edge node ID")->option_text("N");
    app.add_option("--driver", driver, "ProgID of the driver (default Tessel.SimDriver)")
        ->option_text("PROGID");
    app.add_option("--set", sets, "driver property before connecting (repeatable)")
        ->option_text("NAME=VALUE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--mode", mode, "sparkplug (default) or json")
        ->check(CLI::IsMember({"sparkplug", "json"}));
    app.add_option("--store", store, "SQLite file of the store-and-forward queue")
        ->option_text("FILE");
    app.add_option("--store-max", storeMax, "changes the queue keeps at most")->option_text("N");
    app.add_option("--registry", registry, "registry file (instead of $TESSEL_REGISTRY)")
        ->option_text("FILE");
    app.add_option("--primary-host", primary, "wait for this primary host's STATE before births")
        ->option_text("HOST_ID");
    app.add_option("--username", username, "MQTT user name");
    app.add_option("--password-file", passwordFile, "file holding the MQTT password")
        ->option_text("FILE");
    app.add_option("--password-env", passwordEnv, "environment variable holding the MQTT password")
        ->option_text("NAME");
    app.add_option("--tls-ca", tlsCa, "CA certificate file: connect with TLS")->option_text("FILE");
    app.add_option("--tls-cert", tlsCert, "client certificate file")->option_text("FILE");
    app.add_option("--tls-key", tlsKey, "client key file")->option_text("FILE");
    app.add_option("--reconnect-min", reconnectMin, "first reconnect delay, ms (default 1000)")
        ->option_text("MS");
    app.add_option("--reconnect-max", reconnectMax, "longest reconnect delay, ms (default 60000)")
        ->option_text("MS");
    app.set_version_flag("--version", std::string("tessel-mqtt ") + TESSEL_VERSION);
    app.footer(
        "Item sets: --item-set NAME ITEM[=METRIC]... [--rate MS] [--deadband PCT], repeatable;\n"
        "each one is a Sparkplug device.  SIGINT/SIGTERM: deaths published, queue kept, exit 0.");
    std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments in reverse
    try {
        app.parse(rest);
    } catch (const CLI::CallForHelp& e) {
        app.exit(e);
        run = false;
        return c;
    } catch (const CLI::CallForVersion& e) {
        app.exit(e);
        run = false;
        return c;
    } catch (const CLI::ParseError& e) {
        throw ConfigError(e.what());
    }
    run = true;

    if (!config.empty()) {
        if (EndsWith(config, ".toml"))
            LoadConfigFile(config, c);
        else
            c.serverConfig = config;
    }
    if (!broker.empty()) ParseBrokerAddress(broker, "--broker", c.broker);
    if (!group.empty()) c.group = group;
    if (!node.empty()) c.node = node;
    if (!driver.empty()) c.driver = driver;
    for (const std::string& s : sets) c.sets.push_back(s);
    if (mode == "json") c.mode = Mode::kJson;
    if (mode == "sparkplug") c.mode = Mode::kSparkplug;
    if (!store.empty()) c.store.path = store;
    if (storeMax != 0) c.store.maxChanges = storeMax;
    if (!registry.empty()) c.registry = registry;
    if (!primary.empty()) c.primaryHost = primary;
    if (!username.empty()) c.broker.username = username;
    if (!passwordFile.empty()) c.broker.passwordFile = passwordFile;
    if (!passwordEnv.empty()) c.broker.passwordEnv = passwordEnv;
    if (!tlsCa.empty()) c.broker.tlsCa = tlsCa;
    if (!tlsCert.empty()) c.broker.tlsCert = tlsCert;
    if (!tlsKey.empty()) c.broker.tlsKey = tlsKey;
    if (reconnectMin != 0) c.broker.reconnectMinMs = reconnectMin;
    if (reconnectMax != 0) c.broker.reconnectMaxMs = reconnectMax;
    for (DeviceConfig& d : cliSets) c.devices.push_back(std::move(d));
    Validate(c);
    return c;
}

}  // namespace tessel::mqtt
