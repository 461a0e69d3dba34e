#pragma once
// The windows on the display a whole-app test shares with its app, read from the X server.
// Kept apart: the X11 headers' macros clash with C++.
#include <string>
#include <vector>

namespace brimvale::e2e {

struct TopLevel {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  std::string name;  // the class hint's res_name, "" when it has none
  std::string describe() const;
};

// The top-level windows of the display named by DISPLAY that are mapped and viewable (a dialog an
// app raises is one more); empty when the display cannot be opened.
std::vector<TopLevel> mappedTopLevels();

}  // namespace brimvale::e2e
