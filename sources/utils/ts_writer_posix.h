// The writer on POSIX systems (ts_writer_posix.cpp): the two ways the file
// system opens one, and the tests' pause in its commit. Internal to the
// support layer's POSIX files and their tests; POSIX types may appear here.
#pragma once

#include "ts_writer_steps.h"

#include <memory>
#include <string>

#include <sys/stat.h>

namespace tessra {

enum class open_result { opened, path_not_found, failed };

// The output of a writer that writes through `fd` where it is, taking it
// over; null, with `fd` closed, for want of memory. The file system makes
// the writer over it (make_file_writer).
std::unique_ptr<ts_output> in_place_output(int fd);

// The output of a writer of a new file that will replace `target`; `old`
// describes the file being replaced, open as `old_fd`, or is null when
// there is none. On null, `result` and `why` say why. Call under a
// signal_block that lasts until the writer is made, so that a signal never
// finds its temporary file registered and no handler there to remove it.
std::unique_ptr<ts_output> replacement_output(const std::string& target, int old_fd,
                                              const struct stat* old, open_result& result,
                                              ts_failure& why);

// For the tests: `pause` is called with the new file's descriptor once its
// data is synced, just before its length is checked and it is put in place
// (null: none).
void set_commit_pause(void (*pause)(int fd));

} // namespace tessra
