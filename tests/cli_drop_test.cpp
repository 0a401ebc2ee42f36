// The drop targets of the Windows zips, unpack.exe and pack.exe, beside the
// program under test, started as Explorer starts them for a dropped file:
// CreateProcessW with the command line it builds (each path in quotes only
// where it holds a space) and a console of their own, through the test
// launcher, since wine would quote the arguments it is given itself.
#include "cli_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr char key_prompt[] = "press a key to close this window";

enum class started { from_a_console, by_a_drop };

class drop_test : public cli_fixture {
protected:
    void SetUp() override
    {
        cli_fixture::SetUp();
        if (!windows_target())
            GTEST_SKIP() << "the Windows zips' drop targets";
        std::string built = program().substr(0, program().rfind('/') + 1);
        launcher = built + "tests/drop_launcher.exe";
        ASSERT_TRUE(file_exists(launcher)) << launcher << ": the launcher built with the program";
        make_folder(work + "/tools");
        for (const char* file : {"corvane.exe", "unpack.exe", "pack.exe"}) {
            std::string zipped = built + "zip/" + file;
            ASSERT_TRUE(file_exists(zipped)) << zipped << ": the zip's folder beside the program";
            write_file(work + "/tools/" + file, read_file(zipped));
        }
    }

    // A path below `work` as Explorer puts it on a command line: in quotes
    // only where it holds a space.
    std::string as_dropped(const std::string& relative) const
    {
        std::string path = on_target("Z:" + work + "/" + relative);
        return path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
    }

    // Runs tools\PROGRAM with the paths `dropped` (below `work`, "/"
    // between folders) in `locale`, with `input` as its standard input.
    run_result drop_on(const std::string& target, const std::vector<std::string>& dropped,
                       started how, const std::string& input = "",
                       const std::string& locale = "en_US.UTF-8")
    {
        std::string line = as_dropped("tools/" + target);
        for (const std::string& path : dropped)
            line += " " + as_dropped(path);
        std::vector<std::string> command = runner();
        command.push_back(launcher);
        std::string input_path = path("input");
        write_file(input_path, bytes(input.begin(), input.end()));
        return run_command_with(command, [&] {
            int in = open(input_path.c_str(), O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0)
                _exit(125);
            close(in);
            unsetenv("LC_ALL");
            setenv("LANG", locale.c_str(), 1);
            setenv("CORVANE_COMMAND_LINE", line.c_str(), 1);
            if (how == started::by_a_drop)
                setenv("CORVANE_NEW_CONSOLE", "1", 1);
            else
                unsetenv("CORVANE_NEW_CONSOLE");
        });
    }

    // The three programs made to run in the system's code page, as on
    // Windows before 10 version 1903, which ignores the manifest's UTF-8
    // code page: its element renamed, which wine then ignores too.
    void use_the_system_code_page()
    {
        const std::string element = "activeCodePage", renamed = "activeCodePagX";
        for (const char* file : {"corvane.exe", "unpack.exe", "pack.exe"}) {
            bytes program = read_file(work + "/tools/" + file);
            int found = 0;
            for (auto at =
                     std::search(program.begin(), program.end(), element.begin(), element.end());
                 at != program.end();
                 at = std::search(at, program.end(), element.begin(), element.end()), ++found)
                std::copy(renamed.begin(), renamed.end(), at);
            ASSERT_GT(found, 0) << file << " has no code page in its manifest";
            write_file(work + "/tools/" + file, program);
        }
    }

    std::string launcher;
};

bool waited(const run_result& result)
{
    return result.out.find(key_prompt) != std::string::npos;
}

struct name_case {
    const char* label;
    const char* folder; // below work
    const char* save;
};

struct names_in_locale {
    name_case names;
    const char* locale;
};

void PrintTo(const names_in_locale& c, std::ostream* out)
{
    *out << c.names.label << " in " << c.locale;
}

