// What a new or replaced save keeps of what its users set: owner and group,
// the whole mode, ACLs, extended attributes and inode flags, and the
// folder's default ACL for a new file. Each case is written by a run acting
// as a given user, through the unnamed new file or, with /proc hidden from
// the run, through a temporary file beside the save; the result is read back
// with the system's own tools (getfacl, getfattr).
#include "ts_file_system.h"

#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace tessra;

namespace {

// Who writes the save, and with which umask.
struct user {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    mode_t umask;
};

const user root{0, 0, {0}, 022};
// 1000 belongs to the group 1002 of the save's owner 1001.
const user member{1000, 1000, {1000, 1002}, 022};
const user member_027{1000, 1000, {1000, 1002}, 027};
// 1003 belongs to none of the others' groups.
const user outsider{1003, 1003, {1003}, 022};

struct metadata_case {
    const char* name;
    bool old_save;            // a save stands at shared/save.bin
    uid_t old_uid;            // its owner and group,
    gid_t old_gid;            //
    mode_t old_mode;          // its mode,
    const char* old_setup;    // then this, run as root in the folder shared,
    const char* folder_setup; // and then this
    user writer;
    const char* expected; // as description_of gives it
    // Flags that the kernel refuses to set for the writer here, as it
    // refuses those that need a privilege (j), or 0.
    int refused_flags = 0;
};

enum class new_file { unnamed, named };

// The text of what `command` prints, or "failed: COMMAND" where it fails.
std::string output_of(const std::string& command)
{
    std::string text;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return "failed: " + command;
    char block[4096];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, pipe)) > 0)
        text.append(block, got);
    return pclose(pipe) == 0 ? text : "failed: " + command + ": " + text;
}

bool succeeds(const std::string& command)
{
    return output_of(command).compare(0, 7, "failed:") != 0;
}

// Owner, group and mode; the ACL as getfacl gives it; the user attributes as
// getfattr gives them; the inode flags a user sets, in chattr's letters.
// Comment lines and blank lines are left out.
std::string description_of(const std::string& path)
{
    struct stat file {};
    if (stat(path.c_str(), &file) != 0)
        return "no file";
    char head[64];
    std::snprintf(head, sizeof head, "owner %u:%u mode %04o\n", unsigned(file.st_uid),
                  unsigned(file.st_gid), unsigned(file.st_mode & 07777));
    std::string listed =
        output_of("getfacl --omit-header --numeric --no-effective --absolute-names " + path) +
        output_of("getfattr --absolute-names --dump --match='^user[.]' " + path);
    std::string text = head;
    std::size_t at = 0;
    while (at < listed.size()) {
        std::size_t end = listed.find('\n', at);
        if (end == std::string::npos)
            end = listed.size();
        std::string line = listed.substr(at, end - at);
        if (!line.empty() && line[0] != '#')
            text += line + "\n";
        at = end + 1;
    }
    int flags = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
            flags = 0;
        close(fd);
    }
    text += "flags ";
    const struct {
        int flag;
        char letter;
    } letters[] = {{FS_APPEND_FL, 'a'},
                   {FS_NOATIME_FL, 'A'},
                   {FS_NODUMP_FL, 'd'},
                   {FS_IMMUTABLE_FL, 'i'},
                   {FS_SYNC_FL, 'S'}};
    for (const auto& l : letters)
        if (flags & l.flag)
            text += l.letter;
    return text + "\n";
}

// Why the cases cannot run here, or empty: they act as other users, hide
// /proc in a mount namespace of their own, and need a file system with
// ACLs, user attributes and file flags, and the tools that set them.
std::string why_metadata_cannot_be_tested()
{
    if (geteuid() != 0)
        return "acting as other users needs root";
    if (!succeeds("command -v setfacl getfacl setfattr getfattr chattr"))
        return "the acl and attr tools are missing (./dev test installs them)";
    write_file("probe", {});
    if (setxattr("probe", "user.probe", "1", 1, 0) != 0)
        return "the test folder's file system keeps no user attributes (set TMPDIR to one that "
               "does)";
    if (!succeeds("setfacl -m u:1001:r probe"))
        return "the test folder's file system keeps no ACLs (set TMPDIR to one that does)";
    if (!succeeds("chattr +d probe"))
        return "the test folder's file system keeps no file flags (set TMPDIR to one that does)";
    unlink("probe");
    return {};
}

