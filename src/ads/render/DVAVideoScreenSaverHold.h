#pragma once
// A video player's part in keeping the desktop's screen saver off: it asks only while its video
// plays (a static ad, a paused or finished video, or a resized banner never holds it), and what it
// gets comes out of the app's one allowance (DVAScreenSaverBudget), never an allowance of its own.
// Main thread.

namespace brimvale::ads {

class DVAVideoScreenSaverHold {
public:
  DVAVideoScreenSaverHold() = default;
  ~DVAVideoScreenSaverHold();
  DVAVideoScreenSaverHold(const DVAVideoScreenSaverHold&) = delete;
  DVAVideoScreenSaverHold& operator=(const DVAVideoScreenSaverHold&) = delete;

  // The video started (true) or stopped playing: paused, ended, failed or replaced.
  void setPlaying(bool playing);
};

}  // namespace brimvale::ads
