"""An interactive bash in a terminal of its own, typed into as a person types.

The shell runs on a pseudo-terminal with job control, as in a terminal window: a command
runs in the foreground process group, Ctrl-C reaches that group, and a background command
that reads the terminal is stopped. The terminal does not echo what is typed, so that the
output is only what the programs print; the prompt carries the last exit status.
"""
import os
import pty
import re
import select
import signal
import termios
import time

PROMPT = "\n[vx-prompt $?]\n"
_PROMPT_RE = re.compile(r"\[vx-prompt (\d+)\]\r?\n")


class Terminal:
    def __init__(self, cwd, env):
        env = dict(env)
        env["PS1"] = PROMPT
        env["PS2"] = ""
        env.pop("PROMPT_COMMAND", None)
        env["TERM"] = "dumb"
        pid, fd = pty.fork()
        if pid == 0:
            try:
                attrs = termios.tcgetattr(0)
                attrs[3] &= ~termios.ECHO
                termios.tcsetattr(0, termios.TCSANOW, attrs)
                os.chdir(cwd)
                os.execvpe("bash", ["bash", "--norc", "--noprofile", "--noediting", "-i"], env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.buffer = ""
        self.closed = False
        _, status = self.read_until(_PROMPT_RE, 60.0)
        if status is None:
            raise RuntimeError("the shell gave no prompt: " + self.buffer)
        self.buffer = ""

    def _read(self, bound):
        if self.closed:
            return False
        ready, _, _ = select.select([self.fd], [], [], max(bound, 0))
        if not ready:
            return True
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return False
        self.buffer += data.decode(errors="replace").replace("\r\n", "\n")
        return True

    def read_until(self, pattern, bound):
        """Reads until pattern (a compiled regex or a text) is in the output; the output up
        to and including the match and the match, or (output, None) after the bound."""
        deadline = time.monotonic() + bound
        while True:
            m = (pattern.search(self.buffer) if hasattr(pattern, "search") else
                 _TextMatch.search(self.buffer, pattern))
            if m:
                out = self.buffer[:m.end()]
                self.buffer = self.buffer[m.end():]
                return out, m
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(left):
                m = (pattern.search(self.buffer) if hasattr(pattern, "search") else
                     _TextMatch.search(self.buffer, pattern))
                if m:
                    continue
                return self.buffer, None

    def type(self, text):
        os.write(self.fd, text.encode())

    def run(self, line, bound=60.0):
        """Types a line and waits for the next prompt: (output, exit status), the status
        None when no prompt came within the bound."""
        self.type(line + "\n")
        return self.wait_prompt(bound)

    def wait_prompt(self, bound=60.0):
        out, m = self.read_until(_PROMPT_RE, bound)
        if m is None:
            return out, None
        return out[:m.start()], int(m.group(1))

    def ctrl_c(self, times=1):
        self.type("\x03" * times)

    def foreground_program(self, bound):
        """Waits until the terminal's foreground group is no longer the shell's and its
        leader runs a program of its own (the shell has handed over the terminal and the
        child has started what was typed): its pid, or None after the bound. Output that
        arrives meanwhile is kept for read_until."""
        shell_exe = _exe(self.pid)
        deadline = time.monotonic() + bound
        while True:
            try:
                group = os.tcgetpgrp(self.fd)
            except OSError:
                group = None
            if group is not None and group != self.pid and _exe(group) not in (None, shell_exe):
                return group
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(min(left, 0.01)):
                return None

    def until_catching(self, pid, signo, bound):
        """Waits until the process catches the signal (has a handler for it): True, or
        False when it ended or did not within the bound. Output is kept as above."""
        deadline = time.monotonic() + bound
        while True:
            mask = _signals_caught(pid)
            if mask is None:
                return False
            if mask & (1 << (signo - 1)):
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self._read(min(left, 0.01))

    def session_processes(self):
        """The processes (zombies aside) of the shell's session: the shell, its jobs and
        what they started, unless they left the session."""
        return [pid for pid in _pids() if _stat(pid) and _stat(pid)[0] != "Z" and
                _stat(pid)[1] == self.pid]

    def close(self):
        """Ends the shell (and with the terminal's hang-up, what it still runs)."""
        if self.closed and self.pid is None:
            return
        try:
            self.type("exit\n")
        except OSError:
            pass
        deadline = time.monotonic() + 20
        while not self.closed and time.monotonic() < deadline:
            self._read(deadline - time.monotonic())
        try:
            os.close(self.fd)
        except OSError:
            pass
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
            self.pid = None
        self.closed = True


class _TextMatch:
    def __init__(self, start, end):
        self._start, self._end = start, end

    def start(self):
        return self._start

    def end(self):
        return self._end

    @staticmethod
    def search(buffer, text):
        at = buffer.find(text)
        return _TextMatch(at, at + len(text)) if at >= 0 else None


def _exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def _pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and int(p) != os.getpid()]


def _stat(pid):
    """(state, session id) of the process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        return fields[0].decode(), int(fields[3])
    except (OSError, IndexError, ValueError):
        return None


def _signals_caught(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16)
    except OSError:
        pass
    return None


def root_processes(root, spare=()):
    """The processes (zombies aside) whose environment names the machine root."""
    found = []
    marker = ("PLATFORM_ROOT=" + root).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid() or int(pid) in spare:
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{pid}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if state != b"Z" and marker in env:
            found.append(int(pid))
    return found


def program_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def wait_ended(pids, bound):
    """Waits (on each process's pidfd) up to bound for the processes to end; those left."""
    deadline = time.monotonic() + bound
    left = []
    for pid in pids:
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            continue
        try:
            ready, _, _ = select.select([fd], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                left.append(pid)
        finally:
            os.close(fd)
    return left
