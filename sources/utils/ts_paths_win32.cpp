// Paths on Windows, read by their characters in a code page: the
// functions of ts_paths_win32.h and what they are made of. The file system
// and the writer call them; they call neither.
#include "ts_paths_win32.h"

#include <algorithm>
#include <iterator>

#include <windows.h>

namespace tessra {

namespace {

// The longest path the system takes, in characters: that of a long path,
// where the program's manifest (longPathAware) and the system allow them.
// Where they do not, the system's own calls refuse what is longer than
// MAX_PATH, and nothing here needs to second-guess them.
constexpr std::size_t max_path_length = 32767;

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

// The offset of the character after the one at `at`. A lead byte at the end
// of the string stands alone.
std::size_t next_character(const std::string& text, std::size_t at, unsigned code_page)
{
    if (code_page != CP_UTF8 && at + 1 < text.size() &&
        IsDBCSLeadByteEx(code_page, static_cast<unsigned char>(text[at])))
        return at + 2;
    return at + 1;
}

// "C:" and the like. A colon elsewhere separates nothing.
std::size_t drive_length(const std::string& path, unsigned code_page)
{
    return path.size() >= 2 && path[1] == ':' && next_character(path, 0, code_page) == 1 ? 2 : 0;
}

} // namespace

// Characters as the system counts them (UTF-16 units), which is what its
// limits on names are in.
std::size_t character_count(const std::string& text, std::size_t from, std::size_t to,
                            unsigned code_page)
{
    if (from >= to)
        return 0;
    int count = MultiByteToWideChar(code_page, 0, text.data() + from, static_cast<int>(to - from),
                                    nullptr, 0);
    return count > 0 ? static_cast<std::size_t>(count) : to - from;
}

// `path` made absolute, as ReplaceFileA wants it (wine refuses a relative
// path), or none.
std::optional<std::string> full_path(const std::string& path)
{
    DWORD size = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return std::nullopt;
    std::string full(size, '\0');
    DWORD length = GetFullPathNameA(path.c_str(), size, &full[0], nullptr);
    if (length == 0 || length >= size)
        return std::nullopt;
    full.resize(length);
    return full;
}

std::size_t win32::file_name_offset(const std::string& path, unsigned code_page)
{
    std::size_t name = drive_length(path, code_page);
    for (std::size_t at = name; at < path.size(); at = next_character(path, at, code_page)) {
        if (is_separator(path[at]))
            name = at + 1;
    }
    return name;
}

std::optional<std::string> win32::folder_part(const std::string& path, unsigned code_page)
{
    if (character_count(path, 0, path.size(), code_page) > max_path_length)
        return std::nullopt;
    std::size_t name_start = drive_length(path, code_page);
    for (std::size_t separator : separator_offsets(path, code_page)) {
        if (character_count(path, name_start, separator, code_page) > max_part_length)
            return std::nullopt;
        name_start = separator + 1;
    }
    if (character_count(path, name_start, path.size(), code_page) > max_part_length)
        return std::nullopt;
    std::string result = path.substr(0, file_name_offset(path, code_page));
    for (std::size_t at = 0; at < result.size(); at = next_character(result, at, code_page)) {
        if (result[at] >= 'A' && result[at] <= 'Z')
            result[at] = static_cast<char>(result[at] - 'A' + 'a');
    }
    return result;
}

namespace {

bool same_letters(const std::wstring& text, const wchar_t* name)
{
    std::size_t at = 0;
    for (; at < text.size() && name[at]; ++at) {
        wchar_t c = text[at];
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
        if (c != name[at])
            return false;
    }
    return at == text.size() && !name[at];
}

// The system's reserved names, compared before the first dot, without the
// spaces around them. COM0 and LPT0 are among them since Windows 11's
// documentation lists them; a name wrongly taken for a device only costs
// the write behind.
bool is_reserved_device_name(std::wstring base)
{
    std::size_t first = base.find_first_not_of(L' ');
    std::size_t last = base.find_last_not_of(L' ');
    base = first == std::wstring::npos ? std::wstring() : base.substr(first, last - first + 1);
    static const wchar_t* const names[] = {L"CON",    L"PRN",     L"AUX",   L"NUL",
                                           L"CONIN$", L"CONOUT$", L"CLOCK$"};
    if (std::any_of(std::begin(names), std::end(names),
                    [&](const wchar_t* name) { return same_letters(base, name); }))
        return true;
    if (base.size() != 4)
        return false;
    wchar_t digit = base[3];
    bool numbered = (digit >= L'0' && digit <= L'9') || digit == 0x00B9 || digit == 0x00B2 ||
                    digit == 0x00B3; // superscript one, two, three
    return numbered &&
           (same_letters(base.substr(0, 3), L"COM") || same_letters(base.substr(0, 3), L"LPT"));
}

// Bytes `from` to `to` of `text`, each as a character of its own: ASCII
// stays itself, and no other byte can match an ASCII letter.
std::wstring widened(const std::string& text, std::size_t from, std::size_t to)
{
    std::wstring wide;
    for (std::size_t at = from; at < to; ++at)
        wide += static_cast<wchar_t>(static_cast<unsigned char>(text[at]));
    return wide;
}

} // namespace

bool win32::may_name_device(const std::string& path, unsigned code_page)
{
    // "\\.\COM1", "\\?\GLOBALROOT\...", "\??\C:\..." reach the
    // system's object names directly; a path in them is never taken as a
    // plain file, even one that is.
    if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) &&
        (path[2] == '.' || path[2] == '?') && (path.size() == 3 || is_separator(path[3])))
        return true;
    if (path.size() >= 4 && is_separator(path[0]) && path[1] == '?' && path[2] == '?' &&
        is_separator(path[3]))
        return true;
    // "\\SERVER\pipe\NAME" and "\\SERVER\mailslot\NAME" are a
    // server's pipes and mailslots.
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        std::vector<std::size_t> separators = separator_offsets(path, code_page);
        if (separators.size() >= 3) {
            std::size_t share_end = separators.size() >= 4 ? separators[3] : path.size();
            std::wstring share = widened(path, separators[2] + 1, share_end);
            if (same_letters(share, L"PIPE") || same_letters(share, L"MAILSLOT"))
                return true;
        }
    }
    std::size_t name = file_name_offset(path, code_page);
    if (name == path.size() || path.find(':', name) != std::string::npos)
        return true;
    int length = MultiByteToWideChar(code_page, 0, path.data() + name,
                                     static_cast<int>(path.size() - name), nullptr, 0);
    if (length <= 0)
        return true;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(code_page, 0, path.data() + name, static_cast<int>(path.size() - name),
                            &wide[0], length) != length)
        return true;
    return is_reserved_device_name(wide.substr(0, wide.find(L'.')));
}

std::string win32::as_created(const std::string& path, unsigned code_page)
{
    std::optional<std::string> folder = folder_part(path, code_page);
    if (!folder)
        return path;
    return *folder + path.substr(folder->size());
}

std::vector<std::size_t> win32::separator_offsets(const std::string& path, unsigned code_page)
{
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at < path.size(); at = next_character(path, at, code_page)) {
        if (is_separator(path[at]))
            offsets.push_back(at);
    }
    return offsets;
}

} // namespace tessra