// Each name run by cmd would make a folder PROBE where it runs ("mkdir"),
// change the echo ("on", "off"), or expand to something else ("%", "!").
const name_case name_cases[] = {
    {"plain", "saves", "slot1.sav"},
    {"spaces", "My Saves", "slot 1.sav"},
    {"ampersand", "saves", "slot1&mkdir PROBE&.sav"},
    {"caret", "saves", "slot^1.sav"},
    {"percent", "100% (a)", "slot%PATH%1.sav"},
    {"exclamation", "saves", "slot!PATH!1.sav"},
    {"parentheses", "A (1)", "slot (1)&mkdir PROBE).sav"},
    {"semicolon", "saves", "slot;1.sav"},
    {"comma", "saves", "slot,1.sav"},
    {"equals", "saves", "slot=1.sav"},
    {"apostrophe", "saves", "slot'1.sav"},
    {"on", "saves", "on"},
    {"off", "off", "off"},
    {"japanese", "\xe3\x82\xbb\xe3\x83\xbc\xe3\x83\x96",        // セーブ
     "\xe3\x82\xb9\xe3\x83\xad\xe3\x83\x83\xe3\x83\x88 1.sav"}, // スロット
    {"chinese", "\xe5\xad\x98\xe6\xa1\xa3",
     "\xe5\xad\x98\xe6\xa1\xa3"
     "1.sav"},                                                                // 存档
    {"korean", "\xec\xa0\x80\xec\x9e\xa5", "\xec\xa0\x80\xec\x9e\xa5 1.sav"}, // 저장
};

std::vector<names_in_locale> all_names()
{
    std::vector<names_in_locale> cases;
    for (const char* locale : {"en_US.UTF-8", "ja_JP.UTF-8"})
        for (const name_case& names : name_cases)
            cases.push_back({names, locale});
    return cases;
}

class every_name : public drop_test, public ::testing::WithParamInterface<names_in_locale> {};

} // namespace

// The whole loop for each name, in an English locale (code page 1252) and a
// Japanese one (932): the save unpacked beside it, a byte edited, packed
// back, and unpacked again over the edited data once the user says yes.
// Another save's data in the same folder, which may hold edits, is never
// touched, and no part of a name runs.
TEST_P(every_name, goes_round_the_loop_and_nothing_runs)
{
    const name_case& c = GetParam().names;
    const std::string locale = GetParam().locale;
    if (!locale_exists(locale))
        GTEST_SKIP() << "no " << locale << " locale";
    const std::string folder = std::string(c.folder) + "/", save = c.save, data = save + ".bin";
    const bytes plain = save_like_bytes(5000, 3), other_edits = save_like_bytes(700, 4);
    make_folder(work + "/" + c.folder);
    write_file(work + "/" + folder + save, packed_save_of(plain));
    write_file(work + "/" + folder + "other.sav", packed_save_of(other_edits));
    write_file(work + "/" + folder + "other.sav.bin", other_edits);

    run_result unpacked = drop_on("unpack.exe", {folder + save}, started::by_a_drop, "", locale);
    EXPECT_EQ(unpacked.status, 0) << unpacked.out;
    EXPECT_EQ(unpacked.err, on_target("decompiling ../" + save + "\n"));
    EXPECT_TRUE(waited(unpacked)) << unpacked.out;
    ASSERT_EQ(read_file(work + "/" + folder + data), plain);

    bytes edited = plain;
    edited[100] ^= 0x5a;
    write_file(work + "/" + folder + data, edited);
    run_result packed = drop_on("pack.exe", {folder + data}, started::by_a_drop, "", locale);
    EXPECT_EQ(packed.status, 0) << packed.out;
    EXPECT_EQ(packed.err, "compiling " + data + "\n");
    EXPECT_EQ(read_file(work + "/" + folder + save), packed_save_of(edited));

    write_file(work + "/" + folder + data, plain);
    run_result again = drop_on("unpack.exe", {folder + save}, started::by_a_drop, "y\r\n", locale);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("Replace it? [y/N]"), std::string::npos) << again.out;
    EXPECT_EQ(read_file(work + "/" + folder + data), edited);

    EXPECT_EQ(read_file(work + "/" + folder + "other.sav.bin"), other_edits);
    std::vector<std::string> files = {"other.sav", "other.sav.bin", save, data};
    std::sort(files.begin(), files.end());
    EXPECT_EQ(tree(work + "/" + folder), files);
    std::vector<std::string> top = tree(work);
    EXPECT_TRUE(std::find(top.begin(), top.end(), "PROBE/") == top.end()) << "a name ran";
    EXPECT_TRUE(std::find(top.begin(), top.end(), folder + "PROBE/") == top.end()) << "a name ran";
}

INSTANTIATE_TEST_SUITE_P(names, every_name, ::testing::ValuesIn(all_names()), [](const auto& info) {
    return std::string(info.param.names.label) + "_in_" +
           std::string(info.param.locale).substr(0, 2);
});

