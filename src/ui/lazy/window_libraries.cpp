// The window's libraries (the window system's toolkit, OpenGL, FreeType, libpng and the
// font packer) are opened the first time a window or a picture needs them, not by the
// dynamic loader at every start: the headless modes, which never draw, would otherwise
// load a dozen shared libraries (X11 and its helpers among them) for nothing, several
// milliseconds of every run, and could not run at all on a machine without them.
//
// Each function the launcher and the interface library call is defined here under its
// own name and passes the call on to the library's, which is looked up once. The start
// of each library (glfwInit, FT_Init_FreeType, the PNG writer) fails as that library
// reports failures when the library cannot be opened; nothing else of a library is
// called before its start succeeded, so a library missing there ends the process with a
// message naming it.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <GLFW/glfw3.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <png.h>
#include <stb_rect_pack.h>
#include <stb_truetype.h>

namespace {

struct Library {
  const char* soname;
  const char* other_soname = nullptr;  // tried when the first cannot be opened
  std::once_flag once{};
  void* handle = nullptr;
  const char* failure = nullptr;  // dlerror's text when it could not be opened
};

Library glfw{"libglfw.so.3"};
// The window's OpenGL context comes from libGL (through GLX), which every system with
// OpenGL has and GLFW has opened by the time anything is drawn; a system may also or
// only have the vendor-neutral libOpenGL.
Library gl{"libGL.so.1", "libOpenGL.so.0"};
Library freetype{"libfreetype.so.6"};
Library png{"libpng16.so.16"};
Library stb{"libstb.so.0"};

bool open_library(Library& lib) {
  std::call_once(lib.once, [&lib] {
    for (const char* soname : {lib.soname, lib.other_soname}) {
      if (soname == nullptr) continue;
      lib.handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
      if (lib.handle != nullptr) return;
      // The first library's reason is the one reported.
      if (lib.failure == nullptr) {
        const char* why = ::dlerror();
        lib.failure = why != nullptr ? ::strdup(why) : "not found";
      }
    }
  });
  return lib.handle != nullptr;
}

[[noreturn]] void missing(const Library& lib, const char* name, const char* why) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s could not be loaded for %s: %s\n", lib.soname, name, why != nullptr ? why : "unknown");
  std::_Exit(1);
}

// The library's own `name`, or the end of the process when it cannot be had.
void* symbol(Library& lib, const char* name) {
  if (!open_library(lib)) missing(lib, name, lib.failure);
  void* found = ::dlsym(lib.handle, name);
  if (found == nullptr) missing(lib, name, ::dlerror());
  return found;
}

template <typename F>
F resolve(Library& lib, const char* name) {
  return reinterpret_cast<F>(symbol(lib, name));
}

GLFWerrorfun g_glfw_error_callback = nullptr;  // kept for a library that cannot be opened

}  // namespace

// Looks up `name` in `lib` once, as `fn`, with the declared type of `name`.
#define ORV_LAZY(lib, name) static const auto fn = resolve<decltype(&name)>(lib, #name)

