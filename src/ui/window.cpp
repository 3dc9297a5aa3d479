/*
 * Runs the launcher's native window. WindowSession brings up GLFW, an OpenGL 3.3 core context and
 * the ImGui context with both backends, and its destructor tears down whatever was created.
 * run_launcher_window routes the app's redraw and close requests through a shared, mutex-guarded
 * WindowLink. It then loops: hooks, an ImGui frame built by LauncherApp::update, a buffer swap and
 * a wait of at most 100 ms. GLFW reports errors through a callback that stores the last message in
 * a function-local static, and glfw_failure appends that message to the error text.
 */
#include "ui/window.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <GLFW/glfw3.h>

#include "backends/imgui_impl_glfw.h"
#include "backends/imgui_impl_opengl3.h"
#include "ui/frame_draw.h"

namespace orv {
namespace {

// GLFW reports errors through a callback; the last one explains a failed call.
std::string& last_glfw_error() {
  // Only the newest error is kept, because each callback replaces it.
  static std::string text;
  return text;
}

void on_glfw_error(int code, const char* description) {
  last_glfw_error() = std::to_string(code) + ": " + (description != nullptr ? description : "unknown error");
}

Error glfw_failure(std::string_view what) {
  std::string text(what);
  // With a stored error the result reads "Launcher window error: Failed creating window (code:
  // description)". Without one, it is just the prefix and `what`.
  if (!last_glfw_error().empty()) text += " (" + last_glfw_error() + ")";
  return window_error_mapper(text);
}

// The window as the background tasks see it; `window` is null once it is gone.
struct WindowLink {
  // Guards `window`; both GUI callbacks lock it before touching the window.
  std::mutex mu;
  GLFWwindow* window = nullptr;
};

// Owns GLFW, the window and the ImGui context for the life of run_launcher_window.
class WindowSession {
 public:
  WindowSession() = default;
  WindowSession(const WindowSession&) = delete;
  WindowSession& operator=(const WindowSession&) = delete;
  // Undoes open in reverse order, guarded by flags, so a session whose open returned early
  // releases only what it had created.
  ~WindowSession() {
    if (imgui_gl_) ImGui_ImplOpenGL3_Shutdown();
    if (imgui_glfw_) ImGui_ImplGlfw_Shutdown();
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
    if (window_ != nullptr) glfwDestroyWindow(window_);
    if (glfw_) glfwTerminate();
  }

  Status open(int width, int height) {
    // Set before glfwInit so that failures of the init itself are recorded.
    glfwSetErrorCallback(on_glfw_error);
    if (glfwInit() != GLFW_TRUE) return tl::unexpected(glfw_failure("Failed initializing GLFW"));
    glfw_ = true;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    // The application name the window system groups the window under.
    glfwWindowHintString(GLFW_X11_CLASS_NAME, kWindowTitle);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kWindowTitle);
    // A smaller requested size is raised to the minimum, so 800x500 opens as 900x540.
    window_ = glfwCreateWindow(std::max(width, kWindowMinWidth), std::max(height, kWindowMinHeight), kWindowTitle, nullptr, nullptr);
    if (window_ == nullptr) return tl::unexpected(glfw_failure("Failed creating window"));
    glfwSetWindowSizeLimits(window_, kWindowMinWidth, kWindowMinHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
    // The context must be current before the swap interval is set and the OpenGL backend
    // initialises.
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the window keeps no layout file
    ImGui::StyleColorsDark();
    apply_launcher_theme(ImGui::GetStyle());
    ui::load_window_fonts(io);
    // Passing true lets the backend install its own GLFW input callbacks.
    imgui_glfw_ = ImGui_ImplGlfw_InitForOpenGL(window_, true);
    if (!imgui_glfw_) return tl::unexpected(window_error_mapper("Failed initializing the GLFW backend"));
    imgui_gl_ = ImGui_ImplOpenGL3_Init("#version 330 core");
    if (!imgui_gl_) return tl::unexpected(window_error_mapper("Failed initializing the OpenGL backend"));
    return {};
  }

  [[nodiscard]] GLFWwindow* window() const { return window_; }

