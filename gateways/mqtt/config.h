// The configuration of tessel-mqtt: from a TOML file (--config-file), then
// the command line on top of it.
//
//   Config c = ParseCommandLine(argc, argv);   // throws ConfigError
//
// The file's tables and keys (every key optional unless marked):
//
//   [broker]   host ("127.0.0.1"), port (1883, 8883 with TLS), client_id,
//              keepalive (s), username, password_file, password_env,
//              tls_ca, tls_cert, tls_key, reconnect_min_ms, reconnect_max_ms
//   [node]     group (required), node (required), mode ("sparkplug"|"json"),
//              primary_host, json_prefix, json_qos, data_qos
//   [server]   driver, config, registry, set = ["NAME=VALUE", ...]
//   [store]    path, max_changes, replay_batch, replay_window,
//              replay_rate (metrics/s, 0 = unpaced), synchronous
//   [[device]] name (required), rate (ms), deadband (%),
//              items = ["R1", { id = "W10", name = "Sine" }, ...]
//
// A password is only ever read from a file or an environment variable: the
// command line has no option for one, and the text is never printed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel::mqtt {

class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ItemConfig {
    std::string id;    // DA item ID
    std::string name;  // metric name (the item ID unless configured)
};

struct DeviceConfig {
    std::string name;
    std::vector<ItemConfig> items;
    std::uint32_t rate = 1000;  // ms
    float deadband = 0.0F;      // percent
};

struct BrokerConfig {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: 1883, or 8883 with TLS
    std::string clientId;
    int keepalive = 30;
    std::string username;
    std::string passwordFile;
    std::string passwordEnv;  // name of the variable holding the password
    std::string tlsCa, tlsCert, tlsKey;
    std::uint32_t reconnectMinMs = 1000;
    std::uint32_t reconnectMaxMs = 60000;
};

enum class Mode { kSparkplug, kJson };

struct StoreConfig {
    std::string path;                    // empty: the default under the state folder
    std::uint64_t maxChanges = 1000000;  // queued changes kept at most
    std::uint32_t replayBatch = 200;     // metrics per historical message
    std::uint32_t replayWindow = 8;      // historical messages awaiting PUBACK
    std::uint32_t replayRate = 0;        // metrics per second; 0 = as fast as acknowledged
    std::string synchronous = "normal";  // SQLite synchronous: normal or full
};

struct Config {
    BrokerConfig broker;
    std::string group, node;
    Mode mode = Mode::kSparkplug;
    std::string primaryHost;  // wait for spBv1.0/STATE/<host> when set
    std::string jsonPrefix;   // default "tessel/<group>/<node>"
    int jsonQos = 1;
    int dataQos = 1;  // QoS of DDATA/NDATA (1: acknowledged, so none is lost)

    std::string driver = "Tessel.SimDriver";
    std::string serverConfig;  // --config: a server configuration file
    std::string registry;
    std::vector<std::string> sets;

    StoreConfig store;
    std::vector<DeviceConfig> devices;

    std::string logPrefix = "tessel-mqtt";  // starts every line on stderr
    unsigned primeMs = 10000;               // how long the first births wait for first values

    // The password from passwordFile or passwordEnv (empty when neither).
    std::string ReadPassword() const;
};

// Parses argv (see main.cpp for the options).  Throws ConfigError with a
// message for the user; returns false in `run` for --help.
Config ParseCommandLine(int argc, char** argv, bool& run);

// Loads a TOML file into c (keys present in the file only).
void LoadConfigFile(const std::string& path, Config& c);

// Checks names and ranges; throws ConfigError.
void Validate(const Config& c);
// The same for everything but the item sets.
void ValidateNode(const Config& c);
// Checks one item set's name, rate, deadband and metric names.
void ValidateSet(const DeviceConfig& d);

// Sets host and port from HOST, HOST:PORT, [IPv6] or [IPv6]:PORT; throws
// ConfigError("<what>: ...").
void ParseBrokerAddress(const std::string& text, const std::string& what, BrokerConfig& broker);

// The store's default file: $STATE_DIRECTORY (systemd), else
// ${XDG_STATE_HOME:-~/.local/state}/tessel, then mqtt-GROUP-NODE.db (the
// folder is created).
std::string DefaultStorePath(const std::string& group, const std::string& node);

}  // namespace tessel::mqtt
