#!/usr/bin/env python3
"""Runs the README's example blocks as a person would type them, and checks what they say.

A block is an indented code block after a line "<!-- example: NAME -->". It runs from a
folder laid out as the repository root: build/release/bin is the build under test
(VX_BIN_DIR) and build/release/root a new machine root. Each line runs in bash, in order:
  - "export X=..." and "X=..." set a variable for the lines after it;
  - a line ending in "&" starts a program in the background, which must print "ready";
  - a line that says "until Ctrl-C" is not run;
  - any other line must exit 0, and one with '# prints "TEXT"' (or 'TEXT') must print TEXT; such a
    line is run again until it does (a scanner is listed once its announcement is
    through), for at most a minute.
At the end the background programs are ended as the README ends them (end of input,
SIGTERM), and every process of the machine root must end by itself.

Usage: readme_examples.py README.md [NAME...]   (default: every block)
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

BOUND = 60.0


def blocks(readme):
    found, name, lines, state = {}, None, [], "text"
    for raw in open(readme, encoding="utf-8").read().splitlines():
        m = re.match(r"<!-- example: ([\w-]+) -->", raw)
        if m:
            name, lines, state = m.group(1), [], "before"
            continue
        if state == "before":
            if raw.strip() == "":
                continue
            state = "code"
        if state == "code":
            if raw.startswith("    "):
                lines.append(raw[4:])
                continue
            if raw.strip() == "" and lines:
                lines.append("")
                continue
            found[name] = [l for l in lines if l.strip()]
            state = "text"
    if state == "code":
        found[name] = [l for l in lines if l.strip()]
    return found


def expected_text(line):
    m = re.search(r"""#\s*prints\s+(?:"([^"]*)"|'([^']*)')""", line)
    return (m.group(1) if m.group(1) is not None else m.group(2)) if m else None


def root_processes(root):
    mine = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{pid}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if state != b"Z" and ("PLATFORM_ROOT=" + root).encode() in env:
            mine.append(int(pid))
    return mine


class Run:
    def __init__(self, work, root):
        self.work, self.root = work, root
        self.env = dict(os.environ)
        self.env.pop("PLATFORM_ROOT", None)
        self.env["PWD"] = work
        self.background = []
        self.failures = []

    def shell(self, line):
        return subprocess.run(["bash", "-c", line], cwd=self.work, env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=BOUND)

    def assign(self, line):
        # The value as bash gives it, with the variables set so far.
        m = re.match(r"(?:export\s+)?([A-Za-z_]\w*)=(.*)$", line)
        out = self.shell(f'printf %s {m.group(2)}')
        self.env[m.group(1)] = out.stdout

    def start(self, line):
        # The words as bash expands them.
        argv = self.shell(f"printf '%s\\n' {line[:-1]}").stdout.splitlines()
        errors = tempfile.TemporaryFile()
        p = subprocess.Popen(argv, cwd=self.work, env=self.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=errors, text=True)
        p.errors = errors
        self.background.append(p)
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            out = p.stdout.readline()
            if out == "":
                code = p.wait()
                p.errors.seek(0)
                said = p.errors.read().decode(errors="replace").strip()
                self.failures.append(f"{line}: ended before it said ready (exit {code}):\n{said}")
                return
            if out.strip() == "ready":
                return
        self.failures.append(f"{line}: did not say ready")

    def run(self, line):
        want = expected_text(line)
        deadline = time.monotonic() + BOUND
        while True:
            out = self.shell(line)
            text = out.stdout + out.stderr
            ok = out.returncode == 0 and (want is None or want in text)
            if ok:
                print(f"  ok: {line}")
                return
            if want is None or time.monotonic() > deadline:
                what = f"exit {out.returncode}" if out.returncode else f'no "{want}"'
                self.failures.append(f"{line}: {what}; it printed:\n{text.strip()}")
                return
            time.sleep(0.25)

    def end(self):
        for p in self.background:
            if p.stdin:
                p.stdin.close()
            p.send_signal(signal.SIGTERM)
        for p in self.background:
            try:
                p.wait(timeout=BOUND)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                self.failures.append(f"{p.args[0]} did not end on SIGTERM")
            p.stdout.close()
            p.errors.close()
        deadline = time.monotonic() + BOUND
        while root_processes(self.root) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = root_processes(self.root)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        if left:
            self.failures.append(f"processes left running in the machine root: {left}")


def run_block(name, lines, bin_dir):
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "build", "release"))
        os.symlink(bin_dir, os.path.join(work, "build", "release", "bin"))
        root = os.path.join(work, "build", "release", "root")
        os.makedirs(root)
        r = Run(work, root)
        print(f"example {name}:")
        try:
            for line in lines:
                if line.lstrip().startswith("#") or "until Ctrl-C" in line:
                    continue
                if re.match(r"(?:export\s+)?[A-Za-z_]\w*=", line):
                    r.assign(line)
                elif line.rstrip().endswith("&"):
                    r.start(line.rstrip())
                else:
                    r.run(line)
                if r.failures:
                    break
        finally:
            r.end()
        for f in r.failures:
            print(f"  FAILED: {f}")
        return not r.failures


def main():
    readme = sys.argv[1]
    bin_dir = os.path.abspath(os.environ.get("VX_BIN_DIR", "build/release/bin"))
    found = blocks(readme)
    names = sys.argv[2:] or sorted(found)
    missing = [n for n in names if n not in found]
    if missing or not found:
        print(f"no example block named {missing or 'at all'} in {readme}")
        return 1
    results = [run_block(n, found[n], bin_dir) for n in names]
    print(f"{results.count(True)} passed, {results.count(False)} failed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
