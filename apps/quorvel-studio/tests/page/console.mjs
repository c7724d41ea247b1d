// A stand-in for the console side of the program: the console commands answered from a model of
// one GoXLR or GoXLR Mini (capabilities, state, bindings, log) with the console layer's refusal
// texts, plugging and unplugging, a second console, a missing driver and its install, and a slow
// mode in which command answers wait until the test lets them go.
import { goxlrStatus } from './records.mjs';
import { openPage, StandIn } from './harness.mjs';

const CHANNELS = ['Mic', 'LineIn', 'Console', 'System', 'Game', 'Chat', 'Sample', 'Music', 'Headphones', 'MicMonitor', 'LineOut'];
const INPUTS = ['Mic', 'Chat', 'Music', 'Game', 'Console', 'LineIn', 'System', 'Samples'];
const OUTPUTS = ['Headphones', 'BroadcastMix', 'ChatMic', 'Sampler', 'LineOut'];
const KNOBS = ['Pitch', 'Gender', 'Reverb', 'Echo'];
const FADERS = ['A', 'B', 'C', 'D'];
const MODEL_NAME = { GoXlrFull: 'GoXLR', GoXlrMini: 'GoXLR Mini' };
// The Windows outputs beside the console's playback channels, as `devices` lists them.
export const GX_OUTPUTS = ['Chat (TC-HELICON GoXLR)', 'Game (TC-HELICON GoXLR)', 'Headphones (USB Audio)',
  'Music (TC-HELICON GoXLR)', 'Sample (TC-HELICON GoXLR)', 'System (TC-HELICON GoXLR)'];

export function consoleCaps(model = 'GoXlrFull', over = {}) {
  const full = model === 'GoXlrFull';
  return { model, faders: FADERS, channels: CHANNELS, mic_types: ['Dynamic', 'Condenser', 'Jack'],
    mic_analog_gain: { min_db: 0, max_db: 72 }, phantom_power_48v: true, rgb_lighting: true,
    route_inputs: INPUTS, route_outputs: OUTPUTS, motorized_faders: full, scribble_strips: full, sampler: full,
    voice_effects: full, encoders: full ? KNOBS : [], ...over };
}

export function consoleState(over = {}) {
  return {
    volumes: { Mic: 191, LineIn: 128, Console: 128, System: 200, Game: 160, Chat: 220, Sample: 128, Music: 100,
      Headphones: 180, MicMonitor: 0, LineOut: 128 },
    fader_channels: ['Mic', 'Chat', 'Music', 'System'], fader_muted: [false, false, false, false], cough_muted: false,
    mic_type: 'Dynamic', mic_gain_db: { Dynamic: 48, Condenser: 30, Jack: 20 },
    encoders: { Pitch: 0, Gender: 0, Reverb: 0, Echo: 0 }, pressed: [],
    routing: { Mic: ['BroadcastMix', 'ChatMic'], Chat: ['Headphones', 'BroadcastMix'], Music: ['Headphones', 'BroadcastMix', 'ChatMic'],
      Game: ['Headphones', 'BroadcastMix'], Console: ['Headphones', 'BroadcastMix'], LineIn: ['Headphones', 'BroadcastMix'],
      System: ['Headphones', 'BroadcastMix'], Samples: ['Headphones', 'BroadcastMix', 'ChatMic'] },
    voice_fx: null, lighting: null, fader_meter: true, mic_level: 1234, ...over,
  };
}

export class ConsoleStandIn {
  constructor(opts = {}) {
    this.model = opts.model || 'GoXlrFull';
    this.id = opts.id || 'goxlr-1-7';
    this.caps = consoleCaps(this.model, opts.caps);
    this.state = consoleState(opts.state);
    this.driver = opts.driver !== false;
    this.plugged = opts.plugged !== false;
    this.enabled = false;
    this.error = null;
    this.log = [];
    this.bindings = { behaviors: { Fader1Mute: 'Toggle', Fader2Mute: 'Toggle', Fader3Mute: 'Toggle', Fader4Mute: 'Toggle', Cough: 'PushToMute' } };
    // What `install_goxlr_driver` does: "installed", "installed; restart Windows to finish", or
    // { fail: text }.
    this.install = 'installed';
    this.lightsOff = opts.lightsOff === true;
    this.lightsOffFails = null;
    // Slow mode: `goxlr_exec` answers wait in `held` until `letGo()`.
    this.slow = false;
    this.waiting = [];
    this.exec = [];
    this.clock = 0;
  }

  // The commands the page sent, in order (each a DeviceCommand).
  sent(variant) { return this.exec.filter((c) => !variant || Object.keys(c)[0] === variant); }
  note(text) {
    this.clock++;
    const t = new Date(Date.UTC(2026, 0, 5, 10, 0, this.clock)).toISOString().slice(11, 19);
    this.log.unshift(t + '  ' + text);
    this.log.length = Math.min(this.log.length, 30);
  }
  unplug() { this.plugged = false; }
  replug() { this.plugged = true; }
  // Another console in its place.
  swap(id, model = this.model) {
    this.id = id;
    this.model = model;
    this.caps = consoleCaps(model);
  }
  // Lets the oldest waiting answer (or all) go.
  async letGo(all = false) {
    do {
      const w = this.waiting.shift();
      if (w) w();
    } while (all && this.waiting.length);
  }

  status() {
    const on = this.enabled && this.driver && this.plugged;
    return goxlrStatus({
      enabled: this.enabled, driver_api: this.enabled ? this.driver : false, connected: on,
      info: on ? { id: this.id, model: this.model, serial: 'S220202153DI7', firmware: '1.5.0.0' } : null,
      caps: on ? this.caps : null, state: on ? structuredClone(this.state) : null,
      error: this.error, log: [...this.log], bindings: structuredClone(this.bindings),
    });
  }

