# Cross build for 32-bit x86 Linux (Debian's i386) with Debian's cross
# compiler; programs built here run under qemu-i386, in a 32-bit address
# space of 4 GiB, as on a 64-bit kernel.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(corvane_triple i686-linux-gnu)
set(corvane_qemu i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
