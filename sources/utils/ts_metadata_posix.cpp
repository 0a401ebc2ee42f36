// What a replaced save keeps of the file it replaces, on Linux. The new
// file is a new inode, which the rename puts in the old one's place: all
// that the old file's users set on it is copied over first, as cp -a and
// rsync -aAX do, with the system calls themselves (libattr and libacl would
// be two libraries more for a few loops).
#include "ts_metadata_posix.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tessra::posix {

namespace {

// The inode flags (chattr) that a file's owner may set and that leave the
// file writable. Immutable and append-only are left off: the new file must
// still take its data, and only root may set them again. The others are
// the file system's own (extents, inline data, encryption).
constexpr int copied_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                             FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                             FS_NOCOW_FL | FS_DAX_FL | FS_PROJINHERIT_FL;

// The access ACL is an extended attribute like the others.
constexpr char access_acl[] = "system.posix_acl_access";

// The names of `fd`'s extended attributes, each ended by a zero byte; empty
// where it has none or the file system keeps none. The list may grow
// between the two calls, hence the loop.
std::vector<char> attribute_names(int fd)
{
    for (;;) {
        ssize_t size = flistxattr(fd, nullptr, 0);
        if (size <= 0)
            return {};
        std::vector<char> names(static_cast<std::size_t>(size));
        size = flistxattr(fd, names.data(), names.size());
        if (size >= 0) {
            names.resize(static_cast<std::size_t>(size));
            return names;
        }
        if (errno != ERANGE)
            return {};
    }
}

// The value of `fd`'s attribute `name`, or none where it cannot be read.
std::optional<std::vector<char>> attribute_value(int fd, const char* name)
{
    for (;;) {
        ssize_t size = fgetxattr(fd, name, nullptr, 0);
        if (size < 0)
            return std::nullopt;
        std::vector<char> value(static_cast<std::size_t>(size));
        size = fgetxattr(fd, name, value.data(), value.size());
        if (size >= 0) {
            value.resize(static_cast<std::size_t>(size));
            return value;
        }
        if (errno != ERANGE)
            return std::nullopt;
    }
}

// An access ACL as the kernel gives it (acl_ea.h): a 4-byte version, then
// 8 bytes an entry, each a 16-bit tag, a 16-bit permission and a 32-bit
// ID, little-endian. The tag of the owning group's entry:
constexpr unsigned acl_group_owner = 0x04;
constexpr std::size_t acl_header_size = 4;
constexpr std::size_t acl_entry_size = 8;

// Takes the owning group's rights out of the ACL `value`, as the new file's
// group is another than the old file's: the named entries keep theirs.
// False where `value` is not an ACL as the kernel gives one.
bool without_group_owner(std::vector<char>& value)
{
    if (value.size() % acl_entry_size != acl_header_size)
        return false;
    std::size_t entries = value.size() / acl_entry_size;
    for (std::size_t entry = 0; entry != entries; ++entry) {
        char* at = &value[acl_header_size + entry * acl_entry_size];
        unsigned tag =
            static_cast<unsigned char>(at[0]) | unsigned(static_cast<unsigned char>(at[1])) << 8;
        if (tag == acl_group_owner)
            at[2] = at[3] = 0;
    }
    return true;
}

// Copies `from`'s extended attributes to `to`; where `group_kept` is false,
// the access ACL without the owning group's rights. Whether the access ACL
// was copied.
bool copy_attributes(int from, int to, bool group_kept)
{
    std::vector<char> names = attribute_names(from);
    bool acl_copied = false;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        const char* name = &names[at];
        std::optional<std::vector<char>> value = attribute_value(from, name);
        bool is_acl = std::strcmp(name, access_acl) == 0;
        if (value && is_acl && !group_kept && !without_group_owner(*value))
            continue;
        // One the user may not set (trusted.*, a label the policy refuses)
        // or the file system does not take is skipped.
        bool copied = value && fsetxattr(to, name, value->data(), value->size(), 0) == 0;
        acl_copied = acl_copied || (copied && is_acl);
    }
    // A folder's default ACL gives the new file an access ACL of its own;
    // the old file had none (or it could not be copied), so its mode alone
    // says who may use it, as before.
    if (!acl_copied)
        (void)fremovexattr(to, access_acl);
    return acl_copied;
}

void copy_flags(int from, int to)
{
    int old_flags = 0;
    int new_flags = 0;
    // ENOTTY or EINVAL where the file system keeps no flags.
    if (ioctl(from, FS_IOC_GETFLAGS, &old_flags) != 0 ||
        ioctl(to, FS_IOC_GETFLAGS, &new_flags) != 0)
        return;
    int wanted = (new_flags & ~copied_flags) | (old_flags & copied_flags);
    if (wanted == new_flags || ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0)
        return;
    // One flag refused (journalled data needs a privilege, a file system
    // takes no compression) leaves the others: they are set one by one.
    int differing = wanted ^ new_flags;
    for (int bit = 1; bit != 0 && differing != 0; bit = static_cast<int>(unsigned(bit) << 1)) {
        if (!(differing & bit))
            continue;
        differing &= ~bit;
        int trying = new_flags ^ bit;
        if (ioctl(to, FS_IOC_SETFLAGS, &trying) == 0)
            new_flags = trying;
    }
}

} // namespace

bool copy_metadata(int from, const struct stat& old, int to)
{
    // Root, and the owner replacing a save of its own, keep both; a member
    // of the save's group keeps the group, as the owner can only be given
    // away by root. Otherwise the new file has the replacing user's group
    // (or the folder's), to whose members the old save gave nothing: what
    // it gave its own group is not handed on to them.
    bool group_kept = fchown(to, old.st_uid, old.st_gid) == 0 ||
                      fchown(to, static_cast<uid_t>(-1), old.st_gid) == 0;
    bool acl_copied = copy_attributes(from, to, group_kept);
    // After the owner, which clears the set-id bits, and after the ACL,
    // whose mask is the mode's group bits: the mode is the old file's whole
    // mode, set-group-id and sticky bits as well. A stored access ACL has
    // named entries, hence a mask (an ACL of the three entries the mode
    // holds is kept as the mode alone), and the mask stays theirs.
    mode_t mode = old.st_mode & 07777;
    if (!group_kept && !acl_copied)
        mode &= ~mode_t(S_IRWXG);
    if (fchmod(to, mode) != 0)
        return false;
    copy_flags(from, to);
    return true;
}

} // namespace tessra::posix
