// The console: picture, status loop, volumes, routing, effects, lighting, programs, channel mixes
// and filtered voice, one module each (console-*.js). Everything shown comes from the console's
// state in the last status answer; every write is one device command, sent only when the user
// changes something. Connecting writes nothing.
// The console's modules import in one direction: console-base.js (vocabulary, status, sending,
// the picture's elements) at the bottom; above it lighting, effects, the programs, the channel
// mixes and filtered voice; then the Volumes and Routing pages, which paint the Configure and
// Effects pages and reconcile the mixes; then the picture, whose strips carry the views'
// controls; the status loop, which builds and paints them all, on top. Importing one starts
// nothing: this module starts them, in the order below, so their listeners and timers start in it.
// Takes: the voice page (app.js) and the shared helpers (shared.js); the document event
//   "quorvel:device" (devices.js), which starts the status loop.
// Gives, on the shared state: fvWanted, fvMode, faderMakeup and fixHearFader, which the voice page
//   reads; micDb is written there by the status loop.
import { quorvel } from './shared.js';
import { startBase } from './console-base.js';
import { startPicture } from './console-picture.js';
import { redrawDevice, startStatus } from './console-status.js';
import { startMixer } from './console-mixer.js';
import { startEffects } from './console-effects.js';
import { appsLoop, startApps } from './console-apps.js';
import { faderMakeup, fixHearFader, startMixes } from './console-mixes.js';
import { fvModeNow, fvWanted, startVoice } from './console-voice.js';
import { startLighting } from './console-lighting.js';

startBase();
startPicture();
startStatus();
startMixer();
startEffects();
startApps(redrawDevice);
startMixes();
startVoice();

Object.assign(quorvel, { fvWanted, fvMode: fvModeNow, faderMakeup, fixHearFader });
appsLoop();

startLighting();
