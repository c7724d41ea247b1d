// The GoXLR worker thread: requests, the console pass, effect buttons, app lights and shut-down.
#include "quorvel/studio/goxlr/goxlr.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quorvel/base/thread.hpp"
#include "quorvel/goxlr/hw.hpp"
#include "quorvel/hal/driver_api.hpp"
#include "quorvel/hal/files.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/core/event_log.hpp"
#include "quorvel/studio/goxlr/console_files.hpp"

namespace quorvel::studio {

using hal::DeviceCommand;
using hal::DeviceEvent;
using hal::PanelButton;

// The status before the worker has run; the remaining fields keep their defaults until the worker
// fills them.
hal::GoXlrStatus initial_goxlr_status(bool driver_api, hal::MuteBindings bindings) {
  hal::GoXlrStatus s;
  s.driver_api = driver_api;
  s.bindings = std::move(bindings);
  return s;
}

// Lit by shutdown on a console that holds no lighting of its own. The two fader lists have one
// colour for each of the four faders.
hal::Lighting default_palette() {
  hal::Lighting l;
  l.fader_top = {hal::Rgb{0x35, 0xc8, 0xf0}, hal::Rgb{0x9a, 0x6c, 0xff}, hal::Rgb{0x3d, 0xdc, 0x97},
                 hal::Rgb{0xff, 0xb5, 0x47}};
  l.fader_bottom = {hal::Rgb{0x0b, 0x3b, 0x4a}, hal::Rgb{0x2b, 0x1a, 0x52},
                    hal::Rgb{0x0c, 0x3d, 0x28}, hal::Rgb{0x4a, 0x30, 0x05}};
  l.button_on = {0x35, 0xc8, 0xf0};
  l.button_off = {0x0a, 0x18, 0x20};
  l.encoder = {0x35, 0xc8, 0xf0};
  l.accent = {0x9a, 0x6c, 0xff};
  return l;
}

namespace {

// The voice effects after a press of an effect button, or none for another button.
std::optional<hal::VoiceFx> toggled_effects(PanelButton b, const std::optional<hal::VoiceFx>& fx) {
  if (b != PanelButton::EffectFx && b != PanelButton::EffectMegaphone &&
      b != PanelButton::EffectRobot && b != PanelButton::EffectHardTune) {
    return std::nullopt;
  }
  // Works on a copy. When the console holds no effects yet, this fixed set is the starting point.
  hal::VoiceFx v = fx.value_or(hal::VoiceFx{false, false, false, false, 25});
  if (b == PanelButton::EffectFx) {
    // Flips only the main switch and keeps the single effects, so switching on again brings back
    // the same selection. Without known effects the first press switches on.
    v.on = fx ? !v.on : true;
    return v;
  }
  // Refers into `v`, so the flip below lands in the returned copy.
  bool& flag = b == PanelButton::EffectMegaphone ? v.megaphone
               : b == PanelButton::EffectRobot   ? v.robot
                                                 : v.hardtune;
  flag = !flag;
  // Pressing a single effect switches the effects on as a whole, even when the press has just
  // cleared that effect: with only the robot active, pressing it leaves `on` true and `robot`
  // false.
  v.on = true;
  return v;
}

// Event-log lines leave the worker thread here: a file append may block for a while, and button
// handling must not wait for it.
class LogWriter {
 public:
  // The thread works with its own copy of `append` and ends when the channel is closed. The sender
  // is kept only if the thread started; otherwise write appends directly.
  explicit LogWriter(std::function<void(std::string_view)> append) : append_(std::move(append)) {
    auto [tx, rx] = base::channel<std::string>();
    auto t = base::spawn_thread(base::ThreadOptions{"quorvel-goxlr-log", 0},
                                [rx = std::move(rx), append = append_]() mutable {
                                  while (auto line = rx.recv()) append(*line);
                                });
    if (t) {
      thread_ = std::move(*t);
      tx_ = std::move(tx);
    }
  }
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  ~LogWriter() { close(); }

