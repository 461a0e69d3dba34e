/*
 * Turns records into tagged JSON lines, appends them to a per-process journal, replaces that
 * journal as a whole, and reads journals back, including those left by writers that are gone. On
 * the way out a line builder makes a Dictionary, jsonLine() turns it into text, and the text goes
 * to fd_ for an append or through replaceFile() for a rewrite. The lock decides which process may
 * write; healthy_ decides whether an append may, and once it is false only a successful restart()
 * sets it again. mutex_ guards fd_, lock_, epoch_ and both flags, so openLocked() and sayFailure()
 * rely on their caller holding it.
 */
#include "analytics/engine/BeaconJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <fstream>
#include <set>
#include <system_error>

#include "analytics/device/SystemSources.h"
#include "analytics/log/BKLog.h"
#include "analytics/text/BKANJson.h"
#include "foundation/BaseNEncoding.h"
#include "foundation/Text.h"

namespace brimvale::analytics {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Null by default, which makes step() do nothing.
std::atomic<BeaconJournal::StepHook> gStepHook{nullptr};

const foundation::BaseNEncoding& base64() {
  // Built on first use and shared afterwards; the language makes the initialisation of a function
  // static thread-safe.
  static const foundation::BaseNEncoding encoding = foundation::BaseNEncoding::rfc4648Base64StringEncoding();
  return encoding;
}

// ---- values as JSON the reader takes back ------------------------------------------------------

bool isTag(const std::string& key) {
  // These are the keys decodeTagged() gives a meaning to, and the two lists must stay in step. A
  // tag known there but missing here would let an ordinary one-entry dictionary with that key be
  // read back as something else.
  return key == "$bytes" || key == "$data" || key == "$date" || key == "$double" || key == "$dict";
}

Value tagged(const char* tag, Value inner) { return Value(Dictionary{{tag, std::move(inner)}}); }

// JSON text must be Unicode, so other bytes travel as base64: the single byte 0xFF becomes
// {"$bytes": "/w=="}.
Value encodeText(const std::string& s) {
  if (foundation::text::isValidUtf8(s)) return Value(s);
  return tagged("$bytes", Value(base64().encode(std::string_view(s))));
}

// Walks the value recursively and returns a copy that plain JSON can carry; decodeTagged() undoes
// it. Types without a branch here come out unchanged at the end.
Value encodeTagged(const Value& v) {
  if (auto s = v.get<std::string>()) return encodeText(*s);
  if (auto d = v.get<double>()) {
    // JSON has no number form for NaN or the infinities, so they go by name; finite numbers stay
    // as they are.
    if (std::isnan(*d)) return tagged("$double", Value("nan"));
    if (std::isinf(*d)) return tagged("$double", Value(*d > 0 ? "inf" : "-inf"));
    return v;
  }
  if (auto data = v.get<foundation::Data>()) return tagged("$data", Value(base64().encode(*data)));
  if (auto date = v.get<foundation::Date>()) {
    // A 64-bit count of nanoseconds spans about 292 years on either side of the epoch.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(date->time_since_epoch()).count();
    return tagged("$date", Value(static_cast<std::int64_t>(ns)));
  }
  if (auto array = v.get<Array>()) {
    Array out;
    for (const auto& item : *array) out.push_back(encodeTagged(item));
    return Value(std::move(out));
  }
  if (auto dict = v.get<Dictionary>()) {
    // Keys that are not UTF-8, or a single key that reads as a tag, go as a list of pairs.
    bool plain = !(dict->size() == 1 && isTag(dict->begin()->first));
    // One key that is not UTF-8 is enough to send the whole dictionary down the list-of-pairs
    // path. An empty dictionary stays plain.
    for (const auto& [key, value] : *dict) plain = plain && foundation::text::isValidUtf8(key);
    if (plain) {
      Dictionary out;
      for (const auto& [key, value] : *dict) out[key] = encodeTagged(value);
      return Value(std::move(out));
    }
    // For example {"$date": 5} becomes {"$dict": [["$date", 5]]}. The reader unwraps only the
    // outer tag and puts the pair into a dictionary it does not inspect for tags again, so the 5
    // stays a number.
    Array pairs;
    for (const auto& [key, value] : *dict) pairs.push_back(Value(Array{encodeText(key), encodeTagged(value)}));
    return tagged("$dict", Value(std::move(pairs)));
  }
  return v;
}

// Gives nothing both for a value that is not text and for text the decoder rejects; decodeTagged()
// then keeps the dictionary as it stands instead of losing it.
std::optional<std::string> decodeBase64(const Value& v) {
  auto text = v.get<std::string>();
  if (!text) return std::nullopt;
  auto bytes = base64().decode(*text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The inverse of encodeTagged(). A "$bytes", "$data", "$date" or "$double" entry whose content
// does not fit its tag falls through to the end and is returned as an ordinary dictionary.
Value decodeTagged(const Value& v) {
  if (auto array = v.get<Array>()) {
    Array out;
    for (const auto& item : *array) out.push_back(decodeTagged(item));
    return Value(std::move(out));
  }
  auto dict = v.get<Dictionary>();
  if (!dict) return v;
  if (dict->size() == 1) {
    const auto& [tag, inner] = *dict->begin();
    if (tag == "$bytes") {
      if (auto bytes = decodeBase64(inner)) return Value(*bytes);
    } else if (tag == "$data") {
      if (auto bytes = decodeBase64(inner)) return Value(foundation::Data(bytes->begin(), bytes->end()));
    } else if (tag == "$date") {
      if (auto ns = inner.get<std::int64_t>())
        return Value(foundation::Date(std::chrono::duration_cast<foundation::Date::duration>(std::chrono::nanoseconds(*ns))));
    } else if (tag == "$double") {
      if (auto name = inner.get<std::string>()) {
        if (*name == "nan") return Value(std::nan(""));
        if (*name == "inf") return Value(HUGE_VAL);
        if (*name == "-inf") return Value(-HUGE_VAL);
      }
    } else if (tag == "$dict") {
      // Unlike the other tags this one always returns here: pairs that are not two long or whose
      // key is not text are left out, and an inner value that is not an array gives an empty
      // dictionary.
      Dictionary out;
      if (auto pairs = inner.get<Array>())
        for (const auto& pair : *pairs)
          if (auto kv = pair.get<Array>(); kv && kv->size() == 2) {
            Value key = decodeTagged((*kv)[0]);
            if (auto text = key.get<std::string>()) out[*text] = decodeTagged((*kv)[1]);
          }
      return Value(std::move(out));
    }
  }
  Dictionary out;
  for (const auto& [key, value] : *dict) out[key] = decodeTagged(value);
  return Value(std::move(out));
}

// ---- lines ---------------------------------------------------------------------------------------

std::string jsonLine(Dictionary line) {
  BKANJsonWriter writer;
  auto text = writer.stringWithObject(Value(std::move(line)));
  // The newline is what read() takes as proof that the line was finished. An empty result means
  // the encoding failed, and appendLine() treats it so.
  return text ? *text + "\n" : std::string();
}

// Reads the string as stored, without decoding tags; it serves fields written raw, such as the
// epoch. Fields written with encodeText() need textAt().
std::optional<std::string> stringAt(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto s = it->second.get<std::string>()) return *s;
  return std::nullopt;
}

// Takes either number type, so a time that was parsed as an integer serves as well as a double.
std::optional<double> numberAt(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto v = it->second.get<double>()) return *v;
  if (auto v = it->second.get<std::int64_t>()) return static_cast<double>(*v);
  return std::nullopt;
}

// "r" holds the tagged record; the previous version wrote "record" with the record as it is.
Dictionary recordLine(const BKANBaseEvent& record, bool tmp, double now, const std::string& crashFile) {
  Dictionary line{{"t", Value(now)}, {"r", encodeTagged(Value(record.encode()))}};
  // Optional keys are written only when they say something; read() takes a missing "tmp" as false
  // and a missing "crash" as empty.
  if (tmp) line["tmp"] = Value(true);
  if (!crashFile.empty()) line["crash"] = Value(crashFile);
  return line;
}

// Lines carry no type field. read() tells them apart by key, looking for a record first, then
// "session", then "page", so a new kind of line must not reuse these keys.
Dictionary sessionLine(const BeaconJournal::Session& session, double now) {
  return Dictionary{{"t", Value(now)}, {"session", encodeText(session.id)}, {"begin", Value(session.begin)}};
}

Dictionary pageLine(const std::string& name, std::int64_t seconds, double now) {
  return Dictionary{{"t", Value(now)}, {"page", encodeText(name)}, {"seconds", Value(seconds)}};
}

// Text that was valid UTF-8 was stored untagged and passes through decodeTagged() unchanged, so
// both forms can be read here.
std::optional<std::string> textAt(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  Value decoded = decodeTagged(it->second);
  if (auto s = decoded.get<std::string>()) return *s;
  return std::nullopt;
}

// write() may take only part of the bytes: if it accepts 60 of 100, the loop goes on with the last
// 40. An interrupted call is repeated; any other error, or no progress, ends in false.
bool writeWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Replaces `file` by `bytes` in one step: written and synced under a temporary name, then renamed
// over it. True once the rename is done, whether or not the folder could be synced after it: the
// new file is then the one every reader sees, and the caller must treat it as written.
bool replaceFile(const std::filesystem::path& file, std::string_view bytes) {
  // The temporary file sits in the same folder because rename() works only within one file system.
  // For a journal the name ends in ".journal.new", which journalless() and forget() look for.
  const std::filesystem::path temp = file.string() + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The sync comes before the rename; otherwise a power cut could leave the real name on a file
  // whose bytes never reached the disk.
  bool ok = writeWhole(fd, bytes) && ::fsync(fd) == 0;
  // close() stands first in the condition so that the descriptor is closed even when the write
  // failed.
  ok = ::close(fd) == 0 && ok;
  // Up to a successful rename the old file is untouched, so a failure costs only the temporary
  // one.
  if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself last through a power cut.
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

// ---- the journal -------------------------------------------------------------------------------

std::filesystem::path BeaconJournal::fileFor(const std::filesystem::path& folder, const std::string& name) {
  return folder / (name + ".journal");
}

std::filesystem::path BeaconJournal::lockFor(const std::filesystem::path& folder, const std::string& name) {
  return folder / (name + ".lock");
}

// file_ is computed from folder_ and name_, so the header must keep declaring it after them. A
// failed open is not reported to the caller here; it leaves healthy_ false, and restart() tries
// again.
BeaconJournal::BeaconJournal(std::filesystem::path folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)), file_(fileFor(folder_, name_)) {
  std::lock_guard lock(mutex_);
  openLocked();
}

bool BeaconJournal::openLocked() {
  if (lock_.held()) return true;
  std::error_code ec;
  // The error is not checked: a folder that could not be made shows up as a lock that cannot be
  // taken.
  std::filesystem::create_directories(folder_, ec);
  // The reason the message gives if take() fails without setting one.
  int error = EWOULDBLOCK;
  if (lock_.take(lockFor(folder_, name_), true, &error) == FileLock::Result::Taken) return true;
  healthy_ = false;
  // said_ is shared with sayFailure(), so a failed open followed by failed writes gives one
  // message until a restart() succeeds.
  if (!said_) {
    said_ = true;
    bklog::always("BKLOG: could not open the record journal " + file_.string() + ": " + std::strerror(error) +
                  "; its records are kept in memory and it is opened again later");
  }
  return false;
}

bool BeaconJournal::isOpen() const {
  std::lock_guard lock(mutex_);
  return lock_.held();
}

bool BeaconJournal::locksItsFile() const {
  std::lock_guard lock(mutex_);
  return lock_.held() && lock_.namesItsFile();
}

BeaconJournal::~BeaconJournal() {
  // The descriptor is closed before the lock is let go, so that the next holder never meets a
  // journal this object could still write. The file itself stays on disk for orphans() to find.
  if (fd_ >= 0) ::close(fd_);
  // Dropping the lock is what tells a later launch that this writer is gone.
  lock_.release();
}

// Replays the lines in order to rebuild the state they describe. A file that cannot be opened
// gives empty contents, the same as an empty one.
BeaconJournal::Contents BeaconJournal::read(const std::filesystem::path& file) {
  Contents contents;
  std::ifstream in(file, std::ios::binary);
  std::string text;
  BKANJsonParser parser;
  bool first = true;
  while (std::getline(in, text)) {
    // A line without its end is a write the process did not finish.
    if (in.eof()) break;
    auto value = parser.objectWithString(text);
    auto line = value ? value->get<Dictionary>() : nullptr;
    if (!line) break;
    // Only the very first line can be a header. Without an "epoch" it falls through and is handled
    // like any other line.
    if (first) {
      first = false;
      if (auto epoch = stringAt(*line, "epoch")) {
        contents.epoch = *epoch;
        contents.lastWritten = numberAt(*line, "t").value_or(0);
        contents.absorbed = stringAt(*line, "absorbed").value_or("");
        contents.heldEnvelope = textAt(*line, "heldEnvelope").value_or("");
        contents.heldCache = textAt(*line, "heldCache").value_or("");
        if (auto it = line->find("adopted"); it != line->end())
          if (auto names = it->second.get<Array>())
            for (const auto& n : *names)
              if (auto s = n.get<std::string>()) contents.adopted.push_back(*s);
        continue;
      }
    }
    // Keeps the largest time rather than the latest, so a clock set back does not lower it: 100,
    // 105, 103 gives 105.
    if (auto t = numberAt(*line, "t"); t && *t > contents.lastWritten) contents.lastWritten = *t;
    auto coded = line->find("r");
    if (coded == line->end()) coded = line->find("record");
    if (coded != line->end()) {
      Value decoded = decodeTagged(coded->second);
      auto dict = decoded.get<Dictionary>();
      auto record = dict ? BKANBaseEvent::fromCoded(*dict) : nullptr;
      // A well-formed line whose record cannot be rebuilt is skipped and reading goes on, whereas
      // a line that does not parse ends it.
      if (!record) continue;
      // An ended session closes the running one, page views and all.
      if (auto ended = std::dynamic_pointer_cast<BKANTerminate>(record);
          ended && contents.session && ended->session_id == contents.session->id) {
        // Only the running session's own identifier closes it. The terminating record is still
        // added to the entries below.
        contents.session.reset();
        contents.pages.clear();
      }
      auto tmp = line->find("tmp");
      contents.entries.push_back(
          {record, tmp != line->end() && tmp->second == Value(true), textAt(*line, "crash").value_or("")});
    } else if (auto id = textAt(*line, "session")) {
      // A new session line replaces the previous session, and page views gathered so far go with
      // it.
      contents.session = Session{*id, numberAt(*line, "begin").value_or(0)};
      contents.pages.clear();
    } else if (auto page = textAt(*line, "page")) {
      if (auto seconds = numberAt(*line, "seconds"))
        contents.pages.emplace_back(*page, static_cast<std::int64_t>(*seconds));
    }
  }
  return contents;
}

// healthy_ is cleared even when the message is held back, because appends must stop either way.
void BeaconJournal::sayFailure(const char* what) {
  healthy_ = false;
  if (said_) return;
  said_ = true;
  bklog::always(std::string("BKLOG: could not ") + what + " the record journal " + file_.string() +
                "; its records are kept and written again");
}

bool BeaconJournal::appendLine(const std::string& line) {
  std::lock_guard lock(mutex_);
  // After a failed write (or while the journal is not open) only a whole rewrite brings the file
  // back in step.
  if (!healthy_ || !lock_.held()) return false;
  if (line.empty()) {
    sayFailure("encode a line for");
    return false;
  }
  // Opened on the first append after construction or a restart(), so it reaches the file that now
  // bears the name.
  if (fd_ < 0) fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const char* p = line.data();
  std::size_t left = line.size();
  while (fd_ >= 0 && left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Part of the line may already be in the file. Clearing healthy_ blocks later appends, which
  // would run on from that fragment into a line that does not parse, and read() would stop there
  // and lose them.
  if (fd_ < 0 || left > 0) {
    sayFailure("write to");
    return false;
  }
  return true;
}

bool BeaconJournal::appendRecord(const BKANBaseEvent& record, bool tmp, double now, const std::string& crashFile) {
  return appendLine(jsonLine(recordLine(record, tmp, now, crashFile)));
}

bool BeaconJournal::appendSession(const Session& session, double now) {
  return appendLine(jsonLine(sessionLine(session, now)));
}

bool BeaconJournal::appendPage(const std::string& name, std::int64_t seconds, double now) {
  return appendLine(jsonLine(pageLine(name, seconds, now)));
}

// read() finds no record, session or page in such a line, so it only moves lastWritten forward,
// which orphans() compares with its quiet time.
bool BeaconJournal::appendAlive(double now) {
  return appendLine(jsonLine(Dictionary{{"t", Value(now)}, {"alive", Value(true)}}));
}

// The whole text is built before mutex_ is taken, so encoding does not hold up other threads.
// Until replaceFile() succeeds, the old file and epoch_ stay as they were.
bool BeaconJournal::restart(const Contents& state, double now) {
  std::string epoch = randomUUID(false);
  // The header must be the first line, since read() looks for the epoch nowhere else.
  Dictionary head{{"epoch", Value(epoch)}, {"t", Value(now)}};
  if (!state.absorbed.empty()) head["absorbed"] = Value(state.absorbed);
  if (!state.heldEnvelope.empty()) head["heldEnvelope"] = encodeText(state.heldEnvelope);
  if (!state.heldCache.empty()) head["heldCache"] = encodeText(state.heldCache);
  if (!state.adopted.empty()) {
    Array names;
    for (const auto& n : state.adopted) names.emplace_back(n);
    head["adopted"] = Value(std::move(names));
  }
  std::string text = jsonLine(std::move(head));
  for (const auto& entry : state.entries) {
    if (!entry.record) continue;
    std::string line = jsonLine(recordLine(*entry.record, entry.tmp, now, entry.crashFile));
    // One record that cannot be encoded gives up the whole rewrite; going on would replace the
    // journal by one that lacks it.
    if (line.empty()) {
      // Locked in this inner scope only: the mutex is not recursive, and the lock further down has
      // not been taken yet.
      std::lock_guard lock(mutex_);
      sayFailure("encode a record for");
      return false;
    }
    text += line;
  }
  // Page views are written only after their session line, because read() clears the pages when it
  // meets one. Without a running session they are left out.
  if (state.session) {
    text += jsonLine(sessionLine(*state.session, now));
    for (const auto& [name, seconds] : state.pages) text += jsonLine(pageLine(name, seconds, now));
  }
  std::lock_guard lock(mutex_);
  // Only a journal whose lock this process holds is written: another launch could take an
  // unlocked one in. A lock whose file was deleted guards nothing any more.
  if (lock_.held() && !lock_.namesItsFile()) lock_.release();
  if (!openLocked()) return false;
  if (!replaceFile(file_, text)) {
    sayFailure("write");
    return false;
  }
  // Appends go to the new file from now on.
  if (fd_ >= 0) ::close(fd_);
  // The old descriptor still points at the replaced file, where appended lines would be lost; -1
  // makes the next append open the new one.
  fd_ = -1;
  epoch_ = std::move(epoch);
  healthy_ = true;
  said_ = false;
  return true;
}

std::string BeaconJournal::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

bool BeaconJournal::healthy() const {
  std::lock_guard lock(mutex_);
  return healthy_;
}

// ---- journals of processes that are gone --------------------------------------------------------

bool BeaconJournal::writerAlive(const std::filesystem::path& folder, const std::string& name) {
  return FileLock::heldElsewhere(lockFor(folder, name));
}

std::vector<BeaconJournal::Orphan> BeaconJournal::orphans(const std::filesystem::path& folder, const std::string& self,
                                                          double now, double quiet) {
  std::vector<Orphan> found;
  std::error_code ec;
  // With an error code given, a folder that cannot be opened yields an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const auto& path = entry.path();
    // A cut-short rewrite, "x.journal.new", has the extension ".new" and is passed over here.
    if (path.extension() != ".journal") continue;
    std::string name = path.stem().string();
    if (name == self) continue;
    auto lockPath = lockFor(folder, name);
    // Never a second descriptor of a lock this process holds: closing it could drop the lock.
    if (FileLock::heldHere(lockPath)) continue;
    // Its lock file alone gone (a cache cleaner) says nothing of its writer, which notes at least
    // once a heartbeat that it lives and makes its lock again.
    std::error_code missing;
    // With quiet 60 and now 1000, a last write at 970 is 30 seconds old and the journal is left
    // alone; at 930 it is 70 and the check goes on. The absolute value treats a time slightly
    // ahead of now as recent too. An error from exists() is not taken as a missing lock file.
    if (quiet > 0 && !std::filesystem::exists(lockPath, missing) && !missing &&
        std::abs(now - read(path).lastWritten) < quiet)
      continue;
    Orphan orphan;
    orphan.name = name;
    if (orphan.lock.take(lockPath, true) != FileLock::Result::Taken) continue;  // its writer is running
    if (!orphan.lock.namesItsFile()) continue;                                  // taken in and deleted meanwhile
    std::error_code exists;
    // Another process may have taken the journal in and deleted it before this one got the lock.
    if (!std::filesystem::exists(path, exists)) continue;
    // Read only now that the lock is held; the read above was made without it, and the writer
    // could have added lines since.
    orphan.contents = read(path);
    found.push_back(std::move(orphan));
  }
  return found;
}

std::vector<std::string> BeaconJournal::journalless(const std::filesystem::path& folder, const std::string& self) {
  // A set, because one name may have both a lock file and a cut-short rewrite; it is then listed
  // once.
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string file = entry.path().filename().string();
    std::string name;
    if (file.ends_with(".lock"))
      name = file.substr(0, file.size() - std::strlen(".lock"));
    else if (file.ends_with(".journal.new"))
      name = file.substr(0, file.size() - std::strlen(".journal.new"));
    else
      continue;
    std::error_code exists;
    // The leading dot rule keeps out ".transfer.lock", whose name here would be ".transfer" and
    // which belongs to TransferLock, not to a journal.
    if (name.empty() || name.front() == '.' || name == self || std::filesystem::exists(fileFor(folder, name), exists))
      continue;
    names.insert(name);
  }
  return {names.begin(), names.end()};
}

