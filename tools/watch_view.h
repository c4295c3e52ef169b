// What `tessel watch` shows: per item its latest value, quality, time,
// number of changes and a sparkline of its recent numeric values.
//
//   WatchView view({"W10", "C1"}, utc);
//   view.Update(0, value, quality, time);      // one change of item 0
//   std::vector<std::string> lines = view.Lines();   // the table
//   std::string line = view.ChangeLine(0);           // one line per change
//
// The live table is redrawn in place on a terminal by LiveTable (cursor up
// and clear-line escapes); the view itself only builds text.
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "tessel/com.h"
#include "tessel/toolkit/values.h"

namespace tessel::cli {

// A sparkline of the values, one block character per value, scaled
// between their minimum and maximum ("▁▂▃▄▅▆▇█").
std::string Sparkline(const std::deque<double>& values);

class WatchView {
  public:
    static constexpr std::size_t kHistory = 24;  // values in a sparkline

    WatchView(const std::vector<std::string>& ids, bool utc);

    void Update(std::size_t index, const VARIANT& value, WORD quality, const FILETIME& time);
    std::vector<std::string> Lines() const;
    // "2026-12-22 15:40:01.123  W10  70.71  good (0xC0)" for the last change.
    std::string ChangeLine(std::size_t index) const;
    // The JSON object of the last change of item index.
    std::string ChangeJson(std::size_t index) const;
    std::size_t Size() const noexcept { return m_rows.size(); }

  private:
    struct Row {
        std::string id;
        Variant value;
        WORD quality = 0;
        FILETIME time{};
        unsigned long changes = 0;
        std::deque<double> history;
    };
    std::vector<Row> m_rows;
    bool m_utc;
};

// Draws lines on a terminal, each redraw over the previous one.  Hides
// the cursor while it lives.
class LiveTable {
  public:
    explicit LiveTable(std::FILE* out);
    LiveTable(const LiveTable&) = delete;
    LiveTable& operator=(const LiveTable&) = delete;
    ~LiveTable();
    void Draw(const std::vector<std::string>& lines);

  private:
    std::FILE* m_out;
    std::size_t m_drawn = 0;
};

}  // namespace tessel::cli
