// One OPC group with the items of a command.
#include "item_group.h"

#include <atomic>

#include "tessel/toolkit/strings.h"

namespace tessel::cli {

namespace {

// Adopts a task-memory array the server handed out and frees it (after
// the per-element cleanup) at scope exit.
template <class T>
class Adopted {
  public:
    Adopted() = default;
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    ~Adopted() { CoTaskMemFree(m_p); }
    T** put() noexcept { return &m_p; }
    T* get() const noexcept { return m_p; }
    T& operator[](std::size_t i) const noexcept { return m_p[i]; }

  private:
    T* m_p = nullptr;
};

std::u16string NextGroupName() {
    static std::atomic<int> counter{0};
    return u"tessel-" + ToUtf16(std::to_string(++counter));
}

}  // namespace

ItemGroup::ItemGroup(Session& session, GroupOptions options) : m_session(session) {
    const std::u16string name = NextGroupName();
    FLOAT deadband = options.deadband;
    const HRESULT hr = session.Server()->AddGroup(
        name.c_str(), options.active ? TRUE : FALSE, options.rate, 1, nullptr, &deadband, 0x0409,
        &m_handle, &m_rate, IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(m_items.put()));
    session.Check(hr, "creating a group");
    if (!m_items) throw Failure("creating a group: the server handed out no group");
}

ItemGroup::~ItemGroup() {
    if (!m_items) return;
    m_items.Reset();
    m_session.Server()->RemoveGroup(m_handle, FALSE);
}

std::vector<ItemInfo> ItemGroup::Add(const std::vector<std::string>& ids, VARTYPE vt) {
    std::vector<ItemInfo> infos(ids.size());
    if (ids.empty()) return infos;
    std::vector<std::u16string> wide(ids.size());
    std::vector<OPCITEMDEF> defs(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        infos[i].id = ids[i];
        infos[i].requested = vt;
        wide[i] = ToUtf16(ids[i]);
        defs[i].szAccessPath = const_cast<LPWSTR>(u"");
        defs[i].szItemID = wide[i].data();
        defs[i].bActive = TRUE;
        defs[i].hClient = static_cast<OPCHANDLE>(i);
        defs[i].vtRequestedDataType = vt;
    }
    Adopted<OPCITEMRESULT> results;
    Adopted<HRESULT> errors;
    const HRESULT hr = m_items->AddItems(static_cast<DWORD>(defs.size()), defs.data(),
                                         results.put(), errors.put());
    if (FAILED(hr) || errors.get() == nullptr) {
        // A failure of the whole call: every item carries it.
        if (FAILED(hr) && hr != E_FAIL) m_session.Check(hr, "adding items");
        for (auto& info : infos) info.error = FAILED(hr) ? hr : E_FAIL;
        return infos;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        infos[i].error = errors[i];
        if (results.get() != nullptr) {
            const OPCITEMRESULT& r = results[i];
            if (SUCCEEDED(errors[i])) {
                infos[i].server = r.hServer;
                infos[i].canonical = r.vtCanonicalDataType;
                infos[i].rights = r.dwAccessRights;
            }
            CoTaskMemFree(r.pBlob);
        }
    }
    return infos;
}

std::vector<ItemState> ItemGroup::Read(OPCDATASOURCE source, const std::vector<ItemInfo>& items) {
    std::vector<ItemState> states(items.size());
    std::vector<OPCHANDLE> handles;
    std::vector<std::size_t> where;
    for (std::size_t i = 0; i < items.size(); ++i) {
        states[i].error = items[i].error;
        if (SUCCEEDED(items[i].error)) {
            handles.push_back(items[i].server);
            where.push_back(i);
        }
    }
    if (handles.empty()) return states;
    auto sync = m_items.As<IOPCSyncIO>();
    if (!sync) throw Failure("reading: not available in this build");
    Adopted<OPCITEMSTATE> values;
    Adopted<HRESULT> errors;
    const HRESULT hr = sync->Read(source, static_cast<DWORD>(handles.size()), handles.data(),
                                  values.put(), errors.put());
    m_session.Check(hr, "reading");
    for (std::size_t k = 0; k < where.size(); ++k) {
        ItemState& s = states[where[k]];
        s.error = errors.get() ? errors[k] : S_OK;
        if (values.get() != nullptr) {
            OPCITEMSTATE& v = values[k];
            s.value.Attach(&v.vDataValue);
            s.quality = v.wQuality;
            s.time = v.ftTimeStamp;
        }
    }
    return states;
}

std::vector<HRESULT> ItemGroup::Write(const std::vector<ItemInfo>& items,
                                      const std::vector<Variant>& values) {
    std::vector<HRESULT> results(items.size());
    std::vector<OPCHANDLE> handles;
    std::vector<VARIANT> raw;  // shallow copies of `values`; not cleared here
    std::vector<std::size_t> where;
    for (std::size_t i = 0; i < items.size(); ++i) {
        results[i] = items[i].error;
        if (SUCCEEDED(items[i].error)) {
            handles.push_back(items[i].server);
            raw.push_back(values[i]);
            where.push_back(i);
        }
    }
    if (handles.empty()) return results;
    auto sync = m_items.As<IOPCSyncIO>();
    if (!sync) throw Failure("writing: not available in this build");
    Adopted<HRESULT> errors;
    const HRESULT hr =
        sync->Write(static_cast<DWORD>(handles.size()), handles.data(), raw.data(), errors.put());
    m_session.Check(hr, "writing");
    for (std::size_t k = 0; k < where.size(); ++k)
        results[where[k]] = errors.get() ? errors[k] : S_OK;
    return results;
}

}  // namespace tessel::cli
