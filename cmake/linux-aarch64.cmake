# Cross build for 64-bit ARM Linux (Debian's arm64) with Debian's cross
# compiler; programs built here run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(corvane_triple aarch64-linux-gnu)
set(corvane_qemu aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
