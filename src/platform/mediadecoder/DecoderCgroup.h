#pragma once
// A cgroup (v2) of the decoders' own, where the desktop delegates one to the player: its memory.max
// and pids.max hold every decoder together, whatever the per-process limits miss (kernel memory,
// pipe buffers, threads). Made beside the app's own cgroup, below the nearest one the player may
// write, once per run. Where there is none, one line says so and each decoder is held by its own
// limits only.
#include <filesystem>
#include <string>

namespace brimvale::mediadecoder {

// Its cgroup.procs, open for writing (a process joins by writing "0"), or -1 when there is none.
int decoderCgroupProcs();

namespace detail {
struct CgroupPlace {
  std::filesystem::path parent;  // where the decoders' cgroup may be made, or empty
  std::string why;               // why not
};
// From /proc/self/cgroup's text and where the cgroup2 file system should be mounted.
CgroupPlace delegatedCgroupParent(const std::string& selfCgroup, const std::filesystem::path& mount);
}  // namespace detail

}  // namespace brimvale::mediadecoder