  // After close the thread is no longer joinable, so a late line is also appended directly instead
  // of going to a closed channel.
  void write(std::string line) {
    if (!thread_.joinable()) {
      append_(line);  // no thread could be started: written here
      return;
    }
    (void)tx_.send(std::move(line));
  }
  // Writes what is queued and ends the thread.
  void close() {
    // Dropping the sender must come before the join: it ends the thread's receive loop once the
    // queue is empty, and a join before that would wait for ever. A second call, from the
    // destructor, finds nothing to join.
    tx_ = base::Sender<std::string>();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void(std::string_view)> append_;
  base::Sender<std::string> tx_;
  base::Thread thread_;
};

// Everything about the console lives in `ctx_`, which is empty until the first Connect and is
// touched only by the thread in run(). Other threads meet the worker through the request channel,
// the status under its mutex and the atomic light word, so device commands need no lock.
class Worker {
 public:
  // Options left empty are filled with the real clock, data folder, event log, driver lookup and
  // backend.
  Worker(base::Receiver<GoXlrRequest> requests, std::shared_ptr<GoXlr::Shared> status,
         base::Sender<SamplerCmd> sampler, std::shared_ptr<SamplerLights> lights,
         GoXlrWorkerOptions options)
      : requests_(std::move(requests)),
        status_(std::move(status)),
        sampler_(std::move(sampler)),
        lights_(std::move(lights)),
        options_(std::move(options)),
        clock_(options_.clock != nullptr ? *options_.clock : base::real_clock()),
        data_dir_(options_.data_dir ? *options_.data_dir : app_data_dir()),
        log_(options_.append_event_log
                 ? options_.append_event_log
                 : [c = &clock_](std::string_view text) { append_event_log(text, *c); }) {
    if (!options_.driver_api_found) {
      options_.driver_api_found = [] { return hal::locate_driver_api().has_value(); };
    }
    if (!options_.make_backend) {
      options_.make_backend = [c = &clock_](std::optional<hal::SavedState> saved) {
        goxlr::BackendSeams seams = goxlr::system_backend_seams();
        seams.clock = c;
        return std::make_unique<goxlr::GoXlrBackend>(std::move(saved), std::move(seams));
      };
    }
  }

  // Each turn waits for one request or for the deadline and then runs a pass in either case, so
  // requests and polling share the thread without overlapping. The loop ends after a shut-down
  // request or when the channel is closed.
  void run() {
    for (;;) {
      const base::Instant deadline = clock_.now() + GoXlr::request_wait;
      auto next = requests_.recv_deadline(deadline, clock_);
      if (next) {
        // After a shut-down there is no further pass, since the requester already has its answer.
        if (handle(std::move(*next))) return;
      } else if (next.error() == base::RecvError::Closed) {
        return;
      }
      refresh_driver_api();
      if (ctx_) console_pass();
      if (options_.after_turn) options_.after_turn();
    }
  }

 private:
  // True when the request ends the thread.
  bool handle(GoXlrRequest request) {
    return std::visit(
        [&](auto& r) -> bool {
          using R = std::decay_t<decltype(r)>;
          // The last branch takes whatever the others do not name. A new kind of request needs its
          // own branch before it, or it would end the thread.
          if constexpr (std::is_same_v<R, GoXlrRequest::Connect>) {
            connect();
          } else if constexpr (std::is_same_v<R, GoXlrRequest::Exec>) {
            exec(std::move(r));
          } else if constexpr (std::is_same_v<R, GoXlrRequest::SetBindings>) {
            set_bindings(std::move(r.bindings));
          } else {
            shutdown(r.lights_off);
            log_.close();  // the lines of the hand-back are written before the answer
            r.reply.send();
            return true;
          }
          return false;
        },
        request.value);
  }

  // Once a second, also before the first Connect: the page shows whether the driver is there.
  void refresh_driver_api() {
    const base::Instant now = clock_.now();
    // The first call has no earlier lookup and always goes through. connect sets the same time, so
    // a lookup made there is not repeated right after it.
    if (last_lookup_ && now - *last_lookup_ < GoXlr::driver_lookup_interval) return;
    last_lookup_ = now;
    // Looked up before the lock is taken, so readers of the status do not wait for it.
    const bool found = options_.driver_api_found();
    std::lock_guard lock(status_->mutex);
    status_->status.driver_api = found;
  }

