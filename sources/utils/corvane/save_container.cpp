#include "save_container.h"

#include "lzo1x_codec.h"
#include "ts_memory.h"
#include "ts_messages.h"
#include "ts_threads.h"
#include "write_step.h"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

using tessra::report;
using tessra::report_cause;
using tessra::ts_failure;
using tessra::ts_file_system;
using tessra::ts_writer;

namespace {

// Literal runs this long stay in the input when packing: copying them
// would cost more than the write call each one adds.
constexpr std::size_t long_literal_run = std::size_t(64) << 10;

bool write_blocks(ts_writer& writer, const byte_block* blocks, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (!writer.write_bytes(blocks[i].bytes, blocks[i].size))
            return false;
    return true;
}

} // namespace

// The failure's two lines: "can't VERB PATH", which scripts read, and why.
bool fail(const char* verb, const char* path, ts_failure why)
{
    // A line too long to print takes its cause with it: a cause alone
    // would say nothing of what failed.
    if (report("can't %s %s", verb, path))
        report_cause(why);
    return false;
}

bool input_intact(const save_input& input)
{
    if (input.reader && !input.reader->intact())
        return fail("read", input.path, ts_failure::cut_short);
    return true;
}

bool complete_output(ts_writer* writer, const char* output_path, const byte_block* blocks,
                     std::size_t count, const save_input& input, bool so_far, ts_failure not_opened)
{
    bool written = writer && so_far && write_blocks(*writer, blocks, count);
    // The blocks may come straight from the input, so the input is checked
    // last of all, before the output is put in place.
    if (!input_intact(input))
        return false;
    if (!written || !writer->finish())
        return fail("write", output_path, writer ? writer->failure() : not_opened);
    return true;
}

namespace {

// The writer of the write step, or null with `why`.
std::unique_ptr<ts_writer> open_output(ts_file_system& fs, const char* output_path, ts_failure& why)
{
    // A path that names no file fails whatever folders there are, so none
    // is made for it: a failed run leaves nothing behind.
    if (!fs.names_a_file(output_path)) {
        why = ts_failure::names_no_file;
        return nullptr;
    }
    // The file system makes missing folders and opens it again.
    return fs.open_writer(output_path, &why);
}

} // namespace

bool write_output(ts_file_system& fs, const char* output_path, const byte_block* blocks,
                  std::size_t count, const save_input& input)
{
    ts_failure why = ts_failure::other;
    std::unique_ptr<ts_writer> writer = open_output(fs, output_path, why);
    return complete_output(writer.get(), output_path, blocks, count, input, true, why);
}

void init_save_container()
{
    // The codec's threads, as every helper thread, leave the signals that
    // end a run to the thread that writes the output.
    lzo1x_set_thread_start(tessra::start_helper_thread);
}

namespace {

// A packed stream handed on as it is made: written to the output, until
// it fails or the packed save would be too large for its format.
struct packed_output {
    ts_writer& writer;
    std::uint64_t length = 0;
    bool too_long = false;
    bool failed = false;
};

bool write_piece(void* context, lzo1x_piece piece)
{
    auto& o = *static_cast<packed_output*>(context);
    o.length += piece.size;
    if (packed_header_size + o.length > max_packed_size) {
        o.too_long = true;
        return false;
    }
    o.failed = !o.writer.write_bytes(piece.bytes, piece.size);
    return !o.failed;
}

// Packs into a buffer and writes the whole packed save once it exists: for
// an output whose reader would see a failure.
bool pack_then_write(const unsigned char* data, ts_file_system& fs, const char* output_path,
                     std::size_t size, const save_input& input, const unsigned char* header,
                     ts_writer* writer)
{
    // The stream's long literal runs stay in the input, so that the pages
    // of `stream` they would fill are never touched: data that does not
    // compress is written straight from the input.
    auto capacity = static_cast<std::size_t>(lzo1x_pack_bound(size));
    tessra::ts_buffer stream = tessra::allocate_result(capacity);
    std::vector<byte_block> pieces;
    lzo1x_outcome packed{lzo1x_status::no_memory, 0};
    if (stream)
        packed = lzo1x_pack_pieces(data, size, stream.get(), capacity, tessra::processor_count(),
                                   long_literal_run, pieces);
    std::size_t stream_length = packed.length;
    if (packed.status != lzo1x_status::ok)
        return fail("pack", input.path,
                    packed.status == lzo1x_status::no_memory ? ts_failure::out_of_memory
                                                             : ts_failure::other);
    if (packed_header_size + std::uint64_t(stream_length) > max_packed_size)
        return fail("pack", input.path, ts_failure::too_large_for_format);
    std::vector<byte_block> blocks;
    try {
        blocks.reserve(pieces.size() + 1);
    } catch (const std::bad_alloc&) {
        return fail("pack", input.path, ts_failure::out_of_memory);
    }
    blocks.push_back({header, packed_header_size});
    // A stream exactly as long as the data would be taken for stored data
    // when unpacked, so the data itself is stored instead.
    if (stream_length == size)
        blocks.push_back({data, size});
    else
        blocks.insert(blocks.end(), pieces.begin(), pieces.end());
    if (writer)
        return complete_output(writer, output_path, blocks.data(), blocks.size(), input);
    return write_output(fs, output_path, blocks.data(), blocks.size(), input);
}

// Stream bytes gathered before each write while packing.
constexpr std::size_t write_while_packing_every = std::size_t(256) << 10;

} // namespace

