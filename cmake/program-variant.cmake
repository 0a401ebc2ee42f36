# A build of the program from its own sources with one definition more,
# for the tests and the benchmark alone: neither installed nor packaged.
function(add_program_variant name definition)
  set(variant_sources)
  foreach(part IN ITEMS corvane corvane_core lzo1x_codec tessra_support)
    get_target_property(part_sources ${part} SOURCES)
    list(TRANSFORM part_sources PREPEND ${PROJECT_SOURCE_DIR}/)
    list(APPEND variant_sources ${part_sources})
  endforeach()
  add_executable(${name} ${variant_sources})
  target_compile_definitions(${name} PRIVATE ${definition})
  target_include_directories(${name} PRIVATE
    $<TARGET_PROPERTY:corvane_core,INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:lzo1x_codec,INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:tessra_support,INCLUDE_DIRECTORIES>)
  target_link_libraries(${name} PRIVATE Threads::Threads)
  target_link_options(${name} PRIVATE $<TARGET_PROPERTY:corvane,LINK_OPTIONS>)
endfunction()
