// The connect thread: retries Connect(1) on the active driver until it
// succeeds, there is no driver, or it is told to stop.
#include "driver/connect_thread.h"

#include <mutex>
#include <new>

#include "tessel/server.h"
#include "tessel/toolkit/object.h"

struct ConnectThread::Link {
    explicit Link(Target& t) : target(&t) {}
    Rundown rundown;
    Target* target;  // used only inside rundown
};

struct ConnectThread::Run {
    explicit Run(DWORD dwRetry) : dwRetryPeriodMs(dwRetry) {}

    void RequestStop() {
        {
            std::lock_guard lock(m_cs);
            m_bStopRequested = true;
        }
        m_hConnectStop.Set();
    }

    // Reports an outcome unless a stop was requested; the check and the
    // report are one step, so nothing is reported after RequestStop returns.
    bool ReportUnlessStopped(Target& target, bool bConnected) {
        std::lock_guard lock(m_cs);
        if (m_bStopRequested) return false;
        target.ReportConnectResult(bConnected);
        return true;
    }

    bool IsStopRequested() {
        std::lock_guard lock(m_cs);
        return m_bStopRequested;
    }

    const DWORD dwRetryPeriodMs;
    // Signalled once to end the run's wait between attempts (manual reset).
    tessel::Event m_hConnectStop{tessel::EventReset::Manual};

  private:
    // Guards m_bStopRequested, and is held while a result is reported so a
    // stop request cannot slip in between the check and the report.  Comes
    // after the link's rundown; only the Target's atomic state writes run
    // under it.
    std::mutex m_cs;
    bool m_bStopRequested = false;
};

namespace {

// Joins the multithreaded apartment for the scope of the run.
class ApartmentScope {
  public:
    ApartmentScope() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ApartmentScope() {
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }
    ApartmentScope(const ApartmentScope&) = delete;
    ApartmentScope& operator=(const ApartmentScope&) = delete;
    bool Ok() const { return SUCCEEDED(m_hr); }

  private:
    HRESULT m_hr;
};

// Keeps the module loaded while a thread runs its code, including a thread
// left to end on its own after its server is gone.
class ModuleLockHolder {
  public:
    ModuleLockHolder() { tessel::ModuleLock(); }
    ~ModuleLockHolder() { tessel::ModuleUnlock(); }
    ModuleLockHolder(const ModuleLockHolder&) = delete;
    ModuleLockHolder& operator=(const ModuleLockHolder&) = delete;
};

}  // namespace

ConnectThread::ConnectThread(Target& target) : m_link(std::make_shared<Link>(target)) {}

ConnectThread::~ConnectThread() {
    Close();
}

void ConnectThread::Body(std::shared_ptr<Link> link, std::shared_ptr<Run> run) {
    ApartmentScope apartment;
    if (!apartment.Ok()) return;
    try {
        for (;;) {
            tessel::ComPtr<IDriver> driver;
            {
                RundownGuard use{link->rundown};
                if (!use || run->IsStopRequested()) break;
                driver = link->target->ActiveDriverForConnect();
                if (!driver) {
                    if (run->ReportUnlessStopped(*link->target, false))
                        link->target->FireConnectEvent(TESSEL_EVENT_NODRIVER);
                    break;
                }
            }
            // The thread's own reference keeps the driver alive for the call,
            // whatever the driver part does with its references meanwhile.
            const HRESULT hr = driver->Connect(1);
            driver.Reset();
            {
                RundownGuard use{link->rundown};
                if (!use) break;
                if (hr == S_OK) {
                    run->ReportUnlessStopped(*link->target, true);
                    break;
                }
                if (!run->ReportUnlessStopped(*link->target, false)) break;
                link->target->FireConnectEvent(TESSEL_EVENT_CONNECTFAILED);
            }
            if (run->m_hConnectStop.Wait(run->dwRetryPeriodMs)) break;
        }
    } catch (...) {
        if (RundownGuard use{link->rundown}) {
            try {
                link->target->FireConnectEvent(TESSEL_EVENT_EXCEPTION);
            } catch (...) {
            }
        }
    }
}

HRESULT ConnectThread::Start(DWORD dwRetryPeriodMs) {
    if (m_link->rundown.IsClosed()) return E_FAIL;
    if (!Stop(kRetryPeriodMs) || m_hConnectThread.IsStarted()) return E_FAIL;
    try {
        auto run = std::make_shared<Run>(dwRetryPeriodMs);
        auto moduleLock = std::make_shared<ModuleLockHolder>();
        std::shared_ptr<Link> link = m_link;
        const HRESULT hr =
            m_hConnectThread.Start([link, run, moduleLock] { Body(link, run); },
                                   {.priority = kPriority, .name = "tessel-connect"});
        if (FAILED(hr)) return E_FAIL;
        m_pRun = std::move(run);
        return S_OK;
    } catch (const std::bad_alloc&) {
        // The stop signal or the thread could not be made.
        return E_FAIL;
    }
}

bool ConnectThread::Stop(DWORD dwTimeoutMs) {
    if (!m_hConnectThread.IsStarted()) return true;
    if (m_pRun) m_pRun->RequestStop();
    if (m_hConnectThread.GetId() == tessel::GetCurrentThreadId()) {
        // Called back on the connect thread itself: it ends as soon as it is
        // back in its loop, which sees the stop request first.
        m_hConnectThread.Detach();
        m_pRun.reset();
        return true;
    }
    if (!m_hConnectThread.Join(dwTimeoutMs)) return false;
    m_pRun.reset();
    return true;
}

void ConnectThread::Close() {
    if (m_pRun) m_pRun->RequestStop();
    m_link->rundown.Close();
    if (m_hConnectThread.IsStarted()) {
        if (m_hConnectThread.GetId() == tessel::GetCurrentThreadId() || !m_hConnectThread.Join(0))
            m_hConnectThread.Detach();
    }
    m_pRun.reset();
}

bool ConnectThread::HasThread() const {
    return m_hConnectThread.IsStarted();
}
