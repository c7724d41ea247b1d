#pragma once
// The GoXLR worker's own bookkeeping about the current console: its recent notes, the mark that
// the console state must be saved to state.json, and the volumes that fader channels had before
// their fader was muted (premute.json). Everything here runs on the worker thread alone and works
// on its `ConsoleContext`; no lock is taken.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/clock.hpp"
#include "quorvel/hal/bindings.hpp"
#include "quorvel/hal/events.hpp"
#include "quorvel/hal/manager.hpp"
#include "quorvel/hal/state.hpp"

namespace quorvel::studio {

inline constexpr std::string_view goxlr_log_target = "quorvel_studio::goxlr";
// Notes kept for the console page, newest first.
inline constexpr std::size_t goxlr_note_limit = 30;
// state.json is written once the first unsaved change is this old.
inline constexpr std::chrono::milliseconds state_save_delay{800};
// After a failed write of state.json the next try waits at least this long.
inline constexpr std::chrono::seconds state_save_retry{5};
// A channel's volume moved by hand is noted at most once in this time.
inline constexpr std::chrono::seconds hardware_volume_note_interval{1};

// goxlr\state.json, goxlr\premute.json and goxlr\buttons.json in a data folder (names only).
std::filesystem::path state_json_path(const std::filesystem::path& data_dir);
std::filesystem::path premute_json_path(const std::filesystem::path& data_dir);
std::filesystem::path buttons_json_path(const std::filesystem::path& data_dir);

// Where the worker's event-log lines go ("goxlr: ..."); the worker writes them off its own thread.
using EventLogSink = std::function<void(std::string)>;

struct ConsoleContext {
  ConsoleContext(hal::DeviceManager manager, const base::Clock& clock,
                 std::filesystem::path data_dir, EventLogSink event_log);

  hal::DeviceManager manager;
  // Newest first, at most goxlr_note_limit.
  std::deque<std::string> notes;
  // (fader, muted) in arrival order, until apply_fader_mutes takes them.
  std::vector<std::pair<hal::Fader, bool>> pending_fader_mutes;
  std::optional<std::string> device_id;
  std::optional<std::string> console_serial;
  std::optional<std::uint32_t> seen_lights;
  // The first change not yet saved.
  std::optional<base::Instant> dirty_since;
  // Channel name -> its volume when its fader was muted; byte order of the names.
  std::map<std::string, std::uint8_t> premute;

  // A failed write of state.json: no save before this instant (the mark stays).
  std::optional<base::Instant> save_blocked_until;
  // The channel each muted fader showed when it was muted: its unmute gives that channel its
  // volume back, even when the fader was reassigned in between.
  std::array<std::optional<hal::VolumeChannel>, 4> muted_channels{};
  // The lights-off palette was put on a console that had no lighting of its own: the saved state
  // keeps having none.
  bool palette_lent = false;
  // Hand-moved volumes: when each channel was last noted and the value held back since.
  struct VolumeNote {
    base::Instant noted{};
    std::optional<std::uint8_t> held;
  };
  std::map<hal::VolumeChannel, VolumeNote> volume_notes;

  const base::Clock* clock;
  std::filesystem::path data_dir;
  EventLogSink event_log;

  // The open device of `device_id`, or null.
  const hal::HalDevice* device() const;
};

// value × 100 / 255, rounded half up.
unsigned volume_percent(std::uint8_t value);
// The note of one event, or none (ButtonUp, AppLightsChanged).
std::optional<std::string> event_note(const hal::DeviceEvent& event);

// Notes the event (hand-moved volumes at most once a second per channel), marks the state when
// the event changes it and queues fader mutes for apply_fader_mutes.
void describe_event(ConsoleContext& ctx, const hal::DeviceEvent& event);
// Event log ("goxlr: {text}") and the front of the notes, stamped with the UTC time of day.
void log_goxlr_note(ConsoleContext& ctx, std::string text);
// Notes the hand-moved volumes held back whose second has passed.
void flush_volume_notes(ConsoleContext& ctx);
// Writes state.json when a change is pending: forced, or 800 ms after the first change.
void save_device_state(ConsoleContext& ctx, bool force);
// Writes state.json from a state the manager no longer holds (a console that just went away),
// when a change is pending.
void save_last_state(ConsoleContext& ctx, const hal::DeviceState& state);
// Turns the queued fader mutes into volume changes and keeps premute.json.
void apply_fader_mutes(ConsoleContext& ctx);
// Puts the raw microphone back on the chat and broadcast mixes (at shut-down).
void restore_mic_routes(ConsoleContext& ctx);

// The console's stored files, read through the program's stored-file reader: anything that is
// no readable, valid file of its kind (a folder, a pipe, damaged text) gives the defaults and is
// kept aside with a line in the event log, so that the next write puts a fresh file there.
// The pre-mute table of premute.json; empty when the file is missing or invalid.
std::map<std::string, std::uint8_t> read_premute_file(const std::filesystem::path& path);
// The saved console state of state.json; none when the file is missing or invalid.
std::optional<hal::SavedState> read_console_state(const std::filesystem::path& path);
// The button behaviour of buttons.json; the defaults when the file is missing or invalid.
hal::MuteBindings read_button_bindings(const std::filesystem::path& path);

}  // namespace quorvel::studio
