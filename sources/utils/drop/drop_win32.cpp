/*
 * Wraps the Windows calls that a drop run needs, from reading the dropped paths to holding the
 * console window open at the end. Text for the user goes through write_out() and answers come
 * through read_line(), and each first finds out whether its handle is a console. For an unpacking,
 * a work folder is made, corvane.exe runs inside it, the result is renamed into place and the
 * folder is removed, in that order. Failures come back as false or an empty string, and the caller
 * decides what to tell the user.
 */
#include "drop_win32.h"

#include "drop_names.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

namespace {

// GetConsoleMode succeeds only on a console handle, so its result is the test and the mode itself
// goes unused.
bool is_console(HANDLE handle)
{
    DWORD mode;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

std::string utf_8(const std::wstring& text)
{
    // WideCharToMultiByte fails on a length of zero, so empty text is answered before it.
    if (text.empty())
        return std::string();
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return std::string();
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], length,
                        nullptr, nullptr);
    return bytes;
}

void write_out(const std::wstring& text)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    DWORD written;
    if (is_console(out)) {
        WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    std::string bytes = utf_8(text);
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// One line of standard input, without its line end; false when there is
// none.
bool read_line(std::wstring& line)
{
    line.clear();
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE)
        return false;
    if (is_console(in)) {
        wchar_t buffer[256];
        DWORD got = 0;
        if (!ReadConsoleW(in, buffer, 256, &got, nullptr) || got == 0)
            return false;
        line.assign(buffer, got);
    } else {
        std::string bytes;
        char c;
        DWORD got = 0;
        while (bytes.size() < 256 && ReadFile(in, &c, 1, &got, nullptr) && got == 1 && c != '\n')
            bytes += c;
        // An empty line also leaves `bytes` empty, but its line end was read and `got` is 1, so it
        // counts as an answer; `got` is 0 at the end of input.
        if (bytes.empty() && got == 0)
            return false;
        line.assign(bytes.begin(), bytes.end()); // only the first letter counts
    }
    while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r'))
        line.pop_back();
    return true;
}

bool encodable(const std::wstring& name, UINT page)
{
    if (name.empty())
        return false;
    int length = static_cast<int>(name.size());
    // UTF-8 writes every name but one with a lone surrogate, which NTFS
    // allows.
    if (page == CP_UTF8)
        return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name.data(), length, nullptr, 0,
                                   nullptr, nullptr) > 0;
    // A best fit ("a" for "à") would name another file.
    BOOL defaulted = FALSE;
    // An unwritable character is replaced and the call still succeeds, so only `defaulted` tells.
    // UTF-8 needs its own branch because the call fails there when given this pointer.
    return WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, name.data(), length, nullptr, 0, nullptr,
                               &defaulted) > 0 &&
           !defaulted;
}

std::wstring own_folder()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return std::wstring();
        // A length equal to the buffer's size means the path was cut off, so the buffer doubles:
        // 260, 520 and so on up to 33280, the last size tried.
        if (length < buffer.size()) {
            std::wstring path(buffer.data(), length);
            return path.substr(0, drop::name_offset(path));
        }
        if (buffer.size() >= 32768)
            return std::wstring();
        buffer.resize(buffer.size() * 2);
    }
}

BOOL WINAPI on_console_event(DWORD event)
{
    // TRUE stops the default handler, which would end this process; other events, such as the
    // window being closed, still reach it.
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

} // namespace

std::vector<std::wstring> drop::given_paths()
{
    std::vector<std::wstring> paths;
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr)
        return paths;
    for (int i = 1; i < count; ++i)
        paths.emplace_back(arguments[i]);
    // The pointers and their text share this one block, so the paths are copied out before it is
    // freed.
    LocalFree(arguments);
    return paths;
}

bool drop::full_path(const std::wstring& path, std::wstring& full)
{
    DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0)
        return false;
    std::vector<wchar_t> buffer(length);
    DWORD written = GetFullPathNameW(path.c_str(), length, buffer.data(), nullptr);
    // The first call's length counts the closing null and this one's does not, so a fit is always
    // below `length`; anything else means the path changed in between.
    if (written == 0 || written >= length)
        return false;
    full.assign(buffer.data(), written);
    return true;
}

