// The drop targets of the Windows zips, unpack.cmd and pack.cmd, as the
// zip holds them (CRLF line ends), beside the program under test, run by
// wine's cmd: as Explorer runs them for a file dropped on them (cmd /c,
// with the script's full path in CMDCMDLINE, which wine's cmd leaves to
// the environment) and as typed in a console.
#include "cli_support.h"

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

// The name file unpack.cmd leaves beside output.bin for pack.cmd.
constexpr char name_file[] = "corvane-last-save.txt";
// What cmd's pause prints in an English locale.
constexpr char pause_prompt[] = "Press any key to continue";

enum class started { from_a_console, by_a_drop };

class drop_test : public cli_fixture {
protected:
    void SetUp() override
    {
        cli_fixture::SetUp();
        if (!windows_target())
            GTEST_SKIP() << "the Windows zips' scripts";
        if (!locale_exists("en_US.UTF-8"))
            GTEST_SKIP() << "no en_US.UTF-8 locale";
        std::string program_folder = program().substr(0, program().rfind('/') + 1);
        make_folder(work + "/tools");
        write_file(work + "/tools/corvane.exe", read_file(program()));
        for (const char* script : {"unpack.cmd", "pack.cmd"}) {
            std::string zipped = program_folder + "zip/" + script;
            ASSERT_TRUE(file_exists(zipped)) << zipped << ": the zip's folder beside the program";
            write_file(work + "/tools/" + script, read_file(zipped));
        }
    }

    // The Windows name of a path below `work`.
    std::string windows_path(const std::string& relative) const
    {
        return on_target("Z:" + work + "/" + relative);
    }

    // Runs tools\SCRIPT with `argument` (a path below `work`, "/" between
    // folders; none when empty) in `locale`, with `input` as its standard
    // input.
    run_result run_script(const std::string& script, const std::string& argument, started how,
                          const std::string& input = "", const std::string& locale = "en_US.UTF-8")
    {
        std::vector<std::string> command = runner();
        command.insert(command.end(), {"cmd", "/c", "tools\\" + script});
        if (!argument.empty())
            command.push_back(on_target(argument));
        std::string drop_line = "C:\\windows\\system32\\cmd.exe /c \"\"" +
                                windows_path("tools/" + script) + "\" \"" + windows_path(argument) +
                                "\"\"";
        std::string input_path = path("input");
        write_file(input_path, bytes(input.begin(), input.end()));
        return run_command_with(command, [&] {
            int in = open(input_path.c_str(), O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0)
                _exit(125);
            close(in);
            unsetenv("LC_ALL");
            setenv("LANG", locale.c_str(), 1);
            if (how == started::by_a_drop)
                setenv("CMDCMDLINE", drop_line.c_str(), 1);
            else
                unsetenv("CMDCMDLINE");
        });
    }

    std::string text_at(const std::string& relative) { return text_of(work + "/" + relative); }
};

bool paused(const run_result& result)
{
    return result.out.find(pause_prompt) != std::string::npos;
}

bytes edited(bytes data)
{
    data.insert(data.end(), {'e', 'd', 'i', 't'});
    return data;
}

struct loop_case {
    const char* name;
    const char* folder; // below work, with its trailing "/"
    const char* save;
    started how;
};

void PrintTo(const loop_case& c, std::ostream* out)
{
    *out << c.name;
}

class edit_loop : public drop_test, public ::testing::WithParamInterface<loop_case> {};

} // namespace

// The whole loop: unpack.cmd unpacks the save into output.bin in its own
// folder and names it in the name file; pack.cmd, given no answer, packs
// the edited output.bin into the save it offers. A drop waits for a key at
// the end, a console run does not.
TEST_P(edit_loop, unpacks_beside_the_save_and_packs_back_into_it)
{
    const loop_case& c = GetParam();
    const std::string folder = c.folder, save = c.save;
    const bytes plain = save_like_bytes(5000, 3);
    make_folder(work + "/" + folder.substr(0, folder.size() - 1));
    write_file(work + "/" + folder + save, packed_save_of(plain));
    bool dropped = c.how == started::by_a_drop;

    run_result unpacked = run_script("unpack.cmd", folder + save, c.how, "\r\n");
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(unpacked.err, "decompiling " + save + "\n");
    EXPECT_EQ(paused(unpacked), dropped) << unpacked.out;
    EXPECT_EQ(read_file(work + "/" + folder + "output.bin"), plain);
    EXPECT_EQ(text_at(folder + name_file), save + "\r\n");

    write_file(work + "/" + folder + "output.bin", edited(plain));
    run_result packed = run_script("pack.cmd", folder + "output.bin", c.how, "");
    EXPECT_EQ(packed.status, 0);
    EXPECT_EQ(packed.err, "compiling output.bin\n");
    EXPECT_NE(packed.out.find("[" + save + "]"), std::string::npos) << packed.out;
    EXPECT_EQ(paused(packed), dropped) << packed.out;
    EXPECT_EQ(read_file(work + "/" + folder + save), packed_save_of(edited(plain)));
    EXPECT_EQ(tree(work + "/" + folder), (std::vector<std::string>{name_file, "output.bin", save}));
}

