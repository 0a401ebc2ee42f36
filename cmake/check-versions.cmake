# Checks that the version in the project() line of CMakeLists.txt, the
# newest entry of debian/changelog and the newest entry of NEWS.md are one
# and the same, so that a release is not named one way and described
# another.
#   cmake -DSOURCE=<the tree> -P check-versions.cmake
cmake_minimum_required(VERSION 3.16)
file(STRINGS ${SOURCE}/CMakeLists.txt project_line REGEX "^project\\(corvane VERSION ")
string(REGEX REPLACE "^project\\(corvane VERSION ([^ )]+).*" "\\1" project_version "${project_line}")
file(STRINGS ${SOURCE}/debian/changelog changelog_head LIMIT_COUNT 1)
string(REGEX REPLACE "^corvane \\(([^)]+)\\).*" "\\1" changelog_version "${changelog_head}")
file(STRINGS ${SOURCE}/NEWS.md news_head REGEX "^## ")
list(GET news_head 0 news_head)
string(REGEX REPLACE "^## ([^ ]+).*" "\\1" news_version "${news_head}")
message(STATUS "CMakeLists.txt: ${project_version}; debian/changelog: ${changelog_version}; "
  "NEWS.md: ${news_version}")
if(NOT project_version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "no version found in the project() line of CMakeLists.txt")
endif()
if(NOT changelog_version STREQUAL project_version)
  message(SEND_ERROR "debian/changelog's newest entry is ${changelog_version}, "
    "not ${project_version} of CMakeLists.txt")
endif()
if(NOT news_version STREQUAL project_version)
  message(SEND_ERROR "NEWS.md's newest entry is ${news_version}, "
    "not ${project_version} of CMakeLists.txt")
endif()
