// Replaces a save on a file system that loses what was not synced, cuts the
// power at each of the program's file-system calls in turn and after the
// run, and looks at what came back after the reboot (the backing folder):
// the save holds its old bytes or the complete new file, never less.
#include "cli_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One mount of the power-cut file system. Its backing folder is what
// survives the cut.
class power_cut_mount {
public:
    power_cut_mount() = default;
    ~power_cut_mount() { stop(); }
    power_cut_mount(const power_cut_mount&) = delete;
    power_cut_mount& operator=(const power_cut_mount&) = delete;

    // Mounts `backing` at `mount_point`; the power goes at call `cut_at`,
    // or, with 0, only on cut(). With `unordered_entries`, changes to a
    // folder's entries are lost at the cut unless the folder was synced
    // since. With `without_fallocate`, it refuses to give a file room ahead
    // of its data. False, with the reason in `why`, when the mount is
    // refused.
    bool start(const std::string& backing, const std::string& mount_point, long cut_at,
               std::string& why, bool unordered_entries = false, bool without_fallocate = false);
    // Cuts the power unless it already went; says when it went.
    std::string cut() { return command("cut"); }
    std::string command(const char* line);
    std::string errors() const;
    // Unmounts and waits for the file system to end, which must be a
    // clean end unless `expect_a_clean_end` is false.
    void stop(bool expect_a_clean_end = true);

private:
    pid_t pid_ = -1;
    // What the file system wrote on standard error, shown when it fails.
    int errors_ = -1;
    FILE* commands_ = nullptr;
    FILE* replies_ = nullptr;
};

bool power_cut_mount::start(const std::string& backing, const std::string& mount_point, long cut_at,
                            std::string& why, bool unordered_entries, bool without_fallocate)
{
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        return false;
    }
    char errors_path[] = "/tmp/power-cut-errors-XXXXXX";
    int error_fd = mkstemp(errors_path);
    unlink(errors_path);
    errors_ = error_fd;
    std::string cut_argument = std::to_string(cut_at);
    std::vector<const char*> argv = {POWER_CUT_FS};
    if (cut_at > 0) {
        argv.push_back("--cut-at");
        argv.push_back(cut_argument.c_str());
    }
    if (unordered_entries)
        argv.push_back("--unordered-entries");
    if (without_fallocate)
        argv.push_back("--without-fallocate");
    argv.push_back(backing.c_str());
    argv.push_back(mount_point.c_str());
    argv.push_back(nullptr);

    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        if (dup2(to_child[0], 0) < 0 || dup2(from_child[1], 1) < 0 || dup2(error_fd, 2) < 0)
            _exit(125);
        execv(argv[0], const_cast<char**>(argv.data()));
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    commands_ = fdopen(to_child[1], "w");
    replies_ = fdopen(from_child[0], "r");
    if (pid_ < 0 || !commands_ || !replies_) {
        why = "can't start the file system";
        return false;
    }
    char line[256];
    if (std::fgets(line, sizeof line, replies_) && std::strcmp(line, "mounted\n") == 0)
        return true;
    why = errors();
    stop(false);
    if (why.empty())
        why = "the file system ended without a word";
    return false;
}

std::string power_cut_mount::errors() const
{
    std::string text;
    char part[256];
    ssize_t got;
    while (errors_ >= 0 &&
           (got = pread(errors_, part, sizeof part, static_cast<off_t>(text.size()))) > 0)
        text.append(part, static_cast<std::size_t>(got));
    return text;
}

std::string power_cut_mount::command(const char* line)
{
    char reply[512] = "";
    EXPECT_GE(std::fprintf(commands_, "%s\n", line), 0);
    EXPECT_EQ(std::fflush(commands_), 0);
    EXPECT_NE(std::fgets(reply, sizeof reply, replies_), nullptr) << "no reply to " << line;
    return std::string(reply, std::strcspn(reply, "\n"));
}

void power_cut_mount::stop(bool expect_a_clean_end)
{
    // The end of its commands makes the file system unmount and end.
    if (commands_)
        std::fclose(commands_);
    commands_ = nullptr;
    if (pid_ > 0) {
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        if (expect_a_clean_end) {
            EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3))
                << "the file system ended with status " << status << ", saying: " << errors();
        }
    }
    pid_ = -1;
    if (errors_ >= 0)
        close(errors_);
    errors_ = -1;
    if (replies_)
        std::fclose(replies_);
    replies_ = nullptr;
}

