// What the drop targets (unpack.exe and pack.exe, Windows) decide from names
// alone: which file a save's data goes to and back, and how an argument is
// written on a command line so that the started program reads it back as
// it was. Wide strings, as Windows gives names; no system call here.
#pragma once

#include <string>

namespace drop {

// The file a save's data is unpacked into: the save's name with ".bin"
// after it ("slot1.sav" gives "slot1.sav.bin").
std::wstring data_name_of(const std::wstring& save_name);

// The save a data file packs back into: its name without the ".bin" (any
// case) that unpack.exe gave it. Empty when the name does not end in
// ".bin" or is nothing else.
std::wstring save_name_of(const std::wstring& data_name);

// `argument` in double quotes as the Microsoft C runtime's command-line
// parser (and CommandLineToArgvW) reads it back: each run of backslashes
// before a quote, and the run at the end, doubled, and each quote escaped.
std::wstring quoted_argument(const std::wstring& argument);

// The offset of a path's last component: after its last "\" or "/", or
// after a drive's ":" ("C:name"); 0 when it has none of them.
std::size_t name_offset(const std::wstring& path);

// The status of a drop of several files, given the one so far and the
// next file's: the first failure stays (a corvane.exe status or 2), and a
// file with nothing to do (1) counts only while all else went well.
unsigned long worse_status(unsigned long so_far, unsigned long next);

} // namespace drop
