#pragma once
// The system calls a decoder taken over by what it decodes may not make, as a compiled seccomp
// program that bubblewrap loads (--seccomp FD) just before it runs the decoder. The per-process
// limits hold only for one process whose memory is all its own: so no new process, no memory the
// kernel does not count against it (shared anonymous mappings, memory files, SysV segments), no new
// namespace, no other process's memory, no network socket, no file opened for writing, and none of
// the kernel's less-travelled doors (bpf, perf events, io_uring, keyrings, userfaultfd, mounts).
// Watches (inotify, fanotify) and asynchronous I/O contexts are refused too: their counts are
// shared with the player's other programs. A mapping that grows down is refused (the data limit
// counts no stack), and so is mremap, which would grow the main thread's stack. A call of another
// architecture's table (int 0x80, x32) ends the process.
// A refused call fails with EPERM; clone3 with ENOSYS, so that the C library falls back to clone,
// whose flags the filter can read.
// Without namespaces of its own (Landlock's way) it refuses what they kept to the sandbox too: any
// new socket but a connected stream pair (no path, abstract name or network to reach: a socket's
// address is in memory the filter cannot read), and the System V and POSIX queues and semaphores
// of the player's other programs.
#include <initializer_list>
#include <string>

#include "mediadecoder/DecoderProcess.h"

namespace brimvale::mediadecoder {

// The filter for decoders sandboxed `way`, as the kernel takes it (struct sock_filter, one after
// another), made once per run; "" with the reason in `why` when libseccomp could not make it.
const std::string& systemCallFilter(SandboxWay way = SandboxWay::Namespaces, std::string* why = nullptr);

namespace detail {
// The same filter made afresh, refusing `alsoRefused` too: "" with the reason when one of the
// names is not one libseccomp knows, or when it could not make the filter.
std::string makeSystemCallFilter(std::initializer_list<const char*> alsoRefused, std::string* why);
}  // namespace detail

}  // namespace brimvale::mediadecoder
