// The ways the unpacked data reaches its output, and the one choice among
// them: from what is known of the stream, the processors and what the
// output offers. write_unpacked (save_container.h) makes the choice and
// takes the way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

enum class unpacked_way {
    stored,         // the payload is the data, written as it is
    mapped,         // decoded straight into the output file's pages
    written_behind, // decoded into a buffer while a second thread writes what is final
    buffered,       // decoded into a buffer and written once it is whole
};

// What the output offers, as far as it is known when the choice is made:
// a writer opened before the data is made, and then what that writer does.
struct unpacked_offers {
    bool opened_first = false;
    bool maps = true;      // false once the writer has refused to map the file
    bool in_place = false; // the writer writes over the output where it stands
};

struct unpacked_choice {
    unpacked_way way;
    // Helper threads fault in the pages that the way's memory (the mapping
    // or the buffer) is to be written to, ahead of the decoder.
    bool fault_ahead;
};

// Whether an output that only its writer's finish() puts in place is
// opened before the data is made, for a result of `capacity` bytes.
bool opens_before_unpacking(std::size_t capacity);

// The way to write a payload of `payload_length` bytes that a header says
// unpacks to `unpacked_size`, on `cores` processors, to an output offering
// `offers`.
unpacked_choice choose_unpacked_way(std::uint32_t unpacked_size, std::size_t payload_length,
                                    unsigned cores, const unpacked_offers& offers);

} // namespace corvane
