// Helpers shared by the test suites: a temporary-folder fixture, whole-file
// helpers and deterministic test data. Portable, so that the suites also run
// as Windows programs.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

#ifdef _WIN32
constexpr char path_separator = '\\';
constexpr bool folders_made_lower_case = true;
#else
constexpr char path_separator = '/';
constexpr bool folders_made_lower_case = false;
#endif

// `path` written with "/", with the platform's separator instead.
std::string native_path(std::string path);

// Each test runs in a fresh folder of its own, which is also the current
// folder while it runs; it is removed afterwards.
class temp_folder_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // `name` inside the test's folder.
    std::string path(const std::string& name) const
    {
        return folder + path_separator + native_path(name);
    }

    std::string folder;

private:
    std::string saved_cwd_;
};

void write_file(const std::string& path, const bytes& content);
bytes read_file(const std::string& path);
bool file_exists(const std::string& path);
void make_folder(const std::string& path);
// The names in a folder, sorted, without "." and "..".
std::vector<std::string> folder_entries(const std::string& path);
void remove_tree(const std::string& path);

// The architecture that qemu-user emulates for the programs under test
// ("i386" for qemu-i386), read from CORVANE_RUNNER, the command they run
// under (ctest sets it for the unit tests of a cross build too); empty
// when they run natively.
std::string qemu_architecture();
// True under qemu-user, which keeps some signals for itself and reports on
// the error stream a signal that ends its program.
bool under_qemu();
// Why the emulator cannot show how a program handles a lost page of a
// mapped file (a SIGBUS whose handler maps a page there and returns), or
// empty when it can: qemu-i386 (7.2) fails an assertion of its own and
// hangs when the handler returns, and qemu-s390x (7.2) gives the handler
// the fault address with its two 32-bit halves swapped.
std::string why_lost_pages_cannot_be_handled();

#ifndef _WIN32
// Puts the calling process in a mount namespace of its own, with every
// mount private to it, so that nothing it mounts is seen outside; needs
// root. Where / is no mount point (a chroot made in a folder), / is first
// bound onto itself and entered, so that its mounts too can be made
// private. The current folder is kept. False when any of it fails.
bool enter_private_mount_namespace();

// In such a namespace, makes /proc an empty read-only file system, as in a
// chroot or a container without /proc. False when any of it fails or
// /proc still shows the process.
bool hide_proc_in_a_mount_namespace();
#endif

// The next number of a deterministic pseudo-random sequence; `state` must
// not be 0.
std::uint32_t next_random(std::uint32_t& state);
// Data that compresses like a save: records of text and numbers.
bytes save_like_bytes(std::size_t size, std::uint32_t seed);
// Data that does not compress at all.
bytes random_bytes(std::size_t size, std::uint32_t seed);

// Bytes placed so that they end right where an unmapped page begins: a
// read one byte past them crashes the test, in every build, with or
// without a sanitizer.
class guarded_bytes {
public:
    guarded_bytes() = default;
    guarded_bytes(const guarded_bytes&) = delete;
    guarded_bytes& operator=(const guarded_bytes&) = delete;
    ~guarded_bytes();

    // A copy of the `size` bytes at `data`, just before the unmapped page;
    // it stays until the next call.
    const unsigned char* place(const unsigned char* data, std::size_t size);

private:
    void release();

    unsigned char* region_ = nullptr; // the usable pages, then the unmapped one
    std::size_t usable_ = 0;
    std::size_t page_ = 0;
};

// The 12-byte packed header of `data`, made independently of the tool.
bytes packed_header_of(const bytes& data);

// A packed save made directly with LZO, independently of the tool.
bytes packed_save_of(const bytes& data);
void store_le32(bytes& buffer, std::size_t offset, std::uint32_t value);