// In a child: with /proc hidden where `how` asks for the named temporary
// file, acting as `who`, writes "new" to shared/save.bin. Exits 0 once it
// is in place, else with the step that failed.
void write_as(const user& who, new_file how)
{
    if (how == new_file::named && !hide_proc_in_a_mount_namespace())
        _exit(10);
    if (setgroups(who.groups.size(), who.groups.data()) != 0 ||
        setresgid(who.gid, who.gid, who.gid) != 0 || setresuid(who.uid, who.uid, who.uid) != 0)
        _exit(11);
    umask(who.umask);
    std::unique_ptr<ts_writer> writer = ts_file_system::get().open_writer("shared/save.bin");
    if (!writer)
        _exit(12);
    if (!writer->write_bytes("new", 3) || !writer->finish())
        _exit(13);
    _exit(0);
}

// From here on, for this process and those it starts, every FS_IOC_SETFLAGS
// waits for the one who reads the descriptor returned, which answers it;
// -1 where the kernel has no such filter (or it is not written for this
// machine).
int hand_flag_setting_over()
{
#if defined(__x86_64__)
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(FS_IOC_SETFLAGS), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
#else
    return -1;
#endif
}

// Answers the FS_IOC_SETFLAGS calls that `listener` hands over until
// `writer` ends: refused with EPERM where the flags include one of
// `refused`, else made as asked. The wait status of `writer`, or -1 where
// the kernel cannot tell when it ends or let a call go on as asked (before
// Linux 5.5): the writer is then ended.
int answer_flag_setting(int listener, pid_t writer, int refused)
{
    int ended = static_cast<int>(syscall(SYS_pidfd_open, writer, 0));
    bool answering = ended >= 0;
    while (answering) {
        pollfd ready[2] = {{listener, POLLIN, 0}, {ended, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0 && errno != EINTR)
            answering = false;
        if (ready[1].revents & POLLIN)
            break;
        seccomp_notif call{};
        if (!(ready[0].revents & POLLIN) || ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0)
            continue;
        int flags = 0;
        iovec local{&flags, sizeof flags};
        iovec remote{reinterpret_cast<void*>(call.data.args[2]), sizeof flags};
        bool read = process_vm_readv(static_cast<pid_t>(call.pid), &local, 1, &remote, 1, 0) ==
                    static_cast<ssize_t>(sizeof flags);
        seccomp_notif_resp answer{};
        answer.id = call.id;
        if (!read)
            answer.error = -EIO;
        else if (flags & refused)
            answer.error = -EPERM;
        else
            answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        // ENOENT: the writer was ended meanwhile.
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer) != 0 && errno != ENOENT)
            answering = false;
    }
    if (!answering)
        kill(writer, SIGKILL);
    int status = -1;
    return waitpid(writer, &status, 0) == writer && answering ? status : -1;
}

// The wait status of a child that runs write_as(who, how), with the flags
// `refused` refused to it where that is not 0: its parent, a child of the
// test, then answers its setting of flags. Exits 20 where that cannot be
// arranged.
int status_of_write_as(const user& who, new_file how, int refused = 0)
{
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0 && refused == 0)
        write_as(who, how);
    if (child == 0) {
        int listener = hand_flag_setting_over();
        if (listener < 0)
            _exit(20);
        pid_t writer = fork();
        if (writer == 0)
            write_as(who, how);
        int status = writer > 0 ? answer_flag_setting(listener, writer, refused) : -1;
        _exit(status == -1 ? 20 : WIFEXITED(status) ? WEXITSTATUS(status) : 21);
    }
    int status = -1;
    EXPECT_GT(child, 0);
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return status;
}

class metadata_test : public temp_folder_test,
                      public testing::WithParamInterface<std::tuple<metadata_case, new_file>> {};

TEST_P(metadata_test, is_kept_or_given_as_the_case_says)
{
    const metadata_case& c = std::get<0>(GetParam());
    std::string why = why_metadata_cannot_be_tested();
    if (!why.empty())
        GTEST_SKIP() << why;
    // Other users make files here; no sticky bit, which would stop them
    // renaming over another user's save.
    make_folder("shared");
    ASSERT_EQ(chmod("shared", 0777), 0);
    if (c.old_save) {
        write_file("shared/save.bin", {'o', 'l', 'd'});
        // The mode after the owner, which clears the set-id bits.
        ASSERT_EQ(chown("shared/save.bin", c.old_uid, c.old_gid), 0);
        ASSERT_EQ(chmod("shared/save.bin", c.old_mode), 0);
        ASSERT_TRUE(succeeds(std::string("cd shared && ") + c.old_setup));
    }
    ASSERT_TRUE(succeeds(std::string("cd shared && ") + c.folder_setup));
    int status = status_of_write_as(c.writer, std::get<1>(GetParam()), c.refused_flags);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 20)
        GTEST_SKIP() << "the kernel hands no system calls over to another process (seccomp)";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(read_file("shared/save.bin"), (bytes{'n', 'e', 'w'}));
    EXPECT_EQ(folder_entries("shared"), std::vector<std::string>{"save.bin"});
    EXPECT_EQ(description_of("shared/save.bin"), c.expected);
}

