# Install layout: flat headers, the four shared libraries, a CMake package
# (with zq_add_plugin) and a pkg-config file; pimgr and the example plugins are
# installed by their own folders. Both package files find everything relative
# to their own place, so the install tree works wherever it is copied or
# installed with `cmake --install <build> --prefix <dir>`.
include(CMakePackageConfigHelpers)

install(TARGETS zqpluginmgr zqessential zqruntime zqdatamgr
  EXPORT zqpluginmgrTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${ZQ_PIMGR_HEADERS} ${ZQ_SERVICE_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The header-only C++ layer goes beside the C headers it wraps.
install(FILES ${PROJECT_SOURCE_DIR}/PluginMgr/include/zqpluginmgr.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ZQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zqpluginmgr)
install(EXPORT zqpluginmgrTargets NAMESPACE zqpluginmgr:: DESTINATION ${ZQ_CMAKE_DIR})
set(ZQ_PROBE_HELPER_NAME zqprobe${CMAKE_EXECUTABLE_SUFFIX})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zqpluginmgrConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zqpluginmgrConfig.cmake INSTALL_DESTINATION ${ZQ_CMAKE_DIR} PATH_VARS ZQ_PROBE_INSTALL_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zqpluginmgrConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zqpluginmgrConfig.cmake ${PROJECT_BINARY_DIR}/zqpluginmgrConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/ZqPlugin.cmake DESTINATION ${ZQ_CMAKE_DIR})

# pkg-config: the prefix is worked out from where the .pc file lies, unless the
# library directory was given as an absolute path.
set(ZQ_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZQ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ZQ_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ZQ_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
  set(ZQ_PC_PROBE_DIR "${CMAKE_INSTALL_PREFIX}/${ZQ_PROBE_INSTALL_DIR}")
else()
  file(RELATIVE_PATH ZQ_PC_UP "/${ZQ_PC_DIR}" "/")
  string(REGEX REPLACE "/$" "" ZQ_PC_UP "${ZQ_PC_UP}")
  set(ZQ_PC_PREFIX "\${pcfiledir}/${ZQ_PC_UP}")
  set(ZQ_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(ZQ_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZQ_PC_PROBE_DIR "\${prefix}/${ZQ_PROBE_INSTALL_DIR}")
endif()
if(IS_ABSOLUTE "${ZQ_PROBE_INSTALL_DIR}")
  set(ZQ_PC_PROBE_DIR "${ZQ_PROBE_INSTALL_DIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zqpluginmgr.pc.in ${PROJECT_BINARY_DIR}/zqpluginmgr.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zqpluginmgr.pc DESTINATION ${ZQ_PC_DIR})

# Windows: a .def file per DLL beside its import library, from which MSVC's
# `lib /def:<name>.def /machine:x64` makes a .lib, and a ZIP of the install
# tree (cpack, or the packaging_windows_zip test).
if(MINGW)
  foreach(library zqpluginmgr zqessential zqruntime zqdatamgr)
    set(def ${PROJECT_BINARY_DIR}/lib/${library}.def)
    target_link_options(${library} PRIVATE -Wl,--output-def,${def})
    install(FILES ${def} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endforeach()
endif()
if(WIN32 AND PROJECT_IS_TOP_LEVEL)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
  include(CPack)
endif()