 private:
  bool glfw_ = false;
  GLFWwindow* window_ = nullptr;
  bool imgui_glfw_ = false;
  bool imgui_gl_ = false;
};

// Both backend NewFrame calls come before ImGui::NewFrame, and app.update() issues its widgets
// between NewFrame and Render. The framebuffer size is read each frame and returned through
// fb_width and fb_height for after_frame.
void render_frame(GLFWwindow* window, LauncherApp& app, int& fb_width, int& fb_height) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  app.update();
  ImGui::Render();
  glfwGetFramebufferSize(window, &fb_width, &fb_height);
  glViewport(0, 0, fb_width, fb_height);
  const ImVec4 bg = ui::to_vec4(theme::kPanelBg);
  glClearColor(bg.x, bg.y, bg.z, 1.0F);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

}  // namespace

Error window_error_mapper(std::string_view runner_error) {
  return Error("Launcher window error: " + std::string(runner_error));
}

void apply_launcher_theme(ImGuiStyle& style) {
  ImVec4* c = style.Colors;
  c[ImGuiCol_WindowBg] = ui::to_vec4(theme::kPanelBg);
  c[ImGuiCol_PopupBg] = ui::to_vec4(theme::kSurface);
  c[ImGuiCol_FrameBg] = ui::to_vec4(theme::kDeepest);
  c[ImGuiCol_Border] = ui::to_vec4(theme::kBorder);
  c[ImGuiCol_Separator] = ui::to_vec4(theme::kBorder);
  c[ImGuiCol_Text] = ui::to_vec4(theme::kTextPrimary);
  c[ImGuiCol_Button] = ui::to_vec4(theme::kRaised);
  c[ImGuiCol_ButtonHovered] = ui::to_vec4(theme::kHovered);
  c[ImGuiCol_FrameBgHovered] = ui::to_vec4(theme::kHovered);
  c[ImGuiCol_ButtonActive] = ui::to_vec4(theme::kAmber);
  c[ImGuiCol_FrameBgActive] = ui::to_vec4(theme::kDeepest);
  // Widgets carry a 1 px border; hovered ones are outlined in amber where drawn.
  style.FrameBorderSize = 1.0F;
  style.FrameRounding = 4.0F;
  style.GrabRounding = 4.0F;
}

Status run_launcher_window(LauncherAppInputs inputs, AppServices services, WindowHooks hooks) {
  // Declared first, so it is destroyed last. The app goes first, then cut, which nulls the link,
  // and only then are the window and GLFW torn down.
  WindowSession session;
  if (Status opened = session.open(hooks.width, hooks.height); !opened) return opened;
  GLFWwindow* window = session.window();

  // Background tasks may outlive the window (they end with the runtime): they reach it
  // only through this link, which is cut before the window is destroyed.
  auto link = std::make_shared<WindowLink>();
  link->window = window;
  struct CutLink {
    std::shared_ptr<WindowLink> link;
    ~CutLink() {
      std::lock_guard lock(link->mu);
      link->window = nullptr;
    }
  } cut{link};
  GuiContext gui;
  // Wakes the wait in the loop. The lock keeps the window from being cut between the null check
  // and the post.
  gui.request_redraw = [link] {
    std::lock_guard lock(link->mu);
    if (link->window != nullptr) glfwPostEmptyEvent();
  };
  gui.close_window = [link] {
    std::lock_guard lock(link->mu);
    // Once the link is cut, a close request does nothing.
    if (link->window == nullptr) return;
    glfwSetWindowShouldClose(link->window, GLFW_TRUE);
    glfwPostEmptyEvent();
  };
  std::unique_ptr<LauncherApp> app = create_launcher_app(std::move(inputs), std::move(gui), std::move(services));

  while (glfwWindowShouldClose(window) == 0) {
    int width = 0;
    int height = 0;
    if (hooks.before_frame) hooks.before_frame(*app);
    render_frame(window, *app, width, height);
    // The frame that asked to close is still presented; the loop then ends at its next check.
    if (hooks.after_frame && hooks.after_frame(width, height)) glfwSetWindowShouldClose(window, GLFW_TRUE);
    glfwSwapBuffers(window);
    // The frame asks to be drawn again within 100 ms even without input.
    glfwWaitEventsTimeout(0.1);
  }
  // Returns success whichever way the window was closed.
  return {};
}

}  // namespace orv
