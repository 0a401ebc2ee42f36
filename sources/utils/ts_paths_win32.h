// How the Windows file system reads a path in a given code page. The code
// page is an argument (the process's own is GetACP()) so that the tests can
// try double-byte code pages whatever the system they run on. Internal to
// the Windows file-system files (ts_paths_win32.cpp implements it) and their
// tests, and below them: it calls none of them.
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

namespace tessra {

// The longest name of a file or folder, in characters (NTFS, FAT32 and
// exFAT alike).
constexpr std::size_t max_part_length = 255;

// Characters of bytes `from` to `to` of `text`, as the system counts them
// (UTF-16 units).
std::size_t character_count(const std::string& text, std::size_t from, std::size_t to,
                            unsigned code_page);

// `path` made absolute, or none.
std::optional<std::string> full_path(const std::string& path);

} // namespace tessra

namespace tessra::win32 {

// The offset at which the file name of `path` begins: just past the last
// folder separator ("\" or "/") or a drive's colon; 0 when there is none.
std::size_t file_name_offset(const std::string& path, unsigned code_page);

// The drive and folders of `path`, with their trailing separator, and with
// the ASCII letters A to Z lower-cased. None when a folder's name or the
// file name is longer than 255 characters, or the whole path longer than
// the 32,767 characters of a long path: no file system takes such a name,
// and no system call such a path.
std::optional<std::string> folder_part(const std::string& path, unsigned code_page);

// `path` with its folders spelt as make_folders creates them: the folder
// part in lower case, the file name as given. `path` itself where it has no
// folder part.
std::string as_created(const std::string& path, unsigned code_page);

// The offsets of the folder separators in `path`, left to right.
std::vector<std::size_t> separator_offsets(const std::string& path, unsigned code_page);

// Whether opening `path` may reach something other than a file on a disk,
// told from the path alone: a device by its reserved DOS name ("NUL",
// "CON", "COM1", "LPT9", COM and LPT with a superscript digit, also with
// an extension or trailing dots and spaces: "nul.txt", "NUL ."), anything in the device namespaces
// ("\\.\",
// "\\?\", "\??\"), a named pipe or mailslot on a server, a stream of a
// file (a colon in the name), or no file name at all. Asking the system
// about such a path may already open it: a pipe's server sees a client.
bool may_name_device(const std::string& path, unsigned code_page);

} // namespace tessra::win32
