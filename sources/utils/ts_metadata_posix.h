// What a replaced save keeps of the file it replaces. Internal to the
// POSIX writer (ts_writer_posix.cpp).
#pragma once

#include <sys/stat.h>

namespace tessra::posix {

// Gives `to`, the new file that is to replace the old one open as `from`
// (whose status is `old`), what the old file's users set on it: its owner
// and group, its extended attributes (the access ACL and security labels
// among them), its mode and its inode flags. Call while `to` is still
// empty. Whatever the file system or the process's rights refuse is
// skipped: the owner alone where it cannot be kept (the group then still
// is, where the user belongs to it; where it is not, the new file's group
// gets none of the old group's rights, in the mode or the access ACL), an
// attribute or a flag. False only when the mode cannot be set: the new
// save would not say who may read and write it as the old one did.
bool copy_metadata(int from, const struct stat& old, int to);

} // namespace tessra::posix
