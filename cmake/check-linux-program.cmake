# Checks that a Linux program built with the C++ runtime linked in loads
# no shared C++ runtime at its start: its dynamic section, as readelf -d
# shows it, needs neither libstdc++ nor libgcc_s, and still the C library.
#   cmake -DREADELF=... -DPROGRAM=corvane -P check-linux-program.cmake
cmake_minimum_required(VERSION 3.16)
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" entries "${dynamic}")
set(needed "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" name "${entry}")
  list(APPEND needed ${name})
endforeach()
message(STATUS "needs: ${needed}")
if(NOT needed MATCHES "libc\\.so")
  message(SEND_ERROR "${PROGRAM} does not need the C library: is it read as it should be?")
endif()
foreach(name IN LISTS needed)
  if(name MATCHES "^lib(stdc\\+\\+|gcc_s)\\.")
    message(SEND_ERROR "${PROGRAM} loads ${name} at its start: the C++ runtime is not linked in")
  endif()
endforeach()
