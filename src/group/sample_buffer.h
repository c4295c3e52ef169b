// SampleBuffer: the changes of one item that a newer change replaced in the
// cache before an update delivered them (IOPCItemSamplingMgt buffering).
//
// An item sampled faster than its group's update rate may change several
// times between two updates.  With buffering enabled, every sample that a
// change replaces while it still waits for delivery is kept here, oldest
// first, and the next update delivers them all before the cached one.  The
// buffer holds at most kCapacity samples; a full buffer drops its oldest
// and remembers the loss, which the update reports as
// OPC_S_DATAQUEUEOVERFLOW.
//
// Owned by its COpcItem and, like every item field, read and written only
// under the group's table lock.
#pragma once

#include <cstddef>
#include <deque>

#include "io/item_sample.h"

class SampleBuffer {
  public:
    // Samples kept per item between two updates.
    static constexpr std::size_t kCapacity = 100;

    void Push(const ItemSample& sample) {
        if (m_samples.size() >= kCapacity) {
            m_samples.pop_front();
            m_bOverflow = true;
        }
        m_samples.push_back(sample);
    }
    const std::deque<ItemSample>& Samples() const noexcept { return m_samples; }
    // Samples were dropped since the last Clear.
    bool Overflowed() const noexcept { return m_bOverflow; }
    bool Empty() const noexcept { return m_samples.empty() && !m_bOverflow; }
    void Clear() noexcept {
        m_samples.clear();
        m_bOverflow = false;
    }

  private:
    std::deque<ItemSample> m_samples;
    bool m_bOverflow = false;
};
