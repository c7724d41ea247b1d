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

export const INPUTS = ['Chat Mic (TC-HELICON GoXLR)', 'Microphone (USB Audio)', 'Sample (TC-HELICON GoXLR)'];
export const OUTPUTS = ['Chat (TC-HELICON GoXLR)', 'Headphones (USB Audio)', 'Sample (TC-HELICON GoXLR)', 'System (TC-HELICON GoXLR)'];

export function filtersAnswer(over = {}) {
  return { folder: 'C:\\Program Files\\VESKO DUO\\VST3', exists: true, vst2_folder: 'C:\\Program Files\\VESKO DUO\\VST2',
    vst2_exists: true, plugins: [], ...over };
}

// The answers of a program at rest, for the stand-in: its voice path stopped, nothing installed,
// no backup, no updater.
export function restingAnswers() {
  return {
    status: sessionStatus(), goxlr_status: goxlrStatus(), sampler_status: samplerStatus(), device_photo: null,
    devices: { inputs: INPUTS, outputs: OUTPUTS }, filters: filtersAnswer(),
    scan_plugins: { modules: 0, usable: 0, failed: 0, seconds: 0 },
    app_info: { name: 'VESKO DUO', version: '1.0.4', data_dir: 'C:\\Users\\user\\AppData\\Local\\VESKO DUO' },
    update_check: { configured: false, available: false, version: null, notes: null, date: null },
    autostart_get: true, autostart_set: null, backup_info: { dir: null, found: [] },
    set_gain: null, set_input_gain: null, set_muted: null, set_monitor: null, set_ai_focus: null,
    set_ai_focus_amount: null, log_event: null, asio_channel: false, asio_ready: false, start: null, stop: null,
  };
}
