#pragma once
// The ad code's temporary folder: files a creative has us download (precache) live here until the
// ad is done with them. Under the system's temporary folder sits one folder per user,
// "DaRazTemp-<uid>" (mode 0700, ours, never a link; a fresh private folder when that name is
// taken by anything else), and in it one folder per running process, locked for as long as the
// process holds it. Making it removes the folders of processes that have ended; the folders of
// processes still running are never touched. This process's folder goes when the application
// terminates (or with this object); one that a crash left is removed at a later start.
#include <filesystem>
#include <mutex>
#include <optional>

#include "foundation/NotificationCenter.h"

namespace brimvale::ads {

class DVATemporaryFolder {
public:
  // `base`: the system's temporary folder. Removes what ended processes left there. `center`
  // tells it when the application terminates.
  explicit DVATemporaryFolder(std::filesystem::path base,
                              foundation::NotificationCenter& center = foundation::NotificationCenter::defaultCenter());
  ~DVATemporaryFolder();  // removes this process's folder
  DVATemporaryFolder(const DVATemporaryFolder&) = delete;
  DVATemporaryFolder& operator=(const DVATemporaryFolder&) = delete;

  // This process's folder, made (and locked) on the first call with `create`; nothing when there
  // is no private folder to make it in, (without `create`) before it was made, or once the
  // application has terminated.
  std::optional<std::filesystem::path> path(bool create);
  // The user's folder that holds the process folders (nothing when none could be made).
  const std::optional<std::filesystem::path>& userFolder() const { return userFolder_; }

  // Removes the process folders under `userFolder` that no live process holds.
  static void removeAbandonedFolders(const std::filesystem::path& userFolder);

private:
  void removeProcessFolder();  // with mutex_ held

  foundation::NotificationCenter& center_;
  foundation::ObserverToken terminationObserver_ = 0;
  std::mutex mutex_;
  bool terminated_ = false;
  std::optional<std::filesystem::path> userFolder_;
  std::optional<std::filesystem::path> processFolder_;
  int lockFd_ = -1;
};

}  // namespace brimvale::ads
