// The parser against a table of command lines, and the usage text.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvane;

namespace {

// What one option record must hold after the parse; `text` is compared only where `kind` is not
// kind_flag, so flag rows leave it empty.
struct expected_option {
    std::string name;
    std::int32_t kind;
    std::string text; // the value of a kind_string option
};

// One command line and the records it must give. Where `parses` is false only the refusal is
// checked, so such rows leave `options` and `inputs` empty.
struct parse_case {
    std::vector<std::string> arguments; // after the program name
    bool parses;
    std::vector<expected_option> options;
    std::vector<std::string> inputs; // in command-line order
};

class parse_table : public ::testing::TestWithParam<parse_case> {};

// The pointers borrow the characters of `arguments`, which must outlive the result and stay
// unchanged. No null pointer ends the list, so callers pass its size as the count.
std::vector<const char*> argv_of(const std::vector<std::string>& arguments)
{
    std::vector<const char*> argv{"corvane"};
    for (const auto& argument : arguments)
        argv.push_back(argument.c_str());
    return argv;
}

} // namespace

// Options fill the records from index 0 up and inputs from the last slot down. For "b.sav -compile
// a.sav" there are 4 slots: -compile is records[0], b.sav records[3] and a.sav records[2].
TEST_P(parse_table, stores_options_at_the_front_and_inputs_at_the_back)
{
    const parse_case& c = GetParam();
    std::vector<const char*> argv = argv_of(c.arguments);
    parsed_args args;
    ASSERT_EQ(parse_command_line(args, int(argv.size()), argv.data()), c.parses);
    if (!c.parses)
        return;

    // There is one slot for each argv entry, the program's name included, so the two ends cannot
    // meet: "-out x.sav" has 3 slots and fills one.
    EXPECT_EQ(args.slot_count, int(argv.size()));
    // An ASSERT, since the loop below indexes the records by the expected count.
    ASSERT_EQ(args.option_count, int(c.options.size()));
    for (std::size_t i = 0; i < c.options.size(); ++i) {
        const parsed_option& record = args.records[i];
        EXPECT_EQ(record.name, c.options[i].name) << "option " << i;
        EXPECT_EQ(record.kind, c.options[i].kind) << "option " << i;
        // `kind` tells which member of `value` was stored, so only that one is read.
        if (record.kind == kind_flag)
            EXPECT_TRUE(record.value.flag);
        else
            EXPECT_EQ(record.value.text, c.options[i].text);
    }
    ASSERT_EQ(args.input_count, int(c.inputs.size()));
    for (std::size_t i = 0; i < c.inputs.size(); ++i)
        EXPECT_EQ(args.records[args.slot_count - 1 - i].name, c.inputs[i]) << "input " << i;
    // With no input first_input gives null, from which no std::string may be made. An empty input
    // looks the same here; the count checked above tells the two apart.
    EXPECT_EQ(first_input(args) ? std::string(first_input(args)) : "",
              c.inputs.empty() ? "" : c.inputs[0]);
}

