// One run of the tool, from the command line to the exit status.
#pragma once

namespace corvane {

// Parses argv, runs the operation it names and gives the exit status:
// 0 when done (or for the usage text), 1 for a malformed command line,
// 2 when the operation failed.
int run_corvane(int argc, const char* const* argv);

} // namespace corvane
