#include "group/update_clock.h"

namespace {

class RealClock final : public UpdateClock {
  public:
    DWORD Now() override { return tessel::GetTickCount(); }
    bool Wait(tessel::Event& event, DWORD ms) override { return event.Wait(ms); }
};

}  // namespace

std::shared_ptr<UpdateClock> UpdateClock::Real() {
    static const std::shared_ptr<UpdateClock> clock = std::make_shared<RealClock>();
    return clock;
}
