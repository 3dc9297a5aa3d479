# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix thread model, which
# std::thread and std::mutex need). The libraries come from scripts/win64-deps, whose
# prefix is ORV_WIN64_PREFIX (default: /var/cache/orvane-win64/prefix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

if(NOT ORV_WIN64_PREFIX)
  if(DEFINED ENV{ORV_WIN64_PREFIX})
    set(ORV_WIN64_PREFIX "$ENV{ORV_WIN64_PREFIX}")
  else()
    set(ORV_WIN64_PREFIX /var/cache/orvane-win64/prefix)
  endif()
endif()
set(ORV_WIN64_PREFIX "${ORV_WIN64_PREFIX}" CACHE PATH "Prefix of the cross-built Windows libraries")
# try_compile projects see the toolchain file again; they need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORV_WIN64_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${ORV_WIN64_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only, so nothing but system DLLs is needed at run time.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ENV{PKG_CONFIG_LIBDIR} "${ORV_WIN64_PREFIX}/lib/pkgconfig:${ORV_WIN64_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
