// The launcher's native window: a GLFW window with an OpenGL 3.3 core context running
// Dear ImGui, themed once at creation, that draws LauncherApp every frame.
//
// Called on the process's main thread (GLFW requires it); returns when the user closes
// the window. Not reentrant: one window per process.
#pragma once

#include <functional>
#include <string_view>

#include <imgui.h>

#include "core/error.h"
#include "ui/app.h"

namespace orv {

// "Halvorn: Remastered — Orvane Launcher".
inline constexpr const char* kWindowTitle = "Halvorn: Remastered \u2014 Orvane Launcher";
inline constexpr int kWindowWidth = 960;
inline constexpr int kWindowHeight = 580;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 540;

// The dark theme with the launcher's overrides (panel, window and text-field
// backgrounds, text colour, widget fills, borders and corner radii).
void apply_launcher_theme(ImGuiStyle& style);

// Test hooks of the window loop.
struct WindowHooks {
  // The window's size at opening.
  int width = kWindowWidth;
  int height = kWindowHeight;
  // Called before each frame is drawn, with the application the frame shows.
  std::function<void(LauncherApp& app)> before_frame;
  // Called after each rendered frame with the framebuffer size; returning true closes
  // the window as if the user had.
  std::function<bool(int width, int height)> after_frame;
};

// Opens the window, creates the application (which starts the first background task)
// and runs the event loop, redrawing at least every 100 ms, until the window closes.
// Errors: "Launcher window error: {}" with the toolkit's error text (no display, no
// OpenGL 3.3 context).
[[nodiscard]] Status run_launcher_window(LauncherAppInputs inputs, AppServices services, WindowHooks hooks = {});

// "Launcher window error: {}".
[[nodiscard]] Error window_error_mapper(std::string_view runner_error);

}  // namespace orv
