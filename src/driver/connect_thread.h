// ConnectThread: the driver part's connect thread, at most one at a time.
//
// Each run of the thread joins the multithreaded apartment and loops: take
// the active driver; none: report "not connected", fire "Driver not loaded,
// please load driver!" and end; else call Connect(1): exactly S_OK reports
// "connected" and ends; anything else reports "not connected", fires
// "Failed to connect driver!" and waits for the stop signal for the retry
// period (2000 ms), then tries again.  An exception fires "Fatal error,
// exception ocurred!" and ends the run.
//
// References and lifetime.  The thread calls Connect(1) on a counted
// reference of its own, outside every lock, so replacing or unloading the
// driver meanwhile releases nothing the thread still uses.  It reaches the
// driver part (Target) only inside a Rundown that Close() shuts: a thread
// that does not stop in time is left to finish its Connect call and then
// ends without touching the server again.  Each run has its own stop
// signal, so stopping one run can never cut short the next one.  After a
// stop has been requested the run reports nothing more: a late Connect(1)
// result cannot overwrite the server state that the stopping operation set.
//
// Threads.  Start, Stop and Close are called by the driver-changing
// operations, which the server lock serialises.  They may run on the
// connect thread itself (a client's event sink calling back): Stop then
// requests the stop and lets the thread go instead of waiting for itself.
#pragma once

#include <memory>

#include "driver/rundown.h"
#include "tessel/com.h"
#include "tessel/driver.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/sync.h"

class ConnectThread {
  public:
    // The retry period between two connection attempts.
    static constexpr DWORD kRetryPeriodMs = 2000;
    // The priority of the thread on the 0 (highest) to 255 scale.
    static constexpr int kPriority = 25;

    // What a run needs from the driver part.  Called on the connect thread
    // inside the rundown; none of them may block for long.
    class Target {
      public:
        // A new reference to the active driver, or null.
        virtual tessel::ComPtr<IDriver> ActiveDriverForConnect() = 0;
        // Records the outcome of an attempt: m_bDriverConnected and the
        // server state (1 connected, 2 failed).
        virtual void ReportConnectResult(bool bConnected) = 0;
        // Fires (code 0, text) to the server's event sinks.
        virtual void FireConnectEvent(LPCOLESTR pszText) = 0;

      protected:
        ~Target() = default;
    };

    explicit ConnectThread(Target& target);
    // Close() must have been called.
    ~ConnectThread();
    ConnectThread(const ConnectThread&) = delete;
    ConnectThread& operator=(const ConnectThread&) = delete;

    // Stops a running thread (up to 2000 ms) and starts a new run.  E_FAIL
    // when the old one does not end in time, when the thread cannot be
    // created, or after Close().
    HRESULT Start(DWORD dwRetryPeriodMs);

    // Requests the stop of the current run; waits up to dwTimeoutMs for the
    // thread to end.  True (and the handle released) when it has ended or
    // there is none; false when it still runs (the handle is kept).
    bool Stop(DWORD dwTimeoutMs);

    // Shuts the way to the Target for good (waiting for a run that is inside
    // it on another thread) and lets a thread that is still running go.
    void Close();

    // True while a thread handle is held.
    bool HasThread() const;

  private:
    struct Link;
    struct Run;
    static void Body(std::shared_ptr<Link> link, std::shared_ptr<Run> run);

    // Shared with the runs: the Target, reachable while the rundown is open.
    std::shared_ptr<Link> m_link;
    // The current run (its stop signal plays the part of m_hConnectStop).
    std::shared_ptr<Run> m_pRun;
    // m_hConnectThread.
    tessel::Thread m_hConnectThread;
};
