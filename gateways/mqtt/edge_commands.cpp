// The edge node's inbound messages: NCMD (rebirth), DCMD (writes) and the
// primary host's STATE.  They are collected by OnMessage during the link's
// calls and handled here afterwards, outside the libmosquitto callbacks.
#include <nlohmann/json.hpp>

#include "edge_node.h"
#include "value_range.h"

namespace tessel::mqtt {

void EdgeNode::HandleNodeCommand(const std::string& payload) {
    spb::Payload p;
    if (!p.ParseFromString(payload)) {
        Log("NCMD: a payload that does not parse, ignored");
        return;
    }
    for (const Metric& m : p.metrics()) {
        const bool rebirth = m.name() == kRebirth || (!m.has_name() && m.alias() == kRebirthAlias);
        if (rebirth && m.value_case() == Metric::kBooleanValue && m.boolean_value()) {
            m_rebirthRequested = true;
            return;
        }
    }
}

void EdgeNode::HandleDeviceCommand(const std::string& deviceName, const std::string& payload) {
    std::size_t d = 0;
    while (d < m_devices.size() && m_devices[d].name != deviceName) ++d;
    if (d == m_devices.size()) {
        Log("DCMD for unknown device " + deviceName + ", ignored");
        return;
    }
    spb::Payload p;
    if (!p.ParseFromString(payload)) {
        Log("DCMD: a payload that does not parse, ignored");
        return;
    }
    Device& device = m_devices[d];
    std::vector<std::pair<std::uint32_t, Variant>> writes;
    for (const Metric& m : p.metrics()) {
        std::uint32_t item = 0;
        bool found = false;
        if (m.has_name()) {
            const auto it = device.byName.find(m.name());
            found = it != device.byName.end();
            if (found) item = it->second;
        } else if (m.has_alias()) {
            for (std::uint32_t i = 0; i < device.items.size(); ++i)
                if (device.items[i].alias == m.alias()) {
                    item = i;
                    found = true;
                }
        }
        if (!found || !device.items[item].usable) {
            Log("DCMD " + deviceName + ": unknown metric " +
                (m.has_name() ? m.name() : "alias " + std::to_string(m.alias())) + ", ignored");
            continue;
        }
        const ItemState& target = device.items[item];
        const DataType declared =
            m.has_datatype() ? static_cast<DataType>(m.datatype()) : target.type;
        Variant v;
        const HRESULT hr = MetricToVariant(m, target.type, v);
        // A number outside the metric's datatype, or outside the item's, is
        // refused here: nothing of it reaches the server or the device.
        if (hr == DISP_E_OVERFLOW || (SUCCEEDED(hr) && FAILED(FitsItem(v, target.type)))) {
            const DataType bound = hr == DISP_E_OVERFLOW ? declared : target.type;
            Log("DCMD " + deviceName + ": metric " + target.name + ": " + ValueText(v) +
                " is out of range for " + (bound == declared ? "" : "the item's ") +
                DataTypeName(bound) + ", ignored");
            continue;
        }
        if (FAILED(hr)) {
            Log("DCMD " + deviceName + ": metric " + target.name +
                " carries no usable value, ignored");
            continue;
        }
        writes.emplace_back(item, std::move(v));
    }
    if (writes.empty()) return;
    const std::vector<HRESULT> results = m_da.Write(device.id, writes);
    for (std::size_t k = 0; k < results.size() && k < writes.size(); ++k)
        if (FAILED(results[k]))
            Log("DCMD " + deviceName + ": writing " + device.items[writes[k].first].name + ": " +
                m_da.Describe(device.id, results[k]));
}

void EdgeNode::HandleState(const std::string& payload) {
    bool online = false;
    std::uint64_t timestamp = 0;
    try {
        const auto j = nlohmann::json::parse(payload);
        online = j.at("online").get<bool>();
        if (j.contains("timestamp")) timestamp = j.at("timestamp").get<std::uint64_t>();
    } catch (const std::exception&) {
        Log("STATE: a payload that is not {\"online\":..,\"timestamp\":..}, ignored");
        return;
    }
    if (timestamp < m_hostTimestamp) return;  // an older STATE
    m_hostTimestamp = timestamp;
    if (online) {
        if (m_state == State::kWaitingHost) {
            Log("primary host " + m_config.primaryHost + " is online");
            Birth();
        }
    } else if (m_state == State::kOnline) {
        m_hostOffline = true;
    }
}

void EdgeNode::HandleInbox() {
    std::vector<std::pair<std::string, std::string>> inbox;
    inbox.swap(m_inbox);
    const std::string ncmd = Topic("NCMD");
    const std::string dcmd = Topic("DCMD") + "/";
    const std::string state = "spBv1.0/STATE/" + m_config.primaryHost;
    for (const auto& [topic, payload] : inbox) {
        if (topic == ncmd)
            HandleNodeCommand(payload);
        else if (topic.starts_with(dcmd))
            HandleDeviceCommand(topic.substr(dcmd.size()), payload);
        else if (!m_config.primaryHost.empty() && topic == state)
            HandleState(payload);
    }
    // Requests that arrived together make one rebirth, not one each.
    if (m_rebirthRequested && m_state == State::kOnline) {
        Log("rebirth requested");
        Birth();
    }
    m_rebirthRequested = false;
    if (m_hostOffline) {
        // The host went away: die, so that it sees the node's death, and
        // come back to wait for it.
        m_hostOffline = false;
        Log("primary host " + m_config.primaryHost + " is offline: node death, reconnecting");
        PublishNodeDeath();
        m_link.Disconnect();
        if (m_state == State::kOnline && m_hooks != nullptr) m_hooks->OnOnline(false);
        m_state = State::kOffline;
        HandleLost("waiting for the primary host");
        m_nextAttempt = Clock::now();
    }
}

}  // namespace tessel::mqtt