INSTANTIATE_TEST_SUITE_P(
    names, edit_loop,
    ::testing::Values(loop_case{"dropped", "saves/", "slot1.sav", started::by_a_drop},
                      loop_case{"from_a_console", "saves/", "slot1.sav", started::from_a_console},
                      loop_case{"spaces_dropped", "My Saves/", "slot 1.sav", started::by_a_drop},
                      // Characters that cmd would take as its own outside quotes. (Not
                      // "%": wine's cmd /c drops it from its command line, which Windows
                      // keeps.)
                      loop_case{"cmd_characters_dropped", "A&B (1)/", "slot^1 & 2 (b).sav",
                                started::by_a_drop}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(drop_test, pack_packs_into_the_name_typed_in_the_files_folder)
{
    const bytes plain = save_like_bytes(3000, 4), old_save = packed_save_of(plain);
    make_folder(work + "/saves");
    write_file(work + "/saves/slot1.sav", old_save);
    write_file(work + "/saves/" + name_file,
               {'s', 'l', 'o', 't', '1', '.', 's', 'a', 'v', '\r', '\n'});
    write_file(work + "/saves/data.bin", edited(plain));
    run_result result =
        run_script("pack.cmd", "saves/data.bin", started::by_a_drop, "slot2.sav\r\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "compiling data.bin\n");
    EXPECT_EQ(read_file(work + "/saves/slot2.sav"), packed_save_of(edited(plain)));
    EXPECT_EQ(read_file(work + "/saves/slot1.sav"), old_save);
}

// The program's failures come out of the scripts with its status, and a
// script with nothing to do says so with status 1; the name file is
// written only for a save that was unpacked.
TEST_F(drop_test, failures_pass_the_status_on_and_change_nothing)
{
    const bytes plain = save_like_bytes(3000, 5);
    bytes bad = packed_save_of(plain);
    bad.resize(bad.size() - 4);
    make_folder(work + "/saves");
    write_file(work + "/saves/bad.sav", bad);
    write_file(work + "/saves/data.bin", plain);
    const std::vector<std::string> files = {"bad.sav", "data.bin"};

    run_result damaged = run_script("unpack.cmd", "saves/bad.sav", started::by_a_drop, "\r\n");
    EXPECT_EQ(damaged.status, 2);
    EXPECT_EQ(damaged.err, "decompiling bad.sav\ncan't unpack bad.sav\nthe stream ends early\n");
    EXPECT_TRUE(paused(damaged)) << damaged.out;

    run_result missing = run_script("unpack.cmd", "saves/missing.sav", started::from_a_console);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "decompiling missing.sav\ncan't read missing.sav\nno such file\n");

    // No name offered and none typed; the file's own name.
    for (const char* answer : {"", "data.bin\r\n", "DATA.BIN\r\n"}) {
        run_result refused = run_script("pack.cmd", "saves/data.bin", started::by_a_drop, answer);
        EXPECT_EQ(refused.status, 1) << answer;
        EXPECT_EQ(refused.err, "") << answer;
        EXPECT_TRUE(paused(refused)) << refused.out;
    }
    for (const char* script : {"unpack.cmd", "pack.cmd"}) {
        run_result nothing = run_script(script, "", started::from_a_console);
        EXPECT_EQ(nothing.status, 1) << script;
        EXPECT_NE(nothing.out.find(script), std::string::npos) << nothing.out;
    }
    EXPECT_EQ(tree(work + "/saves"), files);
    EXPECT_EQ(read_file(work + "/saves/data.bin"), plain);
}

// A folder the program may not write (a read-only file system: the tests
// run as root, whom permission bits do not stop): both scripts show the
// program's "can't write" and pass its status on, and leave nothing.
TEST_F(drop_test, a_read_only_folder_fails_as_from_a_console)
{
    const std::string disk = work + "/disk";
    make_folder(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "can't mount a tmpfs here: " << std::strerror(errno);
    const bytes plain = save_like_bytes(3000, 6);
    write_file(disk + "/slot1.sav", packed_save_of(plain));
    write_file(disk + "/data.bin", plain);
    bool read_only = mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    if (read_only) {
        run_result unpacked =
            run_script("unpack.cmd", "disk/slot1.sav", started::by_a_drop, "\r\n");
        EXPECT_EQ(unpacked.status, 2);
        EXPECT_EQ(unpacked.err,
                  "decompiling slot1.sav\ncan't write output.bin\nno permission\n");
        EXPECT_TRUE(paused(unpacked)) << unpacked.out;
        run_result packed =
            run_script("pack.cmd", "disk/data.bin", started::from_a_console, "new.sav\r\n");
        EXPECT_EQ(packed.status, 2);
        EXPECT_EQ(packed.err, "compiling data.bin\ncan't write new.sav\nno permission\n");
        EXPECT_EQ(tree(disk), (std::vector<std::string>{"data.bin", "slot1.sav"}));
    }
    EXPECT_EQ(umount2(disk.c_str(), MNT_DETACH), 0);
    if (!read_only)
        GTEST_SKIP() << "can't make the tmpfs read-only: " << std::strerror(errno);
}

// A Japanese save in a Japanese folder, unpacked and packed back. Without a
// console wine's cmd cannot change its code page, so this runs where the
// system's code page (932) holds the name; the UTF-8 code page is the next
// test's.
TEST_F(drop_test, a_japanese_name_goes_round_the_loop)
{
    if (!locale_exists("ja_JP.UTF-8"))
        GTEST_SKIP() << "no ja_JP.UTF-8 locale";
    const std::string folder = "\xe3\x82\xbb\xe3\x83\xbc\xe3\x83\x96/";                // セーブ
    const std::string save = "\xe3\x82\xb9\xe3\x83\xad\xe3\x83\x83\xe3\x83\x88 1.sav"; // スロット
    const bytes plain = save_like_bytes(4000, 7);
    make_folder(work + "/" + folder.substr(0, folder.size() - 1));
    write_file(work + "/" + folder + save, packed_save_of(plain));
    run_result unpacked =
        run_script("unpack.cmd", folder + save, started::by_a_drop, "\r\n", "ja_JP.UTF-8");
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(unpacked.err, "decompiling " + save + "\n");
    EXPECT_EQ(read_file(work + "/" + folder + "output.bin"), plain);
    write_file(work + "/" + folder + "output.bin", edited(plain));
    run_result packed =
        run_script("pack.cmd", folder + "output.bin", started::by_a_drop, "", "ja_JP.UTF-8");
    EXPECT_EQ(packed.status, 0);
    EXPECT_EQ(packed.err, "compiling output.bin\n");
    EXPECT_EQ(read_file(work + "/" + folder + save), packed_save_of(edited(plain)));
}

// With a console (a terminal, here script(1)'s), unpack.cmd switches it to
// the UTF-8 code page, so the name file holds a Japanese name as UTF-8 in
// an English locale, whose own code page (437) has no Japanese.
TEST_F(drop_test, on_a_console_the_name_file_is_written_as_utf_8)
{
    if (access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "no script(1) to give cmd a terminal";
    const std::string save = "\xe3\x82\xb9\xe3\x83\xad\xe3\x83\x83\xe3\x83\x88.sav"; // スロット
    const bytes plain = save_like_bytes(2000, 8);
    make_folder(work + "/saves");
    write_file(work + "/saves/" + save, packed_save_of(plain));
    std::string line;
    for (const std::string& word : runner())
        line += word + " ";
    line += "cmd /c \"tools\\\\unpack.cmd\" \"saves\\\\" + save + "\"";
    run_result result = run_command_with({"script", "-qec", line, "/dev/null"}, [] {
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0)
            _exit(125);
        close(in);
        unsetenv("LC_ALL");
        setenv("LANG", "en_US.UTF-8", 1);
        unsetenv("CMDCMDLINE");
    });
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(read_file(work + "/saves/output.bin"), plain);
    EXPECT_EQ(text_at(std::string("saves/") + name_file), save + "\r\n");
}
