# Every room includes only what it may use, by bare name from its own
# include path: nothing calls or includes upward, and the inner headers
# stay with their library and the tests, fuzz targets and benchmark that
# look inside it. Run as a test: cmake -DSOURCE=<tree> -P check-includes.cmake
cmake_minimum_required(VERSION 3.16)

set(support_public ts_failure.h ts_file_system.h ts_memory.h ts_messages.h ts_threads.h)
set(codec_public lzo1x_codec.h lzo1x_byte_order.h)
set(failures "")

# The quoted includes of `file`, as bare names, into `out`; a path in one
# is a fault of its own.
function(quoted_includes file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" name "${line}")
    if(name MATCHES "/|\\\\")
      set(failures "${failures}\n  ${file}: \"${name}\" is a path, not a name on the include path")
    endif()
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# Each file of `globs` may include only the names matching `allowed` (a
# regular expression).
function(room_may_include room allowed)
  file(GLOB_RECURSE files RELATIVE ${SOURCE} ${ARGN})
  if(NOT files)
    set(failures "${failures}\n  the ${room} has no files: ${ARGN}")
  endif()
  foreach(file IN LISTS files)
    quoted_includes(${SOURCE}/${file} names)
    foreach(name IN LISTS names)
      if(NOT name MATCHES "${allowed}")
        set(failures "${failures}\n  ${file} (${room}) includes \"${name}\"")
      endif()
    endforeach()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

list(JOIN support_public "|" support_names)
list(JOIN codec_public "|" codec_names)
string(REPLACE "." "\\." support_names "${support_names}")
string(REPLACE "." "\\." codec_names "${codec_names}")

# The codec: only its own headers.
room_may_include(codec "^lzo1x_[a-z0-9_]+\\.h$"
  ${SOURCE}/sources/utils/lzo1x/*.cpp ${SOURCE}/sources/utils/lzo1x/*.h)
# The support layer: only its own headers.
room_may_include("support layer" "^ts_[a-z0-9_]+\\.h$"
  ${SOURCE}/sources/utils/ts_*.cpp ${SOURCE}/sources/utils/ts_*.h)
# The front end and the container: their own headers, the codec's door and
# byte order, the support layer's interface.
room_may_include("front end and container"
  "^(command_line|packed_save|run|save_container|unpacked_output|write_behind|write_step)\\.h$|^(${codec_names})$|^(${support_names})$"
  ${SOURCE}/sources/utils/corvane/*.cpp ${SOURCE}/sources/utils/corvane/*.h)
# The drop targets: their own headers; corvane.exe is a program to them.
room_may_include("drop targets" "^drop_[a-z0-9_]+\\.h$"
  ${SOURCE}/sources/utils/drop/*.cpp ${SOURCE}/sources/utils/drop/*.h)
# The page: the container's in-memory interface alone.
room_may_include(page "^packed_save\\.h$" ${SOURCE}/web/*.cpp)
# The fuzz targets and the benchmark: the support layer's interface, the
# container, and the codec with its inner headers; not the support layer's
# inner headers.
room_may_include("fuzz targets"
  "^(fuzz_support|library_code)\\.h$|^(run|save_container|packed_save)\\.h$|^lzo1x_[a-z0-9_]+\\.h$|^(${support_names})$"
  ${SOURCE}/fuzz/*.cpp ${SOURCE}/fuzz/*.h)
room_may_include(benchmark
  "^bench_data\\.h$|^packed_save\\.h$|^lzo1x_[a-z0-9_]+\\.h$|^(${support_names})$"
  ${SOURCE}/bench/*.cpp ${SOURCE}/bench/*.h)
# The tests may look inside every room, by name.
room_may_include(tests "^[a-z0-9_]+\\.h$" ${SOURCE}/tests/*.cpp ${SOURCE}/tests/*.h
  ${SOURCE}/tests/power_cut/*.cpp ${SOURCE}/tests/power_cut/*.h)

if(failures)
  message(FATAL_ERROR "includes outside their rooms:${failures}")
endif()
