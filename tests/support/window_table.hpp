#pragma once
// The program's two windows as the tests make them: the settings window and the HUD.
#include "shell/context.hpp"

namespace mirelon_dalnik::shell::test {

inline WindowDefinition main_definition() {
  return {.label = "main",
          .url = "main.html",
          .title = "Mirelon Dalnik",
          .width = 440,
          .height = 640,
          .center = true,
          .resizable = false,
          .maximizable = false};
}

inline WindowDefinition hud_definition() {
  return {.label = "hud",
          .url = "hud.html",
          .width = 360,
          .height = 64,
          .resizable = false,
          .closable = false,
          .focus = false,
          .visible = false,
          .decorations = false,
          .transparent = true,
          .always_on_top = true,
          .skip_taskbar = true,
          .shadow = false};
}

}  // namespace mirelon_dalnik::shell::test