// The program runs in the mount; the backing folder beside it is what a
// reboot brings back.
class power_cut_test : public cli_fixture {
protected:
    void SetUp() override
    {
        cli_fixture::SetUp();
        backing = path("backing");
        make_folder(backing);
        make_folder(path("mount"));
        work = path("mount");
        power_cut_mount probe;
        std::string why;
        if (!probe.start(backing, work, 0, why))
            GTEST_SKIP() << "can't mount the power-cut file system (it needs /dev/fuse and root): "
                         << why;
    }

    // The backing folder holding just `files`.
    void lay_out(const std::vector<std::pair<std::string, bytes>>& files)
    {
        remove_tree(backing);
        make_folder(backing);
        for (const auto& file : files)
            write_file(backing + "/" + file.first, file.second);
    }

    std::string backing;
};

TEST_F(power_cut_test, file_system_keeps_synced_writes_and_drops_the_others)
{
    const bytes synced = random_bytes(10000, 1), unsynced = random_bytes(7000, 2);
    {
        power_cut_mount mount;
        std::string why;
        ASSERT_TRUE(mount.start(backing, work, 0, why)) << why;
        write_file(work + "/synced.bin", synced);
        int fd = open((work + "/synced.bin").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fsync(fd), 0);
        EXPECT_EQ(close(fd), 0);
        write_file(work + "/unsynced.bin", unsynced);
        // Programs on the mount see their writes; the disk does not have them.
        EXPECT_EQ(read_file(work + "/unsynced.bin"), unsynced);
        struct stat status;
        ASSERT_EQ(stat((work + "/unsynced.bin").c_str(), &status), 0);
        EXPECT_EQ(status.st_size, off_t(unsynced.size()));
        EXPECT_EQ(read_file(backing + "/unsynced.bin"), bytes());
        // A rename is durable at once, and its data goes with it.
        ASSERT_EQ(rename((work + "/unsynced.bin").c_str(), (work + "/moved.bin").c_str()), 0);
        EXPECT_EQ(read_file(work + "/moved.bin"), unsynced);

        EXPECT_EQ(mount.cut().rfind("cut after ", 0), 0u);
        EXPECT_NE(stat((work + "/synced.bin").c_str(), &status), 0);
        EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(tree(backing), (std::vector<std::string>{"moved.bin", "synced.bin"}));
    EXPECT_EQ(read_file(backing + "/synced.bin"), synced);
    EXPECT_EQ(read_file(backing + "/moved.bin"), bytes());

    // Cut at a given call: that call fails already, and so does every later one.
    {
        power_cut_mount mount;
        std::string why;
        ASSERT_TRUE(mount.start(backing, work, 1, why)) << why;
        struct stat status;
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_NE(stat((work + "/synced.bin").c_str(), &status), 0);
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(mount.cut(), "cut at call 1: getattr /synced.bin");
    }
    // Unmounted without a cut, as at a clean shutdown, pending data is written.
    {
        power_cut_mount mount;
        std::string why;
        ASSERT_TRUE(mount.start(backing, work, 0, why)) << why;
        write_file(work + "/moved.bin", synced);
    }
    EXPECT_EQ(read_file(backing + "/moved.bin"), synced);
}

// A large save is decoded into its new file's pages where the file system
// gives the file its room first; where it refuses, the save is written as
// before, new or over an old one.
TEST_F(power_cut_test, a_file_system_without_fallocate_has_a_large_save_written_as_before)
{
    const bytes data = save_like_bytes(std::size_t(5) << 20, 7);
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "replacing" : "new");
        lay_out({{"slot1.sav", packed_save_of(data)}});
        if (existing)
            write_file(backing + "/output.bin", {'o', 'l', 'd'});
        power_cut_mount mount;
        std::string why;
        ASSERT_TRUE(mount.start(backing, work, 0, why, false, true)) << why;
        run_result result = run({"-decompile", "slot1.sav"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "decompiling slot1.sav\n");
        EXPECT_EQ(read_file(work + "/output.bin"), data);
        EXPECT_EQ(tree(work), (std::vector<std::string>{"output.bin", "slot1.sav"}));
    }
}

struct replace_case {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    std::string save;    // the file the run replaces
    bool packing;        // the new save is the input packed; otherwise unpacked
    std::size_t size;    // of the unpacked data
    bool stored = false; // the input holds the data as it is, after its header
};

void PrintTo(const replace_case& c, std::ostream* out)
{
    *out << c.name;
}

// What the file system keeps of the folders' entries at a cut.
struct entries_mode {
    const char* name;
    bool unordered; // lost unless the folder was synced since
};

void PrintTo(const entries_mode& m, std::ostream* out)
{
    *out << m.name;
}

