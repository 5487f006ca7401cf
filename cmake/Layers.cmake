# tessavi_layer(<name> <sources...> [INTERNAL <headers...>])
# Makes the static library tessavi_<name> of the layer in the current folder (src/<name>/).
# INTERNAL names headers that only the layer's own files include and that show a third-party
# library the layer links PRIVATE (e.g. httpclient/transfer.h and libcurl): they are not compiled
# on their own against the layer's interface.
#
# The arrows between layers (docs/ARCHITECTURE.md) are facts of the build, not a convention:
# - A layer's headers are reachable only through an include root of its own,
#   <build>/layers/<name>/src/, in which <name>/ links to src/<name>/ (so a header's path still
#   reads .../src/<name>/x.h); the library hands that root to whoever links it. A file can
#   therefore include "<layer>/x.h" only for its own layer and for the layers its library links
#   (and what those pass on as PUBLIC); an include of a layer above, or of one without an arrow
#   to it, ends the build with "No such file or directory".
# - Every header of the layer is also compiled on its own, with nothing but what the layer
#   passes on (VERIFY_INTERFACE_HEADER_SETS, part of the default build), so a header that only
#   a layer above includes is held to its own layer's arrows too, and a header that needs a lower
#   layer in its own text makes that link PUBLIC.
# The third-party libraries a layer uses are linked PRIVATE unless its headers show them.
function(tessavi_layer name)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/layers/${name}/src)
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)
  cmake_parse_arguments(L "" "" "INTERNAL" ${ARGN})
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.h)
  foreach(internal IN LISTS L_INTERNAL)
    if(NOT internal IN_LIST headers)
      message(FATAL_ERROR "tessavi_layer(${name}): no header ${internal} in ${dir}")
    endif()
  endforeach()
  list(REMOVE_ITEM headers ${L_INTERNAL})
  list(TRANSFORM headers PREPEND ${root}/${name}/)
  list(TRANSFORM L_INTERNAL PREPEND ${root}/${name}/)

  add_library(tessavi_${name} STATIC ${L_UNPARSED_ARGUMENTS})
  target_sources(tessavi_${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${root} FILES ${headers})
  if(L_INTERNAL)
    target_sources(tessavi_${name}
      PRIVATE FILE_SET internal TYPE HEADERS BASE_DIRS ${root} FILES ${L_INTERNAL})
  endif()
  set_target_properties(tessavi_${name} PROPERTIES VERIFY_INTERFACE_HEADER_SETS
                                                   ${TESSAVI_VERIFY_HEADERS})
  set_property(GLOBAL APPEND PROPERTY TESSAVI_LAYER_TARGETS tessavi_${name})
  tessavi_use_src_pch(tessavi_${name})
endfunction()

# Builds the header checks of every layer with the default target (TESSAVI_VERIFY_HEADERS; a
# second build of the same sources, such as the ThreadSanitizer one, may leave them out).
function(tessavi_verify_layer_headers)
  if(TESSAVI_VERIFY_HEADERS)
    add_custom_target(tessavi_layer_headers ALL)
    add_dependencies(tessavi_layer_headers all_verify_interface_header_sets)
  endif()
endfunction()
