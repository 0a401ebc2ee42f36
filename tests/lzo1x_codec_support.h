// What the codec's tests share: data of many shapes, the library's
// packers, and the comparison of the codec's decoders with the library's
// safe decoder, the oracle.
#pragma once

#include "lzo1x_codec.h"
// The codec's own header, not its door: the threads' decoder is tested on
// its own.
#include "lzo1x_unpack_parallel.h"

#include "test_support.h"

#include <lzo/lzo1x.h>

#include <cstddef>
#include <cstdint>

constexpr std::size_t block = 49152;

enum class data_kind { save_like, random, zeros, blocks_of_each, runs, far_repeats, literal_runs };

const char* kind_name(data_kind kind);
bytes make_data(data_kind kind, std::size_t size, std::uint32_t seed);

bytes library_pack(const bytes& data);
// The library's best and slowest compressor: its matches reach back
// across any edge, as streams from other packers may.
bytes library_pack_999(const bytes& data);

// Decodes with both into buffers of `capacity` bytes and expects the same
// result code and length, and on success the same bytes. The stream ends
// right at an unmapped page, so a read past it crashes the test; a guard
// zone after each output buffer shows any write past its end.
// On more than one thread, the sequential decoder's result and bytes are
// expected too.
::testing::AssertionResult decodes_alike(const unsigned char* whole_stream, std::size_t size,
                                         std::size_t capacity, unsigned threads = 1,
                                         const corvane::lzo1x_detail::threads_options& options =
                                             corvane::lzo1x_detail::threads_options());

class lzo1x_codec_test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(lzo_init(), LZO_E_OK); }
};

inline const data_kind all_kinds[] = {
    data_kind::save_like, data_kind::random,      data_kind::zeros,       data_kind::blocks_of_each,
    data_kind::runs,      data_kind::far_repeats, data_kind::literal_runs};