void BeaconJournal::forget(const std::filesystem::path& folder, Orphan& orphan) {
  std::error_code ec;
  std::filesystem::remove(fileFor(folder, orphan.name), ec);
  std::filesystem::remove(fileFor(folder, orphan.name).string() + ".new", ec);  // a rewrite cut short
  // The lock goes last: while it exists and is held, nobody else reads the journal.
  std::filesystem::remove(lockFor(folder, orphan.name), ec);
  orphan.lock.release();
}

BeaconJournal::TransferLock::TransferLock(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Never an unbounded wait: a copy stopped while it holds the lock (a debugger, SIGSTOP) must
  // not freeze the others. Whoever cannot get it leaves its move for later.
  auto& layer = FileLayer::current();
  const auto deadline = layer.now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // At least one attempt is made, even with a wait of zero. Any result but Busy ends the loop, a
    // failure included, so the caller has to ask held().
    if (lock_.take(folder / ".transfer.lock", true) != FileLock::Result::Busy) return;
    const auto now = layer.now();
    if (now >= deadline) return;
    // The sleep is cut to the time left, so that the last pause does not run past the deadline.
    layer.sleep(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms: quick when the lock is soon free, light on the
    // system when it is not.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Value BeaconJournal::encodeValue(const Value& value) { return encodeTagged(value); }

Value BeaconJournal::decodeValue(const Value& value) { return decodeTagged(value); }

void BeaconJournal::setStepHook(StepHook hook) { gStepHook = hook; }

void BeaconJournal::step(const char* name) {
  // Loaded once, so the pointer that is tested is the one that is called even if the hook is
  // changed meanwhile.
  if (auto hook = gStepHook.load()) hook(name);
}

}  // namespace brimvale::analytics
