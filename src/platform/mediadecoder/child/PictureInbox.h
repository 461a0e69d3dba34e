#pragma once
// A picture's bytes as the decoder's reader thread hands them to whatever decodes them.
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace brimvale::mediadecoder {

// What the reader thread has read and the decoding has not yet taken.
struct PictureInbox {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::vector<unsigned char>> pieces;
  bool ended = false;
  bool failed = false;  // a read error or a malformed message, not the end

  // The next piece, waited for; false at the picture's end, when all were taken.
  bool take(std::vector<unsigned char>& piece) {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !pieces.empty() || ended; });
    if (pieces.empty()) return false;
    piece = std::move(pieces.front());
    pieces.pop_front();
    return true;
  }

  // Puts pieces taken back in front, in their order, for another decoding to take from the start.
  void putBack(std::deque<std::vector<unsigned char>> taken) {
    std::lock_guard lock(mutex);
    pieces.insert(pieces.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
  }

  // Waits for the end, dropping what comes: the reader is done with the picture's input after it.
  void drain() {
    std::vector<unsigned char> piece;
    while (take(piece)) {
    }
  }
};

}  // namespace brimvale::mediadecoder
