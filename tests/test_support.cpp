#include "test_support.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

std::string native_path(std::string path)
{
    std::replace(path.begin(), path.end(), '/', path_separator);
    return path;
}

void temp_folder_test::SetUp()
{
    saved_cwd_ = fs::current_path().string();
    static unsigned counter = 0;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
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
    if (!saved_cwd_.empty())
        fs::current_path(saved_cwd_);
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
    return fs::exists(fs::symlink_status(path, error));
}

void make_folder(const std::string& path)
{
    std::error_code error;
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
    std::error_code error;
    fs::remove_all(path, error);
}

std::string qemu_architecture()
{
    const char* setting = std::getenv("CORVANE_RUNNER");
    if (!setting)
        return "";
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
    std::uint32_t state = seed | 1;
    bytes data;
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
