# zq_add_plugin(<target> SOURCES <file>... [OUTPUT_DIRECTORY <dir>])
#
# Builds a plugin file for zqpluginmgr: a loadable module named <target>.dll
# on every platform (no "lib" prefix), linked to the manager, with hidden
# visibility by default so that only what ZQP_PLUGIN_IDENTITY and ZQP_EXPORT
# mark is exported. Shipped with the package (find_package(zqpluginmgr) makes
# it available) and used by the project's own examples.
function(zq_add_plugin target)
  cmake_parse_arguments(PARSE_ARGV 1 ZQ_PLUGIN "" "OUTPUT_DIRECTORY" "SOURCES")
  if(ZQ_PLUGIN_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zq_add_plugin(${target}): unexpected arguments: ${ZQ_PLUGIN_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ZQ_PLUGIN_SOURCES)
    message(FATAL_ERROR "zq_add_plugin(${target}): no SOURCES given")
  endif()
  if(NOT TARGET zqpluginmgr::zqpluginmgr)
    message(FATAL_ERROR "zq_add_plugin(${target}): no zqpluginmgr::zqpluginmgr target; call find_package(zqpluginmgr) first")
  endif()
  add_library(${target} MODULE ${ZQ_PLUGIN_SOURCES})
  target_link_libraries(${target} PRIVATE zqpluginmgr::zqpluginmgr)
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".dll"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(ZQ_PLUGIN_OUTPUT_DIRECTORY)
    # A Windows module lands in the runtime directory, any other in the library one.
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${ZQ_PLUGIN_OUTPUT_DIRECTORY}
      RUNTIME_OUTPUT_DIRECTORY ${ZQ_PLUGIN_OUTPUT_DIRECTORY})
  endif()
endfunction()
