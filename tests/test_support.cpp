/*
 * Makes the scratch folders, files, test data and guarded memory that the suites work with, and
 * reads from the environment whether programs run under an emulator. The fixture enters a fresh
 * folder before a test, and leaves it again before deleting it. The data generators step one
 * shared xorshift function, so a size and a seed fix their output. The packed-save builders
 * compute the header by hand and call LZO directly. Outside Windows, the process can also be moved
 * into its own mount namespace.
 */
#include "test_support.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

std::string native_path(std::string path)
{
    std::replace(path.begin(), path.end(), '/', path_separator);
    return path;
}

void temp_folder_test::SetUp()
{
    // Recorded before anything can fail: TearDown takes an empty value to mean that there is no
    // folder to go back to.
    saved_cwd_ = fs::current_path().string();
    static unsigned counter = 0;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // An existing folder makes create_directory return false without an error, so the loop tries
    // the next counter value. A real error ends SetUp with `folder` still empty, and TearDown then
    // deletes nothing.
    for (;;) {
        fs::path candidate = fs::temp_directory_path() / ("corvane-test-" + std::to_string(stamp) +
                                                          "-" + std::to_string(counter++));
        std::error_code error;
        if (fs::create_directory(candidate, error)) {
            folder = candidate.string();
            break;
        }
        ASSERT_FALSE(error) << error.message();
    }
    fs::current_path(folder);
}

void temp_folder_test::TearDown()
{
    // Leaves the folder before deleting it, since Windows does not remove a folder that is some
    // process's current one.
    if (!saved_cwd_.empty())
        fs::current_path(saved_cwd_);
    if (!folder.empty())
        remove_tree(folder);
}

void write_file(const std::string& path, const bytes& content)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    // An empty vector may have a null data(), so the write is skipped; opening with "wb" has
    // already made the file empty.
    if (!content.empty()) {
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
    }
    // Closing flushes what is still buffered, so a full disk may show up only here.
    ASSERT_EQ(std::fclose(file), 0);
}

bytes read_file(const std::string& path)
{
    bytes content;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        // ASSERT_ macros need a void function, so the failure is recorded and the caller goes on
        // with empty content.
        ADD_FAILURE() << "can't open " << path;
        return content;
    }
    std::vector<unsigned char> block(65536);
    std::size_t got;
    while ((got = std::fread(block.data(), 1, block.size(), file)) > 0)
        content.insert(content.end(), block.begin(), block.begin() + got);
    std::fclose(file);
    return content;
}

bool file_exists(const std::string& path)
{
    std::error_code error;
    // Looks at the link itself, so a dangling symbolic link counts as existing. A path whose
    // status can't be read counts as missing.
    return fs::exists(fs::symlink_status(path, error));
}

void make_folder(const std::string& path)
{
    std::error_code error;
    // Fails for a folder that is already there too, because create_directory then returns false.
    ASSERT_TRUE(fs::create_directory(path, error)) << path << ": " << error.message();
}

std::vector<std::string> folder_entries(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(path, error))
        names.push_back(entry.path().filename().string());
    if (error)
        ADD_FAILURE() << "can't list " << path << ": " << error.message();
    std::sort(names.begin(), names.end());
    return names;
}

void remove_tree(const std::string& path)
{
    // Collected and ignored, so that a failed clean-up neither throws nor fails a test.
    std::error_code error;
    fs::remove_all(path, error);
}

std::string qemu_architecture()
{
    const char* setting = std::getenv("CORVANE_RUNNER");
    if (!setting)
        return "";
    // Cut at the first space before looking for a slash, so that slashes in the arguments don't
    // matter: "/usr/bin/qemu-s390x -L /lib" gives "s390x". A command not named "qemu-..." gives an
    // empty string.
    std::string command(setting, std::strcspn(setting, " "));
    std::string::size_type slash = command.rfind('/');
    std::string name = command.substr(slash == std::string::npos ? 0 : slash + 1);
    return name.compare(0, 5, "qemu-") == 0 ? name.substr(5) : "";
}

bool under_qemu()
{
    return !qemu_architecture().empty();
}

std::string why_lost_pages_cannot_be_handled()
{
    std::string architecture = qemu_architecture();
    if (architecture == "i386")
        return "qemu-i386 does not go on after a SIGBUS handler returns";
    if (architecture == "s390x")
        return "qemu-s390x gives a SIGBUS handler a wrong fault address";
    return "";
}

