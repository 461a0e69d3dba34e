// The namespaces' way: bubblewrap's command for a decoder's sandbox. New namespaces of every kind
// (so no network but its own empty one), none to be made inside it (bubblewrap's own refusal where
// it has one, the filter's in any case), the system's programs and libraries read-only, an empty
// /tmp, and the program itself; no home, no other file of the player's, no environment of the
// app's. Nothing in it is writable (a tmpfs holds memory no process limit counts): the root and
// /tmp are read-only, and its one device is /dev/null.
#include <algorithm>

#include "mediadecoder/DecoderSandbox.h"

namespace brimvale::mediadecoder::detail {
namespace {

// bubblewrap's words that put `program` at `inside`.
std::vector<std::string> bind(const ProgramFile& program, const char* inside) {
  if (program.fd < 0) return {"--ro-bind", program.path, inside};
  return {"--perms", "0555", "--ro-bind-data", std::to_string(program.fd), inside};
}

}  // namespace

std::vector<std::string> bubblewrapCommand(const ProgramFile& program, const ProgramFile& standIn,
                                           const std::string& alternatives, const std::vector<std::string>& environment,
                                           const std::vector<std::string>& programArguments, int filterFd) {
  std::vector<std::string> command = {
      kBubblewrap, "--unshare-all", "--unshare-user", "--die-with-parent", "--new-session",
      "--cap-drop", "ALL", "--clearenv", "--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib", "--symlink",
      "usr/lib64", "/lib64", "--symlink", "usr/bin", "/bin", "--ro-bind-try", "/etc/ld.so.cache", "/etc/ld.so.cache",
      // Some libraries the decoders load (the BLAS that libav's codecs pull in) are links into the
      // system's choice of alternatives.
      "--ro-bind-try", alternatives, kAlternatives, "--proc", "/proc", "--dev-bind", "/dev/null", "/dev/null"};
  // Bubblewrap before 0.8 does not know it: there the system-call filter alone refuses a new user
  // namespace (clone and unshare with CLONE_NEWUSER), as it does anyway.
  if (bubblewrapDisablesUserns()) command.insert(command.begin() + 3, "--disable-userns");
  // The program (and a test's stand-in beside it), before /tmp and the root are made read-only.
  const auto programBinds = bind(program, kInsideProgram);
  command.insert(command.end(), programBinds.begin(), programBinds.end());
  if (!standIn.path.empty()) {
    const auto standInBinds = bind(standIn, kInsideStandIn);
    command.insert(command.end(), standInBinds.begin(), standInBinds.end());
  }
  command.insert(command.end(), {"--tmpfs", "/tmp", "--remount-ro", "/tmp", "--remount-ro", "/", "--chdir", "/tmp"});
  for (const std::string& entry : environment) {
    const auto equals = entry.find('=');
    command.insert(command.end(), {"--setenv", entry.substr(0, equals), entry.substr(equals + 1)});
  }
  if (filterFd >= 0) command.insert(command.end(), {"--seccomp", std::to_string(filterFd)});
  command.push_back("--");
  command.push_back(kInsideProgram);
  if (!standIn.path.empty()) command.insert(command.end(), {"--stand-in", kInsideStandIn});
  command.insert(command.end(), programArguments.begin(), programArguments.end());
  return command;
}

}  // namespace brimvale::mediadecoder::detail
