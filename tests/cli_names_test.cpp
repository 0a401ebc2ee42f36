// File names beyond ASCII, run under a Japanese and an English locale:
// inputs, missing folders and existing folders named in Japanese, Korean,
// Cyrillic, accented Latin and emoji, the files left behind and the exact
// bytes of the messages. On Windows the program's manifest gives it the
// UTF-8 code page, so every name arrives, is opened and is reported as
// UTF-8 whatever the locale's code page (932 or 1252) would be; a name
// outside that code page (Korean under 932, Japanese under 1252, an emoji
// under either) could not even reach the program without it. On Linux names
// are bytes and pass through as they are.
#include "cli_support.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct locale_case {
    const char* label;
    const char* name;
};

const locale_case locale_cases[] = {
    {"japanese_locale", "ja_JP.UTF-8"}, // code page 932 without the manifest
    {"english_locale", "en_US.UTF-8"},  // code page 1252
};

// Each row names a folder, a folder inside it and a file inside that.
struct name_case {
    const char* label;
    const char* folder;
    const char* inner;
    const char* file;
};

const name_case name_cases[] = {
    // In code page 932 the second byte of イ (83 43), ゲ (83 51), セ (83 5A)
    // and ア (83 41) is an ASCII letter, which a byte-wise lower-casing
    // turns into another character.
    {"japanese", "マイゲーム", "セーブ", "アイテム.sav"},
    // The second byte of ソ (83 5C) and 表 (95 5C) is a backslash there.
    {"japanese_with_0x5c", "ソフト", "表示", "ソ表.sav"},
    {"korean", "세이브", "슬롯", "게임.sav"},
    // Capital letters beyond ASCII keep their case in folder names: only A
    // to Z are lower-cased.
    {"cyrillic", "Сохранения", "Игра", "Слот.sav"},
    {"accented", "Café", "Été NÖEL", "Señal.sav"},
    // In no ANSI code page: it works only with UTF-8 as the code page.
    {"emoji", "🎮 Games", "💾", "😀.sav"},
};

void PrintTo(const locale_case& c, std::ostream* out)
{
    *out << c.name;
}

void PrintTo(const name_case& c, std::ostream* out)
{
    *out << c.folder << "/" << c.inner << "/" << c.file;
}

using name_parameter = std::tuple<locale_case, name_case>;

class names_test : public cli_fixture, public ::testing::WithParamInterface<name_parameter> {
protected:
    void SetUp() override
    {
        cli_fixture::SetUp();
        // Without the locale wine falls back to another one, and the case
        // would not test what it says.
        if (windows_target()) {
            ASSERT_TRUE(locale_exists(locale()))
                << "no locale " << locale() << " here: ./dev windows-test makes it";
        }
    }

    const char* locale() const { return std::get<0>(GetParam()).name; }
    const name_case& names() const { return std::get<1>(GetParam()); }
    std::string folder() const { return names().folder; }
    std::string inner() const { return folder() + "/" + names().inner; }
    std::string file() const { return inner() + "/" + names().file; }

    run_result run_here(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> on_target_arguments;
        for (const std::string& argument : arguments)
            on_target_arguments.push_back(on_target(argument));
        return run_in_locale(locale(), on_target_arguments);
    }

    bytes plain = save_like_bytes(3000, 7);
    bytes packed = packed_save_of(plain);
};

