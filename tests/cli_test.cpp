// Runs the built program in a fresh folder and checks what it prints, its
// exit status and the files it leaves.
#include "cli_support.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Each case puts its input files in `work`, lets the fixture run the program there, and compares
// the exit status, the messages and the files left behind with exact expectations. A table drives
// the plain command lines, all starting from one set of files, while the later tests arrange
// conditions the table cannot express: runs racing each other, a umask, odd names, special files,
// a small mounted disk, false length claims and an input cut short. File lists are compared whole,
// so a stray temporary file fails a case just as a missing output does. Inputs must be in place
// before the run starts, and a run must be finished before its files are read.
class cli_test : public cli_fixture {};

namespace {

// The files every case starts with.
struct fixtures {
    // The members are built in the order they are declared, and later ones read earlier ones, so
    // `plain` has to stay ahead of `packed`, and `packed` ahead of `bad` and `packed_of_packed`.
    bytes plain = save_like_bytes(3000, 42);
    bytes packed = packed_save_of(plain);
    // The last four bytes are missing, which is what makes the program report that the stream ends
    // early.
    bytes bad = bytes(packed.begin(), packed.end() - 4);
    bytes noise = random_bytes(200000, 42);
    // Packing does not refuse an input that is already packed; it packs it once more, and the case
    // whose first input is packed.sav expects this result.
    bytes packed_of_packed = packed_save_of(packed);
};

// The entries are written as tree() gives them, folders with a trailing "/". They must match what
// the table test creates before its run: a file added there and not here fails every case that is
// not skipped.
const std::vector<std::string> fixture_tree = {"bad.sav",   "data/",      "data/slot1/",
                                               "noise.bin", "packed.sav", "plain.bin"};

struct cli_case {
    const char* name;
    std::vector<std::string> arguments;
    // True when the usage text must appear on standard output; otherwise standard output must be
    // empty.
    bool usage;
    // The whole error output, not a part of it. It is written with "/" and passed through
    // on_target() before it is compared.
    std::string err;
    // In the table, 0 goes with a finished operation and also with usage shown because no
    // operation was named, 1 with a command line that is not accepted, and 2 with an operation
    // that failed.
    int status;
    // New files and what they must hold: "plain", "packed" or "packed_of_packed".
    std::map<std::string, std::string> made;
    // Folders are not worked out from the paths in `made`, so each level has to be listed:
    // "Saves/New/x.sav" needs both "Saves/" and "Saves/New/".
    std::vector<std::string> new_folders = {};
    bool posix_only = false; // /dev/full
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay in the
// same namespace as cli_case. Without it a failing case would be shown as the raw bytes of the
// struct.
void PrintTo(const cli_case& c, std::ostream* out)
{
    *out << c.name;
}

class cli_table : public cli_test, public ::testing::WithParamInterface<cli_case> {};

} // namespace

TEST_P(cli_table, prints_exits_and_leaves_the_expected_files)
{
    const cli_case& c = GetParam();
    if (c.posix_only && windows_target())
        GTEST_SKIP() << "a POSIX device";
    fixtures f;
    write_file(work + "/plain.bin", f.plain);
    write_file(work + "/packed.sav", f.packed);
    write_file(work + "/bad.sav", f.bad);
    write_file(work + "/noise.bin", f.noise);
    ASSERT_EQ(mkdir((work + "/data").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((work + "/data/slot1").c_str(), 0777), 0);

    std::vector<std::string> arguments;
    // Options pass through here as well as paths; only what the target writes differently changes,
    // so "data/slot1" reaches a Windows build with a backslash.
    for (const std::string& argument : c.arguments)
        arguments.push_back(on_target(argument));
    run_result result = run(arguments);
    EXPECT_EQ(result.status, c.status);
    if (c.usage)
        EXPECT_TRUE(is_usage(result.out)) << result.out;
    else
        EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, on_target(c.err));

    std::vector<std::string> expected = fixture_tree;
    for (const auto& made : c.made)
        expected.push_back(as_created(made.first));
    for (const std::string& folder : c.new_folders)
        expected.push_back(as_created(folder));
    // Sorting comes after as_created() because that can change the order. "Saves/" stands before
    // "bad.sav" in byte order, but its Windows form "saves/" belongs after "plain.bin".
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(work), expected);