bool drop::exists(const std::wstring& path)
{
    // A query that fails for any reason counts as absent; move_into_place() without `replace`
    // still won't overwrite what is there.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool drop::is_folder(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled
    // out first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void drop::say(const std::wstring& line)
{
    write_out(line + L"\r\n");
}

bool drop::ask_yes(const std::wstring& question)
{
    write_out(question);
    std::wstring answer;
    bool answered = read_line(answer);
    // Typed on a console, the answer ends its line; read from elsewhere,
    // it is not shown, and the next line starts here.
    if (!answered || !is_console(GetStdHandle(STD_INPUT_HANDLE)))
        write_out(L"\r\n");
    std::size_t first = answer.find_first_not_of(L" \t");
    // A blank answer leaves `first` at npos, which is tested before it is used as an index, so
    // Enter alone means no.
    return answered && first != std::wstring::npos &&
           (answer[first] == L'y' || answer[first] == L'Y');
}

std::wstring drop::name_for_program(const std::wstring& folder, const std::wstring& name,
                                    bool short_name)
{
    UINT page = GetACP();
    if (encodable(name, page))
        return name;
    if (!short_name)
        return std::wstring();
    std::wstring whole = folder + name;
    DWORD length = GetShortPathNameW(whole.c_str(), nullptr, 0);
    if (length == 0)
        return std::wstring();
    std::vector<wchar_t> buffer(length);
    DWORD written = GetShortPathNameW(whole.c_str(), buffer.data(), length);
    if (written == 0 || written >= length)
        return std::wstring();
    std::wstring shortened(buffer.data(), written);
    std::wstring component = shortened.substr(name_offset(shortened));
    // Only the last component is returned, as callers name the file relative to corvane.exe's
    // current folder. It is tested again because a file without a short name can come back under
    // its long one.
    return encodable(component, page) ? component : std::wstring();
}

unsigned drop::program_code_page()
{
    return GetACP();
}

bool drop::run_corvane(const std::wstring& arguments, const std::wstring& folder,
                       unsigned long& status)
{
    std::wstring program = own_folder() + L"corvane.exe";
    // The program's own name comes first, as a console gives it; the
    // program file itself is named apart, so nothing is searched for.
    std::wstring line = L"corvane.exe " + arguments;
    // CreateProcessW may write into its command line, so it gets a writable copy that ends in a
    // null.
    std::vector<wchar_t> writable(line.begin(), line.end());
    writable.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // Inherited handles give it this program's standard handles, as cmd
    // gives them.
    if (!CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        folder.c_str(), &startup, &process)) {
        say(L"can't start " + program);
        return false;
    }
    CloseHandle(process.hThread);
    // A status that can't be read is reported as 2, and the function still returns true because
    // the program did start.
    DWORD code = 2;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &code))
        code = 2;
    CloseHandle(process.hProcess);
    status = code;
    return true;
}

bool drop::make_work_folder(const std::wstring& folder, std::wstring& made)
{
    std::wstring stem = folder + L".corvane-unpack-" + std::to_wstring(GetCurrentProcessId());
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        // One left by a run that was ended, under this process id.
        std::wstring name = attempt == 0 ? stem : stem + L"-" + std::to_wstring(attempt);
        // Creating the folder is itself the test for a free name, so one that exists is never
        // shared. Process 1234 tries ".corvane-unpack-1234", then the same with "-1", up to "-99".
        if (CreateDirectoryW(name.c_str(), nullptr)) {
            SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_HIDDEN);
            made = name;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return false;
}

bool drop::move_into_place(const std::wstring& from, const std::wstring& to, bool replace)
{
    // Copying is not allowed by these flags, so a move to another volume fails; the work folder
    // stands beside the target, which keeps it a rename.
    DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    return MoveFileExW(from.c_str(), to.c_str(), flags) != 0;
}

void drop::remove_work_folder(const std::wstring& folder, const std::wstring& file)
{
    DeleteFileW((folder + L"\\" + file).c_str());
    // Only an empty folder can be removed, so the file goes first; after a successful move it is
    // already gone and that deletion just fails.
    RemoveDirectoryW(folder.c_str());
}

void drop::outlive_ctrl_c()
{
    // A handler of its own, not SetConsoleCtrlHandler(nullptr, TRUE): that
    // one is inherited, and corvane.exe would no longer end on Ctrl-C.
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void drop::keep_window_open()
{
    DWORD processes[2];
    // The count returned may exceed the array's two entries, so 1 means this process is alone on
    // the console; 0 means the call failed, as it does without a console.
    if (GetConsoleProcessList(processes, 2) != 1)
        return;
    write_out(L"press a key to close this window\r\n");
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (!is_console(in)) {
        char c;
        DWORD got;
        ReadFile(in, &c, 1, &got, nullptr);
        return;
    }
    // Keys pressed while the work went on are dropped, or one of them would close the window at
    // once.
    FlushConsoleInputBuffer(in);
    INPUT_RECORD record;
    DWORD got;
    // Key releases, mouse and focus events arrive here too, so only a key going down ends the
    // wait; a failed read ends it as well.
    while (ReadConsoleInputW(in, &record, 1, &got) && got == 1)
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)
            return;
}
