# The identity reader's fixtures: the same small plugins built by each
# compiler found, one folder per format, so that every platform's build reads
# every format (ELF files under Wine, PE files on Linux). A compiler that is
# missing leaves its folder out; the tests say which and skip those rows.
# tools/lib.sh lists the packages that bring every one of them.
set(ZQ_IDENTITY_FIXTURE_DIR ${PROJECT_BINARY_DIR}/identity_fixtures)
set(ZQ_IDENTITY_OUTPUTS)
set(ZQ_IDENTITY_FOUND)

# zq_identity_toolchain(<folder> <C compiler> <C++ compiler or NONE> <ELF|PE> [link options...])
function(zq_identity_toolchain folder cc cxx kind)
  find_program(ZQ_IDENTITY_CC_${folder} NAMES ${cc})
  if(NOT ZQ_IDENTITY_CC_${folder})
    message(STATUS "Identity fixtures: no ${cc}, no ${folder} fixtures")
    return()
  endif()
  set(compiler ${ZQ_IDENTITY_CC_${folder}})
  set(dir ${ZQ_IDENTITY_FIXTURE_DIR}/${folder})
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/identity_plugin.c)
  set(header ${PROJECT_SOURCE_DIR}/PluginMgr/include/zqplugin.h)
  set(flags -shared -O2 -I${PROJECT_SOURCE_DIR}/PluginMgr/include -I${PROJECT_SOURCE_DIR}/hostservices/include ${ARGN})
  if(kind STREQUAL "ELF")
    list(APPEND flags -fPIC)
    set(provider ${dir}/libidentity_provider.so)
    set(with_provider -L${dir} -lidentity_provider)
  else()
    set(provider ${dir}/identity_provider.dll)
    set(with_provider ${provider})
  endif()
  add_custom_command(OUTPUT ${provider}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${compiler} ${flags} -o ${provider} ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/identity_provider.c
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/identity_provider.c VERBATIM)
  add_custom_command(OUTPUT ${dir}/sdk_c.dll
    COMMAND ${compiler} ${flags} -DIDENTITY_SDK -o ${dir}/sdk_c.dll ${source}
    DEPENDS ${source} ${header} ${provider} VERBATIM)
  add_custom_command(OUTPUT ${dir}/mixed.dll
    COMMAND ${compiler} ${flags} -o ${dir}/mixed.dll ${source} ${with_provider}
    DEPENDS ${source} ${header} ${provider} VERBATIM)
  set(outputs ${provider} ${dir}/sdk_c.dll ${dir}/mixed.dll)
  if(NOT cxx STREQUAL "NONE")
    find_program(ZQ_IDENTITY_CXX_${folder} NAMES ${cxx})
  endif()
  if(ZQ_IDENTITY_CXX_${folder})
    # Linked statically to its runtime, so that the DLL loads under Wine alone.
    set(runtime)
    if(kind STREQUAL "PE")
      set(runtime -static-libgcc -static-libstdc++)
    endif()
    add_custom_command(OUTPUT ${dir}/sdk_cxx.dll
      COMMAND ${ZQ_IDENTITY_CXX_${folder}} ${flags} ${runtime} -x c++ -DIDENTITY_SDK -o ${dir}/sdk_cxx.dll ${source}
      DEPENDS ${source} ${header} ${provider} VERBATIM)
    list(APPEND outputs ${dir}/sdk_cxx.dll)
  endif()
  set(ZQ_IDENTITY_OUTPUTS ${ZQ_IDENTITY_OUTPUTS} ${outputs} PARENT_SCOPE)
  set(ZQ_IDENTITY_FOUND ${ZQ_IDENTITY_FOUND} ${folder} PARENT_SCOPE)
endfunction()

# RELA (x86-64, AArch64), REL (i386), and packed RELR relative relocations.
zq_identity_toolchain(elf64 x86_64-linux-gnu-gcc x86_64-linux-gnu-g++ ELF)
zq_identity_toolchain(elf64_relr x86_64-linux-gnu-gcc NONE ELF -Wl,-z,pack-relative-relocs)
zq_identity_toolchain(elf64_sysv x86_64-linux-gnu-gcc NONE ELF -Wl,--hash-style=sysv)
zq_identity_toolchain(elf32 i686-linux-gnu-gcc NONE ELF)
zq_identity_toolchain(elf32_relr i686-linux-gnu-gcc NONE ELF -Wl,-z,pack-relative-relocs)
zq_identity_toolchain(aarch64 aarch64-linux-gnu-gcc NONE ELF)
zq_identity_toolchain(pe64 x86_64-w64-mingw32-gcc x86_64-w64-mingw32-g++ PE)
zq_identity_toolchain(pe32 i686-w64-mingw32-gcc NONE PE)
add_custom_target(identity_fixtures ALL DEPENDS ${ZQ_IDENTITY_OUTPUTS})
