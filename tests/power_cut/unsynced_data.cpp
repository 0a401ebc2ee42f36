/*
 * Holds file contents in memory, keyed by inode number, so that every descriptor and name of one
 * file meets the same pending bytes. The first write copies the backing file in, and later reads
 * and size queries find that copy. Syncing writes the copy back and forgets it, while dropping
 * forgets it without writing.
 */
#include "unsynced_data.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Inode numbers are unique only within one file system, so the backing files must all lie on the
// same one.
bool inode_of(int fd, ino_t& inode)
{
    struct stat file;
    if (fstat(fd, &file) != 0)
        return false;
    inode = file.st_ino;
    return true;
}

int sync_backing(int fd, bool data_only)
{
    return data_only ? fdatasync(fd) : fsync(fd);
}

} // namespace

std::vector<char>* unsynced_data::content_of(int fd)
{
    ino_t inode;
    if (!inode_of(fd, inode))
        return nullptr;
    auto found = files_.find(inode);
    return found == files_.end() ? nullptr : &found->second.content;
}

std::vector<char>* unsynced_data::content_for_write(int fd)
{
    struct stat file;
    if (fstat(fd, &file) != 0)
        return nullptr;
    auto found = files_.find(file.st_ino);
    if (found != files_.end())
        return &found->second.content;
    // The whole file is loaded, since write_out later replaces all of it. That needs a descriptor
    // open for both reading and writing, as the duplicate shares its access mode.
    pending_file fresh{-1, std::vector<char>(static_cast<std::size_t>(file.st_size))};
    std::size_t done = 0;
    while (done < fresh.content.size()) {
        ssize_t got = pread(fd, fresh.content.data() + done, fresh.content.size() - done,
                            static_cast<off_t>(done));
        if (got <= 0)
            return nullptr;
        done += static_cast<std::size_t>(got);
    }
    fresh.fd = dup(fd);
    if (fresh.fd < 0)
        return nullptr;
    // Map nodes stay put, so this pointer survives the adding of other files, but not a sync or
    // drop of this one.
    return &files_.emplace(file.st_ino, std::move(fresh)).first->second.content;
}

bool unsynced_data::size_of(ino_t inode, off_t& size) const
{
    auto found = files_.find(inode);
    if (found == files_.end())
        return false;
    size = static_cast<off_t>(found->second.content.size());
    return true;
}

bool unsynced_data::write_out(const pending_file& file, bool data_only)
{
    std::size_t done = 0;
    while (done < file.content.size()) {
        ssize_t put = pwrite(file.fd, file.content.data() + done, file.content.size() - done,
                             static_cast<off_t>(done));
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    // Cuts off what a longer backing file still has: with 7000 bytes pending over 10000, the last
    // 3000 go. This precedes the sync so that the new size becomes durable too.
    return ftruncate(file.fd, static_cast<off_t>(file.content.size())) == 0 &&
           sync_backing(file.fd, data_only) == 0;
}

int unsynced_data::sync(int fd, bool data_only)
{
    ino_t inode;
    if (!inode_of(fd, inode))
        return -errno;
    auto found = files_.find(inode);
    if (found == files_.end())
        return sync_backing(fd, data_only) == 0 ? 0 : -errno;
    bool written = write_out(found->second, data_only);
    close(found->second.fd);
    // The entry goes even when writing failed, so a later sync acts on the backing file alone.
    files_.erase(found);
    return written ? 0 : -EIO;
}

bool unsynced_data::sync_all()
{
    bool ok = true;
    for (auto& file : files_) {
        // write_out stands first so that one failure does not keep the remaining files from being
        // written.
        ok = write_out(file.second, false) && ok;
        close(file.second.fd);
    }
    files_.clear();
    return ok;
}

void unsynced_data::drop()
{
    for (auto& file : files_)
        close(file.second.fd);
    files_.clear();
}