  void connect() {
    // A repeated Connect keeps the running context, with its console, notes and unsaved changes.
    if (ctx_) return;
    std::optional<hal::SavedState> saved = read_console_state(state_json_path(data_dir_));
    // Read before `saved` is moved into the backend below.
    const bool from_file = saved.has_value();
    hal::DeviceManager manager;
    {
      std::lock_guard lock(status_->mutex);
      // The status holds the bindings in force, including those set before the first Connect.
      manager.set_bindings(status_->status.bindings);
    }
    manager.add_backend(options_.make_backend(std::move(saved)));
    const bool found = options_.driver_api_found();
    last_lookup_ = clock_.now();
    auto premute = read_premute_file(premute_json_path(data_dir_));
    // The files are read and the driver is looked up before this point, so the lock covers only
    // the assignments and the building of the context.
    std::lock_guard lock(status_->mutex);
    status_->status.enabled = true;
    // Only an expectation, based on whether a file could be read. Once a console connects,
    // console_pass reports what was really applied.
    status_->status.assumed = from_file ? "saved" : "defaults";
    status_->status.driver_api = found;
    // The log sink captures `this`, so the worker must stay at its address while the context
    // lives.
    ctx_.emplace(std::move(manager), clock_, data_dir_,
                 [this](std::string line) { log_.write(std::move(line)); });
    ctx_->premute = std::move(premute);
  }

  // Each path sends one reply. A context alone is not enough: until a console has connected there
  // is no id to run the command on.
  void exec(GoXlrRequest::Exec r) {
    if (!ctx_ || !ctx_->device_id) {
      r.reply.send(std::unexpected(std::string(not_connected_text)));
      return;
    }
    auto done = ctx_->manager.execute(*ctx_->device_id, r.command);
    if (!done) {
      std::string text = done.error().text();
      log_goxlr_note(*ctx_, "Refused: " + text);
      r.reply.send(std::unexpected(std::move(text)));
      return;
    }
    for (const DeviceEvent& e : *done) describe_event(*ctx_, e);
    // Runs before the reply, so when a mute command is answered the matching volume change has
    // already been tried.
    apply_fader_mutes(*ctx_);
    r.reply.send(ExecResult{});
  }

  // The new bindings take effect even when the file cannot be written; only the note differs.
  // Before the first Connect they are just stored in the status, where connect picks them up.
  void set_bindings(hal::MuteBindings bindings) {
    auto written = hal::write_mute_bindings_file(buttons_json_path(data_dir_), bindings);
    if (ctx_) {
      ctx_->manager.set_bindings(bindings);
      log_goxlr_note(*ctx_, written ? std::string("Button behaviour saved")
                                    : "Button behaviour not saved: " + written.error().text());
    }
    std::lock_guard lock(status_->mutex);
    status_->status.bindings = std::move(bindings);
  }

  // The order matters: routes first, then lights, and the save last so that it includes what the
  // earlier steps changed.
  void shutdown(bool lights_off) {
    if (!ctx_) return;
    restore_mic_routes(*ctx_);
    if (lights_off && ctx_->device_id) {
      const hal::HalDevice* device = ctx_->device();
      // A console with its own lighting goes straight to the blackout. One without gets the
      // default palette first.
      if (device != nullptr && !device->state().lighting) {
        auto lit = ctx_->manager.execute(
            *ctx_->device_id, DeviceCommand{DeviceCommand::SetLighting{default_palette()}});
        if (lit) {
          for (const DeviceEvent& e : *lit) describe_event(*ctx_, e);
          // Tells write_state_file to leave the lighting out, so the palette does not return as a
          // saved setting at the next start.
          ctx_->palette_lent = true;
        } else {
          log_goxlr_note(*ctx_, "Lights refused: " + lit.error().text());
        }
      }
      auto dark =
          ctx_->manager.execute(*ctx_->device_id, DeviceCommand{DeviceCommand::Blackout{true}});
      log_goxlr_note(*ctx_, dark ? std::string("Lights off (the computer is going off)")
                                 : "Lights off refused: " + dark.error().text());
    }
    // Forced, because no later pass would finish a save that is still waiting for its delay.
    save_device_state(*ctx_, true);
  }

