# Hardening for every program built here, as Debian's hardening=+all gives
# it and more: included before any target is made.
#
# Linux: position-independent executables, stack protection, fortified
# libc calls, stack-clash probes, control-flow protection (IBT and shadow
# stacks on x86), read-only relocations and immediate binding.
# Windows (mingw-w64): stack protection (with the programs' own guard),
# fortified calls, ASLR (high-entropy on 64-bit), DEP, and CET shadow-stack
# compatibility where the linker can mark it.
include(CheckCXXSourceCompiles)

# Fortified calls need the optimizer; a build whose flags already choose a
# level (Debian's CPPFLAGS) keeps it.
if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  add_compile_definitions(
    $<$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>:_FORTIFY_SOURCE=2>)
endif()
add_compile_options(-fstack-protector-strong)

if(WIN32)
  # Not at the link: gcc would add libssp whole, whose guard is seeded
  # through CryptGenRandom at start-up (ADVAPI32 and the cryptographic
  # provider's DLLs, half the start-up time under wine). The programs
  # define the guard and the failure calls themselves
  # (sources/utils/ts_stack_guard_win32.cpp); libssp is linked last only
  # for the fortified calls' *_chk functions, which then find their
  # failure call there too, and so leave its guard out.
  add_link_options(-Wl,--dynamicbase -Wl,--nxcompat)
  string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -lssp")
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    add_link_options(-Wl,--high-entropy-va)
  endif()
  set(CMAKE_REQUIRED_LINK_OPTIONS -Wl,--cetcompat)
  check_cxx_source_compiles("int main() { return 0; }" CORVANE_LINKER_CETCOMPAT)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(CORVANE_LINKER_CETCOMPAT)
    add_link_options(-Wl,--cetcompat)
  endif()
else()
  # -pie first, so that a static build's -static-pie, which comes later
  # on the line, wins.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_link_options(-pie)
  add_compile_options(-fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
    # The linker marks a program as fit for indirect-branch tracking and
    # shadow stacks only when every object it links is marked. Every object
    # of this project is compiled for both; the unmarked ones are the C
    # library's start-up files (Scrt1.o, crti.o, crtn.o), which Debian 12
    # builds without CET. They switch no stack, so shadow stacks hold; their
    # _init lacks the landing instruction, which would matter only where
    # the kernel tracked the indirect branches of user programs, which
    # Linux does not. So the marks are set on the programs made of this
    # project's objects alone (corvane_cet_marks), not on those that link
    # an unmarked library such as GoogleTest's.
    add_compile_options(-fcf-protection)
    set(corvane_cet_marks -Wl,-z,ibt -Wl,-z,shstk)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
