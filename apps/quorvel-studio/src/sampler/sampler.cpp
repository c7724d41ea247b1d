/*
 * Runs the sampler's own thread, which loads the settings, decodes the assigned sound files and
 * then handles commands one at a time. Each turn publishes the state, waits a limited time for a
 * command, handles it and runs the timers. The configuration and the decoded slots belong to this
 * thread alone; others see a copy of the status under a mutex and the lights as one atomic word.
 * sampler_thread_main() sets the order: media startup, run(), finish(), then media shutdown.
 */
#include "quorvel/studio/sampler/sampler.hpp"

#include <deque>
#include <utility>

#include "quorvel/base/json_record.hpp"
#include "quorvel/base/path_text.hpp"
#include "quorvel/base/text.hpp"
#include "quorvel/studio/core/data_folder.hpp"
#include "quorvel/studio/sampler/output.hpp"

namespace quorvel::studio {

std::filesystem::path sounds_folder(const std::filesystem::path& data_dir) {
  return data_dir / "Sounds";
}

std::uint32_t sampler_lights(const Config& config) {
  // The stored bank may lie past the end, so it is held to the last one. Adding it to
  // SamplerSelectA relies on the select buttons being numbered in a row, as the pad buttons below
  // must be.
  const std::uint64_t bank = std::min<std::uint64_t>(config.bank, sampler_banks - 1);
  std::uint32_t word = hal::light_bit(static_cast<hal::PanelButton>(
      static_cast<unsigned>(hal::PanelButton::SamplerSelectA) + bank));
  if (bank < config.pads.size()) {
    const auto& pads = config.pads[bank];
    for (std::size_t p = 0; p < sampler_pads && p < pads.size(); ++p) {
      // A pad is lit when a file is assigned to it, whether or not that file could be decoded.
      if (pads[p]) {
        word |= hal::light_bit(static_cast<hal::PanelButton>(
            static_cast<unsigned>(hal::PanelButton::SamplerTopLeft) + p));
      }
    }
  }
  return word;
}

namespace {

// The file stem, absent when the path ends in a root or a parent-folder step.
std::optional<std::string> stem_of(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "a\b\" names "b"
  const auto name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Only the last extension goes: "kick.loop.wav" gives "kick.loop".
  return base::path_to_utf8_lossy(name.stem());
}

}  // namespace

PadStatus pad_status(const std::optional<std::filesystem::path>& configured, const PadSlot& slot,
                     bool playing) {
  PadStatus s;
  s.playing = playing;
  if (!configured) return s;
  s.name = stem_of(*configured);
  s.path = base::path_to_utf8_lossy(*configured);
  // The decoded result counts only when it came from the configured path. Otherwise the pad shows
  // its name and path, with neither a length nor an error.
  if (slot.path && *slot.path == *configured) {
    if (const auto* l = slot.loaded()) {
      s.seconds = sample_seconds(l->sample);
      s.cut = l->cut;
    } else if (const auto* f = slot.failed()) {
      s.error = f->error;
    }
  }
  return s;
}

namespace {

constexpr std::string_view invalid_path_text = base::json::text::invalid_path;

class SamplerThread {
 public:
  // The derived paths depend on data_dir_ being declared, and so initialised, before them. The
  // clock and the readers are kept as references, so those passed in the options must outlive this
  // object.
  SamplerThread(std::shared_ptr<Sampler::Shared> shared, std::shared_ptr<SamplerLights> lights,
                const SamplerThreadOptions& options)
      : status_(std::move(shared)),
        lights_(std::move(lights)),
        clock_(options.clock != nullptr ? *options.clock : base::real_clock()),
        readers_(options.readers != nullptr ? *options.readers : system_source_readers()),
        data_dir_(options.data_dir ? *options.data_dir : app_data_dir()),
        config_path_(sampler_config_path(data_dir_)),
        folder_(base::path_to_utf8_lossy(sounds_folder(data_dir_))),
        output_(std::make_shared<SamplerShared>()),
        retired_count_(options.retired_count) {}

  void run(base::Receiver<SamplerCmd>& commands) {
    // A damaged file is kept aside: the first change would otherwise overwrite it.
    StoredState stored = StoredState::missing;
    config_ = load_sampler_config(config_path_, &stored);
    if (stored == StoredState::unreadable || stored == StoredState::invalid)
      (void)keep_bad_file_aside(config_path_);
    output_.shared()->set_gain(sampler_gain(config_.volume_db));
    for (std::size_t b = 0; b < sampler_banks; ++b) {
      for (std::size_t p = 0; p < sampler_pads; ++p) {
        // All files are decoded before the first publish(), so the status does not appear until
        // then. A file that fails keeps its error in the slot, and pressing the pad reports it.
        if (const auto& path = config_.pads[b][p]) {
          slots_[b * sampler_pads + p] = decode_sound_file(*path, readers_);
        }
      }
    }
    for (;;) {
      // At the top of the loop, so the effect of each command shows once its turn is over and
      // before the next wait.
      publish();
      // A timeout is no error: it falls through to the timers, which therefore run even when no
      // commands come.
      auto next = commands.recv_timeout(Sampler::command_wait, clock_);
      if (next) {
        if (!handle(*next)) return;
      } else if (next.error() == base::RecvError::Closed) {
        // A closed channel ends the loop as Shutdown does, but without saving the settings.
        return;
      }
      run_timers();
      report_retired();
    }
  }

