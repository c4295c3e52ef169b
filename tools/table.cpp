// Plain text tables.
#include "table.h"

#include <algorithm>

namespace tessel::cli {

std::size_t DisplayWidth(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string Pad(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t w = DisplayWidth(text);
    if (w < width) out.append(width - w, ' ');
    return out;
}

std::vector<std::string> Table::Lines() const {
    std::vector<std::size_t> widths;
    for (const auto& row : m_rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
    std::vector<std::string> lines;
    for (const auto& row : m_rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i + 1 == row.size()) {
                line += row[i];
            } else {
                line += Pad(row[i], widths[i]);
                line += "  ";
            }
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

void Table::Print(std::FILE* out) const {
    for (const std::string& line : Lines()) {
        std::fputs(line.c_str(), out);
        std::fputc('\n', out);
    }
    std::fflush(out);
}

}  // namespace tessel::cli