// Existing data may hold edits: without a yes (no answer, no input at all,
// or another answer) it stays, and nothing else is left behind. Several
// saves dropped at once are each unpacked; started from a console, the
// program does not wait for a key.
TEST_F(drop_test, existing_data_is_replaced_only_on_a_yes)
{
    const bytes plain = save_like_bytes(3000, 5), edits = save_like_bytes(900, 6);
    make_folder(work + "/saves");
    write_file(work + "/saves/a.sav", packed_save_of(plain));
    write_file(work + "/saves/a.sav.bin", edits);
    for (const char* answer : {"", "\r\n", "n\r\n", "no\r\n", "  \r\n"}) {
        run_result kept = drop_on("unpack.exe", {"saves/a.sav"}, started::by_a_drop, answer);
        EXPECT_EQ(kept.status, 1) << answer;
        EXPECT_EQ(kept.err, "") << answer;
        EXPECT_TRUE(waited(kept)) << kept.out;
        EXPECT_EQ(read_file(work + "/saves/a.sav.bin"), edits);
    }
    EXPECT_EQ(tree(work + "/saves"), (std::vector<std::string>{"a.sav", "a.sav.bin"}));

    write_file(work + "/saves/b c.sav", packed_save_of(edits));
    run_result both =
        drop_on("unpack.exe", {"saves/a.sav", "saves/b c.sav"}, started::from_a_console, "Y\r\n");
    EXPECT_EQ(both.status, 0) << both.out;
    EXPECT_FALSE(waited(both)) << both.out;
    EXPECT_EQ(read_file(work + "/saves/a.sav.bin"), plain);
    EXPECT_EQ(read_file(work + "/saves/b c.sav.bin"), edits);
}

// What the program refuses, each with its line and status, and with every
// file as it was and no work folder left.
TEST_F(drop_test, failures_say_what_happened_and_change_nothing)
{
    const bytes plain = save_like_bytes(3000, 7);
    bytes bad = packed_save_of(plain);
    bad.resize(bad.size() - 4);
    make_folder(work + "/saves");
    make_folder(work + "/saves/folder.sav.bin");
    write_file(work + "/saves/bad.sav", bad);
    write_file(work + "/saves/folder.sav", packed_save_of(plain));
    write_file(work + "/saves/data.dat", plain);
    const std::vector<std::string> files = tree(work + "/saves");

    run_result damaged = drop_on("unpack.exe", {"saves/bad.sav"}, started::by_a_drop);
    EXPECT_EQ(damaged.status, 2);
    EXPECT_EQ(damaged.err, on_target("decompiling ../bad.sav\ncan't unpack ../bad.sav\nthe stream ends early\n"));
    EXPECT_NE(damaged.out.find("nothing unpacked"), std::string::npos) << damaged.out;
    EXPECT_TRUE(waited(damaged)) << damaged.out;

    run_result missing = drop_on("unpack.exe", {"saves/missing.sav"}, started::from_a_console);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, on_target("decompiling ../missing.sav\ncan't read ../missing.sav\nno such file\n"));

    run_result in_the_way = drop_on("unpack.exe", {"saves/folder.sav"}, started::by_a_drop);
    EXPECT_EQ(in_the_way.status, 2);
    EXPECT_NE(in_the_way.out.find("a folder stands at"), std::string::npos) << in_the_way.out;

    run_result not_data = drop_on("pack.exe", {"saves/data.dat"}, started::by_a_drop);
    EXPECT_EQ(not_data.status, 1);
    EXPECT_EQ(not_data.err, "");
    EXPECT_NE(not_data.out.find("data.dat is not a file that unpack.exe made"), std::string::npos)
        << not_data.out;

    for (const char* target : {"unpack.exe", "pack.exe"}) {
        run_result nothing = drop_on(target, {}, started::by_a_drop);
        EXPECT_EQ(nothing.status, 1) << target;
        EXPECT_NE(nothing.out.find(std::string("drop ")), std::string::npos) << nothing.out;
        EXPECT_TRUE(waited(nothing)) << nothing.out;
    }
    EXPECT_EQ(tree(work + "/saves"), files);
    EXPECT_EQ(read_file(work + "/saves/data.dat"), plain);
}