    // The map points into `f`, which outlives it. A content name in the table that is not one of
    // these three makes at() throw, so a misspelt name fails the case instead of passing
    // unnoticed.
    const std::map<std::string, const bytes*> contents = {
        {"plain", &f.plain}, {"packed", &f.packed}, {"packed_of_packed", &f.packed_of_packed}};
    for (const auto& made : c.made) {
        std::string file = work + "/" + as_created(made.first);
        // A file that is absent has already failed the tree comparison above, so contents are
        // compared only where there are some.
        if (file_exists(file)) {
            EXPECT_EQ(read_file(file), *contents.at(made.second)) << made.first;
        }
    }
    // The inputs are never touched.
    EXPECT_EQ(read_file(work + "/packed.sav"), f.packed);
    EXPECT_EQ(read_file(work + "/plain.bin"), f.plain);
}

INSTANTIATE_TEST_SUITE_P(
    command_lines, cli_table,
    ::testing::Values(
        cli_case{"no_arguments", {}, true, "", 0, {}},
        cli_case{"no_operation", {"-out", "x.sav"}, true, "", 0, {}},
        cli_case{"out_takes_the_next_argument", {"-out", "-compile", "plain.bin"}, true, "", 0, {}},
        cli_case{"option_in_another_case", {"-Decompile", "packed.sav"}, true, "", 1, {}},
        cli_case{"option_with_two_dashes", {"--decompile", "packed.sav"}, true, "", 1, {}},
        cli_case{"abbreviated_option", {"-decomp", "packed.sav"}, true, "", 1, {}},
        cli_case{"lone_dash", {"-", "packed.sav"}, true, "", 1, {}},
        cli_case{"out_without_value", {"-compile", "plain.bin", "-out"}, true, "", 1, {}},
        cli_case{"compile_without_input", {"-compile"}, true, "", 1, {}},
        cli_case{"decompile_without_input", {"-decompile", "-out", "x.sav"}, true, "", 1, {}},
        cli_case{"compile",
                 {"-compile", "plain.bin", "-out", "new.sav"},
                 false,
                 "compiling plain.bin\n",
                 0,
                 {{"new.sav", "packed"}}},
        cli_case{"compile_to_the_default_output",
                 {"-compile", "plain.bin"},
                 false,
                 "compiling plain.bin\n",
                 0,
                 {{"output.bin", "packed"}}},
        cli_case{"decompile",
                 {"-decompile", "packed.sav"},
                 false,
                 "decompiling packed.sav\n",
                 0,
                 {{"output.bin", "plain"}}},
        cli_case{"later_inputs_are_ignored",
                 {"-decompile", "packed.sav", "missing.sav"},
                 false,
                 "decompiling packed.sav\n",
                 0,
                 {{"output.bin", "plain"}}},
        cli_case{"the_first_input_counts_wherever_the_flag_stands",
                 {"packed.sav", "-compile", "plain.bin"},
                 false,
                 "compiling packed.sav\n",
                 0,
                 {{"output.bin", "packed_of_packed"}}},
        cli_case{"decompile_wins",
                 {"-compile", "-decompile", "packed.sav"},
                 false,
                 "decompiling packed.sav\n",
                 0,
                 {{"output.bin", "plain"}}},
        cli_case{"decompile_ignores_out",
                 {"-decompile", "packed.sav", "-out", "x.sav"},
                 false,
                 "decompiling packed.sav\n",
                 0,
                 {{"output.bin", "plain"}}},
        cli_case{"the_first_out_wins",
                 {"-out", "one.sav", "-out", "two.sav", "-compile", "plain.bin"},
                 false,
                 "compiling plain.bin\n",
                 0,
                 {{"one.sav", "packed"}}},
        // A name of digits alone is a file like any other, not the
        // descriptor that /dev/fd/1 names.
        cli_case{"an_output_named_by_digits_is_a_file",
                 {"-compile", "plain.bin", "-out", "1"},
                 false,
                 "compiling plain.bin\n",
                 0,
                 {{"1", "packed"}}},
        cli_case{"missing_folders_are_created",
                 {"-compile", "plain.bin", "-out", "Saves/New/x.sav"},
                 false,
                 "compiling plain.bin\n",
                 0,
                 {{"Saves/New/x.sav", "packed"}},
                 {"Saves/", "Saves/New/"}},
        cli_case{"missing_input",
                 {"-decompile", "missing.sav"},
                 false,
                 "decompiling missing.sav\ncan't read missing.sav\nno such file\n",
                 2,
                 {}},
        cli_case{"input_is_a_folder",
                 {"-compile", "data", "-out", "x.sav"},
                 false,
                 "compiling data\ncan't read data\na folder\n",
                 2,
                 {}},
        cli_case{"damaged_input",
                 {"-decompile", "bad.sav"},
                 false,
                 "decompiling bad.sav\ncan't unpack bad.sav\nthe stream ends early\n",
                 2,
                 {}},
        cli_case{
            "output_is_a_folder",
            {"-compile", "plain.bin", "-out", "data/slot1"},
            false,
            "compiling plain.bin\ncan't write data/slot1\na folder stands at the output path\n",
            2,
            {}},
        cli_case{"output_names_no_file",
                 {"-compile", "plain.bin", "-out", "nodir/"},
                 false,
                 "compiling plain.bin\ncan't write nodir/\nthe output path names no file\n",
                 2,
                 {}},
        cli_case{"output_names_no_file_below_missing_folders",
                 {"-compile", "plain.bin", "-out", "Saves/New/"},
                 false,
                 "compiling plain.bin\ncan't write Saves/New/\nthe output path names no file\n",
                 2,
                 {}},
        cli_case{"output_names_no_file_below_an_existing_folder",
                 {"-compile", "plain.bin", "-out", "data/new/"},
                 false,
                 "compiling plain.bin\ncan't write data/new/\nthe output path names no file\n",
                 2,
                 {}},
        cli_case{"output_below_a_file",
                 {"-compile", "plain.bin", "-out", "plain.bin/x.sav"},
                 false,
                 "compiling plain.bin\ncan't write plain.bin/x.sav\na file stands where a folder "
                 "should be\n",
                 2,
                 {}},
        cli_case{"full_device",
                 {"-compile", "plain.bin", "-out", "/dev/full"},
                 false,
                 "compiling plain.bin\ncan't write /dev/full\nno space left\n",
                 2,
                 {},
                 {},
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// Scripts start several runs at once into the same new folders: a folder
// that another run makes first is no failure. Eight runs start together,
// released by one pipe, into folders six deep, round after round.
TEST_F(cli_test, runs_started_together_into_the_same_missing_folders_all_succeed)
{
    const bytes plain = save_like_bytes(3000, 42);
    const bytes packed = packed_save_of(plain);
    write_file(work + "/plain.bin", plain);
    // Thirty rounds make 240 runs, which gives the race many chances to show; under an emulator
    // two rounds make 16.
    const int together = 8, rounds = emulated() ? 2 : 30;
    for (int round = 0; round < rounds; ++round) {
        // Every round has its own top folder, r0, r1 and so on, because the race exists only while
        // none of the folders are there yet.
        const std::string folders = "r" + std::to_string(round) + "/a/b/c/d/e/";
        int release[2];
        ASSERT_EQ(pipe(release), 0);
        std::vector<pid_t> children;
        std::vector<std::string> errs;
        // Each run writes its messages to a file of its own so that they can be told apart. All
        // the names are stored before the first child starts, since growing the vector later could
        // move the strings and leave the `err` pointers taken below dangling.
        for (int i = 0; i < together; ++i)
            errs.push_back(path("err" + std::to_string(i)));
        for (int i = 0; i < together; ++i) {
            const char* err = errs[std::size_t(i)].c_str();
            const int wait_end = release[0], other_end = release[1];
            children.push_back(start_with(
                {"-compile", "plain.bin", "-out", on_target(folders + std::to_string(i) + ".sav")},
                [err, wait_end, other_end] {
                    // The child sends its errors to its own file, closes its copy of the pipe's
                    // writing end, and then blocks in read() until the pipe reports end of file.
                    // That comes only when no process holds a writing end any more, so a child
                    // that kept its copy would wait for itself forever. A step that fails ends the
                    // child with 125, which the status check below reports. A plain char pointer
                    // is captured so that nothing needs allocating after fork().
                    int own = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0666);
                    char byte;
                    if (own < 0 || dup2(own, 2) < 0 || close(other_end) != 0 ||
                        read(wait_end, &byte, 1) != 0)
                        _exit(125);
                    close(wait_end);
                }));
        }
        ASSERT_EQ(close(release[0]), 0);
        // The parent's copy is the last writing end, so closing it gives all waiting children end
        // of file together. Writing a byte instead would wake only the one child that read it.
        ASSERT_EQ(close(release[1]), 0); // all start now
        for (int i = 0; i < together; ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + ", run " + std::to_string(i));
            run_result result = finish(children[std::size_t(i)]);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(lines_of(text_of(errs[std::size_t(i)])), "compiling plain.bin\n");
            EXPECT_EQ(read_file(work + "/" + as_created(folders + std::to_string(i) + ".sav")),
                      packed);
        }
        // The checks on the runs do not stop the test by themselves; this ends it after the first
        // bad round, with all eight runs of that round already reaped.
        if (HasFailure())
            break;
    }
}

// A new save and the folders made for it take the umask of the run, set
// here so that a runner's umask of 0 cannot hide one that is ignored.
TEST_F(cli_test, a_new_save_and_its_folders_take_the_umask)
{
    if (windows_target())
        GTEST_SKIP() << "POSIX permission bits";
    write_file(work + "/plain.bin", save_like_bytes(3000, 42));
    // With 027 the file must come out as 0640 and the folders as 0750; with 002 as 0664 and 0775.
    // Two masks show that the modes follow the mask and are not fixed values. The folder name uses
    // the mask in decimal, so 027 gives "m23".
    for (mode_t mask : {mode_t(027), mode_t(002)}) {
        SCOPED_TRACE(mask);
        const std::string folder = "m" + std::to_string(mask);
        // The mask is set in the child, after the fork, so the test process keeps its own for the
        // files it creates itself.
        run_result result = run_with({"-compile", "plain.bin", "-out", folder + "/sub/x.sav"},
                                     [mask] { umask(mask); });
        ASSERT_EQ(result.status, 0);
        struct stat file {};
        ASSERT_EQ(stat((work + "/" + folder + "/sub/x.sav").c_str(), &file), 0);
        EXPECT_EQ(file.st_mode & 0777, 0666 & ~mask);
        // Both levels are missing before the run, so the outer folder and the one inside it are
        // each made by the program and each has to follow the mask.
        for (const std::string& made : {folder, folder + "/sub"}) {
            ASSERT_EQ(stat((work + "/" + made).c_str(), &file), 0);
            EXPECT_EQ(file.st_mode & 0777, 0777 & ~mask) << made;
        }
    }
}

TEST_F(cli_test, a_name_too_long_for_the_file_system_cannot_be_written)
{
    write_file(work + "/plain.bin", save_like_bytes(100, 1));
    // 300 bytes is over the 255 that common Linux file systems allow for one name, yet the path as
    // a whole stays short, so it is the name that gets refused.
    std::string name(300, 'n');
    run_result result = run({"-compile", "plain.bin", "-out", name});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "compiling plain.bin\ncan't write " + name + "\nname too long\n");
    EXPECT_EQ(tree(work), std::vector<std::string>{"plain.bin"});
}

