// A status line (the progress bar, the move's count) as fields of ranked importance, fitted to
// the terminal's width by leaving out whole fields, least important first. Inline and pure, so
// that qen_tool_units_test drives it without the tool.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace qen_tool {

// One field of a status line: its text and its rank; when the line is too wide for the terminal,
// the fields of the lowest rank go first.
struct StatusField {
  std::string text;
  int rank;
};

// The fields in their order, as many whole ones as fit in `columns` less one (writing the last
// column makes some terminals wrap): fields are left out, lowest rank first, never cut. Empty
// when not even the highest-ranked one fits.
inline std::string FitFields(int columns, const std::vector<StatusField>& fields) {
  size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  std::vector<bool> kept(fields.size(), true);
  size_t width = 0;
  for (const StatusField& f : fields) width += f.text.size();
  while (width > room) {
    size_t lowest = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (kept[i] && (lowest == fields.size() || fields[i].rank < fields[lowest].rank)) lowest = i;
    }
    if (lowest == fields.size()) break;
    kept[lowest] = false;
    width -= fields[lowest].text.size();
  }
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (kept[i]) line += fields[i].text;
  }
  return line;
}

}  // namespace qen_tool
