// The packer on several threads: blocks packed into slots by whichever
// thread takes them, joined in order by the calling thread.
#pragma once

#include "lzo1x_pack_join.h"

#include <cstddef>

namespace corvane::lzo1x_detail {

// Packs and joins the input's `blocks` blocks on up to `threads` threads,
// the calling one included. Returns false, with nothing joined, when there
// is no memory for the slots.
bool pack_threaded(join_state& j, std::size_t blocks, unsigned threads);

} // namespace corvane::lzo1x_detail
