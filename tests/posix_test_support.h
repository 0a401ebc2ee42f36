// What the support layer's POSIX tests share: a fresh folder to work in
// with the file system, and a child process to run what may end one.
#pragma once

#include "ts_file_system.h"

#include "test_support.h"

#include <cstdio>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

class posix_file_system_test : public temp_folder_test {
protected:
    tessra::ts_file_system& fs = tessra::ts_file_system::get();
};

inline mode_t mode_of(const std::string& path)
{
    struct stat file {};
    EXPECT_EQ(stat(path.c_str(), &file), 0) << path;
    return file.st_mode;
}

inline bool write_all(tessra::ts_writer& writer, const bytes& content)
{
    return writer.write_bytes(content.data(), content.size());
}

inline std::string text_of_file(const std::string& path)
{
    bytes content = read_file(path);
    return std::string(content.begin(), content.end());
}

// Runs `body` in a forked child and gives its wait status. The child ends
// with body's result as its exit status, without running exit handlers.
inline int wait_status_of_child(int (*body)(void*), void* context)
{
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0)
        _exit(body(context));
    int status = -1;
    EXPECT_GT(child, 0);
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return status;
}

// A file-size limit of 64 KiB for this process, with no core files;
// false when it cannot be set.
inline bool limit_file_size_to_64_kib()
{
    struct rlimit none {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &none);
    struct rlimit limit {
        65536, 65536
    };
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}
