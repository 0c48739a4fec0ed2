"""One tester session captured on the loopback of a network namespace of its own and decoded by
tshark: Wireshark's DoIP and UDS dissectors must read every message as it was sent. Run from
CTest: python3 capture_test.py. Without a network namespace (neither root nor user namespaces)
the test is skipped (exit status 77)."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

INSIDE = "TDIA_DM_CAPTURE_INSIDE"
SKIP = 77


def enter_namespace():
    """Runs this file again in a network namespace of its own, where port 13400 is free and
    only this test's traffic crosses the loopback."""
    if os.environ.get(INSIDE):
        return
    env = dict(os.environ, **{INSIDE: "1"})
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    probe = subprocess.run(unshare + ["true"], capture_output=True)
    if probe.returncode != 0:
        print("skipped: no network namespace:", probe.stderr.decode().strip())
        sys.exit(SKIP)
    sys.exit(subprocess.run(unshare + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                            env=env).returncode)


enter_namespace()

from dm_system import ENTITY, TESTER, VIN, DoIPClient, System  # noqa: E402
from tester_test import request  # noqa: E402

# The session: requests in order. Each answer is recorded as it arrives.
SESSION = ["1003", "22F190", "22F1B601A7", "3E00", "2703", "2704C47B209D", "31010203",
           "1902FF", "221234", "1001"]


def session_in(pcap):
    """Whether the capture file holds as many diagnostic messages after the last routing
    activation as the session makes (each request with its answer)."""
    decoded = subprocess.run(
        ["tshark", "-r", pcap, "-Y", "doip", "-T", "fields", "-E", "separator=|", "-e",
         "doip.type", "-e", "uds.err.code"],
        capture_output=True, text=True).stdout.splitlines()
    # A response pending is not one of the session's answers.
    types = [line.split("|")[0] for line in decoded if not line.endswith("|0x78")]
    if "0x0005" not in types:
        return False
    last = len(types) - 1 - types[::-1].index("0x0005")
    return types[last:].count("0x8001") >= 2 * len(SESSION)


class Capture(unittest.TestCase):
    def test_wireshark_reads_every_message_as_sent(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        directory = tempfile.mkdtemp(prefix="tdia-dm-capture-")
        pcap = os.path.join(directory, "session.pcap")
        errors = open(os.path.join(directory, "tshark.err"), "w+")
        tshark = subprocess.Popen(["tshark", "-i", "lo", "-w", pcap, "-f", "port 13400"],
                                  stderr=errors, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while "Capturing on" not in open(errors.name).read():
            self.assertLess(time.monotonic(), deadline, "tshark did not start")
            time.sleep(0.05)

        system = System(port=13400)
        try:
            _, identification = DoIPClient.get_entity("127.0.0.1")
            self.assertEqual(identification.vin, VIN)
            doip = system.doip()
            answers = [request(doip, hexed)[-1] for hexed in SESSION]
            doip.close()
        finally:
            statuses = system.stop()
            # Interrupted, the capture drops what it has not taken from the kernel yet (seen on a
            # loaded machine): it is stopped once its file holds the session's last answer.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not session_in(pcap):
                time.sleep(0.2)
            tshark.send_signal(signal.SIGINT)
            tshark.wait(60)
        self.assertEqual(statuses, [0, 0], system.logs())

        fields = ["doip.type", "doip.source_address", "doip.target_address", "uds.sid",
                  "uds.reply", "uds.err.code", "uds.rdbi.data_identifier", "uds.sa.seed",
                  "uds.rc.identifier", "doip.vin", "_ws.malformed", "_ws.expert.severity",
                  "tcp.stream"]
        decoded = subprocess.run(
            ["tshark", "-r", pcap, "-Y", "doip", "-T", "fields", "-E", "separator=|",
             "-E", "occurrence=a", "-E", "aggregator=,"] + sum((["-e", f] for f in fields), []),
            capture_output=True, text=True, check=True).stdout
        rows = [dict(zip(fields, line.split("|"))) for line in decoded.splitlines()]
        # Nothing malformed anywhere; the connections System opens while it waits for the
        # application are left out by starting at the session's routing activation, the last.
        self.assertFalse([r for r in rows if r["_ws.malformed"] or "8388608" in
                          r["_ws.expert.severity"]], decoded)
        identification_rows = [r for r in rows if r["doip.type"] == "0x0004"]
        self.assertTrue(any(r["doip.vin"] == VIN for r in identification_rows), decoded)

        # The session's connection alone: the vehicle announcements of the start may fall
        # between its messages.
        start = max(i for i, r in enumerate(rows) if r["doip.type"] == "0x0005")
        self.assertEqual(rows[start]["doip.source_address"], f"0x{TESTER:04x}")
        rows = [r for r in rows[start:] if r["tcp.stream"] == rows[start]["tcp.stream"]]
        self.assertEqual(rows[1]["doip.type"], "0x0006")
        # A response pending may come before an answer on a loaded machine, as the tester's
        # request() allows; the session's messages are the others.
        diagnostic = [r for r in rows
                      if r["doip.type"] == "0x8001" and r["uds.err.code"] != "0x78"]
        expected = []
        for sent, answer in zip(SESSION, answers):
            sent = bytes.fromhex(sent)
            answer = bytes.fromhex(answer)
            expected.append((f"0x{TESTER:04x}", f"0x{ENTITY:04x}", f"0x{sent[0]:02x}", "0x00"))
            sid = answer[1] if answer[0] == 0x7F else answer[0] & 0xBF
            expected.append((f"0x{ENTITY:04x}", f"0x{TESTER:04x}",
                             "0x3f" if answer[0] == 0x7F else f"0x{sid:02x}", "0x01"))
        self.assertEqual([(r["doip.source_address"], r["doip.target_address"], r["uds.sid"],
                           r["uds.reply"]) for r in diagnostic], expected, decoded)
        # What the dissectors read inside the messages.
        self.assertEqual(diagnostic[2]["uds.rdbi.data_identifier"], "0xf190")
        self.assertEqual(diagnostic[4]["uds.rdbi.data_identifier"], "0xf1b6,0x01a7")
        self.assertEqual(diagnostic[9]["uds.sa.seed"], "5a3c96e1")
        self.assertEqual(diagnostic[12]["uds.rc.identifier"], "0x0203")
        self.assertEqual(diagnostic[17]["uds.err.code"], "0x31")
        # Every diagnostic message was acknowledged.
        acks = [r for r in rows if r["doip.type"] == "0x8002"]
        self.assertEqual(len(acks), len(SESSION))
        errors.close()
        system.remove()
        shutil.rmtree(directory)


if __name__ == "__main__":
    unittest.main()
