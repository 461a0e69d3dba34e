#pragma once
// The engine's records on disk as they are recorded, so that a crash or a kill loses none.
//
// The record cache file is written only when a session ends; until then every record lives in
// memory. The journal ".<bundle id>_beaconJournal" beside it holds, one JSON line each, what the
// engine holds in memory and no file has yet: the records of its containers, the records parked
// outside a session ("tmp"), the running session (its identifier and start) and its page views.
// A line is written with one write(2) as the fact is recorded (no fsync: a process that dies keeps
// what the kernel has; a power cut may lose the last moments). When records leave memory (an
// envelope is made, the caches are saved, records are dropped), the journal is replaced as a whole
// by what remains, under a new epoch.
//
// The first line names the journal's epoch and, when it took in a cache file, that file's MD5
// ("absorbed"). The cache file names the epoch whose records it holds ("journal"). So the next
// launch knows, after a death between two writes, which of the two already holds the records.
//
// Thread-safe; the engine writes from the main thread, crash capture may too.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/engine/BKANRecords.h"

namespace brimvale::analytics {

class BeaconJournal {
public:
  struct Session {
    std::string id;
    double begin = 0;  // seconds since 1970
  };
  struct Entry {
    BKANRecord record;
    bool tmp = false;  // recorded outside a session
  };
  struct Contents {
    std::string epoch;
    std::string absorbed;  // MD5 of the cache file taken in, or empty
    std::vector<Entry> entries;
    std::optional<Session> session;  // still running when the journal ended
    std::vector<std::pair<std::string, std::int64_t>> pages;  // of the running session
    double lastWritten = 0;  // the time of the last line, seconds since 1970
  };

  explicit BeaconJournal(std::filesystem::path file) : file_(std::move(file)) {}
  ~BeaconJournal();
  BeaconJournal(const BeaconJournal&) = delete;
  BeaconJournal& operator=(const BeaconJournal&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // What a journal file holds; an unreadable line (a write cut short) ends it.
  static Contents read(const std::filesystem::path& file);

  void appendRecord(const BKANBaseEvent& record, bool tmp, double now);
  void appendSession(const Session& session, double now);
  void appendPage(const std::string& name, std::int64_t seconds, double now);
  // Notes that the running session is still alive.
  void appendAlive(double now);
  // Replaces the journal with `state` (its epoch is ignored) under a fresh epoch; false when the
  // file could not be written (the previous journal then stays).
  bool restart(const Contents& state, double now);
  // The current epoch; empty before the first restart().
  std::string epoch() const;

private:
  void appendLine(const std::string& line);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::string epoch_;
  int fd_ = -1;
  bool failed_ = false;  // a write failed; said once
};

}  // namespace brimvale::analytics