// What a replacement kept or dropped, and what a new file got, as users
// found it.
const metadata_case what_users_set[] = {
    // The owner cannot be kept by another user, the group can.
    {"a_member_of_the_group_keeps_the_group", true, 1001, 1002, 0660, "true", "true", member,
     "owner 1000:1002 mode 0660\nuser::rw-\ngroup::rw-\nother::---\nflags \n"},
    {"a_named_acl_entry_a_user_attribute_and_a_flag", true, 1000, 1000, 0640,
     "setfacl -m u:1001:rw save.bin && setfattr -n user.empty save.bin && "
     "setfattr -n user.note -v kept save.bin && chattr +d save.bin",
     "true", member,
     "owner 1000:1000 mode 0660\nuser::rw-\nuser:1001:rw-\ngroup::r--\nmask::rw-\nother::---\n"
     "user.empty=\"\"\nuser.note=\"kept\"\nflags d\n"},
    {"a_new_file_takes_the_folders_default_acl", false, 0, 0, 0, "true",
     "setfacl -d -m u::rw,g::r,o::-,u:1001:rw .", member,
     "owner 1000:1000 mode 0660\nuser::rw-\nuser:1001:rw-\ngroup::r--\nmask::rw-\nother::---\n"
     "flags \n"},
    // The folder's default ACL is for new files; a replaced save keeps its
    // own (none).
    {"a_save_without_an_acl_keeps_none_in_a_folder_with_a_default_acl", true, 1000, 1000, 0640,
     "setfattr -n user.note -v kept save.bin", "setfacl -d -m u::rw,g::r,o::-,u:1001:rw .", member,
     "owner 1000:1000 mode 0640\nuser::rw-\ngroup::r--\nother::---\nuser.note=\"kept\"\n"
     "flags \n"},
    // Only root sets security.* names other than the system's labels: the
    // user's run skips it and keeps the rest.
    {"an_attribute_the_user_may_not_set_is_skipped", true, 1000, 1000, 0640,
     "setfattr -n security.note -v x save.bin && setfattr -n user.note -v kept save.bin", "true",
     member,
     "owner 1000:1000 mode 0640\nuser::rw-\ngroup::r--\nother::---\nuser.note=\"kept\"\nflags \n"},
    // A write-only save (group -w-): its attributes cannot be read, so
    // they are left out, and the run goes on.
    {"an_attribute_the_user_may_not_read_is_skipped", true, 1001, 1002, 0620,
     "setfattr -n user.note -v kept save.bin", "true", member,
     "owner 1000:1002 mode 0620\nuser::rw-\ngroup::-w-\nother::---\nflags \n"},
    // One flag refused (here S, as j that needs a privilege) fails the
    // flags set at once; set one by one, the others are all kept.
    {"a_flag_refused_leaves_the_others", true, 1000, 1000, 0640, "chattr +SdA save.bin", "true",
     member, "owner 1000:1000 mode 0640\nuser::rw-\ngroup::r--\nother::---\nflags Ad\n",
     FS_SYNC_FL},
    {"root_keeps_owner_group_acl_attributes_and_flags", true, 1001, 1002, 0640,
     "setfacl -m u:1000:r save.bin && setfattr -n user.note -v kept save.bin && "
     "chattr +dA save.bin",
     "true", root,
     "owner 1001:1002 mode 0640\nuser::rw-\nuser:1000:r--\ngroup::r--\nmask::r--\nother::---\n"
     "user.note=\"kept\"\nflags Ad\n"},
};

