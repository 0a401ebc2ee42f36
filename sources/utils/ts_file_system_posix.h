// Internal to the POSIX files of the file system (ts_file_system_posix.cpp,
// ts_writer_posix.cpp, ts_links_posix.cpp) and their tests: what the
// readers, the writer and the walk of links share. No other platform sees
// it, so POSIX types may appear here; ts_file_system.h stays free of them.
#pragma once

#include "ts_file_system.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace tessra {

class ts_mmap_reader_posix;

// The readers that hold a mapping, so that open_writer can refuse their
// files (a mapped input must not be replaced under the tool's own feet),
// and so that the SIGBUS handler can tell their pages. The handler may
// walk the list on any thread: a reader is put on it whole, with one
// atomic store.
extern std::atomic<ts_mmap_reader_posix*> mapped_readers;
extern std::atomic<std::size_t> mapped_page_size;

// Sets the signal actions for the writers open and the mappings held. Call
// under a signal_block.
void update_signal_actions();

// For the SIGBUS handler: true when `address` was a page of a mapped input,
// which now reads as zeros.
bool replace_lost_input_page(const void* address);

// For the tests: `pause` is called with the new file's descriptor once its
// data is synced, just before its length is checked and it is put in place
// (null: none).
void set_commit_pause(void (*pause)(int fd));

// The folder part of `path`, with its last "/", or "" for none.
std::string folder_of(const std::string& path);

bool is_path_not_found(int error);

// The words of ts_failure for the system's `error` (an errno value).
ts_failure failure_of_error(int error);

// True when `path` names a file to write: it has a last name, and not "."
// or "..".
bool names_a_file(const char* path);

enum class open_result { opened, path_not_found, failed };

// A writer that writes through `fd` where it is, taking it over.
std::unique_ptr<ts_writer> write_in_place(int fd, open_result& result);

// A writer of a new file that will replace `target`; `old` describes the
// file being replaced, open as `old_fd`, or is null when there is none.
// On null, `why` says why.
std::unique_ptr<ts_writer> open_replacement(const std::string& target, int old_fd,
                                            const struct stat* old, open_result& result,
                                            ts_failure& why);

// Put the data of `fd`, the entries of `folder` and a range of `fd` on
// disk; see ts_file_system_posix.cpp.
bool sync_file(int fd);
bool sync_folder(const std::string& folder, int file);
void start_writing_out(int fd, std::uint64_t offset, std::uint64_t length);

// The file that `path` finally names, following symbolic links by their
// text, with its status in `file`; see ts_links_posix.cpp.
std::optional<std::string> resolve_links(const char* path, struct stat& file, int& lookup_error);

// The descriptor of this process that `path` reaches, or -1; see
// ts_links_posix.cpp.
int named_descriptor(const char* path);

} // namespace tessra