bool write_packed(const unsigned char* data, ts_file_system& fs, const char* output_path,
                  std::size_t size, const save_input& input)
{
    // LZO1X-1's worst case for incompressible input.
    std::uint64_t capacity = lzo1x_pack_bound(size);
    if (size > max_packed_size)
        return fail("pack", input.path, ts_failure::too_large_for_format);
    // No address space for the worst case of the stream.
    if (capacity > SIZE_MAX)
        return fail("pack", input.path, ts_failure::out_of_memory);
    unsigned char header[packed_header_size];
    write_packed_header(header_for(data, size), header);

    // An output that only finish() puts in place is opened first and
    // written while the data is packed, which takes the writing off the
    // end and needs no buffer for the stream: if packing fails, the writer
    // is dropped and nothing of it stays.
    if (!fs.opens_unseen(output_path))
        return pack_then_write(data, fs, output_path, size, input, header, nullptr);
    ts_failure why = ts_failure::other;
    std::unique_ptr<ts_writer> writer = open_output(fs, output_path, why);
    if (!writer)
        return complete_output(nullptr, output_path, nullptr, 0, input, true, why);
    if (writer->in_place())
        return pack_then_write(data, fs, output_path, size, input, header, writer.get());
    if (!writer->write_bytes(header, packed_header_size))
        return complete_output(writer.get(), output_path, nullptr, 0, input, false);
    packed_output to{*writer};
    lzo1x_outcome packed =
        lzo1x_pack_stream(data, size, tessra::processor_count(), long_literal_run,
                          write_while_packing_every, {write_piece, &to}, tessra::leave_processor);
    if (to.failed)
        return complete_output(writer.get(), output_path, nullptr, 0, input, false);
    if (to.too_long)
        return fail("pack", input.path, ts_failure::too_large_for_format);
    if (packed.status != lzo1x_status::ok)
        return fail("pack", input.path,
                    packed.status == lzo1x_status::no_memory ? ts_failure::out_of_memory
                                                             : ts_failure::other);
    // A stream exactly as long as the data would be taken for stored data
    // when unpacked, so the data itself is stored over it instead.
    if (packed.length == size) {
        byte_block stored{data, size};
        return complete_output(writer.get(), output_path, &stored, 1, input,
                               writer->seek(packed_header_size));
    }
    return complete_output(writer.get(), output_path, nullptr, 0, input);
}

bool unpack_save(ts_file_system& fs, const char* input_path)
{
    ts_failure why = ts_failure::other;
    std::unique_ptr<tessra::ts_reader> reader = fs.open_reader(input_path, &why);
    if (!reader)
        return fail("read", input_path, why);
    std::size_t size = reader->size();
    packed_header header{};
    if (!parse_packed_header(reader->data, size, header))
        return fail("unpack", input_path, ts_failure::shorter_than_header);
    reader->cursor += packed_header_size;
    return write_unpacked(unpacked_output_path, fs, reader->data + packed_header_size,
                          header.unpacked_size, size - packed_header_size,
                          {input_path, reader.get()});
}

bool pack_save(ts_file_system& fs, const char* input_path, const char* output_path)
{
    ts_failure why = ts_failure::other;
    std::unique_ptr<tessra::ts_reader> reader = fs.open_reader(input_path, &why);
    if (!reader)
        return fail("read", input_path, why);
    return write_packed(reader->data, fs, output_path, reader->size(), {input_path, reader.get()});
}

} // namespace corvane