std::vector<std::string> sorted(std::vector<std::string> paths)
{
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace

TEST_P(names_test, reads_inputs_and_replaces_files_by_their_names)
{
    make_folder(work + "/" + folder());
    make_folder(work + "/" + inner());
    write_file(work + "/" + file(), packed);
    write_file(work + "/" + names().file, plain);

    run_result result = run_here({"-decompile", file()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(raw_err(), message_bytes({"decompiling " + file()}));
    EXPECT_EQ(read_file(work + "/output.bin"), plain);

    // Packs the file named at the top onto the one in the folders, which it
    // replaces.
    write_file(work + "/" + file(), {'o', 'l', 'd'});
    result = run_here({"-compile", names().file, "-out", file()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(raw_err(), message_bytes({std::string("compiling ") + names().file}));
    EXPECT_EQ(read_file(work + "/" + file()), packed);

    EXPECT_EQ(tree(work),
              sorted({folder() + "/", inner() + "/", file(), names().file, "output.bin"}));
}

TEST_P(names_test, makes_missing_folders_by_their_names)
{
    write_file(work + "/plain.bin", plain);
    run_result result = run_here({"-compile", "plain.bin", "-out", file()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(raw_err(), message_bytes({"compiling plain.bin"}));
    // On Windows the new folders' ASCII letters are lower-cased, and only
    // those.
    std::vector<std::string> expected = {as_created(folder() + "/"), as_created(inner() + "/"),
                                         as_created(file()), "plain.bin"};
    EXPECT_EQ(tree(work), sorted(expected));
    EXPECT_EQ(read_file(work + "/" + as_created(file())), packed);
}

TEST_P(names_test, writes_into_existing_folders_without_making_others)
{
    write_file(work + "/plain.bin", plain);
    make_folder(work + "/" + folder());

    // The folder exists, the one inside it is made.
    run_result result = run_here({"-compile", "plain.bin", "-out", file()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(raw_err(), message_bytes({"compiling plain.bin"}));
    const std::string made = folder() + "/" + as_created(std::string(names().inner) + "/");
    const std::string written = made + names().file;
    EXPECT_EQ(tree(work), sorted({folder() + "/", made, written, "plain.bin"}));
    EXPECT_EQ(read_file(work + "/" + written), packed);

    // Both exist, under their own names: on Windows the lower-cased path
    // names the same folders.
    remove_tree(work + "/" + folder());
    make_folder(work + "/" + folder());
    make_folder(work + "/" + inner());
    result = run_here({"-compile", "plain.bin", "-out", file()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(tree(work), sorted({folder() + "/", inner() + "/", file(), "plain.bin"}));
    EXPECT_EQ(read_file(work + "/" + file()), packed);
}

// "/" separates folders on Windows too, as it does for the system's own
// calls: the path is given as it is, with "/" on every target, and each
// missing folder on it is made.
TEST_P(names_test, takes_forward_slashes_between_folders)
{
    if (!windows_target())
        GTEST_SKIP() << "\"/\" is the only separator here: the cases above";
    write_file(work + "/plain.bin", plain);
    run_result result = run_in_locale(locale(), {"-compile", "plain.bin", "-out", file()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(raw_err(), message_bytes({"compiling plain.bin"}));
    std::vector<std::string> expected = {as_created(folder() + "/"), as_created(inner() + "/"),
                                         as_created(file()), "plain.bin"};
    EXPECT_EQ(tree(work), sorted(expected));
    EXPECT_EQ(read_file(work + "/" + as_created(file())), packed);
}

TEST_P(names_test, names_the_input_or_output_in_its_failure_message)
{
    make_folder(work + "/" + folder());
    make_folder(work + "/" + inner());
    write_file(work + "/" + names().file, bytes(packed.begin(), packed.end() - 4));
    write_file(work + "/plain.bin", plain);

    run_result result = run_here({"-decompile", file()});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(raw_err(),
              message_bytes({"decompiling " + file(), "can't read " + file(), "no such file"}));

    const std::string damaged = names().file;
    result = run_here({"-decompile", damaged});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(raw_err(), message_bytes({"decompiling " + damaged, "can't unpack " + damaged,
                                        "the stream ends early"}));

    // The output path is a folder.
    result = run_here({"-compile", "plain.bin", "-out", inner()});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(raw_err(), message_bytes({"compiling plain.bin", "can't write " + inner(),
                                        "a folder stands at the output path"}));

    EXPECT_EQ(tree(work), sorted({folder() + "/", inner() + "/", names().file, "plain.bin"}));
}

INSTANTIATE_TEST_SUITE_P(names, names_test,
                         ::testing::Combine(::testing::ValuesIn(locale_cases),
                                            ::testing::ValuesIn(name_cases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    std::get<1>(info.param).label;
                         });
