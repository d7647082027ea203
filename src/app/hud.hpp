#pragma once
// The HUD: its placement, its state events and the timers that return HUD and tray to rest.
#include <chrono>
#include <cstdint>
#include <functional>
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

// A bound against absurd lengths only (a service error text may be of any length): the HUD page
// itself shortens what does not fit its two lines, at a word's end, so this cut is never seen.
inline constexpr std::size_t HUD_MESSAGE_MAX = 1000;
// `text` itself when it is at most HUD_MESSAGE_MAX characters; else its first words within that many
// characters followed by "…" (its first HUD_MESSAGE_MAX characters when it has no space there).
std::string shorten_hud_message(std::string_view text);

// The compact payload {"state":...,"msg":...,"sounds":...}, in that order.
std::string hud_state_payload(std::string_view state, const std::optional<std::string>& msg, bool sounds);

// Bottom centre of the monitor, `HUD_BOTTOM_MARGIN` above its bottom edge.
shell::PhysicalPosition hud_position(const shell::Monitor& monitor, shell::PhysicalSize hud);

// Sends STATE_EVENT; the message is shortened by shorten_hud_message.
void emit_hud_state(const shell::AppHandle& app, std::string_view state, std::optional<std::string> msg);
void show_hud(const shell::AppHandle& app);
void hide_hud(const shell::AppHandle& app);

// Starts a new take (UI thread): its number, which the take's timers carry.
std::uint64_t begin_take(const shell::AppHandle& app);

// The three timers of a take; each returns at once. After its delay it hides the HUD (and, but
// for the first, sets the tray to "idle") on the UI thread, and only while `take` is still the
// newest take.
void hud_hide_timer(const shell::AppHandle& app, std::uint64_t take);
void error_reset_timer(const shell::AppHandle& app, std::uint64_t take);
void reset_after_mic_failure(const shell::AppHandle& app, std::uint64_t take);

// How a timer waits: `fire` runs once `duration` has passed, on some thread other than the
// caller's. The real clock waits on the blocking pool; tests put a clock of their own here
// (nullptr puts the real one back).
using TimerClock = std::function<void(std::chrono::nanoseconds duration, std::function<void()> fire)>;
void set_timer_clock(TimerClock clock);

}  // namespace mirelon_dalnik::app
