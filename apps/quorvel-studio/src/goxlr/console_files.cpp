/*
 * Keeps the running record of one GoXLR console: its notes, the saved state, and the levels that
 * faders return to after a mute. Device events enter through describe_event, which writes or holds
 * back a note, marks the state as unsaved and queues fader mutes. The queue, the held levels and
 * the mark are worked off later by apply_fader_mutes, flush_volume_notes and save_device_state, so
 * these must be called regularly after events have been described. They all share one
 * ConsoleContext and take no lock, so a context has to stay on a single thread. The readers at the
 * end load the stored files back and fall back to empty or default values.
 */
#include "quorvel/studio/goxlr/console_files.hpp"

#include <fmt/format.h>

#include <system_error>

#include "quorvel/base/files.hpp"
#include "quorvel/base/json.hpp"
#include "quorvel/base/log.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/hal/files.hpp"
#include "quorvel/studio/core/stored_file.hpp"

namespace quorvel::studio {

namespace json = base::json;
using hal::DeviceCommand;
using hal::DeviceEvent;

std::filesystem::path state_json_path(const std::filesystem::path& data_dir) {
  return data_dir / "goxlr" / "state.json";
}
std::filesystem::path premute_json_path(const std::filesystem::path& data_dir) {
  return data_dir / "goxlr" / "premute.json";
}
std::filesystem::path buttons_json_path(const std::filesystem::path& data_dir) {
  return data_dir / "goxlr" / "buttons.json";
}

// The clock is kept as a pointer to the caller's object, so it must outlive the context.
ConsoleContext::ConsoleContext(hal::DeviceManager m, const base::Clock& c,
                               std::filesystem::path dir, EventLogSink log)
    : manager(std::move(m)), clock(&c), data_dir(std::move(dir)), event_log(std::move(log)) {}

// Looked up by id at each call instead of keeping a pointer, because the manager may close the
// console between two calls. Null when no console is connected, so callers check before they use
// it.
const hal::HalDevice* ConsoleContext::device() const {
  return device_id ? manager.device(*device_id) : nullptr;
}

// Adding 127, half of 255, rounds to the nearest percent: 128 gives 12927 / 255 = 50, 255 gives
// 100, and 1 still gives 0.
unsigned volume_percent(std::uint8_t value) {
  return (static_cast<unsigned>(value) * 100 + 127) / 255;
}

namespace {

std::string volume_text(hal::VolumeChannel channel, std::uint8_t value, hal::ChangeOrigin origin) {
  return fmt::format("{} volume {}% ({})", hal::name_of(channel), volume_percent(value),
                     origin == hal::ChangeOrigin::Hardware ? "hardware" : "app");
}

// Keeps the time of the first unsaved change. Later changes do not move it, so a steady stream of
// events cannot put off the save for ever.
void mark(ConsoleContext& ctx) {
  if (!ctx.dirty_since) ctx.dirty_since = ctx.clock->now();
}

}  // namespace

// Only builds the text and leaves the context alone. An empty result means the event gets no note;
// describe_event may still mark the state as unsaved for it.
std::optional<std::string> event_note(const DeviceEvent& event) {
  using E = DeviceEvent;
  const auto& v = event.value;
  if (const auto* e = std::get_if<E::ButtonDown>(&v))
    return fmt::format("Button {} pressed", hal::name_of(e->button));
  if (const auto* e = std::get_if<E::VolumeChanged>(&v))
    return volume_text(e->channel, e->value, e->origin);
  if (const auto* e = std::get_if<E::FaderAssigned>(&v))
    return fmt::format("Fader {} \u2192 {}", hal::name_of(e->fader), hal::name_of(e->channel));
  if (const auto* e = std::get_if<E::FaderMuteChanged>(&v))
    return fmt::format("Fader {} {}", hal::name_of(e->fader), e->muted ? "muted" : "unmuted");
  if (const auto* e = std::get_if<E::CoughMuteChanged>(&v))
    return fmt::format("Cough {}", e->muted ? "muted" : "released");
  if (const auto* e = std::get_if<E::MicTypeChanged>(&v))
    return fmt::format("Mic type {}", hal::name_of(e->mic_type));
  if (const auto* e = std::get_if<E::MicGainChanged>(&v))
    return fmt::format("{} mic gain {} dB", hal::name_of(e->mic_type), unsigned{e->gain_db});
  if (const auto* e = std::get_if<E::EncoderChanged>(&v))
    return fmt::format("Knob {} = {}", hal::name_of(e->encoder), int{e->value});
  if (const auto* e = std::get_if<E::RouteChanged>(&v))
    return fmt::format("Route {} \u2192 {} {}", hal::name_of(e->input), hal::name_of(e->output),
                       e->enabled ? "on" : "off");
  if (event.as<E::MicProcessingBypassed>())
    return std::string("GoXLR mic processing off: gate, compressor, EQ, de-esser");
  if (event.as<E::MicFxChanged>()) return std::string("GoXLR mic processing written");
  if (event.as<E::VoiceFxChanged>()) return std::string("Voice effects switched");
  if (event.as<E::LightingChanged>()) return std::string("Lighting written");
  if (const auto* e = std::get_if<E::FaderMeterChanged>(&v))
    return std::string(e->on ? "Fader lights follow the sound" : "Fader lights stay lit");
  return std::nullopt;  // ButtonUp, AppLightsChanged
}

void log_goxlr_note(ConsoleContext& ctx, std::string text) {
  if (ctx.event_log) ctx.event_log("goxlr: " + text);
  // Seconds since midnight UTC, so the notes carry UTC and not local time: 45,296 is shown as
  // 12:34:56.
  const std::uint64_t day = (ctx.clock->unix_ms() / 1000) % 86'400;
  // The newest note goes to the front, so trimming from the back drops the oldest. The event log
  // above gets the line without this limit.
  ctx.notes.push_front(
      fmt::format("{:02}:{:02}:{:02}  {}", day / 3600, day / 60 % 60, day % 60, text));
  while (ctx.notes.size() > goxlr_note_limit) ctx.notes.pop_back();
}

// Fader mutes are only queued here. Acting on them would run volume commands whose events come
// back into this function, so apply_fader_mutes does that afterwards.
void describe_event(ConsoleContext& ctx, const DeviceEvent& event) {
  using E = DeviceEvent;
  const auto* volume = event.as<E::VolumeChanged>();
  if (volume != nullptr && volume->origin == hal::ChangeOrigin::Hardware) {
    // A hand on a fader sends a stream of levels: one note a second per channel, the latest
    // level held back until then.
    const base::Instant now = ctx.clock->now();
    auto it = ctx.volume_notes.find(volume->channel);
    if (it == ctx.volume_notes.end() || now - it->second.noted >= hardware_volume_note_interval) {
      // The first movement after a quiet interval is noted at once. Clearing the held level also
      // drops an older one that was not flushed yet, since this note is newer.
      ctx.volume_notes[volume->channel] = {now, std::nullopt};
      log_goxlr_note(ctx, volume_text(volume->channel, volume->value, volume->origin));
    } else {
      // Overwrites the level held before, so a sweep that sends 40, 90 and 130 within the interval
      // ends in one later note, for 130.
      it->second.held = volume->value;
    }
  } else if (auto note = event_note(event)) {
    log_goxlr_note(ctx, std::move(*note));
  }
  // Presses and releases leave nothing to save. Other events set the mark, also those without a
  // note, such as a change of the app lights.
  if (event.as<E::ButtonDown>() || event.as<E::ButtonUp>()) return;
  mark(ctx);
  if (const auto* m = event.as<E::FaderMuteChanged>()) {
    ctx.pending_fader_mutes.emplace_back(m->fader, m->muted);
  }
}

// Writes the resting level of a fader that stopped moving inside the interval. Without a regular
// call that last level would stay unnoted until the fader moved again.
void flush_volume_notes(ConsoleContext& ctx) {
  const base::Instant now = ctx.clock->now();
  for (auto& [channel, note] : ctx.volume_notes) {
    if (!note.held || now - note.noted < hardware_volume_note_interval) continue;
    const std::uint8_t value = *note.held;
    // Starts a new interval at the time of this note. The level was copied out first because this
    // assignment clears it.
    note = {now, std::nullopt};
    log_goxlr_note(ctx, volume_text(channel, value, hal::ChangeOrigin::Hardware));
  }
}

namespace {

// Writes state.json from `state`; on failure the mark stays and the next try waits.
void write_state_file(ConsoleContext& ctx, const hal::DeviceState& state) {
  hal::SavedState saved;
  saved.serial = ctx.console_serial;
  saved.saved_unix = ctx.clock->unix_ms() / 1000;
  saved.state = state;
  // A lent palette was lit only for the shut-down and is not the user's choice, so the file is
  // written without lighting.
  if (ctx.palette_lent) saved.state.lighting.reset();
  // The model holds a Condenser only after the user agreed to phantom power (the command checks
  // refuse it otherwise, also when a saved state is restored), so the consent goes with it.
  saved.phantom_power_confirmed = state.mic_type == hal::MicType::Condenser;
  if (auto written = hal::write_saved_state_file(state_json_path(ctx.data_dir), saved); !written) {
    base::log::warn(goxlr_log_target, "goxlr state not saved: {}", written.error().text());
    // Holds off unforced saves, so a folder that refuses the write is not tried again at every
    // pass.
    ctx.save_blocked_until = ctx.clock->now() + state_save_retry;
    return;
  }
  ctx.dirty_since.reset();
  ctx.save_blocked_until.reset();
}

}  // namespace

// With `force` both the delay and the wait after a failed write are skipped, but a state without
// unsaved changes is still not written.
void save_device_state(ConsoleContext& ctx, bool force) {
  if (!ctx.dirty_since) return;
  const base::Instant now = ctx.clock->now();
  if (!force) {
    // The first test covers a clock reading earlier than the mark; it counts as not due yet.
    if (now < *ctx.dirty_since || now - *ctx.dirty_since < state_save_delay) return;
    if (ctx.save_blocked_until && now < *ctx.save_blocked_until) return;
  }
  const hal::HalDevice* device = ctx.device();
  // Without a console there is no state to write, so the mark is dropped. A disconnect must
  // therefore go through save_last_state before the id is cleared.
  if (device == nullptr) {
    ctx.dirty_since.reset();
    ctx.save_blocked_until.reset();
    return;
  }
  write_state_file(ctx, device->state());
}

// Takes the state from the caller because the manager no longer has the device. Neither the delay
// nor the retry wait applies, as this is the last chance to save it.
void save_last_state(ConsoleContext& ctx, const hal::DeviceState& state) {
  if (!ctx.dirty_since) return;
  write_state_file(ctx, state);
}

namespace {

// Runs one command on the current console: its events described, or the refusal noted.
void run_noted(ConsoleContext& ctx, DeviceCommand::Variant command, std::string_view lead) {
  // Needs a set device_id; the caller checks it.
  auto done = ctx.manager.execute(*ctx.device_id, DeviceCommand{std::move(command)});
  if (!done) {
    log_goxlr_note(ctx, fmt::format("{}{}", lead, done.error().text()));
    return;
  }
  for (const DeviceEvent& e : *done) describe_event(ctx, e);
}

}  // namespace

// Moves a muted fader to zero and back. On mute the channel's level goes into the premute table
// and the volume is set to 0; on unmute the stored level is taken out and set again.
void apply_fader_mutes(ConsoleContext& ctx) {
  if (ctx.pending_fader_mutes.empty()) return;
  // Takes the whole queue first: the volume commands below pass their events to describe_event,
  // which may append to the queue while this loop runs.
  const auto batch = std::exchange(ctx.pending_fader_mutes, {});
  if (!ctx.device_id) return;
  for (const auto& [fader, muted] : batch) {
    // Fetched anew for each entry, because the command of the entry before may have changed the
    // console or lost it.
    const hal::HalDevice* device = ctx.device();
    if (device == nullptr) return;  // the console went away: premute.json stays as it was
    const hal::DeviceState& state = device->state();
    const auto f = static_cast<std::size_t>(fader);
    auto& remembered = ctx.muted_channels[f];
    // An unmute goes to the channel that was muted, even if the fader has been assigned to another
    // one since. Only without a remembered channel does the present assignment count.
    const hal::VolumeChannel channel = !muted && remembered ? *remembered : state.fader_channels[f];
    remembered = muted ? std::optional(channel) : std::nullopt;
    const auto level = state.volumes.find(channel);
    // A channel without a known level counts as 0, so muting it stores nothing.
    const std::uint8_t current = level == state.volumes.end() ? 0 : level->second;
    const std::string key(hal::name_of(channel));
    if (muted) {
      // Keeps a level stored earlier. Muting at 180 stores 180 and sets 0; a second mute then
      // finds 0 and must not replace the 180.
      if (current == 0) continue;
      ctx.premute[key] = current;
      run_noted(ctx, DeviceCommand::SetVolume{channel, 0}, "Fader after mute refused: ");
    } else {
      const auto entry = ctx.premute.find(key);
      if (entry == ctx.premute.end()) continue;
      const std::uint8_t stored = entry->second;
      // The entry is used up even when the volume is not set: if the level was raised to 90 during
      // the mute, the unmute leaves it at 90.
      ctx.premute.erase(entry);
      if (current == 0) {
        run_noted(ctx, DeviceCommand::SetVolume{channel, stored}, "Fader after mute refused: ");
      }
    }
  }
  // The same bytes as before, through a temporary file: a crash never leaves half a table.
  (void)base::write_json_atomic(premute_json_path(ctx.data_dir), ctx.premute);
}

// Acts only when the mic is routed to the sampler, and then switches its direct routes to chat and
// broadcast on again.
void restore_mic_routes(ConsoleContext& ctx) {
  const hal::HalDevice* device = ctx.device();
  if (device == nullptr) return;
  const auto it = device->state().routing.find(hal::RouteInput::Mic);
  // A copy, because the commands below change the console's routing while the loop still reads
  // this set.
  const std::set<hal::RouteOutput> outputs =
      it == device->state().routing.end() ? std::set<hal::RouteOutput>{} : it->second;
  if (!outputs.contains(hal::RouteOutput::Sampler)) return;
  for (hal::RouteOutput output : {hal::RouteOutput::ChatMic, hal::RouteOutput::BroadcastMix}) {
    if (outputs.contains(output)) continue;
    auto done = ctx.manager.execute(
        *ctx.device_id, DeviceCommand{DeviceCommand::SetRoute{hal::RouteInput::Mic, output, true}});
    if (!done) {
      base::log::warn(goxlr_log_target, "raw mic back to {}: {}", hal::name_of(output),
                      done.error().text());
      // One refused route does not stop the other from being tried.
      continue;
    }
    for (const DeviceEvent& e : *done) describe_event(ctx, e);
  }
}

// An empty table is a valid start: an unmute that finds no entry leaves the volume as it is.
std::map<std::string, std::uint8_t> read_premute_file(const std::filesystem::path& path) {
  using Table = std::map<std::string, std::uint8_t>;
  auto table = read_stored_file<Table>(
      path, [](std::string_view text) { return json::from_text<Table>(text); },
      small_stored_file_limit);
  return table ? std::move(*table) : Table{};
}

// Without a result the console is opened with no saved state, and connect reports "defaults".
std::optional<hal::SavedState> read_console_state(const std::filesystem::path& path) {
  return read_stored_file<hal::SavedState>(path, &hal::saved_state_from_text,
                                           small_stored_file_limit);
}

hal::MuteBindings read_button_bindings(const std::filesystem::path& path) {
  auto bindings = read_stored_file<hal::MuteBindings>(
      path,
      [](std::string_view text) -> std::optional<hal::MuteBindings> {
        // Text that is not valid UTF-8 is turned away before parsing and leads to the default
        // bindings, like text that does not parse.
        if (!base::is_valid_utf8(text)) return std::nullopt;
        auto read = json::from_text<hal::MuteBindings>(text);
        if (!read) return std::nullopt;
        return std::move(*read);
      },
      small_stored_file_limit);
  return bindings ? std::move(*bindings) : hal::default_mute_bindings();
}

}  // namespace quorvel::studio
