#include "command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace corvane {

const option_row option_table[3] = {
    {"-decompile", kind_flag},
    {"-compile", kind_flag},
    {"-out", kind_string},
};

bool parse_command_line(parsed_args& args, int argc, const char* const* argv)
{
    return parse_command_line(args, argc, argv, option_table,
                              sizeof option_table / sizeof option_table[0]);
}

bool parse_command_line(parsed_args& args, int argc, const char* const* argv,
                        const option_row* table, std::size_t table_size)
{
    // A process may be started with no arguments at all, not even its name.
    int slots = argc > 0 ? argc : 0;
    args.records.reset(new parsed_option[slots]());
    args.slot_count = slots;
    int front = 0;
    int back = slots - 1;

    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument[0] != '-') {
            args.records[back--].name = argument;
            ++args.input_count;
            continue;
        }
        const option_row* row = nullptr;
        for (std::size_t r = 0; r < table_size && !row; ++r)
            if (std::strcmp(argument, table[r].name) == 0)
                row = &table[r];
        if (!row)
            return false;

        parsed_option& option = args.records[front];
        option.name = row->name;
        option.kind = row->kind;
        if (row->kind != kind_flag && i + 1 >= argc)
            return false;
        switch (row->kind) {
        case kind_flag:
            option.value.flag = true;
            break;
        case kind_string:
            option.value.text = argv[++i];
            break;
        // The number kinds read their value as atof and atoi do: text that
        // is no number reads as 0, and no error is told. (The tool's own
        // table has no option of these kinds.)
        case kind_float:
            // NOLINTNEXTLINE(cert-err34-c): atof's reading is the kind's meaning
            option.value.number = static_cast<float>(std::atof(argv[++i]));
            break;
        case kind_int:
            // NOLINTNEXTLINE(cert-err34-c): atoi's reading is the kind's meaning
            option.value.integer = static_cast<std::int32_t>(std::atoi(argv[++i]));
            break;
        default:
            return false;
        }
        ++front;
        args.option_count = front;
    }
    return true;
}

const parsed_option* find_option(const parsed_args& args, const char* name)
{
    for (int i = 0; i < args.option_count; ++i)
        if (std::strcmp(args.records[i].name, name) == 0)
            return &args.records[i];
    return nullptr;
}

const char* first_input(const parsed_args& args)
{
    return args.input_count > 0 ? args.records[args.slot_count - 1].name : nullptr;
}

void print_usage()
{
    std::printf("Corvane (%s)\n", __DATE__);
    std::printf("Usage: morlex <common-options> <format-specific-options> <input-objects>\n\n");
    std::printf("Common options:\n");
    std::printf(" -decompile\tunpack save\n");
    std::printf(" -compile pack save\n");
    std::printf(" -out outfile\n");
}

} // namespace corvane