// The refused rows show that an option's name must match whole and in its exact case, that a lone
// "-" is taken for an unknown option, and that a final -out lacks its value. An empty argument, in
// contrast, is an input.
INSTANTIATE_TEST_SUITE_P(
    command_lines, parse_table,
    ::testing::Values(
        parse_case{{}, true, {}, {}},
        parse_case{{"-out", "x.sav"}, true, {{"-out", kind_string, "x.sav"}}, {}},
        parse_case{{"-decompile", "a.sav", "b.sav"},
                   true,
                   {{"-decompile", kind_flag, ""}},
                   {"a.sav", "b.sav"}},
        parse_case{{"b.sav", "-compile", "a.sav"},
                   true,
                   {{"-compile", kind_flag, ""}},
                   {"b.sav", "a.sav"}},
        parse_case{{"-out", "one.sav", "-out", "two.sav", "-compile", "a.sav"},
                   true,
                   {{"-out", kind_string, "one.sav"},
                    {"-out", kind_string, "two.sav"},
                    {"-compile", kind_flag, ""}},
                   {"a.sav"}},
        // The value of -out is taken whatever it looks like.
        parse_case{
            {"-out", "-compile", "a.sav"}, true, {{"-out", kind_string, "-compile"}}, {"a.sav"}},
        parse_case{{"-compile", "-decompile", "a.sav"},
                   true,
                   {{"-compile", kind_flag, ""}, {"-decompile", kind_flag, ""}},
                   {"a.sav"}},
        parse_case{{""}, true, {}, {""}}, parse_case{{"-Decompile", "a.sav"}, false, {}, {}},
        parse_case{{"--decompile", "a.sav"}, false, {}, {}},
        parse_case{{"-decomp", "a.sav"}, false, {}, {}},
        parse_case{{"-decompilex", "a.sav"}, false, {}, {}},
        parse_case{{"-", "a.sav"}, false, {}, {}},
        parse_case{{"-compile", "a.sav", "-out"}, false, {}, {}}));

// With a count of 0 there is not even a program name, and argv is null, so the parser must not
// read argv[0]. The lookups must then cope with a result that has no slots.
TEST(parse_command_line, handles_a_process_started_without_any_argument)
{
    parsed_args args;
    ASSERT_TRUE(parse_command_line(args, 0, nullptr));
    EXPECT_EQ(args.slot_count, 0);
    EXPECT_EQ(first_input(args), nullptr);
    EXPECT_EQ(find_option(args, "-compile"), nullptr);
}

TEST(find_option, gives_the_first_record_and_never_an_input)
{
    std::vector<const char*> argv{"corvane", "-out", "one",     "-decompile",
                                  "-out",    "two",  "-compile"};
    parsed_args args;
    ASSERT_TRUE(parse_command_line(args, int(argv.size()), argv.data()));
    const parsed_option* out = find_option(args, "-out");
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->value.text, "one");
    EXPECT_EQ(find_option(args, "-compile"), &args.records[3]);
    EXPECT_EQ(find_option(args, "-COMPILE"), nullptr);

    parsed_args inputs_only;
    std::vector<const char*> argv2{"corvane", "x", "-decompile"};
    ASSERT_TRUE(parse_command_line(inputs_only, int(argv2.size()), argv2.data()));
    EXPECT_EQ(find_option(inputs_only, "x"), nullptr);
}

TEST(parse_command_line, converts_every_kind_of_a_table)
{
    const option_row table[] = {
        {"-f", kind_float}, {"-i", kind_int}, {"-s", kind_string}, {"-b", kind_flag}, {"-x", 7}};
    // "-s" takes the first "-b" as its text, so only the second is a flag, and "in" between two
    // options is an input: 4 options from 8 arguments.
    std::vector<const char*> argv{"tool", "-f", "2.5", "-i", "-42", "in", "-s", "-b", "-b"};
    parsed_args args;
    ASSERT_TRUE(parse_command_line(args, int(argv.size()), argv.data(), table, 5));
    ASSERT_EQ(args.option_count, 4);
    EXPECT_FLOAT_EQ(args.records[0].value.number, 2.5f);
    EXPECT_EQ(args.records[1].value.integer, -42);
    EXPECT_STREQ(args.records[2].value.text, "-b");
    EXPECT_TRUE(args.records[3].value.flag);
    EXPECT_STREQ(first_input(args), "in");

    // A row of an unknown kind fails only once an argument meets it.
    std::vector<const char*> unknown{"tool", "-b", "-x", "value"};
    parsed_args failed;
    EXPECT_FALSE(parse_command_line(failed, int(unknown.size()), unknown.data(), table, 5));
    // A number needs its value as a string does: "-i" at the end is refused.
    std::vector<const char*> missing{"tool", "-i"};
    parsed_args no_value;
    EXPECT_FALSE(parse_command_line(no_value, int(missing.size()), missing.data(), table, 5));
}
