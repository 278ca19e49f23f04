# Warning and sanitizer flags shared by every target of the project.
add_library(zq_compile_options INTERFACE)
target_compile_options(zq_compile_options INTERFACE
  -Wall -Wextra -Wformat=2 -Werror=format-security
  $<$<BOOL:${ZQ_WERROR}>:-Werror>)
if(ZQ_SANITIZE)
  set(ZQ_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(zq_compile_options INTERFACE ${ZQ_SANITIZER_FLAGS})
  target_link_options(zq_compile_options INTERFACE ${ZQ_SANITIZER_FLAGS})
endif()
if(MINGW)
  # The DLLs must run without MinGW's runtime DLLs beside them: libgcc,
  # libstdc++ and libwinpthread are linked in; Windows' own DLLs stay imports.
  target_link_options(zq_compile_options INTERFACE -static-libgcc -static-libstdc++ -static)
endif()
if(WIN32)
  # Windows names its libraries zqpluginmgr.dll, without the "lib" of MinGW's
  # defaults.
  set(CMAKE_SHARED_LIBRARY_PREFIX "")
  set(CMAKE_IMPORT_LIBRARY_PREFIX "")
endif()

# Exports only the given C symbols from a shared library (patterns as in a
# linker version script): template instantiations and other helpers stay
# inside, whatever their visibility.
function(zq_limit_exports target)
  if(WIN32 OR APPLE)
    return()
  endif()
  list(JOIN ARGN "; " globals)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
  file(WRITE ${script} "{\n  global: ${globals};\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--version-script=${script} -Wl,--no-undefined)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