std::uint32_t next_random(std::uint32_t& state)
{
    // xorshift32: fast, deterministic, good enough to defeat a compressor.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

bytes save_like_bytes(std::size_t size, std::uint32_t seed)
{
    static const char* const names[] = {"player", "gold", "level", "quest", "item", "flag"};
    // Zero would stay zero for ever in next_random(), so the lowest bit is set. Seeds 4 and 5
    // therefore give the same data.
    std::uint32_t state = seed | 1;
    bytes data;
    // Whole records are added until `size` is reached, and the last is then cut wherever it falls.
    // The longest, such as "player_96=99999;", has 16 bytes, so the spare 64 avoid a reallocation.
    data.reserve(size + 64);
    while (data.size() < size) {
        char record[64];
        std::uint32_t r = next_random(state);
        int length = std::snprintf(record, sizeof record, "%s_%u=%u;", names[r % 6],
                                   unsigned(r % 97), unsigned(next_random(state) % 100000));
        data.insert(data.end(), record, record + length);
    }
    data.resize(size);
    return data;
}

bytes random_bytes(std::size_t size, std::uint32_t seed)
{
    std::uint32_t state = seed | 1;
    bytes data(size);
    for (auto& byte : data)
        byte = static_cast<unsigned char>(next_random(state) >> 24);
    return data;
}

void store_le32(bytes& buffer, std::size_t offset, std::uint32_t value)
{
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01. The buffer must already reach to
    // offset + 4.
    for (int i = 0; i < 4; ++i)
        buffer[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

guarded_bytes::~guarded_bytes()
{
    release();
}

void guarded_bytes::release()
{
    if (!region_)
        return;
#ifdef _WIN32
    VirtualFree(region_, 0, MEM_RELEASE);
#else
    // Needs the sizes the region was mapped with, so place() calls release() before it changes
    // page_ or usable_.
    munmap(region_, usable_ + page_);
#endif
    region_ = nullptr;
}

const unsigned char* guarded_bytes::place(const unsigned char* data, std::size_t size)
{
    // A region that is large enough is used again; the new copy then overwrites the old one.
    if (!region_ || size > usable_) {
        release();
#ifdef _WIN32
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        page_ = system.dwPageSize;
#else
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
        // Leaves at least one byte more than `size`, and at least one page for size 0. With pages
        // of 4096 bytes, 100 gives 4096 and 4096 gives 8192.
        usable_ = (size / page_ + 1) * page_;
#ifdef _WIN32
        void* region =
            VirtualAlloc(nullptr, usable_ + page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old_protection;
        if (!region || !VirtualProtect(static_cast<char*>(region) + usable_, page_, PAGE_NOACCESS,
                                       &old_protection)) {
            ADD_FAILURE() << "can't make a guard page: error " << GetLastError();
            std::abort();
        }
#else
        void* region = mmap(nullptr, usable_ + page_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED ||
            mprotect(static_cast<char*>(region) + usable_, page_, PROT_NONE) != 0) {
            ADD_FAILURE() << "can't make a guard page";
            std::abort();
        }
#endif
        region_ = static_cast<unsigned char*>(region);
    }
    // With 4096 usable bytes and a size of 100, the copy fills 3996 to 4095 and the next byte is
    // in the guard page. The result has no particular alignment; for size 0 it points at the guard
    // page itself.
    unsigned char* at = region_ + usable_ - size;
    if (size > 0)
        std::memcpy(at, data, size);
    return at;
}

bytes packed_header_of(const bytes& data)
{
    bytes header = {0xFF, 0xFF, 0xFF, 0xFF};
    // The inner word: bytes 8 to 11 of the data padded with zeros.
    bytes padded(data);
    padded.resize(std::max<std::size_t>(padded.size(), 12), 0);
    header.insert(header.end(), padded.begin() + 8, padded.begin() + 12);
    // The unpacked length, lowest byte first: 300 becomes 2C 01 00 00.
    for (std::size_t rest = data.size(), i = 0; i < 4; ++i, rest /= 256)
        header.push_back(static_cast<unsigned char>(rest % 256));
    return header;
}

bytes packed_save_of(const bytes& data)
{
    // LZO's worst case for data that doesn't compress, which grows a little.
    bytes stream(data.size() + data.size() / 16 + 64 + 3);
    std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
    lzo_uint length = stream.size();
    EXPECT_EQ(lzo1x_1_compress(data.data(), data.size(), stream.data(), &length, work.data()),
              LZO_E_OK);
    // The compressor has put the real length of its output in `length`.
    stream.resize(length);
    bytes packed = packed_header_of(data);
    packed.insert(packed.end(), stream.begin(), stream.end());
    return packed;
}

#ifndef _WIN32
bool enter_private_mount_namespace()
{
    std::error_code error;
    // Taken before anything moves, since entering the new root changes the current folder; the
    // last chdir comes back to this path.
    const fs::path here = fs::current_path(error);
    if (error || unshare(CLONE_NEWNS) != 0)
        return false;
    // Fails where / is no mount point. Until the mounts are private, a new one could spread to the
    // namespace the process came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        // "/" names the root as the process entered it, below the mount
        // bound onto it; "/.." steps onto that mount, which becomes the root.
        if (mount("/", "/", nullptr, MS_BIND | MS_REC, nullptr) != 0 || chdir("/..") != 0 ||
            chroot(".") != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
    }
    return chdir(here.c_str()) == 0;
}

bool hide_proc_in_a_mount_namespace()
{
    // The order matters: /proc may be covered only once the namespace is private. The last check
    // makes sure that the process can't be seen there any more.
    return enter_private_mount_namespace() &&
           mount("none", "/proc", "tmpfs", MS_RDONLY, nullptr) == 0 &&
           access("/proc/self", F_OK) != 0;
}
#endif
