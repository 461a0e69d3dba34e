#pragma once
// The engine's records on disk as they are recorded, so that a crash or a kill loses none.
//
// The record cache file is written only when a session ends; until then every record lives in
// memory. Each running process keeps its own journal, "<name>.journal" in the folder
// ".<bundle id>_beaconJournals" beside the cache file, holding one JSON line for each fact the
// engine holds in memory and no file has yet: the records of its containers, the records parked
// outside a session ("tmp"), the running session (its identifier and start) and its page views.
// A line is written with one write(2) as the fact is recorded (no fsync: a process that dies keeps
// what the kernel has; a power cut may lose the last moments). When records leave memory (an
// envelope is made, the caches are saved, records are dropped), the journal is replaced as a whole
// by what remains, under a new epoch.
//
// The writer holds an exclusive lock on "<name>.lock" for as long as it lives; the system drops
// it when the process dies, however it dies. A later launch that can take the lock knows the
// writer is gone and takes the journal in (see orphans()). A lock file deleted under a running
// writer (a cache cleaner) is made again at its next heartbeat; until then its journal, written at
// least once a heartbeat, is not taken in.
//
// Records move between files in two steps whose commit is the atomic replacement of a journal:
// the file that receives them is written first, under a name nothing else reads ("held"), then the
// journal is replaced by one without the records that names the held file in its first line, then
// the held file gets its real name. The first line also names what the journal took in: the MD5
// of a cache file ("absorbed") and the journals of dead processes ("adopted"). So whoever takes
// in a journal whose writer died between two writes knows where each record is.
//
// Records are written in a form the reader always takes back: text that is not UTF-8, data,
// dates and non-finite numbers are tagged ({"$bytes": base64}, {"$data": base64},
// {"$date": nanoseconds since 1970}, {"$double": "nan"|"inf"|"-inf"}).
//
// A failed write is said once on the console; the journal is then rewritten whole at the next
// change (healthy() is false until that works). A journal whose folder or lock cannot be made
// (a cache folder that cannot be written, a file in the way, a file system without locks) is
// not open: it writes nothing, says so once, and every rewrite tries to open it again; the
// records stay with the engine meanwhile.
//
// Thread-safe; the engine writes from the main thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/device/FileLock.h"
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
    bool tmp = false;       // recorded outside a session
    std::string crashFile;  // the crash record file the record was made from, or empty
  };
  struct Contents {
    std::string epoch;
    std::string absorbed;              // MD5 of the cache file taken in, or empty
    std::vector<std::string> adopted;  // names of the journals taken in
    std::string heldEnvelope;          // an envelope file held back, made from records that left
    std::string heldCache;             // a cache file held back, written with records that left
    std::vector<Entry> entries;
    std::optional<Session> session;                           // still running when the journal ended
    std::vector<std::pair<std::string, std::int64_t>> pages;  // of the running session
    double lastWritten = 0;                                   // the time of the last line, seconds since 1970
  };

  // The journal `name` in `folder`, created empty (after restart()) and locked; when the folder
  // or the lock cannot be made it is not open (see above).
  BeaconJournal(std::filesystem::path folder, std::string name);
  ~BeaconJournal();
  BeaconJournal(const BeaconJournal&) = delete;
  BeaconJournal& operator=(const BeaconJournal&) = delete;

  const std::filesystem::path& file() const { return file_; }
  const std::string& name() const { return name_; }
  // What a journal file holds; an unreadable line (a write cut short) ends it. Reads journals of
  // this version and of the previous one (a single shared file with records as plain JSON).
  static Contents read(const std::filesystem::path& file);
  static std::filesystem::path fileFor(const std::filesystem::path& folder, const std::string& name);
  static std::filesystem::path lockFor(const std::filesystem::path& folder, const std::string& name);

  // False when the line could not be written (the journal is then no longer healthy()).
  bool appendRecord(const BKANBaseEvent& record, bool tmp, double now, const std::string& crashFile = {});
  bool appendSession(const Session& session, double now);
  bool appendPage(const std::string& name, std::int64_t seconds, double now);
  // Notes that the running session is still alive.
  bool appendAlive(double now);
  // Replaces the journal with `state` (its epoch is ignored) under a fresh epoch; false when the
  // file could not be written (the previous journal then stays). A lock whose file is gone (a
  // cache cleaner) is taken afresh first: without it the journal would look like a dead one's.
  bool restart(const Contents& state, double now);
  // The current epoch; empty before the first restart().
  std::string epoch() const;
  // Every write so far reached the file.
  bool healthy() const;
  // This process holds the journal's lock (and so may write it).
  bool isOpen() const;
  // It holds it, and the lock file is still there: not removed, nor removed and made again.
  bool locksItsFile() const;

  // A journal whose writer is gone, locked by this process until forgotten or destroyed.
  struct Orphan {
    std::string name;
    Contents contents;
    FileLock lock;
  };
  // The journals in `folder` other than `self` whose writers are gone, but for those this
  // process holds locked already. A journal without its lock file is taken for a dead one's only
  // once it has been `quiet` seconds without a write (by `now`, seconds since 1970): its writer
  // may be running and not yet have made its lock again (0: at once).
  static std::vector<Orphan> orphans(const std::filesystem::path& folder, const std::string& self, double now = 0,
                                     double quiet = 0);
  // The names in `folder` other than `self` that have a lock file or a cut-short rewrite but no
  // journal.
  static std::vector<std::string> journalless(const std::filesystem::path& folder, const std::string& self);
  // Whether the process that writes journal `name` in `folder` is still running.
  static bool writerAlive(const std::filesystem::path& folder, const std::string& name);
  // Deletes an orphan's journal and lock.
  static void forget(const std::filesystem::path& folder, Orphan& orphan);

  // Held by whoever moves records between files (takes in journals, writes, reads or deletes the
  // cache file): one process at a time. Waits at most `wait` for it; a move that did not get it
  // (held() is false) is not made now.
  class TransferLock {
  public:
    static constexpr std::chrono::milliseconds kWait{1000};
    explicit TransferLock(const std::filesystem::path& folder, std::chrono::milliseconds wait = kWait);
    bool held() const { return lock_.held(); }
    TransferLock(const TransferLock&) = delete;
    TransferLock& operator=(const TransferLock&) = delete;

  private:
    FileLock lock_;
  };

  // A value in the tagged form above (plain JSON and property-list types only), and back.
  static foundation::Value encodeValue(const foundation::Value& value);
  static foundation::Value decodeValue(const foundation::Value& value);

  // For tests only: called at each named step where the records sit in two places at once, so
  // that a test can stop the process there. Not set in the application.
  using StepHook = void (*)(const char* step);
  static void setStepHook(StepHook hook);
  static void step(const char* name);

private:
  bool appendLine(const std::string& line);
  // Makes the folder and takes the lock unless held (with mutex_ held); false when it cannot.
  bool openLocked();
  void sayFailure(const char* what);

  std::filesystem::path folder_;
  std::string name_;
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::string epoch_;
  int fd_ = -1;
  FileLock lock_;
  bool healthy_ = true;
  bool said_ = false;  // a failure was said; said again only after a write worked
};

}  // namespace brimvale::analytics
