#pragma once
// Console lines the code under test writes through the foundation log, kept while alive.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brimvale::testing {

class CapturedLog {
public:
  struct Entry {
    std::string text;
    bool isError;
  };
  // Takes over the log's sink; the destructor gives the console back.
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<Entry> entries() const;
  // The texts alone, in order.
  std::vector<std::string> lines() const;
  // Forgets what was captured so far.
  void clear();

private:
  struct State {
    std::mutex mutex;
    std::vector<Entry> entries;
  };
  // Shared with the sink: a line another thread is still writing when the capture ends lands
  // here, not in freed memory.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brimvale::testing
