// unpack.exe: each packed save dropped on it is unpacked beside it, into
// the save's name with ".bin" after it, which pack.exe packs back. The data
// is made in a work folder of the run's own and takes that name only once
// it is whole, and an existing one (which may hold edits) is replaced only
// when the user says so.
#include "drop_names.h"
#include "drop_win32.h"

#include <numeric>
#include <string>
#include <vector>

namespace {

unsigned long unpack(const std::wstring& given)
{
    std::wstring save;
    if (!drop::full_path(given, save)) {
        drop::say(L"can't find " + given + L": nothing unpacked");
        return 2;
    }
    std::size_t at = drop::name_offset(save);
    const std::wstring folder = save.substr(0, at), name = save.substr(at);
    const std::wstring data = drop::data_name_of(save);
    if (name.empty()) {
        drop::say(save + L" names no file: nothing unpacked");
        return 2;
    }
    if (drop::is_folder(data)) {
        drop::say(L"a folder stands at " + data + L": nothing unpacked");
        return 2;
    }
    bool replace = drop::exists(data);
    if (replace && !drop::ask_yes(data + L" is there already and may hold your edits. "
                                         L"Replace it? [y/N] ")) {
        drop::say(L"nothing unpacked: " + data + L" is kept as it was");
        return 1;
    }
    // A name outside corvane.exe's code page is read by the file's short
    // name, which only reads it.
    std::wstring input = drop::name_for_program(folder, name, true);
    if (input.empty()) {
        drop::say(name + L": corvane.exe cannot be given this name on this system (code page " +
                  std::to_wstring(drop::program_code_page()) + L"): nothing unpacked");
        return 2;
    }
    std::wstring work;
    if (!drop::make_work_folder(folder, work)) {
        drop::say(L"can't make a work folder in " + folder + L": nothing unpacked");
        return 2;
    }
    unsigned long status = 2;
    if (!drop::run_corvane(L"-decompile " + drop::quoted_argument(L"..\\" + input), work, status))
        status = 2;
    const std::wstring result = work + L"\\output.bin";
    if (status == 0) {
        if (!drop::move_into_place(result, data, replace)) {
            drop::say(L"can't give the unpacked data the name " + data + L": it is left as " +
                      result);
            return 2;
        }
        drop::remove_work_folder(work, L"output.bin");
        drop::say(L"unpacked " + name + L" into " + data);
        return 0;
    }
    drop::remove_work_folder(work, L"output.bin");
    drop::say(L"nothing unpacked (corvane.exe ended with status " +
              std::to_wstring(static_cast<long>(status)) + L")");
    return status;
}

} // namespace

int main()
{
    drop::outlive_ctrl_c();
    std::vector<std::wstring> saves = drop::given_paths();
    unsigned long status = 0;
    if (saves.empty()) {
        drop::say(L"drop a packed save on unpack.exe, or run: unpack.exe SAVE");
        status = 1;
    }
    // Each save dropped, in turn; the status is the worst of them.
    status = std::accumulate(saves.begin(), saves.end(), status,
                             [](unsigned long so_far, const std::wstring& save) {
                                 return drop::worse_status(so_far, unpack(save));
                             });
    drop::keep_window_open();
    return static_cast<int>(status);
}
