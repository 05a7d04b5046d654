#!/usr/bin/env python3
"""The scripts of scripts/ and vxdemo, run as a person runs them.

scripts/run.sh runs from a folder laid out as the repository root, with this build's
programs as build/release/bin and a cmake that has nothing to build; it is started from a
shell (a bash -c that goes on after it, an interactive bash in a terminal) and ended by
itself, by Ctrl-C pressed three times quickly, or by SIGTERM to the script alone. After
each run no process of the machine root is left, and a process outside that holds the
same PLATFORM_ROOT in its environment is still there.

Usage: scripts_test.py <source folder>   (VX_BIN_DIR: the programs under test)
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from terminal import Terminal, program_of, root_processes, wait_ended  # noqa: E402

BOUND = 120.0
EMULATOR_KEY = r"HKLM\SOFTWARE\Korvo\Korvo Scanners\Vellicor"

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"  FAILED: {what}")
    return ok


class Layout:
    """A folder laid out as the repository root, around this build's programs."""

    def __init__(self, source, bin_dir):
        self.work = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.work, "scripts"))
        for script in ("run.sh", "setup.sh"):
            shutil.copy(os.path.join(source, "scripts", script),
                        os.path.join(self.work, "scripts", script))
        os.makedirs(os.path.join(self.work, "build", "release"))
        os.symlink(bin_dir, os.path.join(self.work, "build", "release", "bin"))
        self.bin = os.path.join(self.work, "build", "release", "bin")
        # The build is the one under test: cmake has nothing to do.
        tools = os.path.join(self.work, "tools")
        os.makedirs(tools)
        with open(os.path.join(tools, "cmake"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(tools, "cmake"), 0o755)
        self.env = dict(os.environ)
        self.env.pop("PLATFORM_ROOT", None)
        self.env["PATH"] = tools + os.pathsep + self.env["PATH"]
        self.root = os.path.join(self.work, "root")
        os.makedirs(self.root)

    def root_env(self):
        env = dict(self.env)
        env["PLATFORM_ROOT"] = self.root
        return env

    def tool(self, *args):
        return subprocess.run([os.path.join(self.bin, args[0]), *args[1:]], env=self.root_env(),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=BOUND)

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)


class Outsider:
    """A process that holds the machine root in its environment and was started by none of
    the scripts: nothing may end it."""

    def __init__(self, env):
        self.p = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  env=env)

    def alive(self):
        return self.p.poll() is None

    def end(self):
        self.p.stdin.close()
        self.p.wait(timeout=BOUND)


def nothing_left(layout, spare, what):
    left = wait_ended(root_processes(layout.root, spare), BOUND)
    check(not left, f"{what}: processes of the machine root left: "
          + "; ".join(f"{pid} {program_of(pid)}" for pid in left))
    for pid in left:
        os.kill(pid, signal.SIGKILL)


def test_demo_from_a_shell_that_goes_on(layout):
    print("run.sh --demo from bash -c '...; echo after'")
    outsider = Outsider(layout.root_env())
    out = subprocess.run(["bash", "-c", "bash scripts/run.sh --demo; echo \"after $?\""],
                         cwd=layout.work, env=layout.root_env(), stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=BOUND)
    check(out.stdout.rstrip().endswith("after 0"), "the shell did not go on after run.sh: "
          + out.stdout[-2000:] + out.stderr[-2000:])
    check("demo passed\n" in out.stdout, "the demo did not pass: " + out.stdout[-2000:])
    check("every process has ended\n" in out.stdout, "no \"every process has ended\"")
    check(outsider.alive(), "run.sh ended a process it did not start")
    nothing_left(layout, {outsider.p.pid}, "run.sh --demo")
    outsider.end()


def test_ctrl_c_in_a_terminal(layout):
    print("run.sh in a terminal, a word it does not know, then Ctrl-C three times quickly")
    outsider = Outsider(layout.root_env())
    term = Terminal(layout.work, layout.env)
    try:
        # The shell itself holds the machine root, as a terminal where it was exported.
        _, status = term.run(f"export PLATFORM_ROOT={layout.root}")
        check(status == 0, "export failed")
        term.type("bash scripts/run.sh\n")
        out, m = term.read_until("\"list\", \"quit\"; Ctrl-C ends too.", BOUND)
        if not check(m is not None and "scanners:\n" in out, "run.sh did not come up: "
                     + out[-3000:]):
            return
        term.type("frobnicate now\n")
        out, m = term.read_until("unknown command frobnicate", BOUND)
        check(m is not None,
              "a word it does not know is not answered on the terminal: " + out[-2000:])
        term.type("99 plug\n")
        out, m = term.read_until("no scanner 99", BOUND)
        check(m is not None, "a scanner it does not have is not answered: " + out[-2000:])
        term.ctrl_c(3)
        out, status = term.wait_prompt(BOUND)
        check(status is not None, "the shell got no prompt back after Ctrl-C: " + out[-3000:])
        check("every process has ended\n" in out, "no \"every process has ended\": "
              + out[-3000:])
        # The shell that started it is still there and takes commands.
        _, status = term.run("true")
        check(status == 0, "the shell that started run.sh is gone")
    finally:
        term.close()
    check(outsider.alive(), "run.sh ended a process it did not start")
    nothing_left(layout, {outsider.p.pid}, "run.sh with Ctrl-C")
    # The emulator was installed for the run only: a service the tools start afterwards
    # launches none that would outlive it.
    query = layout.tool("vxreg", "query", EMULATOR_KEY, "/v", "RavelinInstalled")
    check(query.returncode != 0, "run.sh left RavelinInstalled behind: " + query.stdout)
    scanners = layout.tool("vxclient", "scanners")
    check(scanners.returncode == 0, "vxclient scanners after run.sh: " + scanners.stderr)
    nothing_left(layout, {outsider.p.pid}, "vxclient scanners after run.sh")
    outsider.end()


