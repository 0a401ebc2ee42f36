# Cross build for 64-bit IBM Z Linux (Debian's s390x), the big-endian one,
# with Debian's cross compiler; programs built here run under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(corvane_triple s390x-linux-gnu)
set(corvane_qemu s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
