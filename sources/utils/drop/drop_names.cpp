/*
 * Pure string and number rules behind the drop programs: one file name derived from the other, an
 * argument quoted, a path split and two statuses combined, with no state kept and no order of
 * calls needed.
 */
#include "drop_names.h"

std::wstring drop::data_name_of(const std::wstring& save_name)
{
    return save_name + L".bin";
}

std::wstring drop::save_name_of(const std::wstring& data_name)
{
    static const wchar_t suffix[] = L".bin";
    const std::size_t length = sizeof suffix / sizeof suffix[0] - 1;
    // Equal length is refused too: a name that is just the suffix would leave an empty save name.
    if (data_name.size() <= length)
        return std::wstring();
    for (std::size_t i = 0; i < length; ++i) {
        wchar_t c = data_name[data_name.size() - length + i];
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != suffix[i])
            return std::wstring();
    }
    return data_name.substr(0, data_name.size() - length);
}

std::wstring drop::quoted_argument(const std::wstring& argument)
{
    std::wstring quoted = L"\"";
    // Backslashes are held back until the next character shows how many to write: one before a
    // letter stays one, one before a quote becomes three.
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes mean themselves unless a quote follows them.
        if (c == L'"')
            backslashes = backslashes * 2 + 1;
        quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    // The closing quote follows these.
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

std::size_t drop::name_offset(const std::wstring& path)
{
    std::size_t last = path.find_last_of(L"\\/:");
    return last == std::wstring::npos ? 0 : last + 1;
}

unsigned long drop::worse_status(unsigned long so_far, unsigned long next)
{
    return so_far == 0 || (next != 0 && next != 1) ? next : so_far;
}