// A folder nothing may be written in (a read-only file system: the tests
// run as root, whom permission bits do not stop): nothing unpacked or
// packed, each saying so, and nothing changed.
TEST_F(drop_test, a_read_only_folder_changes_nothing)
{
    const std::string disk = work + "/disk";
    make_folder(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "can't mount a tmpfs here: " << std::strerror(errno);
    const bytes plain = save_like_bytes(3000, 8);
    write_file(disk + "/slot1.sav", packed_save_of(plain));
    write_file(disk + "/slot1.sav.bin", plain);
    bool read_only = mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    if (read_only) {
        run_result unpacked =
            drop_on("unpack.exe", {"disk/slot1.sav"}, started::by_a_drop, "y\r\n");
        EXPECT_EQ(unpacked.status, 2);
        EXPECT_NE(unpacked.out.find("can't make a work folder"), std::string::npos) << unpacked.out;
        run_result packed = drop_on("pack.exe", {"disk/slot1.sav.bin"}, started::by_a_drop);
        EXPECT_EQ(packed.status, 2);
        EXPECT_EQ(packed.err, "compiling slot1.sav.bin\ncan't write slot1.sav\nno permission\n");
        EXPECT_EQ(tree(disk), (std::vector<std::string>{"slot1.sav", "slot1.sav.bin"}));
        EXPECT_EQ(read_file(disk + "/slot1.sav"), packed_save_of(plain));
    }
    EXPECT_EQ(umount2(disk.c_str(), MNT_DETACH), 0);
    if (!read_only)
        GTEST_SKIP() << "can't make the tmpfs read-only: " << std::strerror(errno);
}

struct code_page_case {
    const char* label;
    const char* locale;
    const char* save;
    bool packs; // false: the code page cannot write the save's name
};

void PrintTo(const code_page_case& c, std::ostream* out)
{
    *out << c.label;
}

class in_the_system_code_page : public drop_test,
                                public ::testing::WithParamInterface<code_page_case> {};

// Where corvane.exe runs in the system's code page, a name that code page
// writes goes round the loop (in 932 also one whose last letter has the
// byte of "\\" in it, before the closing quote). One it cannot write is
// unpacked by the save's short name, and not packed back: the new save
// would take that short name, so pack.exe says so and leaves the save.
TEST_P(in_the_system_code_page, names_it_holds_go_round_the_loop)
{
    const code_page_case& c = GetParam();
    if (!locale_exists(c.locale))
        GTEST_SKIP() << "no " << c.locale << " locale";
    use_the_system_code_page();
    const std::string save = c.save, data = save + ".bin";
    const bytes plain = save_like_bytes(4000, 9), old_save = packed_save_of(plain);
    make_folder(work + "/saves");
    write_file(work + "/saves/" + save, old_save);
    run_result unpacked =
        drop_on("unpack.exe", {"saves/" + save}, started::by_a_drop, "", c.locale);
    EXPECT_EQ(unpacked.status, 0) << unpacked.out;
    ASSERT_EQ(read_file(work + "/saves/" + data), plain);

    bytes edited = plain;
    edited[7] ^= 1;
    write_file(work + "/saves/" + data, edited);
    run_result packed = drop_on("pack.exe", {"saves/" + data}, started::by_a_drop, "", c.locale);
    if (c.packs) {
        EXPECT_EQ(packed.status, 0) << packed.out;
        EXPECT_EQ(read_file(work + "/saves/" + save), packed_save_of(edited));
    } else {
        EXPECT_EQ(packed.status, 2) << packed.out;
        EXPECT_NE(packed.out.find(save + ": corvane.exe cannot be given this name"),
                  std::string::npos)
            << packed.out;
        EXPECT_EQ(read_file(work + "/saves/" + save), old_save);
    }
    std::vector<std::string> files = {save, data};
    std::sort(files.begin(), files.end());
    EXPECT_EQ(tree(work + "/saves"), files);
}

INSTANTIATE_TEST_SUITE_P(
    code_pages, in_the_system_code_page,
    ::testing::Values(
        code_page_case{"japanese_in_932", "ja_JP.UTF-8",
                       "\xe3\x82\xb9\xe3\x83\xad\xe3\x83\x83\xe3\x83\x88 1.sav", true},
        // セーブソ: the second byte of ソ in 932 is 0x5c.
        code_page_case{"a_trail_byte_backslash_in_932", "ja_JP.UTF-8",
                       "\xe3\x82\xbb\xe3\x83\xbc\xe3\x83\x96\xe3\x82\xbd", true},
        code_page_case{"accented_in_1252", "en_US.UTF-8", "sauvegarde \xc3\xa9t\xc3\xa9.sav", true},
        code_page_case{"japanese_in_1252", "en_US.UTF-8",
                       "\xe3\x82\xb9\xe3\x83\xad\xe3\x83\x83\xe3\x83\x88 1.sav", false},
        code_page_case{"korean_in_932", "ja_JP.UTF-8", "\xec\xa0\x80\xec\x9e\xa5.sav", false}),
    [](const auto& info) { return std::string(info.param.label); });
