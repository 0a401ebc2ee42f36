# Makes a zip whose bytes depend on its files' contents alone, so that the
# same commit built anywhere, by anyone, gives the same zip: the members in
# the order given, no owner or extra time fields (zip -X), a file that can
# be run stored as 0755 and the others as 0644 whatever the umask, and,
# where the build sets SOURCE_DATE_EPOCH, that one time on every member,
# written in UTC (a zip's times are local ones).
#   cmake -DZIP=corvane-win64.zip -P zip.cmake -- corvane.exe README.txt LICENSE.txt
# run in the folder that holds the files. They come after the script, as a
# list given to a custom command would be split anyway.
cmake_minimum_required(VERSION 3.16)
set(FILES "")
set(after_script FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${last})
  set(argument "${CMAKE_ARGV${i}}")
  if(after_script AND NOT argument STREQUAL "--")
    list(APPEND FILES "${argument}")
  elseif(CMAKE_ARGV${i} STREQUAL "-P")
    set(after_script TRUE)
  endif()
endforeach()
list(REMOVE_AT FILES 0) # the script itself
if(NOT FILES)
  message(FATAL_ERROR "zip.cmake: no files to zip")
endif()
find_program(ZIP_PROGRAM zip)
if(NOT ZIP_PROGRAM)
  message(FATAL_ERROR "zip is not installed (Debian's zip package)")
endif()
foreach(name IN LISTS FILES)
  execute_process(COMMAND test -x ${name} RESULT_VARIABLE not_executable)
  if(not_executable)
    set(mode 0644)
  else()
    set(mode 0755)
  endif()
  execute_process(COMMAND chmod ${mode} ${name} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot set the mode of ${name}")
  endif()
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND touch -d @$ENV{SOURCE_DATE_EPOCH} ${name} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "cannot set the time of ${name}")
    endif()
  endif()
endforeach()
# zip adds to a zip that is there; this one is made anew.
file(REMOVE ${ZIP})
set(ENV{TZ} UTC)
execute_process(COMMAND ${ZIP_PROGRAM} -X -q ${ZIP} ${FILES} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "zip could not make ${ZIP}")
endif()
