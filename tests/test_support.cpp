#include "test_support.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

void temp_folder_test::SetUp()
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-test-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    folder = pattern;
    ASSERT_EQ(chdir(folder.c_str()), 0);
}

void temp_folder_test::TearDown()
{
    if (!saved_cwd_.empty()) {
        EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    }
    if (!folder.empty())
        remove_tree(folder);
}

void write_file(const std::string& path, const bytes& content)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    if (!content.empty()) {
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
    }
    ASSERT_EQ(std::fclose(file), 0);
}

bytes read_file(const std::string& path)
{
    bytes content;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        ADD_FAILURE() << "can't open " << path;
        return content;
    }
    unsigned char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        content.insert(content.end(), block, block + got);
    std::fclose(file);
    return content;
}

bool file_exists(const std::string& path)
{
    struct stat file;
    return lstat(path.c_str(), &file) == 0;
}

std::vector<std::string> folder_entries(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        ADD_FAILURE() << "can't list " << path;
        return names;
    }
    while (dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void remove_tree(const std::string& path)
{
    nftw(
        path.c_str(),
        [](const char* name, const struct stat*, int, struct FTW*) { return std::remove(name); },
        16, FTW_DEPTH | FTW_PHYS);
}

namespace {
std::uint32_t next_random(std::uint32_t& state)
{
    // xorshift32: fast, deterministic, good enough to defeat a compressor.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}
} // namespace

bytes save_like_bytes(std::size_t size, std::uint32_t seed)
{
    static const char* const names[] = {"player", "gold", "level", "quest", "item", "flag"};
    std::uint32_t state = seed | 1;
    bytes data;
    data.reserve(size + 64);
    while (data.size() < size) {
        char record[64];
        std::uint32_t r = next_random(state);
        int length = std::snprintf(record, sizeof record, "%s_%u=%u;", names[r % 6], r % 97,
                                   next_random(state) % 100000);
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
    for (int i = 0; i < 4; ++i)
        buffer[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

bytes packed_save_of(const bytes& data)
{
    bytes packed(12 + data.size() + data.size() / 16 + 64 + 3);
    std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
    lzo_uint length = packed.size() - 12;
    EXPECT_EQ(lzo1x_1_compress(data.data(), data.size(), packed.data() + 12, &length, work.data()),
              LZO_E_OK);
    packed.resize(12 + length);
    store_le32(packed, 0, 0xFFFFFFFFu);
    store_le32(packed, 4, 0);
    for (std::size_t i = 8; i < 12 && i < data.size(); ++i)
        packed[4 + i - 8] = data[i];
    store_le32(packed, 8, static_cast<std::uint32_t>(data.size()));
    return packed;
}

#include <sys/wait.h>

int wait_status_of_child(int (*body)(void*), void* context)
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