TEST_F(cli_test, a_path_too_long_to_split_fails_without_a_bug_report)
{
    write_file(work + "/plain.bin", save_like_bytes(100, 1));
    // The folder part alone is already PATH_MAX characters long, so the whole path is over the
    // limit whatever the limit is on this system.
    std::string path = on_target(std::string(PATH_MAX, 'd') + "/x.sav");
    run_result result = run({"-compile", "plain.bin", "-out", path});
    EXPECT_EQ(result.status, 2);
    // The message would be longer than a message line may be, so only the
    // status tells: its cause alone would not say what failed.
    EXPECT_EQ(result.err, "compiling plain.bin\n");
    EXPECT_EQ(tree(work), std::vector<std::string>{"plain.bin"});
}

TEST_F(cli_test, an_input_that_is_a_fifo_or_a_device_cannot_be_read)
{
    if (windows_target())
        GTEST_SKIP() << "POSIX special files";
    ASSERT_EQ(mkfifo((work + "/fifo").c_str(), 0666), 0);
    // Each of these would go wrong if simply opened and read: a FIFO without a writer blocks the
    // open, /dev/zero never ends, and /dev/null looks like an empty file.
    for (const char* input : {"fifo", "/dev/zero", "/dev/null"}) {
        run_result result = run({"-decompile", input});
        EXPECT_EQ(result.status, 2) << input;
        EXPECT_EQ(result.err, std::string("decompiling ") + input + "\ncan't read " + input +
                                  "\nnot a regular file\n");
    }
    EXPECT_EQ(tree(work), std::vector<std::string>{"fifo"});
}

