// Item lists of a configuration: "HR0..HR99" (a prefix of letters and
// '_', a first and a last number, the prefix optionally repeated) stands
// for HR0, HR1, ... HR99; anything else is one item ID as written.
#pragma once

#include <string>
#include <vector>

namespace tessel::daemon {

// Most IDs one range may span (last - first).
inline constexpr unsigned long long kMaxItemRange = 1'000'000;

// Appends the IDs of entry to out; false with the reason in error for a
// range whose bounds are reversed or too far apart.
bool ExpandItemEntry(const std::string& entry, std::vector<std::string>& out, std::string& error);

}  // namespace tessel::daemon
