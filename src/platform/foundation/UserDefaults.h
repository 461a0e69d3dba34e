#pragma once
// The application's typed key-value store, kept as a property-list file
// ($XDG_CONFIG_HOME/brimvale/<bundle identifier>.plist).
//
// Writes change memory at once and are saved in the background, coalesced; synchronize() saves
// now and returns only when the file is durable (temporary file, fsync, rename). A file that
// cannot be read is reported once on the console and moved aside as "<file>.corrupt-<time>";
// the store then starts empty. Thread-safe.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Value.h"

namespace brimvale::foundation {

class UserDefaults {
public:
  // The application's store, for the main bundle's identifier.
  static UserDefaults& standard();

  explicit UserDefaults(std::filesystem::path file);
  ~UserDefaults();  // saves pending writes

  std::optional<Value> object(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;  // only string values
  std::int64_t integer(const std::string& key) const;    // numbers, numeric strings; else 0
  double doubleValue(const std::string& key) const;      // numbers, numeric strings; else 0
  bool boolean(const std::string& key) const;            // bools, non-zero numbers, "YES"/"true"...
  std::optional<Data> data(const std::string& key) const;
  std::optional<Date> date(const std::string& key) const;
  std::optional<Array> array(const std::string& key) const;
  std::optional<Dictionary> dictionary(const std::string& key) const;
  Dictionary all() const;

  void set(const std::string& key, Value value);  // a null Value removes the key
  void remove(const std::string& key);

  // Saves now; true when the file on disk holds every write made so far.
  bool synchronize();

  const std::filesystem::path& file() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brimvale::foundation