  // The console layer's checks, with its texts.
  refusal(cmd) {
    const [name, a] = Object.entries(cmd)[0];
    const unsupported = (what) => `unsupported: ${MODEL_NAME[this.model]} does not support ${what}`;
    const caps = this.caps;
    if ('channel' in a && !caps.channels.includes(a.channel)) return unsupported('channel ' + a.channel);
    if ('fader' in a && !caps.faders.includes(a.fader)) return unsupported('fader ' + a.fader);
    if (name === 'SetMicType' && a.mic_type === 'Condenser' && !a.confirm_phantom_power)
      return 'enabling +48V phantom power requires explicit confirmation';
    if (name === 'SetMicGain' && (a.gain_db < caps.mic_analog_gain.min_db || a.gain_db > caps.mic_analog_gain.max_db))
      return `invalid value: analog gain ${a.gain_db} dB outside hardware range ${caps.mic_analog_gain.min_db}..=${caps.mic_analog_gain.max_db} dB`;
    if (name === 'SetEncoder' && !caps.encoders.includes(a.encoder)) return unsupported('encoder ' + a.encoder);
    if (name === 'SetRoute' && !(caps.route_inputs.includes(a.input) && caps.route_outputs.includes(a.output)))
      return unsupported(`route ${a.input} -> ${a.output}`);
    if (name === 'SetVoiceFx') {
      if (!caps.voice_effects) return unsupported('voice effects');
      if (![12, 25, 50].includes(cmd.SetVoiceFx.gender_range)) return 'invalid value: gender range must be 12, 25 or 50';
    }
    return null;
  }

  apply(cmd) {
    const [name, a] = Object.entries(cmd)[0];
    const s = this.state;
    const f = FADERS.indexOf(a && a.fader);
    switch (name) {
      case 'SetVolume': s.volumes[a.channel] = a.value; break;
      case 'AssignFader': {
        const other = s.fader_channels.indexOf(a.channel);
        if (other >= 0) s.fader_channels[other] = s.fader_channels[f];
        s.fader_channels[f] = a.channel;
        break;
      }
      case 'SetFaderMute': s.fader_muted[f] = a.muted; break;
      case 'SetCoughMute': s.cough_muted = a.muted; break;
      case 'SetMicType': s.mic_type = a.mic_type; break;
      case 'SetMicGain': s.mic_gain_db[a.mic_type] = a.gain_db; break;
      case 'SetEncoder': s.encoders[a.encoder] = a.value; break;
      case 'SetRoute': {
        const outs = (s.routing[a.input] || []).filter((o) => o !== a.output);
        s.routing[a.input] = a.enabled ? OUTPUTS.filter((o) => o === a.output || outs.includes(o)) : outs;
        break;
      }
      case 'SetVoiceFx': s.voice_fx = structuredClone(a); break;
      case 'SetLighting': s.lighting = structuredClone(a); break;
      case 'SetFaderMeter': s.fader_meter = a.on; break;
      case 'Blackout': break;
      default: break;
    }
    this.note(name);
  }

  async run(cmd) {
    this.exec.push(structuredClone(cmd));
    if (this.slow) await new Promise((r) => this.waiting.push(r));
    if (!(this.enabled && this.driver && this.plugged)) throw 'GoXLR is not connected';
    const no = this.refusal(cmd);
    if (no) {
      this.note('Refused: ' + no);
      throw no;
    }
    this.apply(cmd);
    return null;
  }

  // The console commands of a page stand-in answered by this console.
  answers() {
    // Answers held back in slow mode are not waited for by the stand-in's settle.
    const exec = (args) => this.run(args.cmd);
    Object.defineProperty(exec, 'held', { get: () => this.slow });
    return {
      goxlr_connect: () => { this.enabled = true; return null; },
      goxlr_status: () => this.status(),
      goxlr_exec: exec,
      goxlr_set_bindings: (args) => {
        const known = ['Toggle', 'PushToTalk', 'PushToMute'];
        if (!args.bindings || typeof args.bindings.behaviors !== 'object') throw 'invalid args `bindings` for command `goxlr_set_bindings`: missing field `behaviors`';
        for (const v of Object.values(args.bindings.behaviors)) if (!known.includes(v)) throw `invalid args \`bindings\` for command \`goxlr_set_bindings\`: unknown variant \`${v}\``;
        this.bindings = structuredClone(args.bindings);
        this.note('Button behaviour saved');
        return null;
      },
      install_goxlr_driver: () => {
        if (typeof this.install === 'object') throw this.install.fail;
        this.driver = true;
        return this.install;
      },
      lights_off_get: () => this.lightsOff,
      lights_off_set: (args) => {
        if (this.lightsOffFails) throw this.lightsOffFails;
        this.lightsOff = args.on;
        return null;
      },
    };
  }

  // Installs this console's answers on a page stand-in.
  attach(stand) {
    Object.assign(stand.answers, this.answers());
    stand.console = this;
    return stand;
  }
}

// Opens the page on a fake, paused clock with this console behind it, the GoXLR chosen.
export async function openConsoleWith(browser, dump, opts = {}) {
  const gx = new ConsoleStandIn(opts.console);
  const stand = gx.attach(new StandIn());
  const r = await openPage(browser, dump, { stand, clock: 'paused', ...opts,
    storage: { 'quorvel.mixer': 'goxlr', ...(opts.storage || {}) } });
  await stand.advance(200);
  const ev = (f, arg) => r.page.evaluate(f, arg);
  const text = (sel) => ev((s) => document.querySelector(s).textContent, sel);
  return { ...r, gx, ev, text };
}

