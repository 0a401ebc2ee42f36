# Checks a built Windows program from its PE headers, as objdump -p shows
# them: a console program that imports no DLL beyond KERNEL32 and msvcrt
# (the C runtime, libstdc++, pthreads and LZO are linked in), that may use
# more than 2 GiB of address space, and, built hardened, that asks for ASLR
# (high-entropy on 64-bit) and DEP and carries the stack-protection and
# fortified-call checks, with the program's own stack guard (read from the
# link map MAP: defined by the support layer's guard file, called from the
# program's code, and libssp's guard left out); and from its resources, as
# windres reads them back, that it has the version resource of this version.
#   cmake -DOBJDUMP=... -DWINDRES=... -DPROGRAM=corvane.exe -DMAP=corvane.map -DBITS=32|64
#         -DVERSION=0.1.0 -DHARDENED=ON|OFF -DCETCOMPAT=ON|OFF -P check-windows-program.cmake
cmake_minimum_required(VERSION 3.16)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()

# The system's kernel and C runtime alone: each further DLL is loaded at
# every start (ADVAPI32, which libssp's guard seeding brought, took the
# cryptographic provider's DLLs with it).
set(system_dlls kernel32.dll msvcrt.dll)
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${headers}")
set(names "")
foreach(import IN LISTS imports)
  string(REPLACE "DLL Name: " "" name "${import}")
  list(APPEND names ${name})
  string(TOLOWER "${name}" lower_name)
  if(NOT lower_name IN_LIST system_dlls)
    message(SEND_ERROR "${PROGRAM} imports ${name}, beyond KERNEL32 and msvcrt")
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
  # The cross-reference table of the link map: each symbol, the object
  # that defines it on the same line, then one line for each object that
  # refers to it. (32-bit names carry one more leading underscore.)
  file(READ ${MAP} map)
  string(FIND "${map}" "Cross Reference Table" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${MAP} has no cross-reference table")
  endif()
  string(SUBSTRING "${map}" ${at} -1 references)
  foreach(symbol IN ITEMS __stack_chk_guard __stack_chk_fail __chk_fail)
    if(NOT references MATCHES "\n_?${symbol} +([^\n]+)\n(( +[^\n]+\n)*)")
      message(SEND_ERROR "${PROGRAM} has no ${symbol}")
      continue()
    endif()
    set(definer "${CMAKE_MATCH_1}")
    string(REGEX MATCHALL "[^\n]+\n" callers "${CMAKE_MATCH_2}")
    list(LENGTH callers count)
    if(NOT definer MATCHES "ts_stack_guard_win32")
      message(SEND_ERROR "${PROGRAM} takes ${symbol} from ${definer}, not its own guard file")
    elseif(symbol MATCHES "^__stack_chk" AND count LESS 2)
      message(SEND_ERROR "${PROGRAM}'s code refers to ${symbol} from ${count} objects: "
        "is it still compiled with stack protection?")
    else()
      message(STATUS "${symbol}: from the guard file, referred to by ${count} objects")
    endif()
  endforeach()
  if(map MATCHES "libssp\\.a\\(ssp\\.o\\)")
    message(SEND_ERROR "${PROGRAM} links libssp's guard (ssp.o), seeded through CryptGenRandom")
  endif()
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
