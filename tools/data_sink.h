// The client's IOPCDataCallback: collects data changes and write
// completions from the group's threads for the command's own thread.
//
//   ComPtr<DataSink> sink = MakeComObject<DataSink>();
//   Advise advise(group, sink);                  // connection point of the group
//   std::vector<Change> changes;
//   sink->WaitChanges(changes, 100ms);           // copies, in arrival order
//
// The callbacks copy what they are given (the arrays belong to the server)
// and never block on anything but the sink's own short lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "item_group.h"
#include "tessel/opcda.h"
#include "tessel/toolkit/object.h"

namespace tessel::cli {

struct Change {
    OPCHANDLE client = 0;
    Variant value;
    WORD quality = 0;
    FILETIME time{};
    HRESULT error = S_OK;
};

struct WriteCompletion {
    DWORD transaction = 0;
    std::vector<std::pair<OPCHANDLE, HRESULT>> results;
};

class DataSink : public ComObject<DataSink, IOPCDataCallback> {
  public:
    // The client is a program, not a module: its objects do not hold a
    // module lock count.
    static constexpr bool kCountsModuleLock = false;

    // Moves the collected changes into out, waiting up to `wait` for the
    // first one.  False when none arrived.
    bool WaitChanges(std::vector<Change>& out, std::chrono::milliseconds wait);
    // The completion of transaction id, waiting up to `wait`.
    std::optional<WriteCompletion> WaitWrite(DWORD transaction, std::chrono::milliseconds wait);

    HRESULT STDMETHODCALLTYPE OnDataChange(DWORD dwTransid, OPCHANDLE hGroup,
                                           HRESULT hrMasterquality, HRESULT hrMastererror,
                                           DWORD dwCount, OPCHANDLE* phClientItems,
                                           VARIANT* pvValues, WORD* pwQualities,
                                           FILETIME* pftTimeStamps, HRESULT* pErrors) override;
    HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup,
                                             HRESULT hrMasterquality, HRESULT hrMastererror,
                                             DWORD dwCount, OPCHANDLE* phClientItems,
                                             VARIANT* pvValues, WORD* pwQualities,
                                             FILETIME* pftTimeStamps, HRESULT* pErrors) override;
    HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup,
                                              HRESULT hrMastererr, DWORD dwCount,
                                              OPCHANDLE* pClienthandles, HRESULT* pErrors) override;
    HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) override;

  private:
    // Guards m_changes and m_writes; held only to copy in or out.
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<Change> m_changes;
    std::deque<WriteCompletion> m_writes;
};

// An advise of a sink on the group's IOPCDataCallback connection point,
// undone by the destructor.  Throws Failure when the group has none.
class Advise {
  public:
    Advise(const ItemGroup& group, IUnknown* sink);
    Advise(const Advise&) = delete;
    Advise& operator=(const Advise&) = delete;
    ~Advise();

  private:
    ComPtr<IConnectionPoint> m_point;
    DWORD m_cookie = 0;
};

}  // namespace tessel::cli
