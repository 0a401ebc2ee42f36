// What the file system does the same on every platform: its one instance,
// and the making of missing folders before a writer is opened again.
#include "ts_file_system.h"

namespace tessra {

ts_file_system& ts_file_system::get()
{
    static ts_file_system instance;
    return instance;
}

std::unique_ptr<ts_writer> ts_file_system::open_writer(const char* path, ts_failure* why)
{
    ts_failure cause = ts_failure::none;
    ts_failure& failure = why ? *why : cause;
    bool folder_missing = false;
    std::unique_ptr<ts_writer> writer = open_once(path, folder_missing, failure);
    if (writer || !folder_missing)
        return writer;
    std::optional<std::string> folder = folder_part(path);
    if (!folder) {
        failure = ts_failure::name_too_long;
        return nullptr;
    }
    if (!make_folders(*folder, &failure))
        return nullptr;
    return open_once(as_made(path).c_str(), folder_missing, failure);
}

} // namespace tessra