// The whole mode, owner and group of new and replaced saves.
const metadata_case whole_modes[] = {
    {"root_keeps_set_group_id", true, 1001, 1002, 02664, "true", "true", root,
     "owner 1001:1002 mode 2664\nuser::rw-\ngroup::rw-\nother::r--\nflags \n"},
    {"root_keeps_sticky", true, 1001, 1002, 01644, "true", "true", root,
     "owner 1001:1002 mode 1644\nuser::rw-\ngroup::r--\nother::r--\nflags \n"},
    {"the_owner_keeps_sticky", true, 1000, 1000, 01644, "true", "true", member,
     "owner 1000:1000 mode 1644\nuser::rw-\ngroup::r--\nother::r--\nflags \n"},
    // A user outside the save's group, who may write it through the other
    // bits or a named entry, gives the group its replacement has (the
    // user's own) nothing of what the old group had: members of that
    // group could not open the old save. The named entries keep their
    // rights, through the mask.
    {"another_group_gets_nothing_of_the_old_groups_bits", true, 1001, 1002, 0666, "true", "true",
     outsider, "owner 1003:1003 mode 0606\nuser::rw-\ngroup::---\nother::rw-\nflags \n"},
    {"another_group_gets_nothing_of_the_old_groups_acl_entry", true, 1001, 1002, 0660,
     "setfacl -m u:1003:rw,g:1004:r save.bin", "true", outsider,
     "owner 1003:1003 mode 0660\nuser::rw-\nuser:1003:rw-\ngroup::---\ngroup:1004:r--\n"
     "mask::rw-\nother::---\nflags \n"},
    {"a_member_of_the_group_keeps_set_group_id", true, 1001, 1002, 02664, "true", "true", member,
     "owner 1000:1002 mode 2664\nuser::rw-\ngroup::rw-\nother::r--\nflags \n"},
    {"a_new_file_takes_the_umask", false, 0, 0, 0, "true", "true", member_027,
     "owner 1000:1000 mode 0640\nuser::rw-\ngroup::r--\nother::---\nflags \n"},
    {"a_new_file_of_root_takes_the_umask", false, 0, 0, 0, "true", "true", root,
     "owner 0:0 mode 0644\nuser::rw-\ngroup::r--\nother::r--\nflags \n"},
    // The kernel gives a new file the group of a set-group-id folder.
    {"a_new_file_takes_the_group_of_a_set_group_id_folder", false, 0, 0, 0, "true",
     "chgrp 1002 . && chmod 2777 .", member,
     "owner 1000:1002 mode 0644\nuser::rw-\ngroup::r--\nother::r--\nflags \n"},
};

std::string case_name(const testing::TestParamInfo<metadata_test::ParamType>& info)
{
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == new_file::named ? "_named" : "");
}

INSTANTIATE_TEST_SUITE_P(what_users_set, metadata_test,
                         testing::Combine(testing::ValuesIn(what_users_set),
                                          testing::Values(new_file::unnamed, new_file::named)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(whole_mode, metadata_test,
                         testing::Combine(testing::ValuesIn(whole_modes),
                                          testing::Values(new_file::unnamed, new_file::named)),
                         case_name);

} // namespace

namespace {

class replacement_test : public temp_folder_test {
protected:
    // Writes "new" over `target`; true once it is in place.
    static bool write_new(const char* target)
    {
        std::unique_ptr<ts_writer> writer = ts_file_system::get().open_writer(target);
        return writer && writer->write_bytes("new", 3) && writer->finish();
    }
};

} // namespace

// A rename puts a new file under the one name given: the save's other
// names (a cp -al snapshot) keep the old save.
TEST_F(replacement_test, the_other_names_of_a_save_keep_the_old_one)
{
    make_folder("snapshot");
    write_file("save.bin", {'o', 'l', 'd'});
    ASSERT_EQ(link("save.bin", "snapshot/save.bin"), 0);
    ASSERT_TRUE(write_new("save.bin"));
    EXPECT_EQ(read_file("save.bin"), (bytes{'n', 'e', 'w'}));
    EXPECT_EQ(read_file("snapshot/save.bin"), (bytes{'o', 'l', 'd'}));
}

// A save its user may write in a folder where the user may not make files
// is not written in place, which a run that fails halfway would leave
// damaged: no new file can be made beside it, so it stays as it is.
TEST_F(replacement_test, a_save_in_a_folder_its_user_may_not_add_to_is_kept)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    make_folder("shared");
    ASSERT_EQ(chmod("shared", 0755), 0);
    write_file("shared/save.bin", {'o', 'l', 'd'});
    ASSERT_EQ(chmod("shared/save.bin", 0666), 0);
    int status = status_of_write_as(member, new_file::unnamed);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 12) << "wait status " << status;
    EXPECT_EQ(read_file("shared/save.bin"), (bytes{'o', 'l', 'd'}));
    EXPECT_EQ(folder_entries("shared"), std::vector<std::string>{"save.bin"});
}
