#pragma once
// A cgroup (v2) of the decoders' own, where the desktop delegates one to the player: its memory.max
// and pids.max hold every decoder together, whatever the per-process limits miss (kernel memory,
// pipe buffers, threads), and each decoder runs in a cgroup of its own below it, with its own
// memory.max (its address space) and pids.max (its tasks and its outer bubblewrap), so that no one
// decoder takes what the others need. The decoders' cgroup is made beside the app's own, below the
// nearest one the player may write, once per run, named after the run; a decoder's is made before
// it starts, joined by the started process, and removed once it has been reaped; at exit the
// decoders left are killed through it and its folders go, and those a run left (a crash, a process
// the kernel was slow to end) are removed by the next run, once their run has gone. Where there is
// none, one line says so and each decoder is held by its own limits only.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "mediadecoder/DecoderTypes.h"

namespace brimvale::mediadecoder {

// One decoder's cgroup: its folder and its cgroup.procs, open for writing (a process joins by
// writing "0"); an empty folder and -1 when there is none.
struct DecoderCgroup {
  std::filesystem::path folder;
  int procs = -1;
};
// A new cgroup for a decoder of `kind`, below the decoders' cgroup where there is one.
DecoderCgroup makeDecoderCgroup(DecoderKind kind);
// Removes a decoder's cgroup once its processes are gone (nothing for an empty folder).
void removeDecoderCgroup(const std::filesystem::path& folder);
// At exit: kills every decoder left through the decoders' cgroup (cgroup.kill, where the kernel has
// it), then removes the decoders' cgroups and the decoders' own folder if this run made it, waiting
// a short while at most for them to empty (what is still busy stays, for a later run to remove).
void removeDecoderCgroupsAtExit();

namespace detail {
struct CgroupPlace {
  std::filesystem::path parent;  // where the decoders' cgroup may be made, or empty
  std::string why;               // why not
};
// From /proc/self/cgroup's text and where the cgroup2 file system should be mounted.
CgroupPlace delegatedCgroupParent(const std::string& selfCgroup, const std::filesystem::path& mount);
// The cgroup of a decoder of `kind` numbered `number`, made in `decoders` (the decoders' cgroup)
// with its bounds: its cgroup.procs open, or -1 with the reason in `why`.
// Removes what is empty of the decoders' cgroups in `decoders` (image-N, video-N), then `decoders`
// itself when the app `made` it and it is empty: true when nothing of them is left.
bool removeDecodersCgroup(const std::filesystem::path& decoders, bool made);
DecoderCgroup makeDecoderCgroupIn(const std::filesystem::path& decoders, DecoderKind kind, std::uint64_t number,
                                  std::string* why);
// The name of the decoders' cgroup of the run of process `pid`: its number and its start.
std::string runCgroupName(pid_t pid);
// Removes the decoders' cgroups in `parent` of runs that are gone (whose process has ended, or
// whose number is now another process's), with what is empty in them; others' folders and a busy
// one stay.
void removeGoneRunsCgroups(const std::filesystem::path& parent);
}  // namespace detail

}  // namespace brimvale::mediadecoder
