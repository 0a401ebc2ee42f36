// The chain of symbolic links on POSIX systems (ts_links_posix.cpp), as
// the file system walks it to find the file a path names. Internal to the
// support layer's POSIX files and their tests.
#pragma once

#include <optional>
#include <string>

#include <sys/stat.h>

namespace tessra {

// The file that `path` finally names, following symbolic links by their
// text, with its status in `file`; see ts_links_posix.cpp.
std::optional<std::string> resolve_links(const char* path, struct stat& file, int& lookup_error);

// The descriptor of this process that `path` reaches, or -1; see
// ts_links_posix.cpp.
int named_descriptor(const char* path);

} // namespace tessra
