#!/usr/bin/env python3
"""Runs the README's example blocks as a person types them into a terminal, and checks
what they say.

A block is an indented code block after a line "<!-- example: NAME -->" (or "<!-- example:
NAME (the service registered) -->": Vellicor -RegServer is run in the machine root first,
as scripts/run.sh does before the block is typed in another terminal). It is typed, line
by line, into an interactive bash on a terminal of its own (job control on, as in a
terminal window), started in a folder laid out as the repository root: build/release/bin
is the build under test (VX_BIN_DIR) and build/release/root a new machine root. For each
line the shell's next prompt is awaited:
  - a line ending in "&" starts a background job, which must print "ready";
  - a line that says "until Ctrl-C" must start its program in the foreground, print
    something, and then end on Ctrl-C (typed once the program runs and, when it takes
    Ctrl-C itself, has its handler in place);
  - any other line must exit 0, and one with '# prints "TEXT"' (or 'TEXT') must print TEXT;
    such a line is typed again until it does (a scanner is listed once its announcement
    is through), for at most a minute.
No line may leave a job stopped by the shell (a background program that reads the
terminal is). At the end the block has ended its jobs itself, and every process of the
machine root ends by itself. A block that fails has what it started ended: the processes
of its terminal, then those of its machine root.

Usage: readme_examples.py README.md [NAME...]   (default: every block)
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from terminal import Terminal, program_of, root_processes, wait_ended  # noqa: E402

BOUND = 60.0
STOPPED = re.compile(r"^\[\d+\][+-]?\s+Stopped", re.M)


registered = set()


def blocks(readme):
    found, name, lines, state = {}, None, [], "text"
    for raw in open(readme, encoding="utf-8").read().splitlines():
        m = re.match(r"<!-- example: ([\w-]+)( \(the service registered\))? -->", raw)
        if m:
            name, lines, state = m.group(1), [], "before"
            if m.group(2):
                registered.add(name)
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


class Run:
    def __init__(self, work, root):
        self.root = root
        env = dict(os.environ)
        env.pop("PLATFORM_ROOT", None)
        self.term = Terminal(work, env)
        self.failures = []

    def fail(self, line, what, out):
        self.failures.append(f"{line}: {what}; the terminal showed:\n{out.strip()[-3000:]}")

    def stopped(self, line, out):
        if STOPPED.search(out):
            self.fail(line, "the shell stopped a job", out)
            return True
        return False

    def background(self, line):
        out, status = self.term.run(line, BOUND)
        if status is None:
            return self.fail(line, "no prompt after it", out)
        if "ready" not in out:
            more, m = self.term.read_until("ready", BOUND)
            out += more
            if m is None:
                return self.fail(line, "the job did not say ready", out)
        if not self.stopped(line, out):
            print(f"  ok: {line}")

    def until_ctrl_c(self, line):
        # Ctrl-C reaches the terminal's foreground group: the program's only once the shell
        # has handed it the terminal and it runs (one typed before goes to the shell and is
        # lost). The block's background jobs print too, so what shows first need not be the
        # program's: Ctrl-C waits until the program runs, has printed and, when it takes
        # Ctrl-C itself, has its handler in place.
        self.term.type(line + "\n")
        program = self.term.foreground_program(BOUND)
        if program is None:
            return self.fail(line, "it did not start", self.term.buffer)
        out, m = self.term.read_until(re.compile(r"\S"), BOUND)
        if m is None:
            return self.fail(line, "it printed nothing", out)
        self.term.until_catching(program, signal.SIGINT, BOUND)
        self.term.ctrl_c()
        more, status = self.term.wait_prompt(BOUND)
        out += more
        if status not in (0, 130):
            return self.fail(line, f"Ctrl-C did not end it (status {status})", out)
        print(f"  ok: {line}")

    def run(self, line):
        want = expected_text(line)
        deadline = time.monotonic() + BOUND
        while True:
            out, status = self.term.run(line, BOUND)
            if status is None:
                return self.fail(line, "no prompt after it", out)
            if self.stopped(line, out):
                return
            if status == 0 and (want is None or want in out):
                print(f"  ok: {line}")
                return
            if want is None or time.monotonic() > deadline:
                what = f"exit {status}" if status else f'no "{want}"'
                return self.fail(line, what, out)

    def end(self):
        if self.failures:
            # A failed line may hold the shell (its program still in the foreground): what
            # the block started is ended without typing anything.
            self.end_session()
        # The block's jobs end by themselves once it has told them to.
        out, _ = self.term.run("jobs -p", BOUND)
        jobs = [int(w) for w in out.split() if w.isdigit()]
        left = wait_ended(jobs, BOUND if not self.failures else 0)
        if left and not self.failures:
            self.fail("the end of the block", "it leaves jobs running", out)
        if left:
            self.term.run("kill -TERM $(jobs -p) 2>/dev/null; kill -CONT $(jobs -p) 2>/dev/null",
                          BOUND)
        self.term.run("wait", BOUND)
        self.term.close()
        left = wait_ended(root_processes(self.root), BOUND)
        for pid in left:
            self.failures.append(f"a process of the machine root was left running: {pid} "
                                 f"{program_of(pid)}")
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def end_session(self):
        left = [p for p in self.term.session_processes() if p != self.term.pid]
        for pid in left:
            for signo in (signal.SIGTERM, signal.SIGCONT):
                try:
                    os.kill(pid, signo)
                except ProcessLookupError:
                    pass
        for pid in wait_ended(left, BOUND):
            self.failures.append(f"a process of the block did not end on SIGTERM: {pid} "
                                 f"{program_of(pid)}")
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def run_block(name, lines, bin_dir):
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "build", "release"))
        os.symlink(bin_dir, os.path.join(work, "build", "release", "bin"))
        root = os.path.join(work, "build", "release", "root")
        os.makedirs(root)
        if name in registered:
            env = dict(os.environ, PLATFORM_ROOT=root)
            subprocess.run([os.path.join(bin_dir, "Vellicor"), "-RegServer"], env=env,
                           check=True, stdin=subprocess.DEVNULL, timeout=BOUND)
        r = Run(work, root)
        print(f"example {name}:")
        try:
            for line in lines:
                if line.lstrip().startswith("#"):
                    continue
                if "until Ctrl-C" in line:
                    r.until_ctrl_c(line)
                elif line.split("#", 1)[0].rstrip().endswith("&"):
                    r.background(line)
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
