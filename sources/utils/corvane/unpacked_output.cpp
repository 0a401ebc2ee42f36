#include "unpacked_output.h"

#include "lzo1x_codec.h"
#include "save_container.h"
#include "ts_memory.h"
#include "ts_threads.h"
#include "write_behind.h"
#include "write_step.h"

#include <memory>
#include <optional>

namespace corvane {

using tessra::ts_failure;
using tessra::ts_file_system;
using tessra::ts_writer;

namespace {

// Unpacked data from this size on is written while it is unpacked, which
// takes the copy into the file off the decoder's path.
constexpr std::size_t write_while_unpacking_from = std::size_t(4) << 20;

// What a failed decoding says of the stream.
ts_failure failure_of(lzo1x_status status)
{
    switch (status) {
    case lzo1x_status::input_overrun:
        return ts_failure::stream_ends_early;
    case lzo1x_status::input_not_consumed:
        return ts_failure::extra_bytes;
    case lzo1x_status::no_memory:
        return ts_failure::out_of_memory;
    default:
        return ts_failure::stream_damaged;
    }
}

// One stream to unpack into `capacity` bytes, on `threads` threads.
struct unpack_job {
    const char* output_path;
    const unsigned char* payload;
    std::size_t payload_length;
    std::size_t capacity;
    unsigned threads;
    const save_input& input;
};

// A stream cut short by another process reads as damaged: the input's
// own failure is said instead.
bool refuse_stream(const unpack_job& job, lzo1x_status status)
{
    return input_intact(job.input) && fail("unpack", job.input.path, failure_of(status));
}

bool write_stored(ts_file_system& fs, const unpack_job& job)
{
    byte_block stored{job.payload, job.payload_length};
    return write_output(fs, job.output_path, &stored, 1, job.input);
}

// Decoded straight into the file's pages, the data is written once: no
// buffer to clear and fill, no copy into the page cache after it, and on
// many cores each thread fills its own part of the file. Empty when the
// writer refuses to map the file, which leaves it as it was.
std::optional<bool> unpack_mapped(ts_writer& writer, const unpack_job& job, bool fault_ahead)
{
    unsigned char* mapped = nullptr;
    ts_writer::map_result map = writer.map_output(job.capacity, mapped, fault_ahead);
    if (map == ts_writer::map_result::refused)
        return std::nullopt;
    if (map == ts_writer::map_result::failed)
        return fail("write", job.output_path, writer.failure());
    lzo1x_outcome decoded =
        lzo1x_unpack(job.payload, job.payload_length, mapped, job.capacity, nullptr, job.threads);
    if (decoded.status != lzo1x_status::ok)
        return refuse_stream(job, decoded.status);
    return complete_output(&writer, job.output_path, nullptr, 0, job.input,
                           writer.unmap_output(decoded.length));
}

bool unpack_behind(ts_writer& writer, const unpack_job& job, bool fault_ahead)
{
    tessra::ts_buffer buffer = tessra::allocate_result(job.capacity, fault_ahead);
    if (!buffer)
        return refuse_stream(job, lzo1x_status::no_memory);
    std::size_t written = 0;
    bool write_failed = false;
    lzo1x_outcome decoded =
        unpack_writing_behind(writer, job.payload, job.payload_length, buffer.get(), job.capacity,
                              job.threads, written, write_failed);
    if (decoded.status != lzo1x_status::ok)
        return refuse_stream(job, decoded.status);
    byte_block rest{buffer.get() + written, decoded.length - written};
    return complete_output(&writer, job.output_path, &rest, 1, job.input, !write_failed);
}

// `writer` is null when the output is to be opened once the data is there.
bool unpack_buffered(ts_file_system& fs, ts_writer* writer, const unpack_job& job, bool fault_ahead)
{
    tessra::ts_buffer buffer = tessra::allocate_result(job.capacity, fault_ahead);
    if (!buffer)
        return refuse_stream(job, lzo1x_status::no_memory);
    lzo1x_outcome decoded = lzo1x_unpack(job.payload, job.payload_length, buffer.get(),
                                         job.capacity, nullptr, job.threads);
    if (decoded.status != lzo1x_status::ok)
        return refuse_stream(job, decoded.status);
    // A stream may end before unpacked_size bytes; what it holds is the data.
    byte_block data{buffer.get(), decoded.length};
    if (!writer)
        return write_output(fs, job.output_path, &data, 1, job.input);
    return complete_output(writer, job.output_path, &data, 1, job.input);
}

} // namespace

bool opens_before_unpacking(std::size_t capacity)
{
    return capacity >= write_while_unpacking_from;
}

unpacked_choice choose_unpacked_way(std::uint32_t unpacked_size, std::size_t payload_length,
                                    unsigned cores, const unpacked_offers& offers)
{
    if (unpacked_size == payload_length)
        return {unpacked_way::stored, false};
    std::size_t capacity = unpacked_capacity(unpacked_size, payload_length);
    // On a few cores the decoder writes the buffer from its start to its
    // end on one thread, and helpers fault its pages in ahead of it where
    // it is slower than they are: on a stream that packs its data to
    // between an eighth and 90 per cent, of many short instructions. Zeros
    // and incompressible data decode at memory speed, and helpers would
    // only get in their way; on many cores the decoder's own threads fault
    // the pages in, each its part.
    bool slow_to_decode = std::uint64_t(payload_length) * 8 > capacity &&
                          std::uint64_t(payload_length) * 10 < std::uint64_t(capacity) * 9;
    bool fault_ahead = slow_to_decode && cores < lzo1x_unpack_fewest_threads;
    if (offers.opened_first && offers.maps) {
        // A file's fresh page costs more at its first touch than a
        // buffer's, so the helpers pay for themselves on data that decodes
        // at memory speed too, though not where the decoder's own threads
        // fill their parts (docs/performance.md).
        return {unpacked_way::mapped, fault_ahead || !slow_to_decode};
    }
    if (offers.opened_first && !offers.in_place)
        return {unpacked_way::written_behind, fault_ahead};
    return {unpacked_way::buffered, fault_ahead};
}

bool write_unpacked(const char* output_path, ts_file_system& fs, const unsigned char* payload,
                    std::uint32_t unpacked_size, std::size_t payload_length,
                    const save_input& input)
{
    unsigned cores = tessra::processor_count();
    unpack_job job{output_path,    payload,
                   payload_length, unpacked_capacity(unpacked_size, payload_length),
                   cores,          input};
    unpacked_offers offers;
    unpacked_choice choice = choose_unpacked_way(unpacked_size, payload_length, cores, offers);
    // A large output that only finish() puts in place is opened first and
    // its data made while it is unpacked: if the stream proves damaged, the
    // writer is dropped and nothing of it stays. Any other output is opened
    // once the data is there, as its readers would see a failure.
    std::unique_ptr<ts_writer> writer;
    if (choice.way != unpacked_way::stored && opens_before_unpacking(job.capacity) &&
        fs.opens_unseen(output_path)) {
        writer = fs.open_writer(output_path);
        offers.opened_first = writer != nullptr;
        offers.in_place = writer && writer->in_place();
        choice = choose_unpacked_way(unpacked_size, payload_length, cores, offers);
    }
    if (choice.way == unpacked_way::mapped) {
        if (std::optional<bool> done = unpack_mapped(*writer, job, choice.fault_ahead))
            return *done;
        offers.maps = false;
        choice = choose_unpacked_way(unpacked_size, payload_length, cores, offers);
    }
    switch (choice.way) {
    case unpacked_way::stored:
        return write_stored(fs, job);
    case unpacked_way::written_behind:
        return unpack_behind(*writer, job, choice.fault_ahead);
    default:
        return unpack_buffered(fs, writer.get(), job, choice.fault_ahead);
    }
}

} // namespace corvane
