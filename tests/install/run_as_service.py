#!/usr/bin/env python3
"""Starts an installed service binary as its systemd unit would, with the unit's environment, and
plays the service manager: a notification socket (NOTIFY_SOCKET) and the journal's standard
error (JOURNAL_STREAM). Waits for READY=1 and a WATCHDOG=1, sends SIGTERM, and checks that
STOPPING=1 follows, that the process ends with status 0, and that every log line it mirrored on
standard error carries a syslog priority the journal reads.

usage: run_as_service.py UNIT_FILE ROOT STATE_DIR RUNTIME_DIR
  UNIT_FILE    the installed unit; its ExecStart= is looked up below ROOT (the DESTDIR)
  STATE_DIR    stands in for %S (/var/lib), RUNTIME_DIR for %t (/run)
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile

WAIT_SECONDS = 30  # a bound for each event, far above what a run takes; no result depends on it


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def unit_settings(path):
    exec_start, environment = None, {}
    with open(path) as unit:
        for line in unit:
            line = line.strip()
            if line.startswith("ExecStart="):
                exec_start = line[len("ExecStart="):]
            elif line.startswith("Environment="):
                name, _, value = line[len("Environment="):].partition("=")
                environment[name] = value
    if exec_start is None:
        fail("no ExecStart= in " + path)
    return exec_start, environment


def receive_until(sock, wanted, seen):
    while wanted not in seen:
        try:
            seen.append(sock.recv(4096).decode())
        except socket.timeout:
            fail("no %s within %d s; seen: %s" % (wanted, WAIT_SECONDS, seen))


def main():
    unit_file, root, state_dir, runtime_dir = sys.argv[1:5]
    exec_start, unit_environment = unit_settings(unit_file)
    binary = root + exec_start
    if not os.access(binary, os.X_OK):
        fail("ExecStart=%s is not installed below %s" % (exec_start, root))

    specifiers = {"%S": state_dir, "%t": runtime_dir}
    environment = dict(os.environ)
    for name, value in unit_environment.items():
        for specifier, path in specifiers.items():
            value = value.replace(specifier, path)
        environment[name] = value
    # What StateDirectory= and RuntimeDirectory= would have made, with their modes.
    for name in ("TDIA_PER_DIR", "TDIA_COM_DIR"):
        if name not in environment:
            fail("the unit sets no %s" % name)
        os.makedirs(environment[name], mode=0o700, exist_ok=True)
        os.chmod(environment[name], 0o700)

    work = tempfile.mkdtemp(prefix="tdia-service-")
    notify_path = os.path.join(work, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(WAIT_SECONDS)
    environment["NOTIFY_SOCKET"] = notify_path
    # No DLT daemon of this machine receives the run.
    environment["DLT_PIPE_DIR"] = os.path.join(work, "dlt")

    stderr_path = os.path.join(work, "stderr")
    with open(stderr_path, "w+b") as stderr:
        status = os.fstat(stderr.fileno())
        environment["JOURNAL_STREAM"] = "%d:%d" % (status.st_dev, status.st_ino)
        process = subprocess.Popen([binary], env=environment, stdout=subprocess.PIPE,
                                   stderr=stderr, stdin=subprocess.DEVNULL)
        seen = []
        try:
            receive_until(notify, "READY=1", seen)
            receive_until(notify, "WATCHDOG=1", seen)
            process.send_signal(signal.SIGTERM)
            receive_until(notify, "STOPPING=1", seen)
            output, _ = process.communicate(timeout=WAIT_SECONDS)
        finally:
            if process.poll() is None:
                process.kill()
        stderr.seek(0)
        errors = stderr.read().decode(errors="replace")

    if process.returncode != 0:
        fail("exit status %d after SIGTERM; standard error:\n%s" % (process.returncode, errors))
    print("notifications: " + " ".join(seen))
    # The mirror's lines ("<time> TDIA <context> <level>: ...") each carry their priority.
    priorities = {"fatal": "<2>", "error": "<3>", "warn": "<4>", "info": "<6>",
                  "debug": "<7>", "verbose": "<7>"}
    mirrored = 0
    for line in errors.splitlines():
        match = re.match(r"^(<\d>)?\d\d:\d\d:\d\d\.\d{3} TDIA \w+ (\w+): ", line)
        if match:
            mirrored += 1
            if match.group(1) != priorities[match.group(2)]:
                fail("mirrored line without its priority: " + line)
    if mirrored == 0:
        fail("no mirrored log line on standard error:\n" + errors)
    if "Tavri Diagnosis application ending" not in output.decode():
        fail("no ending line on standard output")
    print("mirrored lines with their priority: %d" % mirrored)


if __name__ == "__main__":
    main()
