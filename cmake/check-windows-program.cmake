# Checks a built Windows program from its PE headers, as objdump -p shows
# them: a console program that imports no DLL beyond the system's own (the
# C runtime, libstdc++, pthreads and LZO are linked in), that may use more
# than 2 GiB of address space, and, built hardened, that asks for ASLR
# (high-entropy on 64-bit) and DEP and carries the stack-protection and
# fortified-call checks; and from its resources, as windres reads them
# back, that it has the version resource of this version.
#   cmake -DOBJDUMP=... -DWINDRES=... -DPROGRAM=corvane.exe -DBITS=32|64 -DVERSION=0.1.0
#         -DHARDENED=ON|OFF -DCETCOMPAT=ON|OFF -P check-windows-program.cmake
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

# The loader's flags for the image (DllCharacteristics).
# objdump names each flag on a line of its own below the word.
string(FIND "${headers}" "DllCharacteristics" from)
string(FIND "${headers}" "SizeOfStackReserve" to)
math(EXPR flags_length "${to} - ${from}")
string(SUBSTRING "${headers}" ${from} ${flags_length} flags)
string(REGEX REPLACE "[ \t\r\n]+" " " flags "${flags}")
message(STATUS "${flags}")
if(HARDENED)
  set(wanted DYNAMIC_BASE NX_COMPAT)
  if(BITS EQUAL 64)
    list(APPEND wanted HIGH_ENTROPY_VA)
  endif()
  foreach(flag IN LISTS wanted)
    if(NOT flags MATCHES " ${flag}( |$)")
      message(SEND_ERROR "${PROGRAM} lacks ${flag} in its DllCharacteristics")
    endif()
  endforeach()
  # ASLR moves an image only if it keeps its relocations.
  execute_process(COMMAND ${OBJDUMP} -h ${PROGRAM} OUTPUT_VARIABLE sections)
  if(NOT sections MATCHES "[ \t]\\.reloc[ \t]")
    message(SEND_ERROR "${PROGRAM} has no .reloc section, so ASLR cannot move it")
  endif()
  if(CETCOMPAT)
    # The linker marks CET shadow-stack compatibility in the extended DLL
    # characteristics of the debug directory.
    if(NOT headers MATCHES "CET_COMPAT|cetcompat|Type 20|\\(20\\)")
      message(SEND_ERROR "${PROGRAM} is not marked CET compatible")
    endif()
  else()
    message(STATUS "CET compatibility: not marked, the linker has no --cetcompat")
  endif()
  # The program is stripped, so the checks that stack protection and
  # fortified calls link in are known by their messages.
  file(READ ${PROGRAM} image HEX)
  foreach(text IN ITEMS "stack smashing detected" "buffer overflow detected")
    string(HEX "${text}" hex_text)
    string(FIND "${image}" "${hex_text}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${PROGRAM} lacks the check that says \"${text}\"")
    else()
      message(STATUS "linked in: the check that says \"${text}\"")
    endif()
  endforeach()
endif()

# The version resource, as windres reads it back from the program.
execute_process(COMMAND ${WINDRES} -J coff -i ${PROGRAM} -O rc OUTPUT_VARIABLE resources
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${WINDRES} could not read the resources of ${PROGRAM}")
endif()
string(REPLACE "." ", " comma_version "${VERSION}")
foreach(field IN ITEMS FILEVERSION PRODUCTVERSION)
  string(FIND "${resources}" "${field} ${comma_version}, 0" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${PROGRAM}'s version resource lacks ${field} ${comma_version}, 0")
  endif()
endforeach()
foreach(value IN ITEMS
    "ProductName\", \"Corvane\""
    "FileDescription\", \"Corvane: pack and unpack game saves"
    "FileVersion\", \"${VERSION}\""
    "ProductVersion\", \"${VERSION}\""
    "LegalCopyright\", \"Copyright "
    "OriginalFilename\", \"corvane.exe\"")
  string(FIND "${resources}" "${value}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${PROGRAM}'s version resource lacks \"${value}")
  endif()
endforeach()
