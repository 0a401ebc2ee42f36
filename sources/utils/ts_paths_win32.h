// How the Windows file system reads a path in a given code page. The code
// page is an argument (the process's own is GetACP()) so that the tests can
// try double-byte code pages whatever the system they run on. Internal to
// ts_file_system_win32.cpp and its tests.
//
// In a double-byte code page (932, 936, 949, 950) the second byte of a
// character may be 0x5C ("\") or an ASCII letter, so separators and letters
// count only where they are characters of their own. In UTF-8 (65001) no
// ASCII byte is ever part of a longer character, so bytes are read as they
// are.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tessra::win32 {

// The offset at which the file name of `path` begins: just past the last
// folder separator ("\" or "/") or a drive's colon; 0 when there is none.
std::size_t file_name_offset(const std::string& path, unsigned code_page);

// The drive and folders of `path`, with their trailing separator, and with
// the ASCII letters A to Z lower-cased. None when the folders, the file name
// or its extension is longer than 255 characters, the bounds of the system's
// path splitter.
std::optional<std::string> folder_part(const std::string& path, unsigned code_page);

// The offsets of the folder separators in `path`, left to right.
std::vector<std::size_t> separator_offsets(const std::string& path, unsigned code_page);

} // namespace tessra::win32
