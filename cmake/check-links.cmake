# Checks that every relative link in README.md and docs/*.md names a file
# that exists, and, where it names a heading (FILE#anchor or #anchor in a
# Markdown file), a heading of that file: the documents point at each other
# and at the tree, and a file moved or a heading renamed must not leave a
# reader at a dead end.
#   cmake -DSOURCE=<the tree> -P check-links.cmake
cmake_minimum_required(VERSION 3.16)

# The anchors a Markdown file's headings get, as the usual renderers make
# them: lower case, punctuation dropped, spaces as hyphens.
function(anchors_of markdown result)
  file(STRINGS ${markdown} headings REGEX "^#+ ")
  set(anchors "")
  foreach(heading IN LISTS headings)
    string(REGEX REPLACE "^#+ +" "" anchor "${heading}")
    string(TOLOWER "${anchor}" anchor)
    string(REGEX REPLACE "[^a-z0-9 _-]" "" anchor "${anchor}")
    string(REPLACE " " "-" anchor "${anchor}")
    list(APPEND anchors "${anchor}")
  endforeach()
  set(${result} "${anchors}" PARENT_SCOPE)
endfunction()

file(GLOB documents RELATIVE ${SOURCE} ${SOURCE}/docs/*.md)
list(PREPEND documents README.md)
set(checked 0)
set(broken 0)
foreach(document IN LISTS documents)
  get_filename_component(folder ${SOURCE}/${document} DIRECTORY)
  file(READ ${SOURCE}/${document} text)
  # Brackets would stop CMake's lists from splitting; a link's text ends
  # with "](" all the same.
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  string(REGEX MATCHALL ">\\([^) ]+\\)" links "${text}")
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^>\\((.*)\\)$" "\\1" target "${link}")
    if(target MATCHES "^[a-z]+:")
      continue() # a web address or mail, not a file of the tree
    endif()
    math(EXPR checked "${checked} + 1")
    set(anchor "")
    if(target MATCHES "^([^#]*)#(.*)$")
      set(target "${CMAKE_MATCH_1}")
      set(anchor "${CMAKE_MATCH_2}")
    endif()
    if(target STREQUAL "")
      set(path ${SOURCE}/${document})
    else()
      set(path ${folder}/${target})
    endif()
    if(NOT EXISTS ${path})
      message(SEND_ERROR "${document}: the link to ${target} names no file")
      math(EXPR broken "${broken} + 1")
    elseif(NOT anchor STREQUAL "" AND path MATCHES "\\.md$")
      anchors_of(${path} anchors)
      if(NOT anchor IN_LIST anchors)
        message(SEND_ERROR "${document}: the link to ${target}#${anchor} names no heading there")
        math(EXPR broken "${broken} + 1")
      endif()
    endif()
  endforeach()
endforeach()
list(LENGTH documents document_count)
message(STATUS "${checked} relative links in ${document_count} documents, ${broken} broken")
