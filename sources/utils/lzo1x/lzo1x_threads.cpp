// How the codec starts its threads: the codec itself makes no platform
// call, so the tool tells it.
#include "lzo1x_codec.h"

#include <utility>

namespace corvane {

namespace {
lzo1x_thread_start thread_start = nullptr;
} // namespace

void lzo1x_set_thread_start(lzo1x_thread_start start)
{
    thread_start = start;
}

std::thread lzo1x_start_thread(std::function<void()> work)
{
    return thread_start ? thread_start(std::move(work)) : std::thread(std::move(work));
}

} // namespace corvane
