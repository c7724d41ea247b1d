// The built-in simulated device set: an ordinary audio device and the console's endpoints.
#include "quorvel/engine/sim_devices.hpp"

namespace quorvel::engine::sim {

namespace {

// Sets just the identity and direction; the other fields keep SimEndpoint's defaults until the
// caller overrides them.
SimEndpoint endpoint(std::string id, std::string name, Direction direction) {
  SimEndpoint e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.direction = direction;
  return e;
}

// Render ids follow Windows' "{0.0.0.00000000}.{guid}", capture ids "{0.0.1.00000000}.{guid}".
std::string render_id(const char* guid) {
  return std::string("{0.0.0.00000000}.{") + guid + "}";
}
std::string capture_id(const char* guid) {
  return std::string("{0.0.1.00000000}.{") + guid + "}";
}

}  // namespace

// Endpoints are listed to callers in the order they are pushed here, because the world adds them
// in turn and enumeration walks that list.
DeviceSet default_device_set() {
  DeviceSet set;

  SimEndpoint speakers = endpoint(render_id("5a1f6c0e-2b7d-4e83-9a41-0c6f3d2e8b11"),
                                  "Speakers (High Definition Audio Device)", Direction::Render);
  speakers.exclusive_formats = {SampleFormat::F32, SampleFormat::I24In32, SampleFormat::I32,
                                SampleFormat::I16};
  set.endpoints.push_back(speakers);

  // A mono microphone whose mix format runs at 44,100 Hz in 16-bit PCM.
  SimEndpoint mic = endpoint(capture_id("9e3b2d71-6c5a-4f08-b1d2-7a4e0f9c3d52"),
                             "Microphone (High Definition Audio Device)", Direction::Capture);
  mic.mix = wave_format(1, SampleFormat::I16, 0);
  mic.mix.samples_per_sec = 44100;
  // Changing the rate means deriving this again: well_formed() refuses a format whose byte rate is
  // not block_align times the sample rate. A 2-byte mono frame gives 88,200.
  mic.mix.avg_bytes_per_sec = mic.mix.block_align * 44100u;
  // Without engine periods, activate_audio_client3() returns e_nointerface, so this microphone can
  // be opened only through the plain AudioClient.
  mic.engine.reset();
  // Exclusive streams must still be 48,000 Hz mono, since exclusive_supported() tests for that
  // rate and not for the mix rate.
  mic.exclusive_formats = {SampleFormat::I16};
  mic.signal = Signal{Signal::Kind::Sine, 440.0, 0.25, {}, true};
  set.endpoints.push_back(mic);

  // The console: 48 kHz stereo endpoints that take 24-bit (packed) or 16-bit exclusive streams.
  struct Console {
    const char* name;
    Direction direction;
    const char* guid;
  };
  // "Sample" appears once per direction, so the id, not the name, tells endpoints apart.
  static constexpr Console console[] = {
      {"System", Direction::Render, "b2c47e10-3a9d-4c1e-8f56-11d0a7e3c401"},
      {"Game", Direction::Render, "b2c47e10-3a9d-4c1e-8f56-11d0a7e3c402"},
      {"Chat", Direction::Render, "b2c47e10-3a9d-4c1e-8f56-11d0a7e3c403"},
      {"Music", Direction::Render, "b2c47e10-3a9d-4c1e-8f56-11d0a7e3c404"},
      {"Sample", Direction::Render, "b2c47e10-3a9d-4c1e-8f56-11d0a7e3c405"},
      {"Chat Mic", Direction::Capture, "c7d58f21-4bae-4d2f-9067-22e1b8f4d501"},
      {"Sample", Direction::Capture, "c7d58f21-4bae-4d2f-9067-22e1b8f4d502"},
      {"Stream Mix 1", Direction::Capture, "c7d58f21-4bae-4d2f-9067-22e1b8f4d503"},
  };
  for (const Console& c : console) {
    std::string id = c.direction == Direction::Render ? render_id(c.guid) : capture_id(c.guid);
    SimEndpoint e =
        endpoint(std::move(id), std::string(c.name) + " (TC-HELICON GoXLR)", c.direction);
    // With minimum and maximum equal, a low-latency stream can ask only for 480 frames, 10 ms at
    // 48 kHz, and gets a 960-frame buffer.
    e.engine = EnginePeriods{480, 480, 480, 480};
    e.exclusive_formats = {SampleFormat::I24, SampleFormat::I16};
    // Render endpoints need no signal: their loopback capture reads back what was played.
    if (c.direction == Direction::Capture) e.signal = Signal{Signal::Kind::Sine, 1000.0, 0.5, {}};
    set.endpoints.push_back(std::move(e));
  }
  return set;
}

}  // namespace quorvel::engine::sim
