/*
 * Keeps a dictionary of settings in memory and mirrors it to a property-list file. The file is
 * read in the constructor; reads then come from memory, while a write changes memory, raises a
 * generation number and has a background save scheduled. save copies the dictionary under `mutex`
 * but encodes and writes the copy with only `saveMutex` held, so a slow disk does not hold up
 * readers. The lock order is `saveMutex` before `mutex`, so code that holds `mutex` must not call
 * save.
 */
#include "foundation/UserDefaults.h"

#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/Text.h"

namespace brimvale::foundation {

namespace fs = std::filesystem;

namespace {

// How long a background save waits for more writes before it starts.
constexpr std::chrono::milliseconds kCoalesceDelay{100};

// Missing is kept apart from Unreadable because having no file is a normal start, while a file
// that cannot be read has to be moved aside.
enum class ReadResult { Missing,
                        Read,
                        Unreadable };

// `reason` is set only for Unreadable. After a failed read `bytes` may hold part of the file, so
// use it only when the result is Read.
ReadResult readWholeFile(const fs::path& file, std::string& bytes, std::string& reason) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::Missing;
    reason = std::strerror(errno);
    return ReadResult::Unreadable;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      reason = std::strerror(errno);
      close(fd);
      return ReadResult::Unreadable;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return ReadResult::Read;
}

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Moves `file` to "<file>.corrupt-<time>" (with a counter when that name is taken), never
// replacing another file. Returns the new name, or nothing when the move failed.
std::optional<fs::path> moveAside(const fs::path& file) {
  const std::string base = file.string() + ".corrupt-" + utcStamp();
  // The first try uses the plain name, later ones add "-1" to "-999". Only a taken name leads to
  // another try; other errors end the search at once.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string target = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    int rc = renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // Filesystems without RENAME_NOREPLACE: check, then rename.
      struct stat st {};
      if (lstat(target.c_str(), &st) == 0) continue;
      rc = rename(file.c_str(), target.c_str());
    }
    if (rc == 0) return fs::path(target);
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::int64_t clampToInteger(double d) {
  if (std::isnan(d)) return 0;
  // As a double this constant rounds up to 2^63, the first value that does not fit, so the test
  // must be >= and not >. Converting an out-of-range double to an integer is undefined behaviour.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Turns "my game/1" into "my_game_1.plist". Replacing '/' keeps the result a single file name, and
// replacing a leading '.' keeps the file from being hidden.
std::string fileNameFor(const std::string& identifier) {
  std::string name = identifier.empty() ? std::string("com.brimvale.game") : identifier;
  for (char& c : name) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  if (name[0] == '.') name[0] = '_';
  return name + ".plist";
}

// Lets the exit handler in standard() reach the instance: std::atexit takes a plain function, so
// its lambda cannot capture anything.
UserDefaults* standardInstance = nullptr;

}  // namespace

struct UserDefaults::State {
  fs::path file;

  // Guards `values`, the generation numbers and the flags below. It is not recursive.
  mutable std::mutex mutex;
  Dictionary values;
  std::uint64_t generation = 0;           // grows with every write
  std::uint64_t attemptedGeneration = 0;  // the last one a save started with
  std::uint64_t savedGeneration = 0;      // the one on disk
  bool stopping = false;
  bool blocked = false;  // an unreadable file is still in place: never write over it
  bool failureReported = false;
  bool saveScheduled = false;  // a background save is due on saveQueue

  std::mutex saveMutex;  // one save at a time, so a later snapshot is never overtaken

  // Runs from the constructor, before another thread can know the object, so it takes no lock. It
  // leaves both `generation` and `savedGeneration` at 0, so defaults that are never changed are
  // never written.
  void load() {
    std::string bytes, reason;
    ReadResult result = readWholeFile(file, bytes, reason);
    if (result == ReadResult::Missing) return;
    if (result == ReadResult::Read) {
      auto value = parsePropertyList(bytes);
      if (value && value->is<Dictionary>()) {
        values = std::move(*value->get<Dictionary>());
        return;
      }
      reason = bytes.empty() ? "the file is empty" : "not a property-list dictionary";
    }
    // Reached for a file that cannot be read as well as for one that does not parse. Moving it
    // frees the name for the next save and keeps the old content for recovery.
    auto aside = moveAside(file);
    if (aside) {
      log::error("UserDefaults: cannot read " + file.string() + " (" + reason + "); moved it to " +
                 aside->string() + " and starting from empty defaults");
    } else {
      blocked = true;
      log::error("UserDefaults: cannot read " + file.string() + " (" + reason +
                 ") nor move it aside (" + std::strerror(errno) +
                 "); starting from empty defaults and leaving the file untouched");
    }
  }

