"""What the benchmark scripts share: the process tree from /proc, a private X server and
session bus, a user's environment of folders for one program, sound for the simulated devices
and console to play, and what a window drew."""
import array
import ctypes
import hashlib
import json
import math
import os
import select
import subprocess
import threading
import time
import wave


def descendants(pid):
    """pid and every process below it, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def rss_kib(pid):
    """VmRSS of one process in KiB (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


class SessionBus:
    """A private D-Bus session bus, as a desktop session has one (the tray registers on it)."""

    def __init__(self, work):
        path = work / "bus"
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", f"--address=unix:path={path}", "--nofork",
             "--nopidfile", "--print-address"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise SystemExit("dbus-daemon did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Xvfb:
    """A private X server; on the display given, else on the first free one."""

    def __init__(self, work, display=None):
        r, w = os.pipe()
        argv = ["Xvfb"] + ([f":{display}"] if display is not None else []) + [
            "-displayfd", str(w), "-screen", "0", "1400x1000x24", "-nolisten", "tcp",
            "-auth", str(work / "xauth")]
        self.proc = subprocess.Popen(argv, pass_fds=(w,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise SystemExit("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def desktop_env(home, display, xauth, bus_address, extra=None):
    """The environment of a program started by a desktop session whose folders lie under home."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env.update(extra or {})
    env.update({"HOME": str(home), "XDG_DATA_HOME": str(home / "data"),
                "XDG_CONFIG_HOME": str(home / "config"), "XDG_CACHE_HOME": str(home / "cache"),
                "XDG_RUNTIME_DIR": str(home / "runtime"), "QUORVEL_LOG_STYLE": "never"})
    if display is not None:
        env.update({"DISPLAY": display, "XAUTHORITY": str(xauth),
                    "DBUS_SESSION_BUS_ADDRESS": bus_address})
    else:
        env.pop("DISPLAY", None)
    for d in ("data", "config", "cache", "runtime"):
        (home / d).mkdir(mode=0o700, parents=True, exist_ok=True)
    return env


# --- sound that moves: a voice, music and the console's microphone ------------------------------

# The simulated device set's endpoints (the program's built-in set, libs/quorvel-engine's
# device_set_sim.cpp), written out so that their capture endpoints can play files.
_RENDER = "{0.0.0.00000000}.{%s}"
_CAPTURE = "{0.0.1.00000000}.{%s}"
_CONSOLE = [("System", "Render", "b2c47e10-3a9d-4c1e-8f56-11d0a7e3c401"),
            ("Game", "Render", "b2c47e10-3a9d-4c1e-8f56-11d0a7e3c402"),
            ("Chat", "Render", "b2c47e10-3a9d-4c1e-8f56-11d0a7e3c403"),
            ("Music", "Render", "b2c47e10-3a9d-4c1e-8f56-11d0a7e3c404"),
            ("Sample", "Render", "b2c47e10-3a9d-4c1e-8f56-11d0a7e3c405"),
            ("Chat Mic", "Capture", "c7d58f21-4bae-4d2f-9067-22e1b8f4d501"),
            ("Sample", "Capture", "c7d58f21-4bae-4d2f-9067-22e1b8f4d502"),
            ("Stream Mix 1", "Capture", "c7d58f21-4bae-4d2f-9067-22e1b8f4d503")]
SPEECH = ("Hello everyone, welcome back to the stream. Today we are trying the new map, so bear "
          "with me. Okay, left side is clear. Can you hear the music? Let me turn it down a "
          "little. Nice shot! Right, one more round and then we take a short break.")
# The console layer reads the microphone's level every 50 ms.
MIC_LEVEL_MS = 50


def _run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_sounds(folder):
    """A voice (espeak-ng) and music-like plucked chords (sox), 48 kHz 16-bit stereo, in folder.
    Returns (speech, music) paths."""
    raw, speech, music = folder / "speech-raw.wav", folder / "speech.wav", folder / "music.wav"
    _run(["espeak-ng", "-v", "en", "-s", "155", "-w", str(raw), SPEECH])
    _run(["sox", str(raw), "-r", "48000", "-c", "2", "-b", "16", str(speech), "norm", "-3",
          "pad", "0", "1.5"])
    notes = []
    for i, chord in enumerate([("A2", "E3"), ("F2", "C3"), ("C3", "G3"), ("G2", "D3")] * 4):
        note = folder / f"note{i}.wav"
        length = "0.45" if i % 2 == 0 else "0.3"
        _run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", str(note), "synth", length,
              "pluck", chord[0], "pluck", chord[1], "gain", "-n", str(-3 - 4 * (i % 3))])
        notes.append(str(note))
    _run(["sox", *notes, str(music)])
    for n in notes + [str(raw)]:
        os.unlink(n)
    return speech, music


# The console's ASIO input pairs (the simulated driver's, libs/quorvel-engine's
# asio_driver_sim.cpp): its eight channels, then the mixes; the voice on the microphone's and the
# chat microphone mix's.
_ASIO_PAIRS = ["GoXLR-Mic {} (processed)", "GoXLR-Line In {}", "GoXLR-Console (SPDIF) {}",
               "GoXLR-System {}", "GoXLR-Game {}", "GoXLR-Chat {}", "GoXLR-Music {}",
               "GoXLR-Sample Playback {}", "Stream Mix {}", "Chat Mic Mix {}",
               "Sample Source Mix {}"]
_ASIO_VOICE = ("GoXLR-Mic {} (processed)", "Chat Mic Mix {}")


def moving_device_set(path, speech, music):
    """Writes the built-in device set with the voice on the microphones and music on the other
    capture endpoints of the console, and the console's ASIO driver likewise on its inputs: with
    the voice on two console endpoints (the bench's choice) the session runs on the driver and
    meters every channel of the console."""
    def signal(played):
        return {"kind": "File", "path": str(played), "amplitude": 1.0, "loop": True}

    def capture_signal(name):
        return signal(speech if name in ("Chat Mic", "Microphone") else music)
    eps = [{"id": _RENDER % "5a1f6c0e-2b7d-4e83-9a41-0c6f3d2e8b11",
            "name": "Speakers (High Definition Audio Device)", "direction": "Render",
            "exclusive_formats": ["F32", "I24In32", "I32", "I16"]},
           {"id": _CAPTURE % "9e3b2d71-6c5a-4f08-b1d2-7a4e0f9c3d52",
            "name": "Microphone (High Definition Audio Device)", "direction": "Capture",
            "channels": 1, "rate": 44100, "format": "I16", "engine": None,
            "exclusive_formats": ["I16"], "signal": capture_signal("Microphone")}]
    for name, direction, guid in _CONSOLE:
        ep = {"id": (_RENDER if direction == "Render" else _CAPTURE) % guid,
              "name": f"{name} (TC-HELICON GoXLR)", "direction": direction,
              "engine": {"default": 480, "fundamental": 480, "minimum": 480, "maximum": 480},
              "exclusive_formats": ["I24", "I16"]}
        if direction == "Capture":
            ep["signal"] = capture_signal(name)
        eps.append(ep)
    asio = [{"channel": pair.format(side),
             "signal": signal(speech if pair in _ASIO_VOICE else music)}
            for pair in _ASIO_PAIRS for side in ("L", "R")]
    path.write_text(json.dumps({"endpoints": eps, "asio": {"inputs": asio}}))


def speaking_console(path, speech):
    """Writes a simulated console whose microphone level follows the voice: one level per reading
    of the console layer, from the voice's loudest sample in each 50 ms, as the console reports it
    (4074 and above read 0 dB, 1 reads -72 dB; a quiet room sits near -60 dB)."""
    with wave.open(str(speech)) as w:
        rate, channels = w.getframerate(), w.getnchannels()
        frames = w.readframes(w.getnframes())
    samples = array.array("h", frames)
    step = rate * MIC_LEVEL_MS // 1000 * channels
    levels = []
    for at in range(0, len(samples) - step + 1, step):
        peak = max(max(samples[at:at + step]), -min(samples[at:at + step])) / 32768.0
        db = max(20.0 * math.log10(max(peak, 1e-6)) - 6.0, -60.0)
        levels.append(max(1, min(4074, round(10 ** ((db + 72.2) / 20.0)))))
    path.write_text(json.dumps([{"mic_levels": levels}]))


def moving_env(env, folder):
    """env with the sounds above made in folder (a private one) and played by the simulated
    devices and console."""
    speech, music = make_sounds(folder)
    moving_device_set(folder / "devices.json", speech, music)
    speaking_console(folder / "console.json", speech)
    return dict(env, QUORVEL_SIM_DEVICES=str(folder / "devices.json"),
                QUORVEL_GOXLR_SIM=str(folder / "console.json"))


# --- what a window drew: frames per second and how often its picture changed --------------------

class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_char)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class _XEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("pad", ctypes.c_long * 24)]


def _xlib():
    x = ctypes.CDLL("libX11.so.6")
    d = ctypes.CDLL("libXdamage.so.1")
    ul, vp = ctypes.c_ulong, ctypes.c_void_p
    x.XOpenDisplay.restype = vp
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ul
    x.XDefaultRootWindow.argtypes = [vp]
    x.XInternAtom.restype = ul
    x.XInternAtom.argtypes = [vp, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [vp, ul, ctypes.POINTER(ul), ctypes.POINTER(ul),
                             ctypes.POINTER(ctypes.POINTER(ul)), ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowProperty.argtypes = [vp, ul, ul, ctypes.c_long, ctypes.c_long, ctypes.c_int, ul,
                                     ctypes.POINTER(ul), ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ul), ctypes.POINTER(ul),
                                     ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
    x.XGetGeometry.argtypes = [vp, ul, ctypes.POINTER(ul)] + [ctypes.POINTER(ctypes.c_int)] * 2 + \
        [ctypes.POINTER(ctypes.c_uint)] * 4
    x.XGetImage.restype = ctypes.POINTER(_XImage)
    x.XGetImage.argtypes = [vp, ul, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ul,
                            ctypes.c_int]
    x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
    x.XFree.argtypes = [vp]
    x.XPending.argtypes = [vp]
    x.XNextEvent.argtypes = [vp, ctypes.POINTER(_XEvent)]
    x.XConnectionNumber.argtypes = [vp]
    x.XCloseDisplay.argtypes = [vp]
    x.XSetErrorHandler.restype = vp
    d.XDamageQueryExtension.argtypes = [vp] + [ctypes.POINTER(ctypes.c_int)] * 2
    d.XDamageCreate.restype = ul
    d.XDamageCreate.argtypes = [vp, ul, ctypes.c_int]
    d.XDamageSubtract.argtypes = [vp, ul, ul, ul]
    return x, d


# Errors of a window that goes away while it is looked at are left to the calls' results.
_X_ERRORS_IGNORED = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)


class WindowWatch:
    """Counts the frames the X server got for the largest shown window of a process (the damage to
    it and to the windows below it, drawing less than 4 ms apart counted as one frame) and,
    `shots` times over the watch, hashes the window's picture; a picture that moves gives as many
    hashes as shots."""

    def __init__(self, display, pid, seconds, shots=8):
        self.x, self.d = _xlib()
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise SystemExit(f"cannot open the display {display}")
        self.x.XSetErrorHandler(_X_ERRORS_IGNORED)
        self.win = self._window_of(pid)
        if not self.win:
            raise SystemExit(f"no shown window of process {pid}")
        ev, err = ctypes.c_int(), ctypes.c_int()
        if not self.d.XDamageQueryExtension(self.dpy, ctypes.byref(ev), ctypes.byref(err)):
            raise SystemExit("the X server has no DAMAGE extension")
        self.damage_notify = ev.value
        # The web view may draw into a window of its own below the top-level one.
        self.damages = {}
        todo = [self.win]
        while todo:
            win = todo.pop()
            self.damages[win] = self.d.XDamageCreate(self.dpy, win, 3)  # XDamageReportNonEmpty
            todo.extend(self._children(win))
        self.seconds, self.shots = seconds, shots
        self.frames, self.hashes = 0, []
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _children(self, win):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        kids, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.dpy, win, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(kids), ctypes.byref(n)):
            return []
        out = [kids[i] for i in range(n.value)]
        if kids:
            self.x.XFree(kids)
        return out

    def _pid_of(self, win):
        atom = self.x.XInternAtom(self.dpy, b"_NET_WM_PID", 0)
        kind, fmt, n, left = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.POINTER(ctypes.c_ubyte)()
        if self.x.XGetWindowProperty(self.dpy, win, atom, 0, 1, 0, 6, ctypes.byref(kind),
                                     ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(left),
                                     ctypes.byref(data)) != 0 or not data:
            return None
        pid = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if n.value else None
        self.x.XFree(data)
        return pid

    def _size(self, win):
        root, v = ctypes.c_ulong(), [ctypes.c_int(), ctypes.c_int()]
        u = [ctypes.c_uint() for _ in range(4)]
        if not self.x.XGetGeometry(self.dpy, win, ctypes.byref(root), *map(ctypes.byref, v),
                                   *map(ctypes.byref, u)):
            return 0, 0
        return u[0].value, u[1].value

    def _window_of(self, pid):
        best, area = 0, 0
        for win in self._children(self.x.XDefaultRootWindow(self.dpy)):
            if self._pid_of(win) != pid:
                continue
            w, h = self._size(win)
            if w * h > area and w > 50 and h > 50:
                best, area = win, w * h
        return best

    def _shot(self):
        w, h = self._size(self.win)
        img = self.x.XGetImage(self.dpy, self.win, 0, 0, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            return
        picture = ctypes.string_at(img.contents.data, img.contents.bytes_per_line * h)
        self.hashes.append(hashlib.sha1(picture).hexdigest())
        self.x.XDestroyImage(img)

    def _run(self):
        fd = self.x.XConnectionNumber(self.dpy)
        event = _XEvent()
        start = time.monotonic()
        shot_at = [start + (i + 0.5) * self.seconds / self.shots for i in range(self.shots)]
        last = 0.0
        while True:
            now = time.monotonic()
            if now - start >= self.seconds:
                break
            if shot_at and now >= shot_at[0]:
                shot_at.pop(0)
                self._shot()
            while self.x.XPending(self.dpy):
                self.x.XNextEvent(self.dpy, ctypes.byref(event))
                if event.type == self.damage_notify:
                    # XDamageNotifyEvent: type, serial, send_event, display, drawable, damage.
                    damage = ctypes.cast(ctypes.byref(event), ctypes.POINTER(ctypes.c_ulong))[5]
                    self.d.XDamageSubtract(self.dpy, damage, 0, 0)
                    t = time.monotonic()
                    if t - last >= 0.004:
                        self.frames += 1
                    last = t
            select.select([fd], [], [], 0.002)
        self.x.XCloseDisplay(self.dpy)

    def start(self):
        self.thread.start()
        return self

    def result(self):
        """Frames per second and the number of different pictures among the shots."""
        self.thread.join()
        return {"fps": self.frames / self.seconds, "pictures": len(set(self.hashes)),
                "shots": len(self.hashes)}
