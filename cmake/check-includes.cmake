# Every room includes only what it may use, by bare name from its own
# include path: nothing calls or includes upward, and the inner headers
# stay with their library and the tests, fuzz targets and benchmark that
# look inside it. Within the support layer, each function is declared in
# the header of the part that defines it, and the parts' includes form no
# circle, so that calls run one way there too. Run as a test:
# cmake -DSOURCE=<tree> -P check-includes.cmake
cmake_minimum_required(VERSION 3.16)

set(support_public ts_failure.h ts_file_system.h ts_memory.h ts_messages.h ts_threads.h ts_writer.h)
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

# The signals room: its own header, the list its registries are made of and
# the messages; never the file system or the writer that register with it.
room_may_include(signals "^ts_(signals|list|messages|failure)\\.h$"
  ${SOURCE}/sources/utils/ts_signals*.cpp ${SOURCE}/sources/utils/ts_signals.h)

# --- The support layer's parts ------------------------------------------------
# A part is a header with the files that implement it: ts_NAME.h,
# ts_NAME_posix.h, ts_NAME_win32.h, ts_NAME.cpp, ts_NAME_posix.cpp and
# ts_NAME_win32.cpp are the part ts_NAME, and so is ts_NAME_steps.h, the
# steps that a protocol written once in ts_NAME.cpp is made of on each
# platform.
function(part_of file out)
  get_filename_component(name ${file} NAME_WE)
  string(REGEX REPLACE "_(posix|win32|steps)$" "" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# A function at namespace scope, at the start of a line: its return type,
# then its name (win32:: allowed) and "(". Members, which are indented, and
# other classes' methods (ts_file_system::get) do not match.
set(function_line "^(\\[\\[[a-z_]+\\]\\] )?[A-Za-z_][A-Za-z0-9_:<>,*& ]* [*&]?(win32::)?([a-z_][a-z0-9_]*)\\(")
function(functions_of file out)
  file(STRINGS ${file} lines REGEX "${function_line}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(return|else|case|using|typedef|namespace|class|struct|enum|template) ")
      continue()
    endif()
    string(REGEX REPLACE "${function_line}.*" "\\3" name "${line}")
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

file(GLOB support_files RELATIVE ${SOURCE}/sources/utils
  ${SOURCE}/sources/utils/ts_*.h ${SOURCE}/sources/utils/ts_*.cpp)
set(parts "")
foreach(file IN LISTS support_files)
  part_of(${file} part)
  list(APPEND parts ${part})
  quoted_includes(${SOURCE}/sources/utils/${file} names)
  foreach(name IN LISTS names)
    if(name MATCHES "^ts_")
      part_of(${name} other)
      if(NOT other STREQUAL part)
        list(APPEND uses_${part} ${other})
      endif()
    endif()
  endforeach()
  functions_of(${SOURCE}/sources/utils/${file} functions)
  foreach(function IN LISTS functions)
    if(file MATCHES "\\.h$")
      list(APPEND declared_${function} ${part}:${file})
    else()
      list(APPEND written_${function} ${part}:${file})
    endif()
    list(APPEND function_names ${function})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES parts)

# A function declared in one part's header is written in that part alone: a
# header that names what another part defines is a call the includes hide.
if(function_names)
  list(REMOVE_DUPLICATES function_names)
endif()
foreach(function IN LISTS function_names)
  # Named in the sources of two parts and in no header: one declares what
  # the other defines, a call that no include shows.
  if(NOT declared_${function})
    set(source_parts "")
    foreach(written IN LISTS written_${function})
      string(REGEX REPLACE ":.*" "" written_part "${written}")
      list(APPEND source_parts ${written_part})
    endforeach()
    list(REMOVE_DUPLICATES source_parts)
    list(LENGTH source_parts count)
    if(count GREATER 1)
      list(JOIN source_parts ", " source_parts)
      set(failures "${failures}\n  ${function}: in the sources of ${source_parts}, declared in no header")
    endif()
  endif()
  foreach(declared IN LISTS declared_${function})
    string(REGEX REPLACE ":.*" "" declared_part "${declared}")
    foreach(written IN LISTS written_${function})
      string(REGEX REPLACE ":.*" "" written_part "${written}")
      if(NOT written_part STREQUAL declared_part)
        string(REGEX REPLACE "^[^:]*:" "" header "${declared}")
        string(REGEX REPLACE "^[^:]*:" "" source "${written}")
        set(failures "${failures}
  ${function}: declared in ${header}, written in ${source}")
      endif()
    endforeach()
  endforeach()
endforeach()

# No circle: parts that use none of the others left, or that none of the
# others left uses, are taken away until none is; what stays is a circle.
set(left ${parts})
set(changed TRUE)
while(changed)
  set(changed FALSE)
  foreach(part IN LISTS left)
    set(uses_left FALSE)
    set(used_left FALSE)
    foreach(other IN LISTS left)
      if(other IN_LIST uses_${part})
        set(uses_left TRUE)
      endif()
      if(part IN_LIST uses_${other})
        set(used_left TRUE)
      endif()
    endforeach()
    if(NOT uses_left OR NOT used_left)
      list(REMOVE_ITEM left ${part})
      set(changed TRUE)
    endif()
  endforeach()
endwhile()
if(left)
  foreach(part IN LISTS left)
    set(edges "")
    foreach(other IN LISTS uses_${part})
      if(other IN_LIST left)
        list(APPEND edges ${other})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES edges)
    list(JOIN edges ", " edges)
    set(failures "${failures}
  ${part} is in a circle of includes: it includes ${edges}")
  endforeach()
endif()

if(failures)
  message(FATAL_ERROR "includes outside their rooms:${failures}")
endif()
