// A Windows program built with the tool's flags and its stack guard, which
// overruns a buffer of its own when asked, for the tests of what then
// happens (windows_program_test.cpp).
//   stack_guard_program guard     prints the guard as a constructor saw it and as main sees it
//   stack_guard_program smash     writes past a local buffer, over its canary
//   stack_guard_program overflow  copies more into a buffer than it holds (a fortified call)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" std::uintptr_t __stack_chk_guard; // NOLINT(bugprone-reserved-identifier)

namespace {

std::uintptr_t guard_in_a_constructor;

// A constructor of the usual kind, protected as the program's own are: the
// guard must be seeded before it runs.
struct early_reader {
    early_reader()
    {
        char name[32];
        std::snprintf(name, sizeof name, "%p", static_cast<void*>(this));
        guard_in_a_constructor = __stack_chk_guard;
    }
} reader;

// Seen by the compiler as an unknown call and an unknown length, so that it
// neither checks the length nor drops the write.
void* (*volatile fill)(void*, int, std::size_t) = std::memset;
volatile std::size_t overrun_length = 64;
volatile char first_byte;

__attribute__((noinline)) void smash(std::size_t length)
{
    char buffer[16];
    fill(buffer, 'A', length);
    first_byte = buffer[0];
}

__attribute__((noinline)) void overflow(const char* from, std::size_t length)
{
    char buffer[16];
    std::memcpy(buffer, from, length); // fortified: the compiler knows the buffer's size
    first_byte = buffer[0];
}

void clean_up()
{
    std::printf("clean-up ran\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    std::atexit(clean_up);
    const std::string_view what = argv[1];
    if (what == "guard") {
        std::printf("%jx %jx\n", std::uintmax_t(guard_in_a_constructor),
                    std::uintmax_t(__stack_chk_guard));
        return 0;
    }
    static char long_text[64];
    std::memset(long_text, 'B', sizeof long_text);
    std::printf("overrunning\n");
    std::fflush(stdout);
    if (what == "smash")
        smash(overrun_length);
    else if (what == "overflow")
        overflow(long_text, overrun_length);
    std::printf("returned\n");
    return 0;
}
