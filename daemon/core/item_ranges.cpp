// Item ranges of a configuration (item_ranges.h).
#include "item_ranges.h"

#include <regex>

namespace tessel::daemon {

bool ExpandItemEntry(const std::string& entry, std::vector<std::string>& out, std::string& error) {
    static const std::regex range(R"(^([A-Za-z_]*)(\d+)\.\.\1?(\d+)$)");
    std::smatch m;
    if (!std::regex_match(entry, m, range)) {
        out.push_back(entry);
        return true;
    }
    // Bounds of more than 19 digits are out of range anyway.
    const std::string a = m[2].str(), b = m[3].str();
    const auto number = [](const std::string& digits, unsigned long long& n) {
        const std::size_t first = digits.find_first_not_of('0');
        if (first != std::string::npos && digits.size() - first > 18) return false;
        n = std::stoull(digits);
        return true;
    };
    unsigned long long from = 0, to = 0;
    if (!number(a, from) || !number(b, to) || to < from || to - from > kMaxItemRange) {
        error = "item range " + entry + ": bad bounds (first <= last, at most " +
                std::to_string(kMaxItemRange) + " apart)";
        return false;
    }
    const std::string prefix = m[1].str();
    out.reserve(out.size() + static_cast<std::size_t>(to - from + 1));
    for (unsigned long long n = from; n <= to; ++n) out.push_back(prefix + std::to_string(n));
    return true;
}

}  // namespace tessel::daemon
