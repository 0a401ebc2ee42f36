# Checks that a built program holds neither the folder of the tree nor
# that of its build, so that its bytes do not depend on where it was
# built, and that it names its sources as the tree does: the file name in
# check_failed's line is NAME (sources/utils/...), whole, at the end of
# a string and not inside a longer path.
#   cmake -DPROGRAM=corvane -DSOURCE_DIR=... -DBINARY_DIR=... -DNAME=sources/... -P check-no-build-path.cmake
cmake_minimum_required(VERSION 3.16)
file(READ ${PROGRAM} image HEX)
foreach(folder IN ITEMS "${SOURCE_DIR}" "${BINARY_DIR}")
  string(HEX "${folder}" hex_folder)
  string(TOLOWER "${hex_folder}" hex_folder)
  string(FIND "${image}" "${hex_folder}" at)
  if(NOT at EQUAL -1)
    message(SEND_ERROR "${PROGRAM} holds the build's folder ${folder}")
  endif()
endforeach()
# Between two zero bytes, so that neither "./sources/..." nor an absolute
# path ending in it passes; a match counts at an even offset of the hex
# only, where a byte starts.
# The name ends its string; what comes before it is the end of another
# string or of other data (clang may put it straight after a table), but
# no folder of a longer path.
string(HEX "${NAME}" hex_name)
string(TOLOWER "${hex_name}00" hex_name)
set(found FALSE)
set(rest "${image}")
set(offset 0)
while(NOT found)
  string(FIND "${rest}" "${hex_name}" at)
  if(at EQUAL -1)
    break()
  endif()
  math(EXPR position "${offset} + ${at}")
  math(EXPR odd "${position} % 2")
  if(odd EQUAL 0)
    set(before "00")
    if(position GREATER 1)
      math(EXPR before_at "${position} - 2")
      string(SUBSTRING "${image}" ${before_at} 2 before)
    endif()
    if(NOT before STREQUAL "2f")
      set(found TRUE)
    endif()
  endif()
  math(EXPR next "${at} + 1")
  string(SUBSTRING "${rest}" ${next} -1 rest)
  math(EXPR offset "${offset} + ${next}")
endwhile()
if(NOT found)
  message(SEND_ERROR "${PROGRAM} does not name its source ${NAME} as the tree does")
endif()