TEST_F(cli_test, packing_a_large_file_onto_itself_leaves_it_unchanged)
{
    bytes large = save_like_bytes(1 << 20, 5);
    write_file(work + "/big.sav", large);
    // Input and output are the same file here. Exit status 2 alone would not show that the input
    // survived, so its megabyte is compared in full afterwards.
    run_result result = run({"-compile", "big.sav", "-out", "big.sav"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "compiling big.sav\ncan't write big.sav\nthe output is the run's own input\n");
    EXPECT_EQ(read_file(work + "/big.sav"), large);
    EXPECT_EQ(tree(work), std::vector<std::string>{"big.sav"});
}

namespace {

// A small file system of the test's own (CI runs as root, and mounting
// works there): a place where the disk really fills up or is read-only.
class small_disk_test : public cli_test {
protected:
    void SetUp() override
    {
        // The base class goes first because `disk` is built from `work`. A skip below leaves only
        // SetUp(): the test body is not run, but TearDown() still is.
        cli_test::SetUp();
        if (windows_target())
            GTEST_SKIP() << "a POSIX mount";
        disk = work + "/disk";
        make_folder(disk);
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "can't mount a tmpfs here: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override
    {
        // A mount point cannot be removed as a folder, so the mount goes before the base class
        // tears down. The flag covers tests skipped before or at the mount, where there is nothing
        // to unmount. MNT_DETACH detaches the disk even if something still holds a file on it.
        if (mounted_) {
            EXPECT_EQ(umount2(disk.c_str(), MNT_DETACH), 0);
        }
        cli_test::TearDown();
    }

    std::string disk;

private:
    bool mounted_ = false;
};

} // namespace

TEST_F(small_disk_test, a_full_disk_leaves_the_old_file_and_no_temporary_one)
{
    const bytes old_content = save_like_bytes(1000, 1);
    write_file(disk + "/slot.sav", old_content);
    write_file(work + "/noise.bin", random_bytes(400000, 2)); // packs to more than the disk holds
    run_result result = run({"-compile", "noise.bin", "-out", "disk/slot.sav"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "compiling noise.bin\ncan't write disk/slot.sav\nno space left\n");
    EXPECT_EQ(read_file(disk + "/slot.sav"), old_content);
    // The old file must be the only entry, so a partly written temporary file left on the full
    // disk would fail here.
    EXPECT_EQ(folder_entries(disk), std::vector<std::string>{"slot.sav"});
}

// A large save is unpacked into its output's own pages, which are taken
// on the disk before it is decoded. A disk without room for them has the
// output written as it is decoded instead, and without room for that the
// run fails with the old output kept: with "can't write" where the save is
// sound, with "can't unpack" where it proves damaged at its end.
TEST_F(small_disk_test, a_large_save_the_disk_has_no_room_for_fails_with_the_old_output_kept)
{
    const bytes old_content = save_like_bytes(1000, 1);
    bytes packed = packed_save_of(save_like_bytes(6 << 20, 2));
    write_file(work + "/large.sav", packed);
    // large.sav is already written at this point, so the extra byte ends up in damaged.sav only.
    packed.push_back(0); // a byte after the end marker
    write_file(work + "/damaged.sav", packed);
    const std::string outside = work;
    for (const char* save : {"large.sav", "damaged.sav"}) {
        SCOPED_TRACE(save);
        write_file(disk + "/output.bin", old_content);
        // Unpacking ignores -out and writes output.bin in the folder the program runs in, so the
        // run has to take place on the small disk itself. `work` is set back straight after the
        // run, before anything is checked, and the input is reached through "../" because it lies
        // outside the disk.
        work = disk;
        run_result result = run({"-decompile", std::string("../") + save});
        work = outside;
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "decompiling ../" + std::string(save) +
                                  (save == std::string("large.sav") ? "\ncan't write output.bin\nno space left\n"
                                                                    : "\ncan't unpack ../" +
                                                                          std::string(save) + "\nextra bytes after the stream\n"));
        EXPECT_EQ(read_file(disk + "/output.bin"), old_content);
        EXPECT_EQ(folder_entries(disk), std::vector<std::string>{"output.bin"});
    }
}

// A header may claim more than its stream holds; the output then holds the
// bytes decoded. A disk with room for those but not for the claim takes
// them written as they come, since the claimed length cannot be reserved.
TEST_F(small_disk_test, a_claim_beyond_the_disk_is_written_as_the_data_is)
{
    // The disk grows from 256 KiB to 8 MiB: enough for the 1 MiB of real data, far too little for
    // the 64 MiB claimed below.
    ASSERT_EQ(mount("tmpfs", disk.c_str(), nullptr, MS_REMOUNT, "size=8m"), 0);
    const bytes plain = random_bytes(std::size_t(1) << 20, 31);
    bytes packed = packed_save_of(plain);
    // The claimed length stands at byte 8 of the header, low byte first, so 64 MiB (0x04000000) is
    // stored as 00 00 00 04. The stream after the header is left as it was.
    store_le32(packed, 8, std::uint32_t(64) << 20);
    write_file(work + "/claim.sav", packed);
    write_file(disk + "/output.bin", {'o', 'l', 'd'});
    const std::string outside = work;
    work = disk;
    run_result result = run({"-decompile", "../claim.sav"});
    work = outside;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "decompiling ../claim.sav\n");
    EXPECT_EQ(read_file(disk + "/output.bin"), plain);
    EXPECT_EQ(folder_entries(disk), std::vector<std::string>{"output.bin"});
}

TEST_F(small_disk_test, a_read_only_disk_leaves_the_old_file)
{
    const bytes old_content = save_like_bytes(1000, 1);
    write_file(disk + "/slot.sav", old_content);
    write_file(work + "/plain.bin", save_like_bytes(500, 2));
    // The disk is made read-only only now, because the old file had to be written to it first.
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256k"), 0);
    run_result result = run({"-compile", "plain.bin", "-out", "disk/slot.sav"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "compiling plain.bin\ncan't write disk/slot.sav\nread-only file system\n");
    EXPECT_EQ(read_file(disk + "/slot.sav"), old_content);
    EXPECT_EQ(folder_entries(disk), std::vector<std::string>{"slot.sav"});
}

TEST_F(cli_test, a_header_claiming_4_gib_costs_no_4_gib)
{
    bytes plain = save_like_bytes(5000, 8);
    bytes packed = packed_save_of(plain);
    // This claims 4 GiB less one byte, the largest length the field can hold, for a stream that
    // unpacks to 5000 bytes.
    store_le32(packed, 8, 0xFFFFFFFFu);
    write_file(work + "/huge.sav", packed);
    // Under a 1 GiB address-space limit a 4 GiB buffer cannot even be had.
    // The limit is left off where it cannot hold: for a program built with
    // AddressSanitizer, whose shadow memory alone is larger, and under an
    // emulator.
    long limit = std::getenv("CORVANE_ASAN") || emulated() ? 0 : 1l << 30;
    run_result result = run({"-decompile", "huge.sav"}, limit);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "decompiling huge.sav\n");
    EXPECT_EQ(read_file(work + "/output.bin"), plain);
}

// Another process cuts the input short while its stored payload is being
// written out straight from the mapping.
TEST_F(cli_test, an_input_cut_short_while_it_is_written_out_fails_without_output)
{
    if (windows_target())
        GTEST_SKIP() << "a POSIX mapping";
    // The payload is 256 MiB so that writing it out lasts long enough for the cut to fall in the
    // middle.
    const std::size_t payload = std::size_t(256) << 20;
    bytes stored(12 + payload, 's');
    store_le32(stored, 8, std::uint32_t(payload));
    write_file(work + "/stored.sav", stored);

    const std::string input = work + "/stored.sav";
    // The cut is made once the temporary output appears, when the program has already accepted the
    // input at its full length. Only 4096 bytes remain, so the mapped pages beyond them have no
    // file behind them any more. The run must still end with its own message and status 2; one
    // ended by a signal would show a negative status.
    pid_t child = start_and_when_writing(
        {"-decompile", "stored.sav"}, [&](pid_t) { EXPECT_EQ(truncate(input.c_str(), 4096), 0); });
    run_result result = finish(child);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "decompiling stored.sav\ncan't read stored.sav\ncut short while read\n");
    // Neither output.bin nor the temporary output that triggered the cut may remain.
    EXPECT_EQ(tree(work), std::vector<std::string>{"stored.sav"});
}