  // One turn of polling. Notices come first because they fill the queues that the steps after the
  // loop work off, and publish comes last so that the status shows the state and notes of this
  // same pass.
  void console_pass() {
    ConsoleContext& c = *ctx_;
    std::optional<std::string> error;
    for (const hal::ManagerNotice& n : c.manager.tick(clock_.now())) {
      if (const auto* on = n.as<hal::ManagerNotice::Connected>()) {
        // A device of another type gives null here and is reported as started with defaults.
        const auto* device = dynamic_cast<const goxlr::GoXlrDevice*>(c.manager.device(on->info.id));
        const bool restored = device != nullptr && device->saved_state_applied();
        log_goxlr_note(
            c, fmt::format("Connected: {} (serial {}), {}", hal::display_name(on->info.model),
                           on->info.serial.value_or("-"),
                           restored ? "settings restored" : "defaults written"));
        c.console_serial = on->info.serial;
        c.device_id = on->info.id;
        // Forgets the light word of the earlier connection, so app_lights only records the current
        // word at its first pass with this console.
        c.seen_lights.reset();
        assumed_ = restored ? "saved" : "defaults";
      } else if (const auto* off = n.as<hal::ManagerNotice::Disconnected>()) {
        // Only the loss of the current console ends it. The save comes before the id is cleared,
        // and the state comes from the notice.
        if (off->id == c.device_id) {
          // The manager has already closed the console: what it last held is saved now.
          save_last_state(c, off->last_state);
          c.device_id.reset();
        }
        log_goxlr_note(c, "Disconnected: " + off->reason);
      } else if (const auto* failed = n.as<hal::ManagerNotice::Error>()) {
        // If a pass brings several errors, the last one is published.
        error = failed->message;
      } else if (const auto* warning = n.as<hal::ManagerNotice::Warning>()) {
        log_goxlr_note(c, warning->message);
      } else if (const auto* ev = n.as<hal::ManagerNotice::Event>()) {
        const auto* down = ev->event.as<DeviceEvent::ButtonDown>();
        // The sampler gets the press before any note or effect command, so it does not wait for
        // them.
        if (down != nullptr) (void)sampler_.send(SamplerCmd{SamplerCmd::Button{down->button}});
        describe_event(c, ev->event);
        if (down != nullptr) effect_button(down->button);
      }
    }
    apply_fader_mutes(c);
    app_lights();
    flush_volume_notes(c);
    save_device_state(c, false);
    publish(error);
  }

  // Gets every button press; toggled_effects returns nothing for buttons that are not effect
  // buttons, and then no command is sent.
  void effect_button(PanelButton b) {
    ConsoleContext& c = *ctx_;
    const hal::HalDevice* device = c.device();
    if (device == nullptr || !device->caps().voice_effects) return;
    auto fx = toggled_effects(b, device->state().voice_fx);
    if (!fx) return;
    auto done = c.manager.execute(*c.device_id, DeviceCommand{DeviceCommand::SetVoiceFx{*fx}});
    if (!done) {
      log_goxlr_note(c, "Effects refused: " + done.error().text());
      return;
    }
    for (const DeviceEvent& e : *done) describe_event(c, e);
  }

  // The sampler's light word, shown when it changes. A refusal is noted once; the word is then
  // tried again after a growing delay (none at first, then 100 ms doubling to 5 s) until the
  // console takes it, so a console that keeps refusing it is not asked at every pass.
  void app_lights() {
    ConsoleContext& c = *ctx_;
    if (!c.device_id) {
      lights_failures_ = 0;
      return;
    }
    const std::uint32_t mask = lights_->load(std::memory_order_relaxed);
    // The word is remembered at each pass with a console, also during a retry wait, so `previous`
    // is the word of the pass before.
    const std::optional<std::uint32_t> previous = std::exchange(c.seen_lights, mask);
    // First pass after a connection: there is nothing to compare with yet, and refusals counted
    // earlier no longer apply.
    if (!previous) {
      lights_failures_ = 0;
      return;
    }
    const base::Instant now = clock_.now();
    // With no refusal pending, only a changed word goes on. After a refusal the time decides
    // instead, whether the word changed or not.
    if (lights_failures_ == 0 ? *previous == mask : now < lights_retry_at_) return;
    const hal::HalDevice* device = c.device();
    // The console already shows this word, so no command is needed.
    if (device == nullptr || device->state().app_lights == mask) return;
    auto done = c.manager.execute(*c.device_id, DeviceCommand{DeviceCommand::SetAppLights{mask}});
    if (done) {
      lights_failures_ = 0;
      for (const DeviceEvent& e : *done) describe_event(c, e);
      return;
    }
    // The word shows what the console holds until it takes the sampler's.
    const hal::HalDevice* still = c.device();
    // The console is looked up again after the failed command, which may have lost it; the word
    // then keeps the sampler's value.
    lights_->store(still != nullptr ? still->state().app_lights : mask, std::memory_order_relaxed);
    // Stops at the maximum: wrapping round to 0 would read as no refusal at all.
    if (lights_failures_ < UINT32_MAX) ++lights_failures_;
    // The count is already raised, so the first refusal passes 0 and the second passes 1.
    lights_retry_at_ = now + hal::growing_delay(lights_failures_ - 1, goxlr::resend_first_delay,
                                                goxlr::resend_longest_delay);
    if (lights_failures_ == 1) log_goxlr_note(c, "Button lights refused: " + done.error().text());
  }

