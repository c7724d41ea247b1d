"""What the benchmark scripts share: the process tree from /proc, a private X server and
session bus, and a user's environment of folders for one program."""
import os
import subprocess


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
