// The stack protector's guard and its failure calls for the Windows
// programs, in place of mingw-w64's libssp. libssp seeds its guard through
// CryptAcquireContextA and CryptGenRandom, which load the cryptographic
// service provider and half a dozen DLLs with it, about half of the
// programs' start-up under wine; this seeds it from what the system hands
// out at once. Every canary stays: the code is still compiled with
// -fstack-protector-strong and checks this guard.
//
// The guard has to be unpredictable to someone who writes past a buffer
// from the outside, a crafted save: it mixes the high-resolution counter,
// the processor's time-stamp counter, the system time, the process and
// thread ids and the addresses that ASLR chose for the image and the stack.
// None is secret on its own; together, and mixed, they leave a reader of
// the process from outside nothing to predict it from.
#include <windows.h>

#include <intrin.h>

#include <cstdint>

extern "C" {

// The names and types the compiler's stack protection reads and calls.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
std::uintptr_t __stack_chk_guard;
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
[[noreturn]] void __stack_chk_fail();
// What a fortified call (memcpy and the like, checked by libssp's *_chk
// functions, which stay linked) calls when it would write past its buffer.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
[[noreturn]] void __chk_fail();
}

namespace {

// A 64-bit finalizer (MurmurHash3's): every input bit reaches every output
// bit, so a counter that differs in its low bits alone changes the whole.
std::uint64_t mix(std::uint64_t value)
{
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return value;
}

// Run before any other constructor, from the C runtime's start-up, which is
// built without stack protection: no function whose frame outlives the
// change has read the guard yet. It must not check a canary itself, since
// it changes the guard between its own entry and return.
__attribute__((constructor(101), no_stack_protector)) void seed_stack_guard()
{
    LARGE_INTEGER counter;
    counter.QuadPart = 0;
    QueryPerformanceCounter(&counter); // never fails on XP and later
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    std::uint64_t seed = mix(static_cast<std::uint64_t>(counter.QuadPart) ^ 0x9e3779b97f4a7c15ULL);
    seed = mix(seed ^ __rdtsc());
    seed = mix(seed ^ ((std::uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime));
    seed = mix(seed ^ ((std::uint64_t(GetCurrentProcessId()) << 32) | GetCurrentThreadId()));
    seed = mix(seed ^ reinterpret_cast<std::uintptr_t>(&now));
    seed = mix(seed ^ reinterpret_cast<std::uintptr_t>(&__stack_chk_guard));
    if (sizeof(std::uintptr_t) < sizeof seed)
        seed ^= seed >> 32;
    auto guard = static_cast<std::uintptr_t>(seed);
    // Zero is the guard of a program never seeded.
    __stack_chk_guard = guard ? guard : 0x2f8b6a3dU;
}

// Ends the process at once with abort's status, as the check-failure line
// does, but with no C runtime in between: the stack and the heap may be
// what was overwritten, so nothing is formatted, allocated or cleaned up,
// and no handler runs. Only a fixed line is written, with one system call.
[[noreturn]] __attribute__((no_stack_protector)) void fail_at_once(const char* line, DWORD length)
{
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (error != nullptr && error != INVALID_HANDLE_VALUE)
        WriteFile(error, line, length, &written, nullptr);
    TerminateProcess(GetCurrentProcess(), 3);
    // Not reached: a process that ends itself does not come back.
    __builtin_trap();
}

} // namespace

extern "C" __attribute__((no_stack_protector)) void __stack_chk_fail()
{
    static const char line[] = "[bug] stack smashing detected\n";
    fail_at_once(line, sizeof line - 1);
}

extern "C" __attribute__((no_stack_protector)) void __chk_fail()
{
    static const char line[] = "[bug] buffer overflow detected\n";
    fail_at_once(line, sizeof line - 1);
}