  bool save() {
    // Held through the file write. Otherwise a slower save with an older snapshot could finish
    // last and replace newer values on disk.
    std::lock_guard saveLock(saveMutex);
    Dictionary snapshot;
    std::uint64_t generationToSave = 0;
    {
      std::lock_guard lock(mutex);
      // Nothing has changed since the last successful save, so the disk is not touched. This makes
      // extra calls cheap, such as a scheduled save that comes due after synchronize.
      if (generation == savedGeneration) return true;
      attemptedGeneration = generation;
      if (blocked) {
        if (!failureReported) {
          failureReported = true;
          log::error("UserDefaults: not saving to " + file.string() +
                     ": it holds an unreadable file that could not be moved aside");
        }
        return false;
      }
      snapshot = values;
      generationToSave = generation;
    }
    auto bytes = serializePropertyList(Value(std::move(snapshot)));
    // Stays as the reason when serializing gives nothing, because the file write is then skipped.
    std::string why = "cannot encode";
    bool ok = bytes && paths::writeFileAtomically(file, *bytes, &why);
    std::lock_guard lock(mutex);
    if (ok) {
      // Records the snapshot's generation, not the current one. If a write raises 5 to 6 while
      // snapshot 5 goes to disk, 5 is stored here and the next save still sees work to do. A
      // failed save leaves the number alone, so a later one tries again.
      if (generationToSave > savedGeneration) savedGeneration = generationToSave;
      // Failures are logged once until a save succeeds; clearing the flag lets a new series of
      // failures be reported.
      failureReported = false;
    } else if (!failureReported) {
      failureReported = true;
      log::error("UserDefaults: cannot save " + file.string() + " (" + why + ")");
    }
    return ok;
  }

  // Called with `mutex` held after a change to `values`: a burst of writes is saved together,
  // in the background, a moment after the first.
  void changed() {
    ++generation;
    // A save already scheduled takes its snapshot when it runs, so it will include this change.
    // Writes at 0, 40 and 90 ms all go out in the save due at 100 ms.
    if (saveScheduled || stopping) return;
    saveScheduled = true;
    saveQueue.after(kCoalesceDelay, [this] {
      {
        std::lock_guard lock(mutex);
        // Cleared before save takes its snapshot. If it were cleared afterwards, a write arriving
        // during the save would schedule nothing and could stay unsaved.
        saveScheduled = false;
      }
      save();
    });
  }

