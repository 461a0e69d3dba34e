#include "analytics/engine/BeaconJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "analytics/device/SystemSources.h"
#include "analytics/log/BKLog.h"
#include "analytics/text/BKANJson.h"
#include "foundation/Paths.h"

namespace brimvale::analytics {

using foundation::Dictionary;
using foundation::Value;

namespace {

std::string jsonLine(Dictionary line) {
  BKANJsonWriter writer;
  auto text = writer.stringWithObject(Value(std::move(line)));
  return text ? *text + "\n" : std::string();
}

std::optional<std::string> stringAt(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto s = it->second.get<std::string>()) return *s;
  return std::nullopt;
}

std::optional<double> numberAt(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto v = it->second.get<double>()) return *v;
  if (auto v = it->second.get<std::int64_t>()) return static_cast<double>(*v);
  return std::nullopt;
}

Dictionary recordLine(const BKANBaseEvent& record, bool tmp, double now) {
  Dictionary line{{"t", Value(now)}, {"record", Value(record.encode())}};
  if (tmp) line["tmp"] = Value(true);
  return line;
}

Dictionary sessionLine(const BeaconJournal::Session& session, double now) {
  return Dictionary{{"t", Value(now)}, {"session", Value(session.id)}, {"begin", Value(session.begin)}};
}

Dictionary pageLine(const std::string& name, std::int64_t seconds, double now) {
  return Dictionary{{"t", Value(now)}, {"page", Value(name)}, {"seconds", Value(seconds)}};
}

}  // namespace

BeaconJournal::~BeaconJournal() {
  if (fd_ >= 0) ::close(fd_);
}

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
    if (first) {
      first = false;
      if (auto epoch = stringAt(*line, "epoch")) {
        contents.epoch = *epoch;
        contents.absorbed = stringAt(*line, "absorbed").value_or("");
        continue;
      }
    }
    if (auto t = numberAt(*line, "t"); t && *t > contents.lastWritten) contents.lastWritten = *t;
    if (auto it = line->find("record"); it != line->end()) {
      auto coded = it->second.get<Dictionary>();
      auto record = coded ? BKANBaseEvent::fromCoded(*coded) : nullptr;
      if (!record) continue;
      // An ended session closes the running one, page views and all.
      if (auto ended = std::dynamic_pointer_cast<BKANTerminate>(record);
          ended && contents.session && ended->session_id == contents.session->id) {
        contents.session.reset();
        contents.pages.clear();
      }
      auto tmp = line->find("tmp");
      contents.entries.push_back({record, tmp != line->end() && tmp->second == Value(true)});
    } else if (auto id = stringAt(*line, "session")) {
      contents.session = Session{*id, numberAt(*line, "begin").value_or(0)};
      contents.pages.clear();
    } else if (auto page = stringAt(*line, "page")) {
      if (auto seconds = numberAt(*line, "seconds"))
        contents.pages.emplace_back(*page, static_cast<std::int64_t>(*seconds));
    }
  }
  return contents;
}

void BeaconJournal::appendLine(const std::string& line) {
  if (line.empty()) return;
  std::lock_guard lock(mutex_);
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
  if ((fd_ < 0 || left > 0) && !failed_) {
    failed_ = true;
    bklog::always("BKLOG: could not write the record journal " + file_.string());
  }
}

void BeaconJournal::appendRecord(const BKANBaseEvent& record, bool tmp, double now) {
  appendLine(jsonLine(recordLine(record, tmp, now)));
}

void BeaconJournal::appendSession(const Session& session, double now) { appendLine(jsonLine(sessionLine(session, now))); }

void BeaconJournal::appendPage(const std::string& name, std::int64_t seconds, double now) {
  appendLine(jsonLine(pageLine(name, seconds, now)));
}

void BeaconJournal::appendAlive(double now) { appendLine(jsonLine(Dictionary{{"t", Value(now)}, {"alive", Value(true)}})); }

bool BeaconJournal::restart(const Contents& state, double now) {
  std::string epoch = randomUUID(false);
  Dictionary head{{"epoch", Value(epoch)}};
  if (!state.absorbed.empty()) head["absorbed"] = Value(state.absorbed);
  std::string text = jsonLine(std::move(head));
  for (const auto& entry : state.entries)
    if (entry.record) text += jsonLine(recordLine(*entry.record, entry.tmp, now));
  if (state.session) {
    text += jsonLine(sessionLine(*state.session, now));
    for (const auto& [name, seconds] : state.pages) text += jsonLine(pageLine(name, seconds, now));
  }
  std::lock_guard lock(mutex_);
  if (!foundation::paths::writeFileAtomically(file_, text)) {
    bklog::always("BKLOG: could not write the record journal " + file_.string());
    return false;
  }
  // Appends go to the new file from now on.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  epoch_ = std::move(epoch);
  failed_ = false;
  return true;
}

std::string BeaconJournal::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

}  // namespace brimvale::analytics
