/*
 * Settles one identifier for the user account from two sources, a local record in the user
 * defaults and a folder of slot files shared with the other games, and keeps the answer in memory.
 * Without a cached value, valueWithError runs compute, which reads the local record, counts the
 * identifiers in the slots, picks one and writes the record back where needed. An identifier
 * already in the local record wins over the slots. gMutex orders the threads of this process and
 * the folder lock orders processes; the mutex is taken first.
 */
#include "analytics/device/BKANSharedUDID.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "analytics/device/BKANProtocolData.h"
#include "analytics/device/SystemSources.h"
#include "analytics/text/BKANJson.h"
#include "crypto/Crypto.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"

namespace brimvale::analytics {

namespace fs = std::filesystem;
using foundation::Date;
using foundation::Dictionary;
using foundation::Value;

namespace {

constexpr const char* kKey = "SharedUDID";
constexpr const char* kAppUID = "SharedUDID_appUID";
constexpr const char* kCreated = "SharedUDID_createdTS";
constexpr const char* kSlot = "SharedUDID_slot";
constexpr const char* kOptOut = "SharedUDID_optOutTS";

std::mutex gMutex;  // guards the cache and the storage choice
std::optional<std::string> gCache;
// Null selects the standard defaults; the object is not owned and must outlive its use here.
foundation::UserDefaults* gDefaults = nullptr;
std::optional<fs::path> gFolder;

foundation::UserDefaults& defaults() { return gDefaults ? *gDefaults : foundation::UserDefaults::standard(); }

fs::path folder() { return gFolder ? *gFolder : foundation::paths::data() / "shared-id"; }

std::string dateText(Date d) {
  std::time_t t = std::chrono::system_clock::to_time_t(d);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

// Slot records are JSON; their dates are seconds since 1970.
Value toJson(const Dictionary& record) {
  Dictionary out;
  for (const auto& [k, v] : record) {
    if (auto d = v.get<Date>())
      out[k] = Value(std::chrono::duration<double>(d->time_since_epoch()).count());
    else
      out[k] = v;
  }
  return Value(std::move(out));
}

Dictionary fromJson(const Value& json) {
  Dictionary out;
  auto d = json.get<Dictionary>();
  if (!d) return out;
  for (const auto& [k, v] : *d) {
    // JSON has no date type, so only these two fields turn back into dates. Whole and fractional
    // seconds both count: 1700000000 and 1700000000.5.
    if ((k == kCreated || k == kOptOut) && (v.is<double>() || v.is<std::int64_t>())) {
      double s = v.is<double>() ? *v.get<double>() : static_cast<double>(*v.get<std::int64_t>());
      out[k] = Value(Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(s))));
    } else {
      out[k] = v;
    }
  }
  return out;
}

// A field that is absent, not a string or empty gives nullopt, so a slot with an empty identifier
// gets no vote.
std::optional<std::string> stringIn(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto s = it->second.get<std::string>(); s && !s->empty()) return *s;
  return std::nullopt;
}

std::optional<Date> dateIn(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto t = it->second.get<Date>()) return *t;
  return std::nullopt;
}

// nullopt: the slot does not exist. An unreadable slot reads as an empty record.
std::optional<Dictionary> readSlot(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  BKANJsonParser parser;
  auto json = parser.objectWithString(text.str());
  // An empty record holds no identifier, so compute may reuse a slot whose text does not parse.
  return json ? fromJson(*json) : Dictionary{};
}

bool writeSlot(const fs::path& file, const Dictionary& record) {
  BKANJsonWriter writer;
  auto text = writer.stringWithObject(toJson(record));
  return text && foundation::paths::writeFileAtomically(file, *text);
}

