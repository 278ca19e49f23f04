# Cross-builds for 64-bit Windows with MinGW-w64, and runs what it builds
# (tests and their discovery) under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZQ_MINGW_PREFIX x86_64-w64-mingw32)
# The POSIX thread model: GoogleTest needs std::mutex, which the win32 model
# lacks. Its libwinpthread is linked in statically (ZqCompileOptions.cmake).
find_program(CMAKE_C_COMPILER NAMES ${ZQ_MINGW_PREFIX}-gcc-posix ${ZQ_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZQ_MINGW_PREFIX}-g++-posix ${ZQ_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZQ_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZQ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run through <build>/wine-run.sh: Wine (Debian keeps its launcher
# out of PATH) with a prefix inside the build directory and <build>/bin, where
# every DLL of the build lands, on the DLL search path.
find_program(ZQ_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_CACHE)
find_program(ZQ_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine /usr/lib64/wine NO_CACHE)
if(ZQ_WINE AND ZQ_WINESERVER)
  set(ZQ_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(ZQ_WINE_DLL_DIR Z:${CMAKE_BINARY_DIR}/bin)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
endif()
