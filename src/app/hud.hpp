#pragma once
// The HUD: its placement, its state events and the timers that return HUD and tray to rest.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace mirelon_dalnik::app {

inline constexpr std::string_view STATE_EVENT = "dalnik://state";

inline constexpr std::chrono::nanoseconds PLACED_HIDE_DELAY{900'000'000};
inline constexpr std::chrono::nanoseconds ERROR_HIDE_DELAY{2'600'000'000};
inline constexpr std::chrono::nanoseconds MIC_FAILURE_RESET_DELAY{2'400'000'000};

inline constexpr std::int32_t HUD_BOTTOM_MARGIN = 48;
inline constexpr shell::PhysicalSize HUD_ASSUMED_SIZE{360, 64};

// The compact payload {"state":...,"msg":...,"sounds":...}, in that order.
std::string hud_state_payload(std::string_view state, const std::optional<std::string>& msg, bool sounds);

// Bottom centre of the monitor, `HUD_BOTTOM_MARGIN` above its bottom edge.
shell::PhysicalPosition hud_position(const shell::Monitor& monitor, shell::PhysicalSize hud);

void emit_hud_state(const shell::AppHandle& app, std::string_view state, std::optional<std::string> msg);
void show_hud(const shell::AppHandle& app);
void hide_hud(const shell::AppHandle& app);

runtime::Task<void> hud_hide_timer(shell::AppHandle app);
runtime::Task<void> error_reset_timer(shell::AppHandle app);
void reset_after_mic_failure(shell::AppHandle app);

}  // namespace mirelon_dalnik::app
