#pragma once
// Start-of-program guards of the process itself.

namespace vorlune::platform {

// Makes sure descriptors 0, 1 and 2 are open, opening /dev/null on each one that is closed.
// Call it first in main, before anything opens a file: a program started with a standard
// descriptor closed would otherwise get its own next file there, and whatever it writes to
// standard output or error would land in that file. When /dev/null cannot be opened the
// process ends at once with `failure_status`: nothing can safely be written anywhere then.
void ensure_standard_descriptors(int failure_status);

// Ignores SIGXFSZ, so that a write past the file-size limit (ulimit -f) fails with EFBIG and is
// reported like any other failed write, instead of ending the process silently with a partial
// file. Call it in main beside ensure_standard_descriptors in every program that writes its
// answer to standard output or to a file.
void ignore_file_size_limit_signal();

// Marks the process non-dumpable: no core file, and a process of the same user can no longer
// attach to it or read its memory through /proc. False when the kernel refuses.
bool make_process_non_dumpable();

// True when the process is being traced now (a TracerPid other than 0 in its /proc status),
// or when that cannot be read.
bool process_is_traced();

}  // namespace vorlune::platform