class FolderLock {
public:
  explicit FolderLock(const fs::path& dir) {
    foundation::paths::ensureDirectory(dir);
    // The lock belongs to the open file, so a descriptor inherited across exec would keep it after
    // this object closes its own; O_CLOEXEC prevents that.
    fd_ = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

private:
  int fd_ = -1;
};

std::string compute(BKANSharedUDID::Error& error) {
  auto& store = defaults();
  const fs::path dir = folder();
  // Held until return, so that the scan, the choice and both writes are one step for other
  // processes.
  FolderLock lock(dir);

  std::string appUID = store.string(kAppUID).value_or("");
  if (appUID.empty()) appUID = BKANProtocolData::UUIDString();

  std::optional<Dictionary> local = store.dictionary(kKey);
  std::optional<std::string> stored, appSlot;
  std::optional<Date> optOutDate;
  if (local) {
    stored = stringIn(*local, kKey);
    appSlot = stringIn(*local, kSlot);
    optOutDate = dateIn(*local, kOptOut);
  }
  bool optedOut = optOutDate.has_value();

  std::optional<std::string> freeSlot;
  std::map<std::string, int> counts;
  for (int i = 0; i < BKANSharedUDID::kSlotCount; ++i) {
    const std::string name = BKANSharedUDID::kSlotPrefix + std::to_string(i);
    auto record = readSlot(dir / name);
    // A missing file can be claimed, but the scan goes on: later slots may still hold votes.
    if (!record) {
      if (!freeSlot) freeSlot = name;
      continue;
    }
    if (auto v = stringIn(*record, kKey))
      ++counts[*v];
    else if (!freeSlot)
      freeSlot = name;
    if (stringIn(*record, kAppUID) == appUID) {
      appSlot = name;
      auto slotOptOut = dateIn(*record, kOptOut);
      // Once a slot carries this game's appUID, the opt-out needs a date in both places, and the
      // slot's date is the one reported.
      optedOut = optedOut && slotOptOut.has_value();
      if (optedOut) optOutDate = slotOptOut;
    }
  }
  // The map is ordered by identifier: with a=2, b=2, c=1, a is picked first, b replaces it at 2 >=
  // 2 and c is passed over.
  std::optional<std::string> mostFrequent;
  int best = 0;
  for (const auto& [v, n] : counts)
    if (n >= best) {  // ties: the last in order, as after an ascending sort by count
      best = n;
      mostFrequent = v;
    }

  std::string value;
  bool discrepancy = false;
  bool save = false;
  if (!stored) {
    value = mostFrequent ? *mostFrequent : BKANSharedUDID::generateFreshSharedUDID();
    if (!local) {
      local = Dictionary{{kKey, Value(value)}, {kAppUID, Value(appUID)}, {kCreated, Value(systemNow())}};
      save = true;
    }
  } else {
    value = *stored;
    // The stored identifier is kept even when outvoted; the mismatch shows only in the reported
    // error.
    discrepancy = mostFrequent && *mostFrequent != value;
  }

  // A slot is written when the game has none, or when its own is the first free one, as after slot
  // 3 was deleted with 0 to 2 in use. With no free slot nothing is claimed.
  if (freeSlot && (!appSlot || *appSlot == *freeSlot)) {
    if (local) {
      (*local)[kSlot] = Value(*freeSlot);
      writeSlot(dir / *freeSlot, *local);
      save = true;
    }
  }
  if (local && save) {
    store.set(kKey, Value(*local));
    store.synchronize();
  }

  // Checked after the writes, so an opted-out game still keeps its record and slot.
  if (optedOut) {
    error = {"org.SharedUDID", 1,
             "Application with unique id " + appUID + " is opted-out from SharedUDID as of " +
                 (optOutDate ? dateText(*optOutDate) : std::string("(null)"))};
    return std::string(40, '0');
  }
  if (discrepancy)
    error = {"org.SharedUDID", 2,
             "Found a discrepancy between stored SharedUDID (reliable) and redundant copies; one of the apps on "
             "the device is most likely corrupting the SharedUDID protocol"};
  else
    error = {"org.SharedUDID", 0, "SharedUDID succesfully retrieved"};
  return value;
}

}  // namespace

std::string BKANSharedUDID::valueWithError(Error* error) {
  std::lock_guard lock(gMutex);
  Error local;
  if (gCache) {
    // A hit reports code 0 even if the call that filled the cache reported 1 or 2.
    local = {"org.SharedUDID", 0, "SharedUDID in cache from first call"};
    if (error) *error = local;
    return *gCache;
  }
  std::string value = compute(local);
  gCache = value;
  if (error) *error = local;
  return value;
}

void BKANSharedUDID::setOptOut(bool optOut) {
  // Must come before the lock: value() takes gMutex itself, and std::mutex is not recursive. With
  // no cached value it also creates the local record edited below, if there is none.
  value();
  std::lock_guard lock(gMutex);
  auto& store = defaults();
  Dictionary record = store.dictionary(kKey).value_or(Dictionary{});
  if (optOut)
    record[kOptOut] = Value(systemNow());
  else
    record.erase(kOptOut);
  store.set(kKey, Value(record));
  store.synchronize();
  gCache.reset();
}

std::string BKANSharedUDID::generateFreshSharedUDID() {
  std::string digest = crypto::hex(crypto::md5(BKANProtocolData::UUIDString()));
  const std::uint32_t r = random32();
  char tail[16];
  // Zero padding keeps the total at 32 + 8 characters: 0xBEEF becomes "0000beef".
  std::snprintf(tail, sizeof tail, "%08lx", static_cast<unsigned long>(r));
  return digest + tail;
}

void BKANSharedUDID::setStorage(foundation::UserDefaults* store, std::optional<fs::path> slots) {
  std::lock_guard lock(gMutex);
  gDefaults = store;
  gFolder = std::move(slots);
  gCache.reset();
}

fs::path BKANSharedUDID::slotsFolder() {
  std::lock_guard lock(gMutex);
  return folder();
}

void BKANSharedUDID::clearCache() {
  std::lock_guard lock(gMutex);
  gCache.reset();
}

}  // namespace brimvale::analytics
