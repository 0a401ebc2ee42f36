# Checks a Windows zip from its bytes: it holds corvane.exe and the drop
# targets unpack.exe and pack.exe (the programs built beside it, byte for
# byte), README.txt and LICENSE.txt and nothing else, and the two text files
# are their sources with CRLF line ends only.
#   cmake -DZIP=corvane-win64.zip -DPROGRAM=corvane.exe -DSOURCE=... -DWORK=... -P check-windows-zip.cmake
cmake_minimum_required(VERSION 3.16)
get_filename_component(ZIP ${ZIP} ABSOLUTE)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${ZIP} OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot list ${ZIP}")
endif()
string(REGEX REPLACE "\r?\n$" "" listing "${listing}")
string(REGEX REPLACE "\r?\n" ";" entries "${listing}")
list(SORT entries)
if(NOT entries STREQUAL "LICENSE.txt;README.txt;corvane.exe;pack.exe;unpack.exe")
  message(SEND_ERROR "${ZIP} holds ${entries}, not corvane.exe, unpack.exe, pack.exe, "
    "README.txt and LICENSE.txt")
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ZIP} WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${ZIP}")
endif()

get_filename_component(built_folder ${PROGRAM} DIRECTORY)
foreach(name corvane.exe unpack.exe pack.exe)
  file(SHA256 ${built_folder}/${name} built)
  file(SHA256 ${WORK}/${name} zipped)
  if(NOT built STREQUAL zipped)
    message(SEND_ERROR "the ${name} in ${ZIP} is not ${built_folder}/${name}")
  endif()
endforeach()

foreach(pair IN ITEMS "README.txt=windows/README.txt" "LICENSE.txt=LICENSE")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  file(READ ${WORK}/${name} zipped HEX)
  file(READ ${SOURCE}/${source} original HEX)
  # Every line feed comes after a carriage return, and the text ends with
  # one; with CRLF made LF again it is the source. The hex is read byte by
  # byte ("0d 0a ...") so that no match straddles two bytes.
  string(REGEX REPLACE "(..)" "\\1 " zipped "${zipped}")
  string(REGEX REPLACE "(..)" "\\1 " original "${original}")
  string(REPLACE "0d 0a " "" without_crlf "${zipped}")
  if(without_crlf MATCHES "(^| )(0a|0d) " OR NOT zipped MATCHES "0d 0a $")
    message(SEND_ERROR "${name} in ${ZIP} has line ends other than CRLF")
  endif()
  string(REPLACE "0d 0a " "0a " as_lf "${zipped}")
  if(NOT as_lf STREQUAL original)
    message(SEND_ERROR "${name} in ${ZIP} is not ${source} with CRLF line ends")
  endif()
endforeach()
