// Changes to folders' entries (a file made, removed or renamed) that are
// not yet durable, for a file system that does not order them with the
// data, as ext2 or ext4 without a journal does not: such a change survives
// a power cut only once every folder it touched was synced since. Each
// change reaches the backing folder at once and is undone at a cut, newest
// first; a file that a change removed or replaced waits in a stash folder
// meanwhile, so that the undo can bring it back.
#pragma once

#include <set>
#include <string>
#include <vector>

class unsynced_entries {
public:
    // `stash`: an empty folder on the backing file system, outside the
    // backing folder, which this object owns and removes.
    explicit unsynced_entries(std::string stash) : stash_(std::move(stash)) {}
    ~unsynced_entries();
    unsynced_entries(const unsynced_entries&) = delete;
    unsynced_entries& operator=(const unsynced_entries&) = delete;

    // The calls below take backing paths and return 0 or minus the error,
    // as the call they stand for.

    // `path` was made (a file, a folder, a link).
    void made(const std::string& path, bool folder);
    // unlink() or rmdir().
    int remove(const std::string& path, bool folder);
    // rename() with renameat2()'s flags.
    int rename(const std::string& from, const std::string& to, unsigned flags);

    // The folder was synced: the changes of its entries are durable.
    void synced(std::string folder);
    // Undoes every change not yet durable, as a power cut does.
    void drop();
    // Makes every change durable, as a clean shutdown does.
    void keep_all();

private:
    enum class kind { made, removed, renamed };
    struct change {
        kind what;
        std::string path;  // the name made, removed, or renamed to
        std::string from;  // renamed: the name it had
        std::string stash; // the file that `path` named before, or ""
        bool folder = false;
        unsigned flags = 0; // of a rename
        std::set<std::string> unsynced_folders;
    };

    std::string stash_path();
    void forget(const change& c);

    std::string stash_;
    unsigned long stashed_ = 0;
    std::vector<change> changes_;
};
