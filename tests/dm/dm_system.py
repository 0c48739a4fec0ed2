"""The application, the Diagnostic Manager and the peers they need, started for a test with a
runtime directory, a port and a configuration of their own; and a raw DoIP connection for what a
well-behaved tester never sends."""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "third_party", "udsoncan-1.25.2"),
                os.path.join(HERE, "..", "third_party", "doipclient-1.2.1")]

import doipclient.client  # noqa: E402
from doipclient import DoIPClient  # noqa: E402
from doipclient.connectors import DoIPClientUDSConnector  # noqa: E402
import udsoncan  # noqa: E402
from udsoncan import configs  # noqa: E402
from udsoncan.client import Client  # noqa: E402

ENTITY = 0x1010
TESTER = 0x0E00
VIN = "WTD0DM00000000042"


def settings(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set (the test runs from CTest)")
    return value


class System:
    """tdia-dm-peers, tdia and tdia-dm. changes: a function that edits the configuration (a dict)
    before the Diagnostic Manager starts."""

    def __init__(self, changes=None, late_ms=0, port=0):
        self.dir = tempfile.mkdtemp(prefix="tdia-dm-test-")
        com = os.path.join(self.dir, "com")
        os.mkdir(com, 0o700)
        with open(settings("TDIA_DM_DEFAULT_CONFIG"), encoding="utf-8") as stream:
            self.config = json.load(stream)
        # Announcements stay on this host.
        self.config["doip"]["announcement_address"] = "127.0.0.1"
        if changes:
            changes(self.config)
        config_path = os.path.join(self.dir, "dm.json")
        with open(config_path, "w", encoding="utf-8") as stream:
            json.dump(self.config, stream)
        env = dict(os.environ, TDIA_COM_DIR=com, TDIA_PER_DIR=settings("TDIA_STORE_DIR"),
                   TDIA_DM_CONFIG=config_path, TDIA_DOIP_PORT=str(port),
                   TDIA_DOIP_ADDRESS="127.0.0.1", TDIA_LOG_CONSOLE="info")
        self.env = env
        self.processes = []
        self.logfiles = []
        peers = [settings("TDIA_DM_PEERS_BIN")] + (["--late-ms", str(late_ms)] if late_ms else [])
        self.peers = self._start(peers, env, stdin=subprocess.PIPE)
        self._expect_line(self.peers, "ready")
        self.app = self._start([settings("TDIA_BIN")], env)
        self.dm = self._start([settings("TDIA_DM_BIN")], env)
        line = self._expect_line(self.dm, "tdia-dm listening on port ")
        self.port = int(line.split()[4])
        doipclient.client.UDP_DISCOVERY = self.port
        self._wait_until_served()

    def _start(self, command, env, stdin=subprocess.DEVNULL):
        log = open(os.path.join(self.dir, os.path.basename(command[0]) + ".err"), "w")
        self.logfiles.append(log)
        process = subprocess.Popen(command, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                   stderr=log, text=True, bufsize=1)
        self.processes.append(process)
        return process

    def _expect_line(self, process, start):
        for line in process.stdout:
            if line.startswith(start):
                return line
        raise RuntimeError(f"{process.args[0]} ended before '{start}': {self.logs()}")

    def logs(self):
        text = ""
        for name in sorted(os.listdir(self.dir)):
            if name.endswith(".err"):
                with open(os.path.join(self.dir, name), encoding="utf-8", errors="replace") as f:
                    text += f"--- {name}\n" + f.read()[-6000:]
        return text

    def _wait_until_served(self):
        """Until the application answers through the Diagnostic Manager, with the VIN known."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with self.doip() as doip:
                    doip.send_diagnostic(bytes.fromhex("22F190"))
                    if doip.receive_diagnostic(timeout=5)[:3] == bytes.fromhex("62F190"):
                        return
            except (OSError, TimeoutError, ConnectionError):
                pass
            time.sleep(0.1)
        raise RuntimeError("the system did not come up: " + self.logs())

    def command(self, text):
        """A command for tdia-dm-peers; true when it answers ok."""
        self.peers.stdin.write(text + "\n")
        self.peers.stdin.flush()
        line = self.peers.stdout.readline()
        return line.strip() == "ok"

    def peer_call(self, *arguments):
        """tdia-peer with the arguments, in this system's runtime directory; its output."""
        return subprocess.run([settings("TDIA_PEER_BIN")] + list(arguments), env=self.env,
                              capture_output=True, text=True, timeout=60).stdout

    def doip(self, tester=TESTER):
        return DoIPClient("127.0.0.1", ENTITY, tcp_port=self.port, udp_port=self.port,
                          client_logical_address=tester)

    def open_sockets(self):
        """The number of activated tester sockets, from the entity status over UDP."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.settimeout(20)
            udp.sendto(struct.pack(">BBHI", 2, 0xFD, 0x4001, 0), ("127.0.0.1", self.port))
            answer = udp.recv(64)
        payload_type, = struct.unpack(">H", answer[2:4])
        if payload_type != 0x4002:
            raise RuntimeError(f"no entity status: {answer.hex()}")
        return answer[10]

    def wait_log(self, process_name, text, seconds=60):
        """Waits until a process's log on standard error holds the text; true when it came."""
        path = os.path.join(self.dir, process_name + ".err")
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with open(path, encoding="utf-8", errors="replace") as stream:
                if text in stream.read():
                    return True
            time.sleep(0.05)
        return False

    def uds(self, dids=None, tester=TESTER + 1):
        """A udsoncan client over DoIP; dids: data identifier -> codec. Its tester address
        differs from that of doip(): one address is one connection."""
        config = dict(configs.default_client_config)
        config["data_identifiers"] = dids or {}
        config["request_timeout"] = 20
        # The machine running the tests may be slow: the tester's own timing, not the server's.
        config["use_server_timing"] = False
        config["p2_timeout"] = 5
        config["p2_star_timeout"] = 10
        return Client(DoIPClientUDSConnector(self.doip(tester), close_connection=True),
                      config=config)

    def stop(self):
        """Ends the processes; returns the Diagnostic Manager's and the application's exit
        status."""
        for process in (self.dm, self.app):
            process.send_signal(signal.SIGTERM)
        statuses = [self.dm.wait(30), self.app.wait(30)]
        self.peers.stdin.close()
        self.peers.wait(30)
        for process in self.processes:
            process.stdout.close()
        for log in self.logfiles:
            log.close()
        return statuses

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class RawDoip:
    """A TCP connection that sends whatever the test gives it."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def send(self, payload_type, payload=b"", version=2, inverse=None, length=None):
        inverse = (~version & 0xFF) if inverse is None else inverse
        length = len(payload) if length is None else length
        self.sock.sendall(struct.pack(">BBHI", version, inverse, payload_type, length) + payload)

    def activate(self, source=TESTER, activation_type=0):
        self.send(0x0005, struct.pack(">HB", source, activation_type) + bytes(4))
        return self.receive()

    def answer(self):
        """The next diagnostic message past response pending, which a loaded machine may send."""
        while True:
            message = self.receive()
            if message is None or message[0] != 0x8001 or message[1][4:5] != b"\x7f" or \
                    message[1][6:7] != b"\x78":
                return message

    def receive(self):
        """The next message as (payload type, payload); None when the entity closed."""
        while True:
            if len(self.buffer) >= 8:
                _, _, payload_type, length = struct.unpack(">BBHI", self.buffer[:8])
                if len(self.buffer) >= 8 + length:
                    payload = self.buffer[8:8 + length]
                    self.buffer = self.buffer[8 + length:]
                    return payload_type, payload
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                return None
            if not data:
                return None
            self.buffer += data
