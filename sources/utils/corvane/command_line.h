// The tool's command line: a fixed table of options, a parser that stores
// options at the front of one array and inputs at its back, and the usage
// text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace corvane {

enum option_kind : std::int32_t {
    kind_string = 0, // takes the next argument; stores a reference to it
    kind_flag = 1,   // takes nothing; stores true
    kind_float = 2,  // takes the next argument; stores its atof value
    kind_int = 3,    // takes the next argument; stores its atoi value
};

struct option_row {
    const char* name;
    std::int32_t kind;
};

// The options of this tool, in the order an argument is compared with them.
extern const option_row option_table[3];

struct parsed_option {
    // The table row's name for an option; the argument itself for an input.
    const char* name;
    std::int32_t kind; // unset (0) for an input
    union {
        const char* text;
        bool flag;
        float number;
        std::int32_t integer;
    } value;
};

struct parsed_args {
    // argc records: options from the front in command-line order, inputs
    // from the back (the first input in the last slot).
    std::unique_ptr<parsed_option[]> records;
    int option_count = 0;
    int input_count = 0;
    int slot_count = 0;
};

// Parses argv against the tool's option table. False for an unknown option
// or an option whose value is missing; the records stored until then stay.
bool parse_command_line(parsed_args& args, int argc, const char* const* argv);

// The same against another table.
bool parse_command_line(parsed_args& args, int argc, const char* const* argv,
                        const option_row* table, std::size_t table_size);

// The first option record, in command-line order, named exactly `name`;
// null when there is none. Inputs are not searched.
const parsed_option* find_option(const parsed_args& args, const char* name);

// The first input on the command line; null when there is none.
const char* first_input(const parsed_args& args);

// Prints the banner and usage text on the standard output stream.
void print_usage();

} // namespace corvane
