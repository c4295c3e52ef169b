// The [mqtt] table of a tesseld file.
#include <toml++/toml.h>

#include <set>

#include "face.h"
#include "tessel/daemon/runtime.h"

namespace tessel::mqtt {

namespace {

// Turns the [mqtt] table into MqttFaceSettings and gathers mistakes along the way, so that a user
// sees them together rather than one per attempt. ParseMqttFace wraps each table in a Reader,
// whose typed getters either store a value or append an issue with the line of the node at fault.
// All Readers of one parse share the same issue list. Device names are collected before the sets
// are read, because a set must refer to one of them and may not take its name. Settings are
// returned only when the list is still empty at the end; otherwise everything in it is thrown at
// once.
int LineOf(const toml::node& n) {
    return static_cast<int>(n.source().begin.line);
}

// Reads typed keys of one table and records every mistake with its line.
class Reader {
  public:
    // Keeps references to the table and the issue list, so both must outlive the Reader. The where
    // text prefixes each message, for example "[mqtt]: unknown key foo".
    Reader(const toml::table& t, std::string where, std::vector<daemon::ConfigIssue>& issues)
        : m_t(t), m_where(std::move(where)), m_issues(issues) {}

    void Fail(const toml::node& n, const std::string& text) {
        m_issues.push_back({LineOf(n), m_where + ": " + text});
    }
    // For a missing key there is no node to point at, so the line of the table itself is used.
    void Fail(const std::string& text) { Fail(m_t, text); }

    // Every key must be one of `keys` (tables named in `tables` too).
    void Only(std::initializer_list<const char*> keys) {
        for (const auto& [key, node] : m_t) {
            bool known = false;
            for (const char* k : keys) known = known || key.str() == k;
            if (!known) Fail(node, "unknown key " + std::string(key.str()));
        }
    }

    // Null when the key is absent. The typed getters treat that as no mistake and leave the
    // caller's default in place.
    const toml::node* Get(const char* key) { return m_t.get(key); }

    // On a wrong type the output also keeps its earlier value, so later checks still work with the
    // default.
    void String(const char* key, std::string& out) {
        if (const toml::node* n = Get(key)) {
            if (auto v = n->value<std::string>())
                out = *v;
            else
                Fail(*n, std::string(key) + " must be a string");
        }
    }
    template <class T>
    void Integer(const char* key, std::int64_t min, std::int64_t max, T& out) {
        if (const toml::node* n = Get(key)) {
            // Checked explicitly because value<std::int64_t>() would also accept a float with a
            // whole value, such as 1000.0.
            if (!n->is_integer()) {
                Fail(*n, std::string(key) + " must be an integer");
            } else if (const std::int64_t v = *n->value<std::int64_t>(); v < min || v > max) {
                Fail(*n, std::string(key) + " must be " + std::to_string(min) + ".." +
                             std::to_string(max));
            } else {
                // The range check comes before this cast, so min and max must themselves fit in T
                // or the value could be cut.
                out = static_cast<T>(v);
            }
        }
    }
    void Percent(const char* key, float& out) {
        if (const toml::node* n = Get(key)) {
            const auto v = n->value<double>();  // integers too
            // Written as a negated range so that nan, which TOML allows and which fails both
            // comparisons, is refused too.
            if (!v || !(*v >= 0 && *v <= 100))
                Fail(*n, std::string(key) + " must be a number from 0 to 100");
            else
                out = static_cast<float>(*v);
        }
    }
    // Runs check() and turns its ConfigError into an issue at node n.
    template <class F>
    void Check(const toml::node& n, F check) {
        // Only ConfigError becomes an issue; other exceptions pass through to the caller of
        // ParseMqttFace.
        try {
            check();
        } catch (const ConfigError& e) {
            Fail(n, e.what());
        }
    }

