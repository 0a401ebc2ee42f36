/*
 * Applies each change to the backing folder at once and keeps what is needed to take it back.
 * made(), remove() and rename() append to changes_ once the change has succeeded; synced() strikes
 * a folder off the pending changes and lets go of those with none left. drop() walks the rest
 * backwards, so changes_ must stay in the order the changes were made.
 */
#include "unsynced_entries.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string folder_of(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace

unsynced_entries::~unsynced_entries()
{
    // rmdir() removes only an empty folder, so the stashed files must go first.
    keep_all();
    rmdir(stash_.c_str());
}

std::string unsynced_entries::stash_path()
{
    return stash_ + "/" + std::to_string(++stashed_);
}

void unsynced_entries::made(const std::string& path, bool folder)
{
    change c{kind::made, path, "", "", folder, 0, {folder_of(path)}};
    changes_.push_back(c);
}

int unsynced_entries::remove(const std::string& path, bool folder)
{
    change c{kind::removed, path, "", "", folder, 0, {folder_of(path)}};
    if (folder) {
        // Only an empty folder goes; it comes back empty.
        if (rmdir(path.c_str()) != 0)
            return -errno;
    } else {
        c.stash = stash_path();
        if (::rename(path.c_str(), c.stash.c_str()) != 0)
            return -errno;
    }
    changes_.push_back(c);
    return 0;
}

int unsynced_entries::rename(const std::string& from, const std::string& to, unsigned flags)
{
    change c{kind::renamed, to, from, "", false, flags, {folder_of(from), folder_of(to)}};
    // Two hard links to one file are left alone: rename() does nothing for them, and moving `to`
    // aside first would let it take `from` away.
    struct stat source, target;
    if (lstat(from.c_str(), &source) != 0)
        return -errno;
    // A file that the rename replaces is kept aside for the undo.
    if (flags == 0 && lstat(to.c_str(), &target) == 0 && !S_ISDIR(target.st_mode) &&
        !(source.st_ino == target.st_ino && source.st_dev == target.st_dev)) {
        c.stash = stash_path();
        if (::rename(to.c_str(), c.stash.c_str()) != 0)
            return -errno;
    }
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
        // Saved first, since putting the replaced file back may change errno.
        int error = errno;
        if (!c.stash.empty())
            ::rename(c.stash.c_str(), to.c_str());
        return -error;
    }
    changes_.push_back(c);
    return 0;
}

void unsynced_entries::synced(std::string folder)
{
    // folder_of() gives no trailing slash, so "a/b/" must become "a/b" to match.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    std::vector<change> pending;
    for (change& c : changes_) {
        // A rename from a/x to b/x stays pending after a is synced, and is settled once b is too.
        c.unsynced_folders.erase(folder);
        if (c.unsynced_folders.empty())
            forget(c);
        else
            pending.push_back(c);
    }
    changes_.swap(pending);
}

void unsynced_entries::forget(const change& c)
{
    if (!c.stash.empty())
        unlink(c.stash.c_str());
}

void unsynced_entries::drop()
{
    for (auto c = changes_.rbegin(); c != changes_.rend(); ++c) {
        switch (c->what) {
        case kind::made:
            if (c->folder ? rmdir(c->path.c_str()) : unlink(c->path.c_str()))
                std::perror(("power_cut_fs: undoing " + c->path).c_str());
            break;
        case kind::removed:
            if (c->folder ? mkdir(c->path.c_str(), 0755)
                          : ::rename(c->stash.c_str(), c->path.c_str()))
                std::perror(("power_cut_fs: bringing back " + c->path).c_str());
            break;
        case kind::renamed:
            // An exchange undoes itself when repeated, so only that flag is kept. The stashed file
            // comes back second, because until then `path` still names the renamed file.
            if (renameat2(AT_FDCWD, c->path.c_str(), AT_FDCWD, c->from.c_str(),
                          c->flags & RENAME_EXCHANGE) != 0 ||
                (!c->stash.empty() && ::rename(c->stash.c_str(), c->path.c_str()) != 0))
                std::perror(("power_cut_fs: undoing the rename to " + c->path).c_str());
            break;
        }
    }
    changes_.clear();
}

void unsynced_entries::keep_all()
{
    for (const change& c : changes_)
        forget(c);
    changes_.clear();
}
