// The floor the benchmark measures corvane against: the fewest steps that
// do the same job. Map the input, one LZO call into one buffer, one loop of
// write() calls. No checks beyond those the library needs.
//   reference c INPUT OUTPUT   pack INPUT into a packed save
//   reference d INPUT OUTPUT   unpack the packed save INPUT
#include <lzo/lzo1x.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static void write_all(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t put = write(fd, data, size < (1u << 30) ? size : (1u << 30));
        if (put <= 0)
            std::exit(1);
        data += put;
        size -= std::size_t(put);
    }
}

int main(int argc, char** argv)
{
    if (argc != 4 || lzo_init() != LZO_E_OK)
        return 1;
    int in = open(argv[2], O_RDONLY);
    struct stat file;
    if (in < 0 || fstat(in, &file) != 0)
        return 1;
    std::size_t size = std::size_t(file.st_size);
    const auto* data = static_cast<const unsigned char*>(
        size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0) : nullptr);
    int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || data == MAP_FAILED)
        return 1;

    if (argv[1][0] == 'c') {
        std::size_t capacity = 12 + size + size / 16 + 64 + 3;
        auto* packed = static_cast<unsigned char*>(std::malloc(capacity));
        static unsigned char work[LZO1X_1_MEM_COMPRESS];
        lzo_uint length = capacity - 12;
        if (lzo1x_1_compress(data, size, packed + 12, &length, work) != LZO_E_OK)
            return 1;
        std::uint32_t words[3] = {0xFFFFFFFFu, 0, std::uint32_t(size)};
        if (size >= 12)
            std::memcpy(&words[1], data + 8, 4);
        std::memcpy(packed, words, 12);
        write_all(out, packed, 12 + length);
    } else {
        std::uint32_t unpacked_size;
        std::memcpy(&unpacked_size, data + 8, 4);
        auto* unpacked = static_cast<unsigned char*>(std::malloc(unpacked_size));
        lzo_uint length = unpacked_size;
        if (lzo1x_decompress_safe(data + 12, size - 12, unpacked, &length, nullptr) != LZO_E_OK)
            return 1;
        write_all(out, unpacked, length);
    }
    return close(out) == 0 ? 0 : 1;
}
