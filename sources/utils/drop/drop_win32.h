// What unpack.exe and pack.exe share on Windows: their paths read from the
// process's own wide command line (never through cmd, so no character of a
// name is taken as a command, a variable or a switch), their lines to the
// user, and corvane.exe run beside them with each name quoted.
#pragma once

#include <string>
#include <vector>

namespace drop {

// The arguments after the program's own name, as CommandLineToArgvW splits
// GetCommandLineW(): Explorer gives one path for each file dropped, in
// quotes only where it holds a space.
std::vector<std::wstring> given_paths();

// `path` made absolute against the current folder. False when the system
// cannot make it so.
bool full_path(const std::wstring& path, std::wstring& full);

bool exists(const std::wstring& path);
bool is_folder(const std::wstring& path);

// One line to the user on standard output: on a console as UTF-16, so
// that every name shows whatever its code page; to a file or a pipe as
// UTF-8. CRLF at its end.
void say(const std::wstring& line);

// Asks `question` and reads one line of standard input: true only for an
// answer that starts with "y" or "Y". No input (none given, the end of
// it, or no standard input at all) answers no.
bool ask_yes(const std::wstring& question);

// The name by which corvane.exe, whose code page is this program's (both
// carry the same manifest), opens the file `name` in `folder`: the name
// itself where that code page can write it; otherwise, with `short_name`,
// the file's short (8.3) name where it has one that the code page can
// write. Empty when there is none.
std::wstring name_for_program(const std::wstring& folder, const std::wstring& name,
                              bool short_name);

// The code page that name_for_program() writes names in, for messages.
unsigned program_code_page();

// Runs corvane.exe from this program's folder with `arguments` (each one
// already quoted), in the current folder `folder`, sharing this program's
// console and standard handles, and waits for it: its exit status in
// `status`. False, with a line that says so, when it cannot be started.
bool run_corvane(const std::wstring& arguments, const std::wstring& folder, unsigned long& status);

// A fresh folder for one run's work in `folder` (which ends with its
// separator), hidden, named after this process. False when none can be
// made there.
bool make_work_folder(const std::wstring& folder, std::wstring& made);

// Renames `from` to `to`, replacing a file there only when `replace` is
// set. False when the file stays at `from`.
bool move_into_place(const std::wstring& from, const std::wstring& to, bool replace);

// Removes what a run left in its work folder, and the folder.
void remove_work_folder(const std::wstring& folder, const std::wstring& file);

// Ctrl-C and Ctrl-Break end corvane.exe, which keeps the old file, while
// this program stays to clear its work folder and say what happened.
void outlive_ctrl_c();

// Where this program has the console to itself (Explorer made it for the
// drop), waits for a key, so that its window stays until the user has read
// what happened. Started from a console or without one, returns at once.
void keep_window_open();

} // namespace drop