def test_ctrl_c_while_it_starts(layout):
    print("run.sh in a terminal, Ctrl-C three times quickly while its devices come up")
    outsider = Outsider(layout.root_env())
    term = Terminal(layout.work, layout.env)
    try:
        term.type(f"PLATFORM_ROOT={layout.root} bash scripts/run.sh\n")
        out, m = term.read_until("plugged in: ", BOUND)
        if not check(m is not None, "run.sh did not start its devices: " + out[-3000:]):
            return
        term.ctrl_c(3)
        out, status = term.wait_prompt(BOUND)
        check(status is not None, "the shell got no prompt back after Ctrl-C: " + out[-3000:])
        check("every process has ended\n" in out, "no \"every process has ended\": "
              + out[-3000:])
    finally:
        term.close()
    check(outsider.alive(), "run.sh ended a process it did not start")
    nothing_left(layout, {outsider.p.pid}, "run.sh with Ctrl-C while it starts")
    outsider.end()


def test_sigterm_to_the_script_alone(layout):
    print("run.sh ended by SIGTERM to the script alone")
    outsider = Outsider(layout.root_env())
    p = subprocess.Popen(["bash", "scripts/run.sh"], cwd=layout.work, env=layout.root_env(),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    seen = []
    for line in p.stdout:
        seen.append(line)
        if line.startswith("Type "):
            break
    check(any(l.startswith("Type ") for l in seen), "run.sh did not come up: " + "".join(seen))
    p.send_signal(signal.SIGTERM)
    rest = p.stdout.read()
    code = p.wait(timeout=BOUND)
    p.stdin.close()
    p.stdout.close()
    check("every process has ended\n" in rest, "no \"every process has ended\": " + rest[-2000:])
    check(code == 0, f"run.sh ended with {code} on SIGTERM")
    check(outsider.alive(), "run.sh ended a process it did not start")
    nothing_left(layout, {outsider.p.pid}, "run.sh with SIGTERM")
    outsider.end()


def test_vxdemo_ends_the_emulator(layout):
    print("vxdemo --demo run directly, the emulator installed and a user at the console")
    for args in (["Vellicor", "-RegServer"],
                 ["vxreg", "add", EMULATOR_KEY, "/v", "RavelinInstalled", "/t", "REG_DWORD",
                  "/d", "1", "/f"],
                 ["vxsession", "logon", "1", subprocess.run(
                     ["id", "-un"], capture_output=True, text=True).stdout.strip()],
                 ["vxsession", "connect", "1"]):
        r = layout.tool(*args)
        check(r.returncode == 0, f"{' '.join(args)}: {r.stdout}{r.stderr}")
    outsider = Outsider(layout.root_env())
    out = layout.tool("vxdemo", "--demo")
    check(out.returncode == 0, "vxdemo --demo failed: " + out.stdout[-2000:] + out.stderr)
    check("stopping: Ravelin (process " in out.stdout,
          "vxdemo did not end the emulator: " + out.stdout[-2000:])
    check(out.stdout.endswith("every process has ended\n"), "no \"every process has ended\"")
    check(outsider.alive(), "vxdemo ended a process it did not start")
    nothing_left(layout, {outsider.p.pid}, "vxdemo --demo")
    outsider.end()


def test_help(source):
    print("each script's --help")
    for script in ("run.sh", "test.sh", "soak.sh", "fuzz.sh", "format.sh"):
        for word in ("--help", "-h"):
            out = subprocess.run(["bash", os.path.join(source, "scripts", script), word],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=BOUND)
            check(out.returncode == 0 and out.stdout.startswith("usage: scripts/" + script)
                  and out.stderr == "",
                  f"{script} {word}: exit {out.returncode}: {out.stdout[:500]}{out.stderr[:500]}")
        out = subprocess.run(["bash", os.path.join(source, "scripts", script), "--bogus"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=BOUND)
        check(out.returncode == 2 and "--bogus" in out.stderr and out.stdout == "",
              f"{script} --bogus: exit {out.returncode}: {out.stdout[:500]}{out.stderr[:500]}")


def main():
    source = os.path.abspath(sys.argv[1])
    bin_dir = os.path.abspath(os.environ.get("VX_BIN_DIR", "build/release/bin"))
    test_help(source)
    for test in (test_demo_from_a_shell_that_goes_on, test_ctrl_c_in_a_terminal,
                 test_ctrl_c_while_it_starts, test_sigterm_to_the_script_alone,
                 test_vxdemo_ends_the_emulator):
        layout = Layout(source, bin_dir)
        started = time.monotonic()
        try:
            test(layout)
        finally:
            layout.remove()
            print(f"  ({time.monotonic() - started:.1f} s)")
    print("passed" if not failures else f"{len(failures)} failed")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