  void finish() {
    retired_.clear();
    report_retired();
    // The slots let go first, so that sounds still held by the render side are freed by the
    // close() below, on this thread. After a Shutdown the output is already closed and closing
    // again does no harm.
    for (PadSlot& s : slots_) s = PadSlot{};
    output_.close();
  }

 private:
  std::string name() const { return effective_output_name(config_.output); }

  void publish() {
    // Read once: the stream may end on its own thread at any moment, and an output that is not
    // open plays nothing, whatever its flags still say until the next turn closes it.
    const bool open = output_.is_open();
    // Built before the lock is taken and swapped in under it, so the mutex is held briefly and the
    // old strings are freed after it is released.
    std::vector<std::array<PadStatus, sampler_pads>> pads(sampler_banks);
    for (std::size_t b = 0; b < sampler_banks; ++b) {
      for (std::size_t p = 0; p < sampler_pads; ++p) {
        const std::size_t i = b * sampler_pads + p;
        pads[b][p] =
            pad_status(config_.pads[b][p], slots_[i],
                       open && output_.shared()->playing[i].load(std::memory_order_relaxed));
      }
    }
    std::string output = name();
    std::optional<std::string> error = error_;
    {
      std::lock_guard lock(status_->mutex);
      SamplerStatus& s = status_->status;
      s.bank = config_.bank;
      s.pads.swap(pads);
      s.output.swap(output);
      s.output_open = open;
      s.volume_db = config_.volume_db;
      s.folder = folder_;
      s.error.swap(error);
    }
    lights_->store(sampler_lights(config_), std::memory_order_relaxed);
  }

  // The latest outcome wins: a success clears the earlier error, even when the press was one that
  // trigger_pad() ignored.
  void set_error(const std::expected<void, std::string>& outcome) {
    if (outcome) {
      error_.reset();
    } else {
      error_ = outcome.error();
    }
  }

  void trigger(std::size_t bank, std::size_t pad) {
    set_error(trigger_pad(slots_, config_.output, output_, bank, pad));
  }

  void stop_all() {
    // With no output open there is nothing to stop, and send() would open one just for this.
    if (output_.is_open()) set_error(output_.send(name(), RenderCmd::stop_all()));
  }

  // False when the loop ends. Every command has its own handler: one added to SamplerCmd without
  // a handler does not compile.
  bool handle(SamplerCmd& cmd) {
    return std::visit([this](auto& c) { return on(c); }, cmd.value);
  }

  bool on(SamplerCmd::Button& c) {
    using B = hal::PanelButton;
    const auto b = static_cast<unsigned>(c.button);
    // Both range tests rely on the order of the button values. Buttons outside them, other than
    // SamplerClear, do nothing.
    if (b >= static_cast<unsigned>(B::SamplerSelectA) &&
        b <= static_cast<unsigned>(B::SamplerSelectC)) {
      config_.bank = b - static_cast<unsigned>(B::SamplerSelectA);
    } else if (b >= static_cast<unsigned>(B::SamplerTopLeft) &&
               b <= static_cast<unsigned>(B::SamplerBottomRight)) {
      trigger(config_.bank, b - static_cast<unsigned>(B::SamplerTopLeft));
    } else if (c.button == B::SamplerClear) {
      stop_all();
    }
    return true;
  }
  bool on(SamplerCmd::Pad& c) {
    // A valid pad also makes its bank the current one, so the lights follow; an invalid one
    // changes nothing.
    if (c.bank < sampler_banks && c.pad < sampler_pads) {
      config_.bank = c.bank;
      trigger(c.bank, c.pad);
    }
    return true;
  }
  // The bank is not saved by itself; it reaches the disk with the next change that saves, or at
  // Shutdown.
  bool on(SamplerCmd::Bank& c) {
    config_.bank = std::min<std::uint64_t>(c.bank, sampler_banks - 1);
    return true;
  }
  bool on(SamplerCmd::StopAll&) {
    stop_all();
    return true;
  }
  // The reply goes out before the next publish(), so the caller may have its answer while the
  // status still shows the old pad.
  bool on(SamplerCmd::Assign& c) {
    (void)c.reply.send(assign(c.path, c.bank, c.pad));
    return true;
  }
  bool on(SamplerCmd::Output& c) {
    // Closed at once, which silences what was playing; the new device is opened only when a pad is
    // next triggered.
    output_.close();
    config_.output = std::move(c.device);
    error_.reset();
    save_sampler_config(config_, config_path_);
    return true;
  }
  bool on(SamplerCmd::Volume& c) {
    config_.volume_db = clamp_sampler_db(c.db, config_.volume_db);
    // The gain goes through the shared atomic and not the command queue, so sounds already playing
    // follow it from the next block.
    output_.shared()->set_gain(sampler_gain(config_.volume_db));
    save_sampler_config(config_, config_path_);
    return true;
  }
  bool on(SamplerCmd::Shutdown& c) {
    // The reply comes last, so whoever waits for it knows that the output is closed and the save
    // has been attempted.
    output_.close();
    save_sampler_config(config_, config_path_);
    (void)c.reply.send();
    return false;
  }