class power_cut_replace
    : public power_cut_test,
      public ::testing::WithParamInterface<std::tuple<replace_case, entries_mode>> {};

TEST_P(power_cut_replace, leaves_the_old_or_the_complete_new_save)
{
    // After a cut, reading a page of the mapped input fails: a SIGBUS.
    if (qemu_architecture() == "i386")
        GTEST_SKIP() << why_lost_pages_cannot_be_handled()
                     << ", and a mapped input on the file system raises one after a cut";
    const replace_case& c = std::get<0>(GetParam());
    const entries_mode& m = std::get<1>(GetParam());
    const bytes data = save_like_bytes(c.size, 7), old_data = save_like_bytes(9000, 3);
    bytes input = c.packing ? data : packed_save_of(data);
    if (c.stored) {
        input = packed_header_of(data);
        input.insert(input.end(), data.begin(), data.end());
    }
    const bytes old_save = c.packing ? packed_save_of(old_data) : old_data;
    const bytes new_save = c.packing ? packed_save_of(data) : data;
    const std::vector<std::string> expected_tree = c.input < c.save
                                                       ? std::vector<std::string>{c.input, c.save}
                                                       : std::vector<std::string>{c.save, c.input};

    auto started = std::chrono::steady_clock::now();
    int cuts = 0, lost = 0, finished_but_old = 0, left_behind = 0;
    // The power goes at call 1, 2, ... of the run; once the run makes
    // fewer calls than that, it goes after the run, and that is the last cut.
    for (long call = 1;; ++call) {
        lay_out({{c.input, input}, {c.save, old_save}});
        std::string report;
        run_result result;
        {
            power_cut_mount mount;
            std::string why;
            ASSERT_TRUE(mount.start(backing, work, call, why, m.unordered)) << why;
            result = run(c.arguments);
            report = mount.cut();
        }
        ++cuts;
        bool after_the_run = report.rfind("cut after ", 0) == 0;
        std::string when = report + ", the run ended with status " + std::to_string(result.status);

        bool exists = file_exists(backing + "/" + c.save);
        bytes save = exists ? read_file(backing + "/" + c.save) : bytes();
        if (!exists || (save != old_save && save != new_save)) {
            ++lost;
            ADD_FAILURE() << when << ": " << c.save << " came back "
                          << (exists ? "with " + std::to_string(save.size()) + " bytes" : "missing")
                          << ", neither the old save (" << old_save.size()
                          << " bytes) nor the new one (" << new_save.size() << " bytes)";
        } else if (result.status == 0 && save != new_save) {
            ++finished_but_old;
            ADD_FAILURE() << when << ": the run succeeded, but " << c.save
                          << " came back as the old save";
        }
        if (result.status == 0 && tree(backing) != expected_tree) {
            ++left_behind;
            std::string names;
            for (const std::string& name : tree(backing))
                names += " " + name;
            ADD_FAILURE() << when << ": the run succeeded, but the folder holds" << names;
        }
        if (after_the_run)
            break;
        ASSERT_LT(call, 10000) << "the run never ends";
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("power cut, %s, %s: %d cuts simulated, %d saves lost, %d successful runs undone, "
                "%d temporary files left, %.1f s\n",
                c.name, m.name, cuts, lost, finished_but_old, left_behind, seconds);
    // Cuts at the calls before the program writes anything would prove
    // nothing on their own.
    EXPECT_GT(cuts, 10);
}

INSTANTIATE_TEST_SUITE_P(
    directions, power_cut_replace,
    ::testing::Combine(
        ::testing::Values(
            // Large enough to be mapped rather than read when it is the input.
            replace_case{"packing",
                         {"-compile", "edited.bin", "-out", "slot1.sav"},
                         "edited.bin",
                         "slot1.sav",
                         true,
                         20000},
            replace_case{
                "unpacking", {"-decompile", "slot1.sav"}, "slot1.sav", "output.bin", false, 20000},
            // Large enough to be written while it is unpacked.
            replace_case{"unpacking_while_writing",
                         {"-decompile", "slot1.sav"},
                         "slot1.sav",
                         "output.bin",
                         false,
                         std::size_t(5) << 20},
            // A stored save: its data reaches the file in one write, larger
            // than the stretch after which data is sent on to the disk.
            replace_case{"unpacking_stored",
                         {"-decompile", "slot1.sav"},
                         "slot1.sav",
                         "output.bin",
                         false,
                         (std::size_t(2) << 20) + 4096,
                         true}),
        ::testing::Values(entries_mode{"journaled", false}, entries_mode{"unordered", true})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

} // namespace
