/*
 * Chooses one conversion from the command line, runs it and turns its result into an exit status.
 * The operation and the input path are settled before the file system is used, so a run that ends
 * in the usage text opens no file.
 */
#include "run.h"

#include "command_line.h"
#include "save_container.h"

#include "ts_file_system.h"
#include "ts_messages.h"

namespace {

constexpr int status_done = 0;
constexpr int status_usage = 1;
constexpr int status_failed = 2;

// Null, for an option not found, counts as not set, and so does an option of another kind.
bool is_flag(const corvane::parsed_option* option)
{
    return option && option->kind == corvane::kind_flag;
}

} // namespace

int corvane::run_corvane(int argc, const char* const* argv)
{
    parsed_args args;
    if (!parse_command_line(args, argc, argv)) {
        print_usage();
        return status_usage;
    }
    // -decompile is looked at first, so it wins when both are given.
    bool unpacking = is_flag(find_option(args, "-decompile"));
    bool packing = !unpacking && is_flag(find_option(args, "-compile"));
    if (!unpacking && !packing) {
        print_usage();
        return status_done;
    }
    const char* input_path = first_input(args);
    if (!input_path) {
        print_usage();
        return status_usage;
    }
    const parsed_option* out = find_option(args, "-out");
    // An -out without a string value falls back to the default path; unpacking ignores this path
    // altogether.
    const char* output_path =
        out && out->kind == kind_string ? out->value.text : unpacked_output_path;

    init_save_container();
    tessra::ts_file_system& fs = tessra::ts_file_system::get();
    bool done;
    if (unpacking) {
        tessra::report("decompiling %s", input_path);
        done = unpack_save(fs, input_path);
    } else {
        tessra::report("compiling %s", input_path);
        done = pack_save(fs, input_path, output_path);
    }
    return done ? status_done : status_failed;
}
