# Layers that the build enforces. Each layer is a library that sees, on its include path, only
# its own folder and the folders of the layers it links: norvu_layer_headers() stages symbolic
# links to exactly those paths under the build tree, so an #include that runs against the
# direction of the dependencies fails with "No such file or directory".
#
#   norvu_layer_headers(TARGET ROOT PATH...)
#     TARGET  the layer's library (STATIC or INTERFACE)
#     ROOT    the source root the #include paths are written from (for example backend/src)
#     PATH    folders or single headers below ROOT that belong to the layer
function(norvu_layer_headers target root)
  set(stage ${CMAKE_BINARY_DIR}/layers/${target})
  foreach(rel IN LISTS ARGN)
    get_filename_component(parent ${stage}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT IS_SYMLINK ${stage}/${rel})
      file(CREATE_LINK ${root}/${rel} ${stage}/${rel} SYMBOLIC)
    endif()
  endforeach()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${stage})
  else()
    target_include_directories(${target} PUBLIC ${stage})
  endif()
endfunction()
