// The LZO library's code for each outcome of the codec's decoder, so that
// the decoding fuzz targets compare the two verdicts as numbers.
#pragma once

#include "lzo1x_codec.h"

#include <lzo/lzoconf.h>

inline int library_code(corvane::lzo1x_status status)
{
    switch (status) {
    case corvane::lzo1x_status::ok:
        return LZO_E_OK;
    case corvane::lzo1x_status::input_overrun:
        return LZO_E_INPUT_OVERRUN;
    case corvane::lzo1x_status::output_overrun:
        return LZO_E_OUTPUT_OVERRUN;
    case corvane::lzo1x_status::lookbehind_overrun:
        return LZO_E_LOOKBEHIND_OVERRUN;
    case corvane::lzo1x_status::input_not_consumed:
        return LZO_E_INPUT_NOT_CONSUMED;
    case corvane::lzo1x_status::no_memory:
        return LZO_E_OUT_OF_MEMORY;
    case corvane::lzo1x_status::refused: // packing only
        break;
    }
    return 1;
}
