// Plain text tables: columns padded to their widest cell (counted in
// characters, not bytes, so UTF-8 text lines up).
//
//   Table t({"ITEM", "VALUE"});
//   t.Row({"R1", "42"});
//   t.Print(stdout);
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::cli {

// Number of characters (UTF-8 code points) in text.
std::size_t DisplayWidth(std::string_view text);
// text padded with spaces to width characters (never cut).
std::string Pad(std::string_view text, std::size_t width);

class Table {
  public:
    Table() = default;
    explicit Table(std::vector<std::string> header) { m_rows.push_back(std::move(header)); }
    void Row(std::vector<std::string> cells) { m_rows.push_back(std::move(cells)); }
    // The lines of the table, without newlines.
    std::vector<std::string> Lines() const;
    void Print(std::FILE* out) const;

  private:
    std::vector<std::vector<std::string>> m_rows;
};

}  // namespace tessel::cli
