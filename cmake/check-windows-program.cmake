# Checks a built Windows program from its PE headers, as objdump -p shows
# them: a console program that imports no DLL beyond the system's own (the
# C runtime, libstdc++, pthreads and LZO are linked in), and that may use
# more than 2 GiB of address space.
#   cmake -DOBJDUMP=... -DPROGRAM=corvane.exe -P check-windows-program.cmake
cmake_minimum_required(VERSION 3.16)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()

# DLLs that every Windows since XP has in its system folder.
set(system_dlls kernel32.dll user32.dll advapi32.dll shell32.dll ole32.dll msvcrt.dll ntdll.dll)
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${headers}")
set(names "")
foreach(import IN LISTS imports)
  string(REPLACE "DLL Name: " "" name "${import}")
  list(APPEND names ${name})
  string(TOLOWER "${name}" lower_name)
  if(NOT lower_name IN_LIST system_dlls)
    message(SEND_ERROR "${PROGRAM} imports ${name}, which Windows does not have")
  endif()
endforeach()
message(STATUS "imports: ${names}")
if(NOT names)
  message(SEND_ERROR "no imports found in ${PROGRAM}")
endif()

if(NOT headers MATCHES "Subsystem[ \t]+0*3[ \t]")
  message(SEND_ERROR "${PROGRAM} is not a console program")
endif()
if(NOT headers MATCHES "large address aware")
  message(SEND_ERROR "${PROGRAM} is not large-address-aware")
endif()