  // The new file is decoded first: a failure leaves the pad, the settings and the status as they
  // were.
  AssignResult assign(const std::optional<std::filesystem::path>& path, std::uint64_t bank,
                      std::uint64_t pad) {
    if (bank >= sampler_banks || pad >= sampler_pads) return std::unexpected("no such pad");
    // Without a path this stays empty, and storing it below clears the pad.
    PadSlot decoded;
    if (path) {
      if (!base::path_to_utf8(*path)) return std::unexpected(std::string(invalid_path_text));
      decoded = decode_sound_file(*path, readers_);
      if (const auto* f = decoded.failed()) return std::unexpected(f->error);
    }
    const std::size_t i = bank * sampler_pads + pad;
    // Stop the pad whether or not its flag shows it yet: a Play may still be queued.
    (void)output_.queue_if_open(RenderCmd::stop(static_cast<std::uint32_t>(i)));
    // The old sound is kept for a while because the render side may still hold it; during that
    // time, dropping its reference there does not free the memory.
    if (const auto* l = slots_[i].loaded()) retired_.push_back({clock_.now(), l->sample});
    slots_[i] = std::move(decoded);
    config_.pads[bank][pad] = path;
    save_sampler_config(config_, config_path_);
    return {};
  }

  // Run after every turn, on the time that has passed.
  void run_timers() {
    const base::Instant now = clock_.now();
    output_.release_returned();
    // Entries are added in time order, so the first one that is too young ends the search.
    while (!retired_.empty() && now - retired_.front().first >= retired_hold) {
      retired_.pop_front();
    }
    // Before the flags are read: an ended stream no longer updates them, and closing it clears
    // them.
    output_.close_if_ended();
    bool any_playing = false;
    for (const auto& flag : output_.shared()->playing) {
      any_playing = any_playing || flag.load(std::memory_order_relaxed);
    }
    if (!output_.is_open() || any_playing) {
      idle_since_.reset();
      return;
    }
    // Idle time starts at the first turn that finds the output open and silent, and any playing
    // pad starts it afresh. Keeping the output open meanwhile saves reopening it for each press.
    if (!idle_since_) idle_since_ = now;
    if (now - *idle_since_ > idle_close_after) {
      output_.close();
      idle_since_.reset();
    }
  }

  void report_retired() {
    if (retired_count_ != nullptr) retired_count_->store(retired_.size());
  }

  std::shared_ptr<Sampler::Shared> status_;
  std::shared_ptr<SamplerLights> lights_;
  const base::Clock& clock_;
  const SourceReaderFactory& readers_;
  std::filesystem::path data_dir_;
  std::filesystem::path config_path_;
  std::string folder_;
  Config config_;
  // Indexed as bank * sampler_pads + pad, the same numbering as the playing flags and the slots in
  // commands.
  std::array<PadSlot, sampler_slots> slots_{};
  SamplerOutput output_;
  std::optional<std::string> error_;
  std::deque<std::pair<base::Instant, Sample>> retired_;
  std::optional<base::Instant> idle_since_;
  std::atomic<std::size_t>* retired_count_;
};

}  // namespace

void sampler_thread_main(base::Receiver<SamplerCmd> commands,
                         std::shared_ptr<Sampler::Shared> shared,
                         std::shared_ptr<SamplerLights> lights, SamplerThreadOptions options) {
  // If startup fails the thread still runs, and only the matching shutdown is skipped. The inner
  // block destroys the sampler before media shutdown.
  const bool media = media_startup();
  {
    SamplerThread thread(std::move(shared), std::move(lights), options);
    thread.run(commands);
    thread.finish();
  }
  if (media) media_shutdown();
}

}  // namespace quorvel::studio
