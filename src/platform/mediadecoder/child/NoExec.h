#pragma once
// No program runs in a decoder once its own program runs. The death signal that ends a decoder
// with the app belongs to the one thread that set it: another thread's exec takes the process's
// pid without it, and the program it runs would outlive the app. So the decoder program, and each
// of the tests' stand-ins that take its place, refuses itself execve and execveat first thing,
// before it reads any byte of input, by a filter of its own that no exec sheds. That filter also
// refuses any filter after it: without namespaces the allow-list lets this one load (a filter
// costs the kernel's memory, which no limit of the decoder's counts). Written by hand: the decoder
// program does not link libseccomp.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

namespace brimvale::mediadecoder {

// Every thread of this process, and each it starts, is refused exec and seccomp from now on
// (EPERM); a call of another architecture's table (int 0x80, x32) ends it. False with errno when
// the kernel would not take the filter: the caller then runs nothing.
inline bool refuseEveryExec() {
#if defined(__x86_64__)
  constexpr unsigned kArchitecture = AUDIT_ARCH_X86_64;
  constexpr unsigned kOtherTable = 0x40000000;  // x32's calls, under this architecture's number
#elif defined(__aarch64__)
  constexpr unsigned kArchitecture = AUDIT_ARCH_AARCH64;
  constexpr unsigned kOtherTable = 0xffffffff;  // none
#else
#error "the exec filter needs this architecture's audit number"
#endif
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kOtherTable, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      // Jumps count from the next instruction: to the refusal, or past it.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execveat, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  // TSYNC puts it on every thread there is, should a library have started one before main; and it
  // is the one flag the allow-list lets a decoder load a filter with (SystemCallFilter.cpp).
  const auto load = [&] { return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0; };
  if (load()) return true;
  // A process without rights needs no_new_privs for it. Both ways have set it (bubblewrap; the
  // app's child, whose allow-list would refuse this prctl), so it is set here only where missing.
  return errno == EACCES && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && load();
}

}  // namespace brimvale::mediadecoder
