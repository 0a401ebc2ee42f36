// The chain of symbolic links on POSIX systems: one step along it, the
// walk that finds the file a path finally names, and the walk that finds a
// descriptor of this process behind a path. Part of the file system with
// ts_file_system_posix.cpp, whose top names the rest.
#include "ts_links_posix.h"
#include "ts_disk_posix.h"

#include <climits>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace tessra {

namespace {

// Symbolic links followed at most, as the kernel does.
constexpr int max_link_hops = 40;

// How one step along a chain of symbolic links ended.
enum class link_step { followed, not_a_link, broken };

// One step along a chain of symbolic links, by their text: `file` gets the
// status of what `current` names and `lookup_error` is 0, or `lookup_error`
// says why there is none; where `current` is a link, it becomes the name
// the link's text gives. Both walks of a chain take their steps here, each
// under its own bound.
link_step follow_link(std::string& current, struct stat& file, int& lookup_error)
{
    lookup_error = lstat(current.c_str(), &file) == 0 ? 0 : errno;
    if (lookup_error != 0 || !S_ISLNK(file.st_mode))
        return link_step::not_a_link;
    char target[PATH_MAX];
    ssize_t length = readlink(current.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
        return link_step::broken;
    std::string next(target, static_cast<std::size_t>(length));
    current = next[0] == '/' ? next : folder_of(current) + next;
    return link_step::followed;
}

} // namespace

// The file that `path` finally names, following symbolic links by their
// text. `file` gets that file's status and `lookup_error` is 0, or
// `lookup_error` says why there is none. None for a link loop. Only used
// where the kernel has already followed the same links.
std::optional<std::string> resolve_links(const char* path, struct stat& file, int& lookup_error)
{
    std::string current = path;
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        link_step step = follow_link(current, file, lookup_error);
        if (step == link_step::not_a_link)
            return current;
        if (step == link_step::broken)
            return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// The number that `text` spells in decimal, or -1.
int descriptor_number(const std::string& text)
{
    if (text.empty() || text.size() > 10)
        return -1;
    long fd = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9')
            return -1;
        fd = fd * 10 + (digit - '0');
    }
    return fd <= INT_MAX ? static_cast<int>(fd) : -1;
}

// Whether `folder`, whatever links lead to it, is this process's folder of
// descriptors: /proc/PID/fd, or /proc/PID/task/TID/fd of one of its
// threads, which share its descriptors. /dev/fd, /proc/self/fd and
// /proc/thread-self/fd lead there.
bool is_own_descriptor_folder(const std::string& folder)
{
    char* real = realpath(folder.empty() ? "." : folder.c_str(), nullptr);
    if (!real)
        return false;
    std::string resolved = real;
    std::free(real);
    std::string own = "/proc/" + std::to_string(getpid());
    if (resolved == own + "/fd")
        return true;
    std::string task = own + "/task/";
    if (resolved.compare(0, task.size(), task) != 0 || resolved.size() < task.size() + 4 ||
        resolved.compare(resolved.size() - 3, 3, "/fd") != 0)
        return false;
    return descriptor_number(resolved.substr(task.size(), resolved.size() - task.size() - 3)) >= 0;
}

} // namespace

// The descriptor of this process that `path` reaches, as it stands or
// through any chain of symbolic links (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N, /proc/thread-self/fd/N, /proc/PID/fd/N, a link to one of
// those), or -1. Opening such a path anew would open the file behind the
// descriptor from its start, or fail for a pipe or a socket; replacing it
// would write to a file that the descriptor no longer reaches.
int named_descriptor(const char* path)
{
    static const char* const streams[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    std::string current = path;
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        for (int fd = 0; fd < 3; ++fd)
            if (current == streams[fd])
                return fd;
        std::string folder = folder_of(current);
        int fd = descriptor_number(current.substr(folder.size()));
        if (fd >= 0 && (folder == "/dev/fd/" || folder == "/proc/self/fd/" ||
                        is_own_descriptor_folder(folder)))
            return fd;
        struct stat file;
        int lookup_error;
        if (follow_link(current, file, lookup_error) != link_step::followed)
            return -1;
    }
    return -1;
}

} // namespace tessra