  // `held` becomes `now` (nothing when null), copied only when it differs: nearly every pass
  // changes nothing, and a copy of the console's state allocates (its maps) under the lock.
  template <class T>
  static void hold(std::optional<T>& held, const T* now) {
    // Clears the held value when the console is gone, so no old data stays in the status.
    if (now == nullptr) {
      held.reset();
    } else if (!held || !(*held == *now)) {
      held = *now;
    }
  }

  // Fills the status under one lock, so a reader that holds the mutex sees state, notes and error
  // from the same pass.
  void publish(const std::optional<std::string>& error) {
    ConsoleContext& c = *ctx_;
    const hal::HalDevice* device = c.device();
    std::lock_guard lock(status_->mutex);
    hal::GoXlrStatus& s = status_->status;
    s.connected = device != nullptr;
    hold(s.info, device ? &device->info() : nullptr);
    hold(s.caps, device ? &device->caps() : nullptr);
    hold(s.state, device ? &device->state() : nullptr);
    // Handed over once per connection; in other passes the earlier value stays.
    if (assumed_) s.assumed = std::exchange(assumed_, std::nullopt);
    if (error) {
      // An error stays visible while no console is connected and goes at the first pass that has a
      // console and no new error.
      s.error = error;
    } else if (device != nullptr) {
      s.error.reset();
    }
    // Compared first for the same reason as in hold: most passes add no note, and assigning would
    // copy the whole list.
    if (!std::equal(s.log.begin(), s.log.end(), c.notes.begin(), c.notes.end()))
      s.log.assign(c.notes.begin(), c.notes.end());
  }

  base::Receiver<GoXlrRequest> requests_;
  std::shared_ptr<GoXlr::Shared> status_;
  base::Sender<SamplerCmd> sampler_;
  std::shared_ptr<SamplerLights> lights_;
  GoXlrWorkerOptions options_;
  // A reference, so a clock given in the options must outlive the worker. It is declared after
  // `options_` and before `log_` because members are initialised in this order and each one reads
  // those before it.
  const base::Clock& clock_;
  std::filesystem::path data_dir_;
  LogWriter log_;
  std::optional<base::Instant> last_lookup_;
  // Refusals of the sampler's light word in a row, and when it is tried again.
  std::uint32_t lights_failures_ = 0;
  // Means something only while `lights_failures_` is above 0.
  base::Instant lights_retry_at_{};
  // What the last opening wrote, for the next publication.
  std::optional<std::string> assumed_;
  // Declared last: dropped first at the end of the thread, closing the console.
  std::optional<ConsoleContext> ctx_;
};

}  // namespace

// The body of the thread: it returns when run ends, and the worker with its console is destroyed
// here, on the same thread.
void goxlr_worker_main(base::Receiver<GoXlrRequest> requests, std::shared_ptr<GoXlr::Shared> status,
                       base::Sender<SamplerCmd> sampler, std::shared_ptr<SamplerLights> lights,
                       GoXlrWorkerOptions options) {
  Worker worker(std::move(requests), std::move(status), std::move(sampler), std::move(lights),
                std::move(options));
  worker.run();
}

}  // namespace quorvel::studio
