#pragma once
// The system calls a decoder taken over by what it decodes may not make, as a compiled seccomp
// program that bubblewrap loads (--seccomp FD) just before it runs the decoder. The per-process
// limits hold only for one process whose memory is all its own: so no new process, no memory the
// kernel does not count against it (shared anonymous mappings, memory files, SysV segments), no new
// namespace, no other process's memory, no network socket, no file opened for writing, and none of
// the kernel's less-travelled doors (bpf, perf events, io_uring, keyrings, userfaultfd, mounts).
// A refused call fails with EPERM; clone3 with ENOSYS, so that the C library falls back to clone,
// whose flags the filter can read.
#include <string>

namespace brimvale::mediadecoder {

// The filter as the kernel takes it (struct sock_filter, one after another), made once per run;
// "" with the reason in `why` when libseccomp could not make it.
const std::string& systemCallFilter(std::string* why = nullptr);

}  // namespace brimvale::mediadecoder
