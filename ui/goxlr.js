// The console: picture, status loop, volumes, routing, effects, lighting, programs, channel mixes
// and filtered voice, one module each (console-*.js). Everything shown comes from the console's
// state in the last status answer; every write is one device command, sent only when the user
// changes something. Connecting writes nothing.
// Each console module imports the one before it first (base, picture, status, mixer, effects,
// lighting, apps, mixes, voice) and this one imports console-voice.js first, so the modules run in
// that order and their listeners and timers start in it; the calls between them are imports.
// Takes: the voice page (app.js) and the shared helpers (shared.js); the document event
//   "quorvel:device" (devices.js), which starts the status loop.
// Gives, on the shared state: fvWanted, fvMode, faderMakeup and fixHearFader, which the voice page
//   reads; micDb is written there by the status loop.
import { quorvel } from './shared.js';
import { fvModeNow, fvWanted } from './console-voice.js';
import { appsLoop } from './console-apps.js';
import { startLighting } from './console-lighting.js';
import { faderMakeup, fixHearFader } from './console-mixes.js';

Object.assign(quorvel, { fvWanted, fvMode: fvModeNow, faderMakeup, fixHearFader });
appsLoop();

startLighting();
