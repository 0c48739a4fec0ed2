#!/usr/bin/python3
"""Sends one UDS request to the Diagnostic Manager on this machine (DoIP, 127.0.0.1, TCP 13400,
entity 0x1010, tester 0x0E00) and prints its final answer in hexadecimal, past any response
pending. With --until HEX it asks again, on a new connection each time, until the answer is HEX:
a Diagnostic Manager that has just started may not have found the application yet.

usage: doip_request.py [--until ANSWER] REQUEST   (e.g. 22 01 a6)
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "doipclient-1.2.1"))
sys.path.insert(0, os.path.join(HERE, "..", "third_party", "doipclient-1.2.1"))
from doipclient import DoIPClient  # noqa: E402

WAIT_SECONDS = 30  # a bound for the whole, far above what an answer takes; no result depends on it


def ask(request):
    client = DoIPClient("127.0.0.1", 0x1010, client_logical_address=0x0E00)
    try:
        client.send_diagnostic(request)
        while True:
            answer = client.receive_diagnostic(timeout=WAIT_SECONDS)
            if answer is None or len(answer) != 3 or answer[0] != 0x7F or answer[2] != 0x78:
                return answer
    finally:
        client.close()


def main():
    arguments = sys.argv[1:]
    until = None
    if arguments[:1] == ["--until"]:
        until = bytes.fromhex(arguments[1])
        arguments = arguments[2:]
    request = bytes.fromhex(" ".join(arguments))
    deadline = time.monotonic() + WAIT_SECONDS
    answer, failure = None, None
    while True:
        try:
            answer, failure = ask(request), None
        except (OSError, ConnectionRefusedError, TimeoutError) as error:
            failure = error
        if until is None or answer == until or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    if answer is None:
        print("no answer: %s" % failure, file=sys.stderr)
        return 1
    print(answer.hex(" "))
    return 0 if until is None or answer == until else 1


if __name__ == "__main__":
    sys.exit(main())
