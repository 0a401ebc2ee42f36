// The messages: report's one line on the error stream, on both platforms,
// and check_failed's line before the process stops.
#include "ts_messages.h"

#include "test_support.h"

#include <csignal>
#include <string>

using namespace tessra;

TEST(report, prints_one_line_on_the_error_stream_only)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    report("can't write %s", "x/y.sav");
    report("%s", std::string(1022, 'a').c_str());
    report("%s", std::string(1023, 'b').c_str()); // too long: dropped
    // Not a console: the bytes go out as they are, in no particular code page.
    report("can't write %s", "\xe3\x83\x87\x83\x5c\xe9");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "can't write x/y.sav\n" + std::string(1022, 'a') +
                  "\ncan't write \xe3\x83\x87\x83\x5c\xe9\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// On Windows abort() ends the process with an exit status, not a signal.
#ifndef _WIN32
TEST(check_failed, prints_its_line_and_aborts)
{
    // Under qemu-user the emulator adds a line of its own for the signal.
    const std::string emulator_line =
        under_qemu() ? "qemu: uncaught target signal 6 \\(Aborted\\) - core dumped\n" : "";
    EXPECT_EXIT(check_failed("some_file.cpp", 42), testing::KilledBySignal(SIGABRT),
                "^\\[bug\\] assertion failed at some_file.cpp:42\n" + emulator_line + "$");
}
#endif
