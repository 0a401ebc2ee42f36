# What the three Linux cross builds share: Debian's cross compiler for
# corvane_triple, its libraries under /usr/${corvane_triple}, and qemu-user
# to run what is built (tests included) on this machine. Included by
# linux-aarch64.cmake, linux-i686.cmake and linux-s390x.cmake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${corvane_triple}-gcc)
set(CMAKE_CXX_COMPILER ${corvane_triple}-g++)
# -L: the target's loader and shared libraries, for the test programs,
# which link them dynamically (the program itself is static).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${corvane_qemu} -L /usr/${corvane_triple})
set(CMAKE_FIND_ROOT_PATH /usr/${corvane_triple} ${CORVANE_TARGET_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
