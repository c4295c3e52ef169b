# tessel_component(NAME SOURCES...): an in-process COM component (.so) that
# exports only its Dll* entry points and links the runtime.
function(tessel_component name)
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE tessel::com)
  set_target_properties(${name} PROPERTIES PREFIX "lib"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
