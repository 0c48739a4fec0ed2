"""A tester nobody here wrote (udsoncan over doipclient) drives the real application through the
real Diagnostic Manager. Run from CTest: python3 tester_test.py <TestClass>."""

import os
import signal
import socket
import struct
import time
import unittest

from dm_system import ENTITY, TESTER, VIN, DoIPClient, RawDoip, System, udsoncan

NRC = udsoncan.exceptions.NegativeResponseException


def request(doip, hex_request, timeout=15):
    """Sends one request; returns every answer up to the final one (response pending first)."""
    doip.send_diagnostic(bytes.fromhex(hex_request))
    answers = []
    while True:
        answer = bytes(doip.receive_diagnostic(timeout=timeout))
        answers.append(answer.hex())
        if not (len(answer) == 3 and answer[0] == 0x7F and answer[2] == 0x78):
            return answers


def until(condition, seconds=30):
    """Waits for a condition that another process makes true."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


class SystemTest(unittest.TestCase):
    changes = None
    late_ms = 0

    @classmethod
    def setUpClass(cls):
        cls.system = System(cls.changes, cls.late_ms)

    @classmethod
    def tearDownClass(cls):
        statuses = cls.system.stop()
        if statuses != [0, 0]:
            raise AssertionError(f"exit statuses {statuses}: {cls.system.logs()}")
        if not os.environ.get("TDIA_DM_TEST_KEEP"):
            cls.system.remove()

    def setUp(self):
        self.doip = self.system.doip()

    def tearDown(self):
        self.doip.close()

    def ask(self, hex_request):
        """The final answer, as a list of one; a response pending before it may come on a
        loaded machine and is left out."""
        return request(self.doip, hex_request)[-1:]


class Identification(SystemTest):
    def test_vehicle_identification_answers_vin_address_and_eid(self):
        address, answer = DoIPClient.get_entity("127.0.0.1")
        self.assertEqual(answer.vin, VIN)
        self.assertEqual(answer.logical_address, 0x1010)
        self.assertEqual(bytes(answer.eid), bytes.fromhex("020000001010"))
        self.assertEqual(bytes(answer.gid), bytes.fromhex("020000001010"))
        self.assertEqual(answer.vin_sync_status, 0x00)
        _, by_eid = DoIPClient.get_entity("127.0.0.1", eid=bytes.fromhex("020000001010"))
        self.assertEqual(by_eid.vin, VIN)
        _, by_vin = DoIPClient.get_entity("127.0.0.1", vin=VIN)
        self.assertEqual(by_vin.logical_address, 0x1010)

    def test_read_vin_and_several_identifiers_in_one_request(self):
        codecs = {0xF190: udsoncan.AsciiCodec(17), 0xF1B6: udsoncan.DidCodec(">HH"),
                  0x01A7: udsoncan.DidCodec("3s")}
        with self.system.uds(codecs) as client:
            self.assertEqual(client.read_data_by_identifier(0xF190).service_data.values[0xF190],
                             VIN)
            values = client.read_data_by_identifier([0xF1B6, 0x01A7, 0xF190]).service_data.values
        self.assertEqual(values[0xF1B6], (0x0012, 0x0034))
        self.assertEqual(values[0x01A7], (bytes.fromhex("020011"),))
        self.assertEqual(values[0xF190], VIN)

    def test_unknown_identifier_is_out_of_range_and_left_out_beside_known_ones(self):
        self.assertEqual(self.ask("221234"), ["7f2231"])
        self.assertEqual(self.ask("221234F1B6"), ["62f1b600120034"])
        self.assertEqual(self.ask("22F1"), ["7f2213"])
        self.assertEqual(self.ask("AA00"), ["7faa11"])

    def test_tester_present_and_its_suppressed_answer(self):
        self.assertEqual(self.ask("3E00"), ["7e00"])
        # Nothing comes for 3E 80: the next answer is that of the next request.
        self.doip.send_diagnostic(bytes.fromhex("3E80"))
        self.assertEqual(self.ask("22F1B6"), ["62f1b600120034"])
        self.assertEqual(self.ask("3E01"), ["7f3e12"])


    def test_dtcs_of_the_monitors_are_known_before_any_report(self):
        # DTC numbers are the monitors' instance identifiers 12304 and 395544.
        self.assertEqual(self.ask("1902FF"), ["59027f" "00301050" "06091850"])
        self.assertEqual(self.ask("1901FF"), ["59017f010002"])
        self.assertEqual(self.ask("190A"), ["590a7f" "00301050" "06091850"])
        self.assertEqual(self.ask("190108"), ["59017f010000"])


class Conversations(SystemTest):
    def test_a_connected_tester_keeps_communication_alive_until_it_leaves(self):
        self.doip.close()  # the only tester is the one below
        with self.system.uds(tester=0x0E05) as client:
            client.tester_present()
            self.assertTrue(self.system.command("comalive 1"))
            self.assertIn("px::dm::diagnosticconversation::DiagnosticConversation instance 0E05",
                          self.system.peer_call("list"))
        self.assertTrue(self.system.command("comalive 0"))

    def test_cancel_ends_the_conversations_session(self):
        self.assertEqual(self.ask("1003"), ["5003003201f4"])
        self.assertEqual(self.ask("31010203"), ["71010203"])
        output = self.system.peer_call(
            "call", "px::dm::diagnosticconversation::DiagnosticConversation", "0E00", "0")
        self.assertEqual(output, "ok\n")
        self.assertEqual(self.ask("31010203"), ["7f317f"])

    def test_event_memory_counts_confirmed_dtcs_for_the_application(self):
        self.assertTrue(self.system.command("production 1"))
        self.assertTrue(self.system.wait_log("tdia", "DTCs stored count: 1"))
        self.assertEqual(self.ask("14FFFFFF"), ["54"])
        self.assertTrue(self.system.command("production 0"))
        self.assertTrue(self.system.wait_log("tdia", "DTCs stored count: 0"))


class Sessions(SystemTest):
    @staticmethod
    def changes(config):
        config["uds"]["s3_ms"] = 1000

    def test_session_answers_carry_p2_and_p2_star(self):
        with self.system.uds() as client:
            answer = client.change_session(3)
            self.assertEqual(answer.service_data.p2_server_max, 0.05)
            self.assertEqual(answer.service_data.p2_star_server_max, 5.0)
            client.change_session(1)
        self.assertEqual(self.ask("1003"), ["5003003201f4"])
        self.assertEqual(self.ask("1004"), ["7f1012"])
        self.assertEqual(self.ask("1001"), ["5001003201f4"])

    def test_routine_0203_needs_a_non_default_session(self):
        with self.system.uds() as client:
            with self.assertRaises(NRC) as refused:
                client.start_routine(0x0203)
            self.assertEqual(refused.exception.response.code, 0x7F)
            client.change_session(3)
            self.assertEqual(client.start_routine(0x0203).service_data.routine_id_echo, 0x0203)
            with self.assertRaises(NRC) as stop:
                client.stop_routine(0x0203)
            self.assertEqual(stop.exception.response.code, 0x12)
            with self.assertRaises(NRC) as unknown:
                client.start_routine(0x1234)
            self.assertEqual(unknown.exception.response.code, 0x31)
            client.change_session(1)

    def test_four_method_routine_answers_start_stop_and_results(self):
        self.assertEqual(self.ask("1003"), ["5003003201f4"])
        self.assertEqual(self.ask("31010F03"), ["71010f03"])
        self.assertEqual(self.ask("31020F03"), ["71020f03"])
        self.assertEqual(len(self.ask("31030F03")[0]), 10)
        self.assertEqual(self.ask("1001"), ["5001003201f4"])

    def test_s3_returns_a_silent_tester_to_the_default_session(self):
        self.assertEqual(self.ask("1003"), ["5003003201f4"])
        self.assertEqual(self.ask("31010203"), ["71010203"])
        # Without tester present the session falls back; routines are refused again.
        self.assertTrue(self.system.wait_log("tdia-dm", "S3 expired"))
        self.assertEqual(self.ask("31010203"), ["7f317f"])


class Security(SystemTest):
    @staticmethod
    def changes(config):
        config["uds"]["security_access"]["delay_ms"] = 2000

    def test_right_and_wrong_keys_and_the_attempt_limit(self):
        with self.system.uds() as client:
            with self.assertRaises(NRC) as default_session:
                client.request_seed(3)
            self.assertEqual(default_session.exception.response.code, 0x7F)
            client.change_session(3)
            with self.assertRaises(NRC) as no_seed:
                client.send_key(4, bytes.fromhex("C47B209D"))
            self.assertEqual(no_seed.exception.response.code, 0x24)
            self.assertEqual(client.request_seed(3).service_data.seed, bytes.fromhex("5A3C96E1"))
            client.send_key(4, bytes.fromhex("C47B209D"))
            # Unlocked: the seed is zero.
            self.assertEqual(client.request_seed(3).service_data.seed, bytes(4))
            client.change_session(3)  # locks again
            codes = []
            for _ in range(3):
                client.request_seed(3)
                with self.assertRaises(NRC) as wrong:
                    client.send_key(4, bytes.fromhex("C47B209E"))
                codes.append(wrong.exception.response.code)
            self.assertEqual(codes, [0x35, 0x35, 0x36])
            with self.assertRaises(NRC) as delayed:
                client.request_seed(3)
            self.assertEqual(delayed.exception.response.code, 0x37)
            with self.assertRaises(NRC) as other_level:
                client.request_seed(5)
            self.assertEqual(other_level.exception.response.code, 0x12)

        # The delay is kept for the ECU: another connection sees it too, until it ends.
        self.assertEqual(self.ask("1003"), ["5003003201f4"])
        self.assertTrue(until(lambda: self.ask("2703") == ["67035a3c96e1"]))
        self.assertEqual(self.ask("2704C47B209D"), ["6704"])

    def test_an_ecu_reset_gives_no_new_security_attempts(self):
        with self.system.uds() as client:
            client.change_session(3)
            for _ in range(2):
                client.request_seed(3)
                with self.assertRaises(NRC) as wrong:
                    client.send_key(4, bytes.fromhex("C47B209E"))
                self.assertEqual(wrong.exception.response.code, 0x35)
            self.assertEqual(client.ecu_reset(1).service_data.reset_type_echo, 1)
            # Back in the default session.
            with self.assertRaises(NRC) as default_session:
                client.request_seed(3)
            self.assertEqual(default_session.exception.response.code, 0x7F)
            client.change_session(3)
            # The two failed attempts before the reset still count: the next one is the last.
            client.request_seed(3)
            with self.assertRaises(NRC) as third:
                client.send_key(4, bytes.fromhex("C47B209E"))
            self.assertEqual(third.exception.response.code, 0x36)
            # Nor does a reset end the delay.
            self.assertEqual(client.ecu_reset(3).service_data.reset_type_echo, 3)
            client.change_session(3)
            with self.assertRaises(NRC) as delayed:
                client.request_seed(3)
            self.assertEqual(delayed.exception.response.code, 0x37)
            # Once it has run out, the right key unlocks, and the counter starts from zero.
            self.assertTrue(until(lambda: self.ask("1003") == ["5003003201f4"] and
                                  self.ask("2703") == ["67035a3c96e1"]))
            self.assertEqual(self.ask("2704C47B209D"), ["6704"])


class Validation(SystemTest):
    def test_programming_session_refused_while_preconditions_fail(self):
        self.assertTrue(self.system.command("precondition 2"))
        self.assertTrue(self.system.command("obd 1"))
        # The application takes the flag from its own notification.
        self.assertTrue(until(lambda: self.ask("1002") == ["7f1022"]))
        with self.system.uds() as client:
            with self.assertRaises(NRC) as refused:
                client.change_session(2)
            self.assertEqual(refused.exception.response.code, 0x22)
        self.assertTrue(self.system.command("obd 0"))
        self.assertTrue(until(lambda: self.ask("1002") == ["5002003201f4"]))
        self.assertEqual(self.ask("1001"), ["5001003201f4"])

    def test_a_reset_refused_by_validation_resets_nothing(self):
        # Hard and soft resets are not submitted to validation; the key-off-on reset is, and the
        # application refuses it while the vehicle moves.
        self.assertTrue(self.system.command("velocity 600"))
        self.assertTrue(self.system.command("obd 1"))
        self.assertTrue(until(lambda: self.ask("1102") == ["7f1122"]))
        with self.system.uds() as client:
            client.change_session(3)
            with self.assertRaises(NRC) as refused:
                client.ecu_reset(2)
            self.assertEqual(refused.exception.response.code, 0x22)
            # Still in the extended session: the routine is served.
            self.assertEqual(client.start_routine(0x0203).service_data.routine_id_echo, 0x0203)
            self.assertTrue(self.system.command("velocity 0"))
            self.assertTrue(self.system.command("obd 0"))
            self.assertTrue(until(lambda: self.ask("1102") == ["5102"]))
            with self.assertRaises(NRC) as after_reset:
                client.start_routine(0x0203)
            self.assertEqual(after_reset.exception.response.code, 0x7F)

    def test_reset_communication_and_dtc_setting_are_validated_and_served(self):
        self.assertEqual(self.ask("2803 01"), ["7f287f"])
        self.assertEqual(self.ask("1003"), ["5003003201f4"])
        self.assertEqual(self.ask("280301"), ["6803"])
        self.assertEqual(self.ask("280001"), ["6800"])
        self.assertEqual(self.ask("8502"), ["c502"])
        self.assertEqual(self.ask("8501"), ["c501"])
        self.assertEqual(self.ask("8503"), ["7f8512"])
        self.assertEqual(self.ask("1102"), ["5102"])
        # The reset ends the session.
        self.assertEqual(self.ask("280301"), ["7f287f"])


class ResponsePending(SystemTest):
    late_ms = 400

    def test_late_package_manager_gets_response_pending_then_the_answer(self):
        entry = (bytes.fromhex("00000000 0789abcd") + b"TDIA-DIAG-001" + bytes.fromhex("0011") +
                 b"8712351-04 " + b"000100020003")
        self.assertEqual(request(self.doip, "2201AF"),
                         ["7f2278", "6201af070001" + entry.hex()])

    def test_udsoncan_waits_through_response_pending(self):
        with self.system.uds({0x01AF: udsoncan.DidCodec("49s")}) as client:
            value = client.read_data_by_identifier(0x01AF).service_data.values[0x01AF][0]
        self.assertEqual(value[:3], bytes.fromhex("070001"))


class StopWhileSilent(SystemTest):
    # The package manager holds its answers far longer than the test lasts.
    late_ms = 600000

    def test_ecu_reset_ends_the_request_another_tester_waits_for(self):
        self.doip.send_diagnostic(bytes.fromhex("2201AF"))
        self.assertEqual(bytes(self.doip.receive_diagnostic(timeout=15)).hex(), "7f2278")
        with self.system.uds() as client:
            self.assertEqual(client.ecu_reset(3).service_data.reset_type_echo, 3)
        self.assertEqual(bytes(self.doip.receive_diagnostic(timeout=15)).hex(), "7f2222")
        # The tester goes on with its connection.
        self.assertEqual(self.ask("3E00"), ["7e00"])

    # Named to run last: it ends the Diagnostic Manager.
    def test_stop_while_a_handler_keeps_a_request(self):
        self.doip.send_diagnostic(bytes.fromhex("2201AF"))
        # Response pending: the request waits on the application's handler.
        self.assertEqual(bytes(self.doip.receive_diagnostic(timeout=15)).hex(), "7f2278")
        self.system.dm.send_signal(signal.SIGTERM)
        self.assertEqual(self.system.dm.wait(30), 0)


class Dtcs(SystemTest):
    def status_of(self, dtc):
        with self.system.uds() as client:
            # Every supported DTC, also those whose status is 0.
            for found in client.get_supported_dtc().service_data.dtcs:
                if found.id == dtc:
                    return found.status.get_byte_as_int()
        return None

    def test_ecu_reset_restarts_every_tester_and_switches_dtc_setting_on(self):
        self.assertEqual(self.ask("14FFFFFF"), ["54"])
        self.assertTrue(until(lambda: self.status_of(0x003010) == 0x00))
        # This tester switches DTC setting off; the one below unlocks security and resets.
        self.assertEqual(self.ask("1003"), ["5003003201f4"])
        self.assertEqual(self.ask("8502"), ["c502"])
        with self.system.uds(tester=0x0E07) as client:
            client.change_session(3)
            client.request_seed(3)
            client.send_key(4, bytes.fromhex("C47B209D"))
            self.assertEqual(client.request_seed(3).service_data.seed, bytes(4))
            self.assertEqual(client.ecu_reset(1).service_data.reset_type_echo, 1)
            client.change_session(3)
            self.assertEqual(client.request_seed(3).service_data.seed, bytes.fromhex("5A3C96E1"))
        # The other tester is back in the default session too.
        self.assertEqual(self.ask("31010203"), ["7f317f"])
        # DTC setting is on again: the production-mode test's failure reaches the status.
        self.assertTrue(self.system.command("production 1"))
        self.assertTrue(until(lambda: self.status_of(0x003010) == 0x2F))
        # DTC status is kept through the reset.
        self.assertEqual(self.ask("1101"), ["5101"])
        self.assertEqual(self.status_of(0x003010), 0x2F)
        self.assertTrue(self.system.command("production 0"))
        self.assertTrue(until(lambda: self.status_of(0x003010) == 0x2E))
        self.assertEqual(self.ask("14FFFFFF"), ["54"])

    def test_production_mode_confirms_dtc_0x003010_and_a_clear_starts_it_again(self):
        # From a cleared memory, whatever ran before.
        self.assertEqual(self.ask("14FFFFFF"), ["54"])
        self.assertTrue(until(lambda: self.status_of(0x003010) == 0x00))
        self.assertTrue(self.system.command("production 1"))
        self.assertTrue(until(lambda: self.status_of(0x003010) == 0x2F))
        self.assertEqual(self.ask("190108"), ["59017f010001"])
        # The extended data record: mileage, time indication and time stamp, with no distance
        # or time service there: not available, 0, and zeros.
        self.assertEqual(self.ask("190600301001"),
                         ["5906003010" "2f" "01" "ffffff" "00" "0000000000"])
        self.assertEqual(self.ask("190600301002"), ["7f1931"])
        self.assertEqual(self.ask("190612345601"), ["7f1931"])
        # The test still fails: a clear sees it fail again.
        self.assertEqual(self.ask("14FFFFFF"), ["54"])
        self.assertTrue(until(lambda: self.status_of(0x003010) == 0x2F))
        self.assertTrue(self.system.command("production 0"))
        self.assertTrue(until(lambda: self.status_of(0x003010) == 0x2E))
        self.assertEqual(self.ask("14003010"), ["54"])
        self.assertTrue(until(lambda: self.status_of(0x003010) == 0x00))
        self.assertEqual(self.ask("190108"), ["59017f010000"])
        self.assertEqual(self.ask("14123456"), ["7f1431"])

    def test_dtc_setting_off_freezes_the_status_until_the_session_ends(self):
        self.assertEqual(self.ask("1003"), ["5003003201f4"])
        self.assertEqual(self.ask("8502"), ["c502"])
        before = self.status_of(0x003010)
        self.assertTrue(self.system.command("production 1"))
        # The application's own answer shows the record has arrived.
        self.assertTrue(until(lambda: self.ask("22019C") == ["62019c01"]))
        self.assertEqual(self.status_of(0x003010), before)
        self.assertEqual(self.ask("1001"), ["5001003201f4"])
        self.assertEqual(self.ask("14FFFFFF"), ["54"])
        self.assertTrue(until(lambda: self.status_of(0x003010) == 0x2F))
        self.assertTrue(self.system.command("production 0"))
        self.assertTrue(until(lambda: self.status_of(0x003010) == 0x2E))


class DoipErrors(SystemTest):
    @staticmethod
    def changes(config):
        config["doip"]["initial_inactivity_ms"] = 1000
        config["doip"]["max_connections"] = 3
        # Time enough for a test that reads the alive check request to answer it on a loaded
        # machine.
        config["doip"]["alive_check_ms"] = 1500

    def raw(self):
        connection = RawDoip(self.system.port)
        self.addCleanup(connection.close)
        return connection

    def test_generic_header_negative_acknowledgements(self):
        wrong_version = self.raw()
        wrong_version.send(0x0005, bytes(7), version=0x02, inverse=0x00)
        self.assertEqual(wrong_version.receive(), (0x0000, b"\x00"))
        self.assertIsNone(wrong_version.receive())

        unknown_type = self.raw()
        unknown_type.send(0x1234, b"abc")
        self.assertEqual(unknown_type.receive(), (0x0000, b"\x01"))
        # The message is dropped, the connection goes on.
        self.assertEqual(unknown_type.activate(), (0x0006, bytes.fromhex("0e00101010 00000000")))

        too_large = self.raw()
        too_large.send(0x8001, bytes(5000))
        self.assertEqual(too_large.receive(), (0x0000, b"\x02"))
        self.assertEqual(too_large.activate()[1][4], 0x10)

        for length in (3, 9):  # 7 or 11 bytes only
            bad_length = self.raw()
            bad_length.send(0x0005, bytes(length))
            self.assertEqual(bad_length.receive(), (0x0000, b"\x04"))
            self.assertIsNone(bad_length.receive())

    def test_routing_activation_codes(self):
        unknown = self.raw()
        self.assertEqual(unknown.activate(source=0x0100), (0x0006, bytes.fromhex("0100101000 00000000")))
        self.assertIsNone(unknown.receive())

        bad_type = self.raw()
        self.assertEqual(bad_type.activate(activation_type=0x42)[1][4], 0x06)
        self.assertIsNone(bad_type.receive())

        first = self.raw()
        self.assertEqual(first.activate(source=0x0E10)[1][4], 0x10)
        again = self.raw()
        again.send(0x0005, struct.pack(">HB", 0x0E10, 0) + bytes(4))
        # The entity asks the first connection whether it is still there; it answers.
        self.assertEqual(first.receive(), (0x0007, b""))
        first.send(0x0008, struct.pack(">H", 0x0E10))
        self.assertEqual(again.receive()[1][4], 0x03)
        self.assertIsNone(again.receive())

        # A first connection that stays silent loses its address to the new one.
        takeover = self.raw()
        takeover.send(0x0005, struct.pack(">HB", 0x0E10, 0) + bytes(4))
        self.assertEqual(first.receive(), (0x0007, b""))
        self.assertEqual(takeover.receive()[1][4], 0x10)
        self.assertIsNone(first.receive())

        other = self.raw()
        self.assertEqual(other.activate(source=0x0E11)[1][4], 0x10)
        different = other.activate(source=0x0E12)
        self.assertEqual(different[1][4], 0x02)

    def test_all_sockets_taken_frees_those_that_miss_the_alive_check(self):
        self.doip.close()
        self.assertTrue(until(lambda: self.system.open_sockets() == 0))
        live, silent, other = self.raw(), self.raw(), self.raw()
        for connection, source in ((live, 0x0E21), (silent, 0x0E22), (other, 0x0E23)):
            self.assertEqual(connection.activate(source=source)[1][4], 0x10)

        # A fourth tester: every registered socket is asked, the one that stays silent is
        # dropped and its place goes to the newcomer.
        newcomer = self.raw()
        newcomer.send(0x0005, struct.pack(">HB", 0x0E24, 0) + bytes(4))
        for connection, source in ((live, 0x0E21), (other, 0x0E23)):
            self.assertEqual(connection.receive(), (0x0007, b""))
            connection.send(0x0008, struct.pack(">H", source))
        self.assertEqual(silent.receive(), (0x0007, b""))
        self.assertEqual(newcomer.receive(), (0x0006, bytes.fromhex("0e24101010 00000000")))
        self.assertIsNone(silent.receive())

        # The testers that answered keep their sockets and are served.
        live.send(0x8001, struct.pack(">HH", 0x0E21, ENTITY) + bytes.fromhex("3E00"))
        self.assertEqual(live.receive(), (0x8002, bytes.fromhex("10100e2100")))
        self.assertEqual(live.answer(), (0x8001, bytes.fromhex("10100e217e00")))

        # When every registered tester answers, the newest is refused and closed.
        refused = self.raw()
        refused.send(0x0005, struct.pack(">HB", 0x0E25, 0) + bytes(4))
        for connection, source in ((live, 0x0E21), (other, 0x0E23), (newcomer, 0x0E24)):
            self.assertEqual(connection.receive(), (0x0007, b""))
            connection.send(0x0008, struct.pack(">H", source))
        self.assertEqual(refused.receive(), (0x0006, bytes.fromhex("0e25101001 00000000")))
        self.assertIsNone(refused.receive())
        self.assertEqual(self.system.open_sockets(), 3)

    def test_diagnostic_message_acknowledgements(self):
        connection = self.raw()
        connection.send(0x8001, struct.pack(">HH", TESTER, ENTITY) + bytes.fromhex("22F1B6"))
        self.assertEqual(connection.receive(), (0x8003, bytes.fromhex("10100e0002")))
        self.assertIsNone(connection.receive())

        active = self.raw()
        self.assertEqual(active.activate(source=0x0E30)[1][4], 0x10)
        active.send(0x8001, struct.pack(">HH", 0x0E30, 0x2222) + bytes.fromhex("22F1B6"))
        self.assertEqual(active.receive(), (0x8003, bytes.fromhex("22220e3003")))
        active.send(0x8001, struct.pack(">HH", 0x0E30, ENTITY) + bytes.fromhex("22F1B6"))
        self.assertEqual(active.receive(), (0x8002, bytes.fromhex("10100e3000")))
        self.assertEqual(active.answer(), (0x8001, bytes.fromhex("10100e3062f1b600120034")))
        # Functionally addressed, an unknown identifier gets no answer.
        active.send(0x8001, struct.pack(">HH", 0x0E30, 0xE400) + bytes.fromhex("221234"))
        self.assertEqual(active.receive(), (0x8002, bytes.fromhex("e4000e3000")))
        active.send(0x8001, struct.pack(">HH", 0x0E30, 0xE400) + bytes.fromhex("22F1B6"))
        self.assertEqual(active.receive(), (0x8002, bytes.fromhex("e4000e3000")))
        self.assertEqual(active.answer(), (0x8001, bytes.fromhex("10100e3062f1b600120034")))
        active.send(0x8001, struct.pack(">HH", 0x0E31, ENTITY) + bytes.fromhex("22F1B6"))
        self.assertEqual(active.receive(), (0x8003, bytes.fromhex("10100e3102")))
        self.assertIsNone(active.receive())

    def test_connection_without_routing_activation_is_closed(self):
        silent = self.raw()
        self.assertIsNone(silent.receive())

    def test_sockets_left_silent_make_room_for_a_tester(self):
        # Six sockets (twice the testers allowed) that never ask for routing activation: a
        # tester that comes after them is still taken, and the oldest of them goes.
        silent = [self.raw() for _ in range(6)]
        tester = self.raw()
        self.assertEqual(tester.activate(source=0x0E50), (0x0006, bytes.fromhex("0e50101010 00000000")))
        self.assertIsNone(silent[0].receive())

    def test_tester_that_stops_reading_is_disconnected_and_others_go_on(self):
        flooder = self.raw()
        self.assertEqual(flooder.activate(source=0x0E40)[1][4], 0x10)
        flooder.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        message = struct.pack(">BBHI", 2, 0xFD, 0x8001, 6) + struct.pack(">HH", 0x0E40, ENTITY) + \
            bytes.fromhex("3E00")
        closed = False
        for _ in range(200000):
            try:
                flooder.sock.sendall(message * 64)
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
        self.assertTrue(closed)
        self.assertEqual(self.ask("22F1B6"), ["62f1b600120034"])


if __name__ == "__main__":
    unittest.main()
