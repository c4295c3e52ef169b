// UpdateClock: the clock of a group's update thread, the tick by which it
// schedules its scans, sampling passes and keep-alives, and the wait
// between its turns.
//
// Every group runs on the real clock (the runtime's tick count and the
// update event's timed wait).  The tests of the schedules give a group a
// clock they move by hand before its Init starts the thread, so that the
// turns of the thread follow their steps and not the machine's speed.
#pragma once

#include <memory>

#include "tessel/com.h"
#include "tessel/toolkit/sync.h"

class UpdateClock {
  public:
    virtual ~UpdateClock() = default;
    // Milliseconds on this clock (wraps like GetTickCount).
    virtual DWORD Now() = 0;
    // Waits until the event is set or ms milliseconds of this clock went
    // by; true when the event ended the wait.
    virtual bool Wait(tessel::Event& event, DWORD ms) = 0;

    // The process's real clock (one shared instance).
    static std::shared_ptr<UpdateClock> Real();
};
