// What was written to the power-cut file system and not yet synced: for
// each file with unsynced writes, its whole content as programs on the
// mount see it. The backing file meanwhile holds what a reboot would bring
// back.
#pragma once

#include <map>
#include <vector>

#include <sys/types.h>

class unsynced_data {
public:
    unsynced_data() = default;
    ~unsynced_data() { drop(); }
    unsynced_data(const unsynced_data&) = delete;
    unsynced_data& operator=(const unsynced_data&) = delete;

    // The content of the backing file open as `fd`, when it has unsynced
    // writes; null otherwise.
    std::vector<char>* content_of(int fd);
    // The same, for a write: read in from the backing file at the first
    // unsynced write. Null when it cannot be read.
    std::vector<char>* content_for_write(int fd);
    // The size programs see of the file `inode`, when it has unsynced writes.
    bool size_of(ino_t inode, off_t& size) const;

    // Makes the unsynced writes of the file open as `fd` durable, with its
    // size, and syncs the backing file; 0 or minus the error.
    int sync(int fd, bool data_only);
    // Writes out every file's unsynced writes, as a clean shutdown does;
    // false when one of them failed.
    bool sync_all();
    // Forgets every unsynced write, as a power cut does.
    void drop();

private:
    // A descriptor of its own writes the content out later; it also keeps
    // the inode number from being reused meanwhile.
    struct pending_file {
        int fd;
        std::vector<char> content;
    };

    static bool write_out(const pending_file& file, bool data_only);

    std::map<ino_t, pending_file> files_;
};
