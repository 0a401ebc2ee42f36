// pack.exe: each data file that unpack.exe made (NAME.bin) dropped on it
// is packed back into the save NAME beside it, which corvane.exe replaces
// as it replaces any save: the new one whole, or the old one kept.
#include "drop_names.h"
#include "drop_win32.h"

#include <numeric>
#include <string>
#include <vector>

namespace {

unsigned long pack(const std::wstring& given)
{
    std::wstring data;
    if (!drop::full_path(given, data)) {
        drop::say(L"can't find " + given + L": nothing packed");
        return 2;
    }
    std::size_t at = drop::name_offset(data);
    const std::wstring folder = data.substr(0, at), name = data.substr(at);
    const std::wstring save_name = drop::save_name_of(name);
    if (save_name.empty()) {
        drop::say(name + L" is not a file that unpack.exe made (SAVE.bin): nothing packed");
        return 1;
    }
    // The input may be read by its short name; the save may not, as the
    // new save would take that name.
    std::wstring input = drop::name_for_program(folder, name, true);
    std::wstring output = drop::name_for_program(folder, save_name, false);
    if (input.empty() || output.empty()) {
        drop::say((input.empty() ? name : save_name) +
                  L": corvane.exe cannot be given this name on this system (code page " +
                  std::to_wstring(drop::program_code_page()) + L"): nothing packed");
        return 2;
    }
    unsigned long status = 2;
    if (!drop::run_corvane(L"-compile " + drop::quoted_argument(input) + L" -out " +
                               drop::quoted_argument(output),
                           folder, status))
        status = 2;
    if (status == 0) {
        drop::say(L"packed " + name + L" into " + folder + save_name);
        return 0;
    }
    drop::say(L"nothing packed (corvane.exe ended with status " +
              std::to_wstring(static_cast<long>(status)) + L")");
    return status;
}

} // namespace

int main()
{
    drop::outlive_ctrl_c();
    std::vector<std::wstring> files = drop::given_paths();
    unsigned long status = 0;
    if (files.empty()) {
        drop::say(L"drop a file SAVE.bin that unpack.exe made on pack.exe, or run: pack.exe "
                  L"SAVE.bin");
        status = 1;
    }
    status = std::accumulate(files.begin(), files.end(), status,
                             [](unsigned long so_far, const std::wstring& file) {
                                 return drop::worse_status(so_far, pack(file));
                             });
    drop::keep_window_open();
    return static_cast<int>(status);
}
