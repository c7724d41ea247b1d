// Records the native side answers the page with, in their JSON form: a quiet program with its
// voice path stopped, no console connected and an empty sampler. Tests change single fields.
export function slotStatus(over = {}) {
  return { name: 'Filter', loaded: false, load_error: null, bypass: false, avg_us: 0, errors: 0, last_edit: null,
    listen_in_db: null, listen_out_db: null, quick: null, adds: false, ...over };
}

export function sessionStatus(over = {}) {
  return {
    running: false, asio: false, input: '', output: '', ai_focus: false, ai_focus_amount: 1, ai_focus_note: null,
    monitor: null, monitor_active: false, monitor_note: null, slots: [], in_peak_db: [], out_peak_db: [],
    cpu_percent: 0, ring_ms: 0, plugin_latency_ms: 0, glitches: 0, seconds: 0, error: null, mixes: [], channel_db: {},
    ...over,
  };
}

export function goxlrStatus(over = {}) {
  return { enabled: false, driver_api: false, connected: false, info: null, caps: null, state: null, error: null, log: [],
    bindings: { behaviors: { Fader1Mute: 'Toggle', Fader2Mute: 'Toggle', Fader3Mute: 'Toggle', Fader4Mute: 'Toggle', Cough: 'PushToMute' } },
    ...over };
}

export function padStatus(over = {}) {
  return { name: null, path: null, seconds: 0, playing: false, cut: false, error: null, ...over };
}

export function samplerStatus(over = {}) {
  return { bank: 0, pads: [0, 1, 2].map(() => [0, 1, 2, 3].map(() => padStatus())), output: 'Sample (TC-HELICON GoXLR)',
    output_open: false, volume_db: 0, folder: 'C:\\Users\\user\\AppData\\Local\\VESKO DUO\\Sounds', error: null, ...over };
}

// The answers of a program at rest, for the stand-in.
export function restingAnswers() {
  return { status: sessionStatus(), goxlr_status: goxlrStatus(), sampler_status: samplerStatus(), device_photo: null };
}
