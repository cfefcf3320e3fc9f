# The layer table of doc/architecture.md, checked by every build: each
# target the table names must link exactly the project libraries its "Uses"
# column names (and no library outside the project that the column does not
# mention), its sources must lie in the folders of its row, and every
# library of the product's folders must have a row. Included at the end of
# the top-level CMakeLists.txt, when every target is defined.

# The targets defined in `dir` and below it, in `out`.
function(decoy_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    decoy_targets_below(${subdir} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# One line per target of the tree: name, type, folder, direct link
# libraries, sources (lists separated by ";", fields by tabs). file(GENERATE)
# evaluates any generator expression the properties hold.
decoy_targets_below(${PROJECT_SOURCE_DIR} decoy_all_targets)
set(decoy_target_lines "")
foreach(target ${decoy_all_targets})
  get_target_property(type ${target} TYPE)
  get_target_property(folder ${target} SOURCE_DIR)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${folder})
  if(type STREQUAL "UTILITY" OR folder MATCHES "^\\.\\./")
    continue()  # custom targets, and third-party code built here
  endif()
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(links ${target} LINK_LIBRARIES)
  endif()
  if(NOT links)
    set(links "")
  endif()
  get_target_property(target_sources ${target} SOURCES)
  set(sources "")
  if(target_sources)
    foreach(source ${target_sources})
      get_filename_component(source ${source} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR}/${folder})
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${source}" generated)
      if(NOT generated)  # a generated source has no folder of the table
        file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${source})
        list(APPEND sources ${source})
      endif()
    endforeach()
  endif()
  string(APPEND decoy_target_lines "${target}\t${type}\t${folder}\t${links}\t${sources}\n")
endforeach()
set(DECOY_LAYER_TARGETS ${CMAKE_BINARY_DIR}/layers/targets.tsv)
file(GENERATE OUTPUT ${DECOY_LAYER_TARGETS} CONTENT "${decoy_target_lines}")

set(DECOY_LAYER_CHECKED ${CMAKE_BINARY_DIR}/layers/checked)
add_custom_command(
  OUTPUT ${DECOY_LAYER_CHECKED}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/check_layers.py
          ${PROJECT_SOURCE_DIR}/doc/architecture.md ${DECOY_LAYER_TARGETS} ${PROJECT_SOURCE_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${DECOY_LAYER_CHECKED}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/check_layers.py ${PROJECT_SOURCE_DIR}/doc/architecture.md
          ${DECOY_LAYER_TARGETS}
  COMMENT "Checking the build against the layer table of doc/architecture.md"
  VERBATIM)
add_custom_target(decoy_layers ALL DEPENDS ${DECOY_LAYER_CHECKED})