  // Last: it goes first, so no save runs on a State being destroyed.
  dispatch::SerialQueue saveQueue{"com.brimvale.user-defaults"};
};

UserDefaults& UserDefaults::standard() {
  static UserDefaults* instance = [] {
    // Never destroyed, so other threads may use it until the process ends; pending writes are
    // saved at exit.
    auto* defaults =
        new UserDefaults(paths::config() / fileNameFor(Bundle::main().identifier()));
    // Must be set before the exit handler is registered, since the handler uses the pointer
    // without checking it.
    standardInstance = defaults;
    std::atexit([] { standardInstance->synchronize(); });
    return defaults;
  }();
  return *instance;
}

UserDefaults::UserDefaults(fs::path file) : state_(std::make_shared<State>()) {
  state_->file = std::move(file);
  state_->load();
}

UserDefaults::~UserDefaults() {
  {
    // `stopping` keeps changed() from scheduling on a queue that is shutting down. The lock is
    // released before the shutdown because a save still running needs the same mutex to finish.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  // A save already running finishes; one not yet due is done here instead.
  state_->saveQueue.shutdown();
  state_->save();
}

// The typed readers below build on this one. The lock is held only for the lookup, and they
// convert their own result afterwards.
std::optional<Value> UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->values.find(key);
  if (it == state_->values.end()) return std::nullopt;
  return it->second;
}

// Does not convert: a stored number gives nothing, just like a missing key. data, date, array and
// dictionary follow the same rule.
std::optional<std::string> UserDefaults::string(const std::string& key) const {
  auto value = object(key);
  if (!value || !value->is<std::string>()) return std::nullopt;
  return std::move(*value->get<std::string>());
}

// Converts what it finds: 2.9 gives 2, true gives 1 and the text "12abc" gives 12. A missing key
// and other types give 0, so use object() to tell a stored 0 from no value.
std::int64_t UserDefaults::integer(const std::string& key) const {
  auto value = object(key);
  if (!value) return 0;
  if (auto* i = value->get<std::int64_t>()) return *i;
  if (auto* d = value->get<double>()) return clampToInteger(*d);
  if (auto* b = value->get<bool>()) return *b ? 1 : 0;
  if (auto* s = value->get<std::string>()) return text::integerValue(*s);
  return 0;
}

double UserDefaults::doubleValue(const std::string& key) const {
  auto value = object(key);
  if (!value) return 0;
  if (auto* d = value->get<double>()) return *d;
  // Integers beyond 2^53 may be rounded here, as a double cannot hold them all.
  if (auto* i = value->get<std::int64_t>()) return static_cast<double>(*i);
  if (auto* b = value->get<bool>()) return *b ? 1 : 0;
  if (auto* s = value->get<std::string>()) return text::doubleValue(*s);
  return 0;
}

// Numbers are true when not zero, so 0.5 is true here although integer() reads it as 0. Text goes
// by its first significant character: "YES" and "1" are true, "no" and "on" are false.
bool UserDefaults::boolean(const std::string& key) const {
  auto value = object(key);
  if (!value) return false;
  if (auto* b = value->get<bool>()) return *b;
  if (auto* i = value->get<std::int64_t>()) return *i != 0;
  if (auto* d = value->get<double>()) return *d != 0;
  if (auto* s = value->get<std::string>()) return text::boolValue(*s);
  return false;
}

std::optional<Data> UserDefaults::data(const std::string& key) const {
  auto value = object(key);
  if (!value || !value->is<Data>()) return std::nullopt;
  return std::move(*value->get<Data>());
}

std::optional<Date> UserDefaults::date(const std::string& key) const {
  auto value = object(key);
  if (!value || !value->is<Date>()) return std::nullopt;
  return *value->get<Date>();
}

std::optional<Array> UserDefaults::array(const std::string& key) const {
  auto value = object(key);
  if (!value || !value->is<Array>()) return std::nullopt;
  return std::move(*value->get<Array>());
}

std::optional<Dictionary> UserDefaults::dictionary(const std::string& key) const {
  auto value = object(key);
  if (!value || !value->is<Dictionary>()) return std::nullopt;
  return std::move(*value->get<Dictionary>());
}

Dictionary UserDefaults::all() const {
  std::lock_guard lock(state_->mutex);
  return state_->values;
}

void UserDefaults::set(const std::string& key, Value value) {
  if (value.isNull()) {
    remove(key);
    return;
  }
  // The check takes values, not keys, so the key is tested as the only key of a small dictionary.
  // A refused write leaves the earlier value in place.
  if (!isPropertyListValue(Value(Dictionary{{key, Value(true)}})) || !isPropertyListValue(value)) {
    log::error("UserDefaults: not storing \"" + std::string(key.c_str()) +
               "\": a property list cannot keep a null, a NUL character or text that is not UTF-8");
    return;
  }
  // Converted before locking, to keep the time under `mutex` short.
  Value stored = toPropertyListValue(std::move(value));
  std::lock_guard lock(state_->mutex);
  state_->values[key] = std::move(stored);
  state_->changed();
}

void UserDefaults::remove(const std::string& key) {
  std::lock_guard lock(state_->mutex);
  // Removing a key that is not there changes nothing and so schedules no save.
  if (state_->values.erase(key) > 0) state_->changed();
}

// Saves on the calling thread without the delay, first waiting for a save in progress. True means
// the values present when it took its snapshot are on disk or nothing was pending.
bool UserDefaults::synchronize() { return state_->save(); }

// Needs no lock because the path is set only in the constructor. The reference is valid as long as
// this object.
const fs::path& UserDefaults::file() const { return state_->file; }

}  // namespace brimvale::foundation