extern "C" {

// --- The window system's toolkit -------------------------------------------------------

GLFWerrorfun glfwSetErrorCallback(GLFWerrorfun callback) {
  GLFWerrorfun previous = g_glfw_error_callback;
  g_glfw_error_callback = callback;
  if (!open_library(glfw)) return previous;
  ORV_LAZY(glfw, glfwSetErrorCallback);
  return fn(callback);
}

int glfwInit(void) {
  if (!open_library(glfw)) {
    if (g_glfw_error_callback != nullptr) g_glfw_error_callback(GLFW_PLATFORM_ERROR, glfw.failure);
    return GLFW_FALSE;
  }
  ORV_LAZY(glfw, glfwInit);
  return fn();
}

GLFWcursor* glfwCreateStandardCursor(int shape) {
  ORV_LAZY(glfw, glfwCreateStandardCursor);
  return fn(shape);
}
GLFWwindow* glfwCreateWindow(int width, int height, const char* title, GLFWmonitor* monitor, GLFWwindow* share) {
  ORV_LAZY(glfw, glfwCreateWindow);
  return fn(width, height, title, monitor, share);
}
void glfwDestroyCursor(GLFWcursor* cursor) {
  ORV_LAZY(glfw, glfwDestroyCursor);
  fn(cursor);
}
void glfwDestroyWindow(GLFWwindow* window) {
  ORV_LAZY(glfw, glfwDestroyWindow);
  fn(window);
}
const char* glfwGetClipboardString(GLFWwindow* window) {
  ORV_LAZY(glfw, glfwGetClipboardString);
  return fn(window);
}
void glfwGetCursorPos(GLFWwindow* window, double* xpos, double* ypos) {
  ORV_LAZY(glfw, glfwGetCursorPos);
  fn(window, xpos, ypos);
}
void glfwGetFramebufferSize(GLFWwindow* window, int* width, int* height) {
  ORV_LAZY(glfw, glfwGetFramebufferSize);
  fn(window, width, height);
}
int glfwGetInputMode(GLFWwindow* window, int mode) {
  ORV_LAZY(glfw, glfwGetInputMode);
  return fn(window, mode);
}
const float* glfwGetJoystickAxes(int jid, int* count) {
  ORV_LAZY(glfw, glfwGetJoystickAxes);
  return fn(jid, count);
}
const unsigned char* glfwGetJoystickButtons(int jid, int* count) {
  ORV_LAZY(glfw, glfwGetJoystickButtons);
  return fn(jid, count);
}
int glfwGetMouseButton(GLFWwindow* window, int button) {
  ORV_LAZY(glfw, glfwGetMouseButton);
  return fn(window, button);
}
double glfwGetTime() {
  ORV_LAZY(glfw, glfwGetTime);
  return fn();
}
int glfwGetWindowAttrib(GLFWwindow* window, int attrib) {
  ORV_LAZY(glfw, glfwGetWindowAttrib);
  return fn(window, attrib);
}
void glfwGetWindowSize(GLFWwindow* window, int* width, int* height) {
  ORV_LAZY(glfw, glfwGetWindowSize);
  fn(window, width, height);
}
void glfwMakeContextCurrent(GLFWwindow* window) {
  ORV_LAZY(glfw, glfwMakeContextCurrent);
  fn(window);
}
void glfwPostEmptyEvent() {
  ORV_LAZY(glfw, glfwPostEmptyEvent);
  fn();
}
GLFWcharfun glfwSetCharCallback(GLFWwindow* window, GLFWcharfun callback) {
  ORV_LAZY(glfw, glfwSetCharCallback);
  return fn(window, callback);
}
void glfwSetClipboardString(GLFWwindow* window, const char* string) {
  ORV_LAZY(glfw, glfwSetClipboardString);
  fn(window, string);
}
void glfwSetCursor(GLFWwindow* window, GLFWcursor* cursor) {
  ORV_LAZY(glfw, glfwSetCursor);
  fn(window, cursor);
}
GLFWcursorenterfun glfwSetCursorEnterCallback(GLFWwindow* window, GLFWcursorenterfun callback) {
  ORV_LAZY(glfw, glfwSetCursorEnterCallback);
  return fn(window, callback);
}
void glfwSetCursorPos(GLFWwindow* window, double xpos, double ypos) {
  ORV_LAZY(glfw, glfwSetCursorPos);
  fn(window, xpos, ypos);
}
void glfwSetInputMode(GLFWwindow* window, int mode, int value) {
  ORV_LAZY(glfw, glfwSetInputMode);
  fn(window, mode, value);
}
GLFWkeyfun glfwSetKeyCallback(GLFWwindow* window, GLFWkeyfun callback) {
  ORV_LAZY(glfw, glfwSetKeyCallback);
  return fn(window, callback);
}
GLFWmonitorfun glfwSetMonitorCallback(GLFWmonitorfun callback) {
  ORV_LAZY(glfw, glfwSetMonitorCallback);
  return fn(callback);
}
GLFWmousebuttonfun glfwSetMouseButtonCallback(GLFWwindow* window, GLFWmousebuttonfun callback) {
  ORV_LAZY(glfw, glfwSetMouseButtonCallback);
  return fn(window, callback);
}
GLFWscrollfun glfwSetScrollCallback(GLFWwindow* window, GLFWscrollfun callback) {
  ORV_LAZY(glfw, glfwSetScrollCallback);
  return fn(window, callback);
}
GLFWwindowfocusfun glfwSetWindowFocusCallback(GLFWwindow* window, GLFWwindowfocusfun callback) {
  ORV_LAZY(glfw, glfwSetWindowFocusCallback);
  return fn(window, callback);
}
void glfwSetWindowShouldClose(GLFWwindow* window, int value) {
  ORV_LAZY(glfw, glfwSetWindowShouldClose);
  fn(window, value);
}
void glfwSetWindowSizeLimits(GLFWwindow* window, int minwidth, int minheight, int maxwidth, int maxheight) {
  ORV_LAZY(glfw, glfwSetWindowSizeLimits);
  fn(window, minwidth, minheight, maxwidth, maxheight);
}
void glfwSwapBuffers(GLFWwindow* window) {
  ORV_LAZY(glfw, glfwSwapBuffers);
  fn(window);
}
void glfwSwapInterval(int interval) {
  ORV_LAZY(glfw, glfwSwapInterval);
  fn(interval);
}
void glfwTerminate() {
  ORV_LAZY(glfw, glfwTerminate);
  fn();
}
void glfwWaitEventsTimeout(double timeout) {
  ORV_LAZY(glfw, glfwWaitEventsTimeout);
  fn(timeout);
}
void glfwWindowHint(int hint, int value) {
  ORV_LAZY(glfw, glfwWindowHint);
  fn(hint, value);
}
void glfwWindowHintString(int hint, const char* value) {
  ORV_LAZY(glfw, glfwWindowHintString);
  fn(hint, value);
}
int glfwWindowShouldClose(GLFWwindow* window) {
  ORV_LAZY(glfw, glfwWindowShouldClose);
  return fn(window);
}

// --- OpenGL ----------------------------------------------------------------------------

void glClear(GLbitfield mask) {
  ORV_LAZY(gl, glClear);
  fn(mask);
}
void glClearColor(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha) {
  ORV_LAZY(gl, glClearColor);
  fn(red, green, blue, alpha);
}
void glViewport(GLint x, GLint y, GLsizei width, GLsizei height) {
  ORV_LAZY(gl, glViewport);
  fn(x, y, width, height);
}

// --- FreeType --------------------------------------------------------------------------

FT_Error FT_Init_FreeType(FT_Library* alibrary) {
  if (!open_library(freetype)) return FT_Err_Cannot_Open_Resource;
  ORV_LAZY(freetype, FT_Init_FreeType);
  return fn(alibrary);
}
FT_Error FT_Done_FreeType(FT_Library library) {
  ORV_LAZY(freetype, FT_Done_FreeType);
  return fn(library);
}
FT_Error FT_New_Memory_Face(FT_Library library, const FT_Byte* file_base, FT_Long file_size, FT_Long face_index,
                            FT_Face* aface) {
  ORV_LAZY(freetype, FT_New_Memory_Face);
  return fn(library, file_base, file_size, face_index, aface);
}
FT_Error FT_Done_Face(FT_Face face) {
  ORV_LAZY(freetype, FT_Done_Face);
  return fn(face);
}
FT_UInt FT_Get_Char_Index(FT_Face face, FT_ULong charcode) {
  ORV_LAZY(freetype, FT_Get_Char_Index);
  return fn(face, charcode);
}
FT_Error FT_Get_Kerning(FT_Face face, FT_UInt left_glyph, FT_UInt right_glyph, FT_UInt kern_mode,
                        FT_Vector* akerning) {
  ORV_LAZY(freetype, FT_Get_Kerning);
  return fn(face, left_glyph, right_glyph, kern_mode, akerning);
}
FT_Error FT_Load_Glyph(FT_Face face, FT_UInt glyph_index, FT_Int32 load_flags) {
  ORV_LAZY(freetype, FT_Load_Glyph);
  return fn(face, glyph_index, load_flags);
}
FT_Error FT_Outline_Render(FT_Library library, FT_Outline* outline, FT_Raster_Params* params) {
  ORV_LAZY(freetype, FT_Outline_Render);
  return fn(library, outline, params);
}

// --- libpng ----------------------------------------------------------------------------

int png_image_write_to_stdio(png_imagep image, FILE* file, int convert_to_8bit, const void* buffer,
                             png_int_32 row_stride, const void* colormap) {
  if (!open_library(png)) {
    std::snprintf(image->message, sizeof image->message, "%s could not be loaded", png.soname);
    return 0;
  }
  ORV_LAZY(png, png_image_write_to_stdio);
  return fn(image, file, convert_to_8bit, buffer, row_stride, colormap);
}
void png_image_free(png_imagep image) {
  if (!open_library(png)) return;
  ORV_LAZY(png, png_image_free);
  fn(image);
}

// --- The font packer -------------------------------------------------------------------

int stbrp_pack_rects(stbrp_context* context, stbrp_rect* rects, int num_rects) {
  ORV_LAZY(stb, stbrp_pack_rects);
  return fn(context, rects, num_rects);
}
int stbtt_FindGlyphIndex(const stbtt_fontinfo* info, int unicode_codepoint) {
  ORV_LAZY(stb, stbtt_FindGlyphIndex);
  return fn(info, unicode_codepoint);
}
int stbtt_GetFontOffsetForIndex(const unsigned char* data, int index) {
  ORV_LAZY(stb, stbtt_GetFontOffsetForIndex);
  return fn(data, index);
}
void stbtt_GetFontVMetrics(const stbtt_fontinfo* info, int* ascent, int* descent, int* lineGap) {
  ORV_LAZY(stb, stbtt_GetFontVMetrics);
  fn(info, ascent, descent, lineGap);
}
void stbtt_GetGlyphBitmapBoxSubpixel(const stbtt_fontinfo* font, int glyph, float scale_x, float scale_y, float shift_x,
                                     float shift_y, int* ix0, int* iy0, int* ix1, int* iy1) {
  ORV_LAZY(stb, stbtt_GetGlyphBitmapBoxSubpixel);
  fn(font, glyph, scale_x, scale_y, shift_x, shift_y, ix0, iy0, ix1, iy1);
}
void stbtt_GetPackedQuad(const stbtt_packedchar* chardata, int pw, int ph, int char_index, float* xpos, float* ypos,
                         stbtt_aligned_quad* q, int align_to_integer) {
  ORV_LAZY(stb, stbtt_GetPackedQuad);
  fn(chardata, pw, ph, char_index, xpos, ypos, q, align_to_integer);
}
int stbtt_InitFont(stbtt_fontinfo* info, const unsigned char* data, int offset) {
  ORV_LAZY(stb, stbtt_InitFont);
  return fn(info, data, offset);
}
int stbtt_PackBegin(stbtt_pack_context* spc, unsigned char* pixels, int width, int height, int stride_in_bytes,
                    int padding, void* alloc_context) {
  ORV_LAZY(stb, stbtt_PackBegin);
  return fn(spc, pixels, width, height, stride_in_bytes, padding, alloc_context);
}
void stbtt_PackEnd(stbtt_pack_context* spc) {
  ORV_LAZY(stb, stbtt_PackEnd);
  fn(spc);
}
int stbtt_PackFontRangesRenderIntoRects(stbtt_pack_context* spc, const stbtt_fontinfo* info, stbtt_pack_range* ranges,
                                        int num_ranges, stbrp_rect* rects) {
  ORV_LAZY(stb, stbtt_PackFontRangesRenderIntoRects);
  return fn(spc, info, ranges, num_ranges, rects);
}
float stbtt_ScaleForMappingEmToPixels(const stbtt_fontinfo* info, float pixels) {
  ORV_LAZY(stb, stbtt_ScaleForMappingEmToPixels);
  return fn(info, pixels);
}
float stbtt_ScaleForPixelHeight(const stbtt_fontinfo* info, float pixels) {
  ORV_LAZY(stb, stbtt_ScaleForPixelHeight);
  return fn(info, pixels);
}

}  // extern "C"
