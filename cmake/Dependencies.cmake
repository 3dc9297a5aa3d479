find_package(Threads REQUIRED)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/DependenciesWin64.cmake)
  return()
endif()
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
# scripts/build links the static libcurl scripts/native-deps builds with only what the
# launcher uses: Debian's shared one loads some 25 more shared libraries at every start.
set(ORV_CURL_PREFIX "" CACHE PATH "prefix of a libcurl CMake package to link instead of the system's")
if(ORV_CURL_PREFIX)
  find_package(CURL CONFIG REQUIRED PATHS "${ORV_CURL_PREFIX}" NO_DEFAULT_PATH)
else()
  find_package(CURL REQUIRED)
endif()
find_package(nlohmann_json REQUIRED)
find_package(CLI11 CONFIG QUIET)
find_package(PNG REQUIRED)
find_package(Freetype REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# Standalone Asio is header-only.
add_library(orv_asio INTERFACE)
# Asio picks its aligned allocator from a libstdc++ macro that is only defined when a
# standard header came first, so two files could disagree on how handler memory is
# freed; one fixed choice for every file keeps allocation and release matched.
target_compile_definitions(orv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(orv_asio INTERFACE Threads::Threads)

add_library(orv_expected INTERFACE)
target_include_directories(orv_expected SYSTEM INTERFACE /usr/include)

# Debian ships Dear ImGui as one static library with the GLFW/OpenGL3 backends and
# the FreeType font builder inside.
add_library(orv_imgui STATIC IMPORTED)
set_target_properties(orv_imgui PROPERTIES
  IMPORTED_LOCATION /usr/lib/x86_64-linux-gnu/libimgui.a
  INTERFACE_INCLUDE_DIRECTORIES /usr/include/imgui)
find_package(OpenGL REQUIRED)
# The window's libraries (GLFW, OpenGL, FreeType, libpng, stb) are not linked: the
# launcher opens them when it first draws (src/ui/lazy/window_libraries.cpp), so that
# the headless modes do not load them at every start. Only their headers are used here.
add_library(orv_window_libraries STATIC ${PROJECT_SOURCE_DIR}/src/ui/lazy/window_libraries.cpp)
target_include_directories(orv_window_libraries PUBLIC ${GLFW_INCLUDE_DIRS} ${FREETYPE_INCLUDE_DIRS}
                           ${PNG_INCLUDE_DIRS} ${OPENGL_INCLUDE_DIR})
target_include_directories(orv_window_libraries PRIVATE /usr/include/stb)
target_link_libraries(orv_window_libraries PUBLIC ${CMAKE_DL_LIBS})
# Listed after the interface library, whose calls into those libraries it answers.
target_link_libraries(orv_imgui INTERFACE orv_window_libraries)
add_library(orv_window_deps INTERFACE)
target_link_libraries(orv_window_deps INTERFACE orv_window_libraries)
