// The LZO library's LZO1X-1 stream of a file, as the library built for
// this machine writes it. The end-to-end suite runs the build of it for
// another architecture under that architecture's emulator, to hold the
// library's bytes there against its bytes here. With 999, the library's
// LZO1X-999 stream: another packer's, which the page's tests unpack.
//   library_pack INPUT OUTPUT [999]
#include <lzo/lzo1x.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    bool best = argc == 4 && std::string(argv[3]) == "999";
    if ((argc != 3 && !best) || lzo_init() != LZO_E_OK)
        return 2;
    std::FILE* in = std::fopen(argv[1], "rb");
    if (!in)
        return 1;
    std::vector<unsigned char> data, block(1 << 16);
    std::size_t got;
    while ((got = std::fread(block.data(), 1, block.size(), in)) > 0)
        data.insert(data.end(), block.begin(), block.begin() + long(got));
    if (std::ferror(in) || std::fclose(in) != 0)
        return 1;

    // The library's bound on an LZO1X-1 stream.
    std::vector<unsigned char> stream(data.size() + data.size() / 16 + 64 + 3);
    std::vector<unsigned char> work(best ? LZO1X_999_MEM_COMPRESS : LZO1X_1_MEM_COMPRESS);
    lzo_uint length = stream.size();
    int packed = best ? lzo1x_999_compress(data.data(), data.size(), stream.data(), &length, work.data())
                      : lzo1x_1_compress(data.data(), data.size(), stream.data(), &length, work.data());
    if (packed != LZO_E_OK)
        return 1;
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out || std::fwrite(stream.data(), 1, length, out) != length)
        return 1;
    return std::fclose(out) == 0 ? 0 : 1;
}