  private:
    const toml::table& m_t;
    std::string m_where;
    std::vector<daemon::ConfigIssue>& m_issues;
};

// Reports through issues and returns nothing: the caller compares the size of the list before and
// after to tell whether the set can be used.
void ReadSet(const toml::table& t, const std::set<std::string>& devices, FaceSet& out,
             std::vector<daemon::ConfigIssue>& issues) {
    Reader r(t, "[[mqtt.set]]", issues);
    r.Only({"device", "name", "rate", "deadband", "items"});
    r.String("device", out.device);
    r.String("name", out.set.name);
    r.Integer("rate", 1, 3600000, out.set.rate);
    r.Percent("deadband", out.set.deadband);
    if (out.device.empty())
        r.Fail("needs device = \"<a [[device]] name>\"");
    else if (!devices.contains(out.device))
        r.Fail("device " + out.device + " is not a [[device]] of this file");
    if (out.set.name.empty()) r.Fail("needs name = \"<its Sparkplug device name>\"");
    const toml::node* items = r.Get("items");
    const toml::array* list = items != nullptr ? items->as_array() : nullptr;
    // Without a list there is nothing more to check, so the function ends here and ValidateSet is
    // not run.
    if (list == nullptr || list->empty()) {
        r.Fail("needs items = [\"ID\", { id = \"ID\", name = \"METRIC\" }, ...]");
        return;
    }
    for (const toml::node& n : *list) {
        ItemConfig item;
        // Both forms end up as an ItemConfig. A plain "Speed" gives id Speed and, further down,
        // the metric name Speed.
        if (auto s = n.value<std::string>()) {
            item.id = *s;
        } else if (const toml::table* it = n.as_table()) {
            Reader ir(*it, "[[mqtt.set]] item", issues);
            ir.Only({"id", "name"});
            ir.String("id", item.id);
            ir.String("name", item.name);
        }
        // Catches entries of another type, such as a number, and also tables without a usable id.
        // The other items are still read, so each bad one gets its own issue.
        if (item.id.empty()) {
            r.Fail(n, "an item is neither an ID nor { id = ... }");
            continue;
        }
        if (item.name.empty()) item.name = item.id;
        out.set.items.push_back(item);
    }
    // Skipped for an empty name, which was already reported above. Its error is placed at the line
    // of the set's table.
    if (!out.set.name.empty()) r.Check(t, [&] { ValidateSet(out.set); });
}

}  // namespace

MqttFaceSettings ParseMqttFace(const toml::table& root, const std::string& file) {
    MqttFaceSettings s;
    const toml::node* node = root.get("mqtt");
    // No [mqtt] table is not an error: the settings go back with enabled still false.
    if (node == nullptr) return s;
    std::vector<daemon::ConfigIssue> issues;
    const toml::table* t = node->as_table();
    // Thrown at once, since without a table there are no keys to go on checking.
    if (t == nullptr) throw daemon::ConfigErrors(file, {{LineOf(*node), "mqtt must be a table"}});
    s.enabled = true;
    Config& c = s.node;
    // These two are fixed for the face and have no key in the table.
    c.logPrefix = "mqtt";
    c.primeMs = 3000;
    Reader r(*t, "[mqtt]", issues);
    r.Only({"broker",
            "group",
            "node",
            "client_id",
            "keepalive",
            "username",
            "password_file",
            "password_env",
            "tls_ca",
            "tls_cert",
            "tls_key",
            "reconnect_min_ms",
            "reconnect_max_ms",
            "mode",
            "primary_host",
            "json_prefix",
            "json_qos",
            "data_qos",
            "rate",
            "deadband",
            "store",
            "set"});
    std::string broker = "127.0.0.1";
    // The address is parsed only when the key is present; otherwise c.broker keeps its own
    // defaults. If the key is not a string, the local address is parsed instead, so only the type
    // mistake is reported.
    r.String("broker", broker);
    if (const toml::node* b = r.Get("broker"))
        r.Check(*b, [&] { ParseBrokerAddress(broker, "broker", c.broker); });
    r.String("group", c.group);
    r.String("node", c.node);
    r.String("client_id", c.broker.clientId);
    // The upper limit is that of MQTT's 16-bit keep-alive field.
    r.Integer("keepalive", 5, 65535, c.broker.keepalive);
    r.String("username", c.broker.username);
    r.String("password_file", c.broker.passwordFile);
    r.String("password_env", c.broker.passwordEnv);
    r.String("tls_ca", c.broker.tlsCa);
    r.String("tls_cert", c.broker.tlsCert);
    r.String("tls_key", c.broker.tlsKey);
    r.Integer("reconnect_min_ms", 1, 3600000, c.broker.reconnectMinMs);
    r.Integer("reconnect_max_ms", 1, 3600000, c.broker.reconnectMaxMs);
    std::string mode = "sparkplug";
    // The text can differ from the default only when the key exists and is a string, so the
    // Get("mode") dereferenced below is not null.
    r.String("mode", mode);
    if (mode == "json")
        c.mode = Mode::kJson;
    else if (mode != "sparkplug")
        r.Fail(*r.Get("mode"), "mode must be sparkplug or json");
    r.String("primary_host", c.primaryHost);
    r.String("json_prefix", c.jsonPrefix);
    // MQTT defines the QoS levels 0, 1 and 2.
    r.Integer("json_qos", 0, 2, c.jsonQos);
    r.Integer("data_qos", 0, 2, c.dataQos);
    r.Integer("rate", 1, 3600000, s.rate);
    r.Percent("deadband", s.deadband);
    if (c.group.empty()) r.Fail("needs group = \"<Sparkplug group ID>\"");
    if (c.node.empty()) r.Fail("needs node = \"<Sparkplug edge node ID>\"");
    // Waits for both names, so that a missing one is reported once, by the lines above.
    if (!c.group.empty() && !c.node.empty()) r.Check(*t, [&] { ValidateNode(c); });

    // The table is optional. Its Reader adds to the same issues under its own prefix, so mistakes
    // here appear beside those of [mqtt].
    if (const toml::node* st = r.Get("store")) {
        if (const toml::table* store = st->as_table()) {
            Reader sr(*store, "[mqtt.store]", issues);
            sr.Only({"path", "max_changes", "replay_batch", "replay_window", "replay_rate",
                     "synchronous"});
            sr.String("path", c.store.path);
            // In effect only a lower limit: any positive 64-bit integer is accepted.
            sr.Integer("max_changes", 1, std::numeric_limits<std::int64_t>::max(),
                       c.store.maxChanges);
            sr.Integer("replay_batch", 1, 1000000, c.store.replayBatch);
            sr.Integer("replay_window", 1, 10000, c.store.replayWindow);
            sr.Integer("replay_rate", 0, 100000000, c.store.replayRate);
            sr.String("synchronous", c.store.synchronous);
            if (c.store.synchronous != "normal" && c.store.synchronous != "full")
                sr.Fail(*sr.Get("synchronous"), "synchronous must be normal or full");
        } else {
            r.Fail(*st, "store must be a table ([mqtt.store])");
        }
    }

    // The runtime's device names, which sets draw from and may not shadow.
    std::set<std::string> devices;
    // Entries without a string name are passed over without an issue here. A set that refers to
    // such a device is then reported as naming an unknown one.
    if (const toml::array* list = root["device"].as_array())
        for (const toml::node& d : *list)
            if (const toml::table* dt = d.as_table())
                if (auto name = (*dt)["name"].value<std::string>()) devices.insert(*name);
    if (const toml::node* sets = r.Get("set")) {
        const toml::array* list = sets->as_array();
        // This check is what allows as_table() to be dereferenced for each element in the loop
        // below.
        if (list == nullptr || !list->is_array_of_tables()) {
            r.Fail(*sets, "set must be an array of tables ([[mqtt.set]])");
        } else {
            // Starts with the device names, so one insert detects a clash with a device as well as
            // with an earlier set. With a device named press, a set named press is refused.
            std::set<std::string> names = devices;
            for (const toml::node& n : *list) {
                FaceSet set;
                const std::size_t before = issues.size();
                ReadSet(*n.as_table(), devices, set, issues);
                // A faulty set is dropped before its name is recorded, so a later set with the
                // same name is not reported as a duplicate of it.
                if (issues.size() != before) continue;
                if (!names.insert(set.set.name).second) {
                    issues.push_back({LineOf(n), "[[mqtt.set]]: the name " + set.set.name +
                                                     " is already a device's or a set's"});
                    continue;
                }
                s.sets.push_back(std::move(set));
            }
        }
    }
    // Reached after every section was read, so the exception carries the issues of the main table,
    // the store and the sets. The partly filled settings are discarded.
    if (!issues.empty()) throw daemon::ConfigErrors(file, std::move(issues));
    return s;
}

}  // namespace tessel::mqtt
