#pragma once
// The application's typed key-value store, kept as a property-list file
// ($XDG_CONFIG_HOME/brimvale/<bundle identifier>.plist).
//
// Writes change memory at once and are saved in the background, coalesced; synchronize() saves
// now and returns only when the file is durable (temporary file, fsync, rename). A file that
// cannot be read is reported once on the console and moved aside as "<file>.corrupt-<time>";
// the store then starts empty; when it cannot even be moved aside it is left alone and this store
// does not write over it (synchronize() returns false). Thread-safe.
//
// Values hold property-list types only: set() refuses (and reports on the console) a value with a
// null inside an array or dictionary or a string or key that is not UTF-8 without NUL characters
// (see isPropertyListValue()), and keeps dates to
// the millisecond (see toPropertyListValue()). The file is written as a binary property list;
// XML files are read too.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Value.h"

namespace brimvale::foundation {

class UserDefaults {
public:
  // The application's store, for the main bundle's identifier (characters other than letters,
  // digits, '.', '-' and '_', and a leading '.', become '_' in the file name). It lives until the
  // process ends and saves pending writes at exit.
  static UserDefaults& standard();

  explicit UserDefaults(std::filesystem::path file);
  ~UserDefaults();  // saves pending writes
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  std::optional<Value> object(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;  // only string values
  std::int64_t integer(const std::string& key) const;               // numbers, numeric strings; else 0
  double doubleValue(const std::string& key) const;                 // numbers, numeric strings; else 0
  bool boolean(const std::string& key) const;                       // bools, non-zero numbers, "YES"/"true"...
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
