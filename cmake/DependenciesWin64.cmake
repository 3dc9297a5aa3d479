# The Windows build's libraries: static archives cross-built by scripts/win64-deps into
# ORV_WIN64_PREFIX (see cmake/mingw-w64.cmake), under the same target names as the
# Linux build's, so the folders' CMakeLists.txt do not change.
set(prefix "${ORV_WIN64_PREFIX}")
if(NOT EXISTS "${prefix}/lib/libimgui.a")
  message(FATAL_ERROR "The Windows libraries are missing from ${prefix}: run scripts/win64-deps")
endif()

# mingw-w64's zlib comes as both an archive and a DLL import library: the archive.
set(ZLIB_LIBRARY /usr/x86_64-w64-mingw32/lib/libz.a CACHE FILEPATH "" FORCE)
set(ZLIB_LIBRARY_RELEASE /usr/x86_64-w64-mingw32/lib/libz.a CACHE FILEPATH "" FORCE)
set(ZLIB_INCLUDE_DIR /usr/x86_64-w64-mingw32/include CACHE PATH "" FORCE)
set(OPENSSL_ROOT_DIR "${prefix}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32 bcrypt)
find_package(CURL CONFIG REQUIRED)
find_package(PNG REQUIRED)
find_package(Freetype REQUIRED)
find_package(OpenGL REQUIRED)

# orv_win64_library(<target> <archive> [link libraries...]): an imported static archive.
function(orv_win64_library target archive)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${prefix}/lib/${archive}"
                                             INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include")
  if(ARGN)
    target_link_libraries(${target} INTERFACE ${ARGN})
  endif()
endfunction()
orv_win64_library(PkgConfig::SODIUM libsodium.a)
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
orv_win64_library(PkgConfig::ZSTD libzstd.a)
orv_win64_library(PkgConfig::GLFW libglfw3.a gdi32)

# Header-only libraries, copied into the prefix from Debian's packages.
foreach(target nlohmann_json::nlohmann_json CLI11::CLI11 PkgConfig::HTTPLIB)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include")
endforeach()
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32 crypt32)

add_library(orv_asio INTERFACE)
target_include_directories(orv_asio SYSTEM INTERFACE "${prefix}/include")
target_compile_definitions(orv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(orv_asio INTERFACE Threads::Threads ws2_32 mswsock)

add_library(orv_expected INTERFACE)
target_include_directories(orv_expected SYSTEM INTERFACE "${prefix}/include")

add_library(orv_imgui STATIC IMPORTED)
set_target_properties(orv_imgui PROPERTIES
  IMPORTED_LOCATION "${prefix}/lib/libimgui.a"
  INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include/imgui")
target_link_libraries(orv_imgui INTERFACE PkgConfig::GLFW OpenGL::GL Freetype::Freetype)
# The window's libraries are linked in whole here (one executable, no shared libraries).
add_library(orv_window_deps INTERFACE)
target_link_libraries(orv_window_deps INTERFACE PNG::PNG Freetype::Freetype)
