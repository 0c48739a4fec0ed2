"""The interface generator: what it rejects and with which message, the numbering rules on
interfaces with setters and plain events, tables of a kind, and what a run leaves for the
build."""

import contextlib
import io
import os
import pathlib
import sys
import tempfile
import textwrap
import unittest

sys.dont_write_bytecode = True  # the generator sits in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "idl"))
import generate  # noqa: E402

# A description every error case starts from: the diagnostic-conversation interface.
VALID = """
[[record]]
name = "StatusType"
members = ["active: uint8"]

[[interface]]
name = "Conversation"
namespace = "test::conversation"
description_word = 0x30002
instances = ["*"]
method = [{ name = "Cancel", id = 0 }]
field = [
  { name = "Identifier", type = "uint32", event = 0, get = 1 },
  { name = "Status", type = "StatusType", event = 1, get = 2 },
]
"""

KINDS = """
[error.Refused]
id = 2
members = ["code: uint8"]

[kind.did]
name = "{name}"
namespace = "test::d_{did:04x}"
description_word = 0x20000
instances = ["1"]
errors = "$errors"
method = [
  { name = "Cancel", id = 0 },
  { name = "Read", id = 1, output = "$output", raises = "$errors" },
]
[kind.did.defaults]
errors = []
"""


class GeneratorTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.dir.name)

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text):
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
        return str(path)

    def run_generator(self, *args):
        errors = io.StringIO()
        with contextlib.redirect_stderr(errors):
            status = generate.main(["--root", str(self.root), *args])
        return status, errors.getvalue()

    def expect_error(self, files, message):
        paths = [self.write(name, text) for name, text in files.items()]
        status, errors = self.run_generator(paths[0])
        self.assertEqual(status, 1, errors)
        self.assertEqual(errors.strip(), f"error: {message}")

    def test_malformed_descriptions_name_file_and_item(self):
        def edit(old, new):
            self.assertIn(old, VALID)
            return VALID.replace(old, new)

        cases = [
            ("not TOML", {"a.toml": "[[interface]\n"},
             "a.toml: is not valid TOML: Expected ']]' at the end of an array declaration "
             "(at line 1, column 12)"),
            ("unknown key at the top", {"a.toml": "interfaces = []\n" + VALID},
             "a.toml: unknown key 'interfaces'"),
            ("unknown key in a field",
             {"a.toml": edit('type = "uint32", event = 0', 'type = "uint32", evnt = 0')},
             "a.toml: interface 'Conversation': field 'Identifier': unknown key 'evnt'"),
            ("missing key", {"a.toml": edit('instances = ["*"]\n', "")},
             "a.toml: interface: 'instances' is missing"),
            ("number given as text", {"a.toml": edit("get = 1", 'get = "1"')},
             "a.toml: interface 'Conversation': field 'Identifier': 'get' must be a number"),
            ("method id", {"a.toml": edit('name = "Cancel", id = 0', 'name = "Cancel", id = 1')},
             "a.toml: interface 'Conversation': method 'Cancel': method id 1 is stated, but the "
             "numbering rules give 0"),
            ("Get id in ASCII field order", {"a.toml": edit("event = 0, get = 1",
                                                           "event = 0, get = 2")},
             "a.toml: interface 'Conversation': field 'Identifier': Get method id 2 is stated, "
             "but the numbering rules give 1"),
            ("notifier id", {"a.toml": edit("event = 1, get = 2", "event = 0, get = 2")},
             "a.toml: interface 'Conversation': field 'Status': notifier event id 0 is stated, "
             "but the numbering rules give 1"),
            ("setter changes what follows", {"a.toml": edit("event = 0, get = 1",
                                                            "event = 0, get = 1, set = 2")},
             "a.toml: interface 'Conversation': field 'Status': Get method id 2 is stated, but "
             "the numbering rules give 3"),
            ("description word", {"a.toml": edit("0x30002", "0x30003")},
             "a.toml: interface 'Conversation': description word 0x30003 is stated, but the "
             "numbering rules give 0x30002"),
            ("unknown type", {"a.toml": edit('type = "StatusType"', 'type = "StateType"')},
             "a.toml: interface 'Conversation': field 'Status': unknown type 'StateType' "
             "(looked in test::conversation::datatypes, test::conversation)"),
            ("unreadable type", {"a.toml": edit('type = "uint32"', 'type = "vector<uint32"')},
             "a.toml: interface 'Conversation': field 'Identifier': cannot read the type "
             "'vector<uint32'"),
            ("keyword as name", {"a.toml": edit('name = "Cancel"', 'name = "delete"')},
             "a.toml: interface 'Conversation': method 'delete': 'delete' is not a usable C++ name"),
            ("name the classes use", {"a.toml": edit('name = "Cancel"', 'name = "Output"')},
             "a.toml: interface 'Conversation': 'Output' is a name the generated classes use "
             "themselves"),
            ("member twice", {"a.toml": edit('name = "Cancel"', 'name = "Status"')},
             "a.toml: interface 'Conversation': member 'Status' appears twice"),
            ("undeclared error", {"a.toml": edit('id = 0 }', 'id = 0, raises = ["Refused"] }')},
             "a.toml: interface 'Conversation': method 'Cancel': raises 'Refused', which is not "
             "among the interface's 'errors'"),
            ("error of a file not imported",
             {"a.toml": edit('instances = ["*"]', 'instances = ["*"]\nerrors = ["Refused"]'),
              "b.toml": KINDS},
             "a.toml: interface 'Conversation': unknown application error 'Refused'"),
            ("missing import", {"a.toml": 'imports = ["nowhere.toml"]\n' + VALID},
             "a.toml: imports: 'nowhere.toml' does not exist"),
            ("type declared twice", {"a.toml": VALID + '[[alias]]\nname = "StatusType"\n'
                                                       'type = "uint8"\n'},
             "a.toml: record 'StatusType': 'test::conversation::datatypes::StatusType' is "
             "declared twice (also in a.toml)"),
            ("record containing itself", {"a.toml": edit('"active: uint8"',
                                                         '"next: vector<StatusType>"')},
             "a.toml: record 'StatusType': the type contains itself"),
            ("enumeration value too large", {"a.toml": VALID + '[[enum]]\nname = "E"\n'
                                             'type = "uint8"\nvalues = { kBig = 256 }\n'},
             "a.toml: enum 'E': value 'kBig' does not fit uint8"),
        ]
        for name, files, message in cases:
            with self.subTest(name):
                self.expect_error(files, message)

    def test_tag_length_value_members_must_fit_their_wire_type(self):
        def record(*members):
            return VALID + '[[tlv]]\nname = "T"\nmembers = [\n' + "".join(
                f"  {m},\n" for m in members) + "]\n"

        cases = [
            ('{ id = 0, wire = 3, name = "a", type = "uint32" }',
             "member 'a': wire type 3 does not carry std::uint32_t (wire type 2 does)"),
            ('{ id = 0, wire = 2, name = "a", type = "string" }',
             "member 'a': wire type 2 carries a fixed-size number, but std::string is "
             "length-delimited (wire type 4 to 7)"),
            ('{ id = 4096, name = "a", type = "bool" }', "member 'a': 'id' must be in 0..4095"),
        ]
        for member, message in cases:
            with self.subTest(member):
                self.expect_error({"a.toml": record(member)}, f"a.toml: tlv 'T': {message}")
        with self.subTest("data identifier twice"):
            self.expect_error(
                {"a.toml": record('{ id = 1, name = "a", type = "bool" }',
                                  '{ id = 1, name = "b", type = "bool" }')},
                "a.toml: tlv 'T': data identifier '1' appears twice")

    def test_table_rows_fill_the_kind_and_are_checked_like_interfaces(self):
        row = '{ did = 0xF1B4, name = "Version", output = ["uint8 * 2"], errors = ["Refused"] }'
        table = 'imports = ["kinds.toml"]\n[[table]]\nkind = "did"\nrows = [\n  {},\n]\n'
        cases = [
            (row.replace(', errors = ["Refused"]', ""), None),
            (row, None),
            (row.replace(" did = 0xF1B4,", ""),
             "a.toml: table 1: row 1: 'did' is missing (kind 'did' needs it)"),
            (row.replace("did =", "number ="),
             "a.toml: table 1: row 1: 'number' is not a parameter of kind 'did'"),
            (row.replace('"uint8 * 2"', '"x: uint8"'),
             "a.toml: table 1: row 1 (interface 'Version'): method 'Read': 'x: uint8' takes no "
             "member name"),
            (row.replace('"Refused"', '"Rejected"'),
             "a.toml: table 1: row 1 (interface 'Version'): unknown application error "
             "'Rejected'"),
        ]
        for text, message in cases:
            with self.subTest(text):
                self.write("kinds.toml", KINDS)
                path = self.write("a.toml", table.replace("{}", text))
                if message is None:
                    outputs, read = generate.generate([path], str(self.root))
                    self.assertEqual(list(outputs), ["test/d_f1b4/Version.h"])
                    self.assertEqual(read, sorted([path, str(self.root / "kinds.toml")]))
                else:
                    status, errors = self.run_generator(path)
                    self.assertEqual((status, errors.strip()), (1, f"error: {message}"))

    def test_numbering_rules_accept_the_identifiers_of_setters_events_and_many_methods(self):
        # Setters take the identifiers after their Get ("timeSettings" sorts before "times");
        # plain events come before the notifiers; upper-case names sort first.
        self.write("a.toml", """
            [[interface]]
            name = "Time"
            namespace = "test::time"
            description_word = 0x40002
            instances = ["*"]
            field = [
              { name = "times", type = "uint64", event = 1, get = 2, set = 3 },
              { name = "timeSettings", type = "uint32", event = 0, get = 0, set = 1 },
            ]

            [[interface]]
            name = "Monitor"
            namespace = "test::monitor"
            description_word = 0x30003
            instances = ["12304", "395544"]
            method = [{ name = "init", id = 1 }, { name = "Clear", id = 0 }]
            field = [{ name = "Count", type = "uint32", event = 2, get = 2 }]
            event = [
              { name = "MonitorAction", type = "uint8", id = 1 },
              { name = "Action", type = "uint8", id = 0 },
            ]
            """)
        outputs, _ = generate.generate([str(self.root / "a.toml")], str(self.root))
        time = outputs["test/time/Time.h"]
        monitor = outputs["test/monitor/Monitor.h"]
        self.assertIn("static constexpr const char* default_instance = \"*\";", time)
        self.assertNotIn("default_instance", monitor)
        self.assertIn('instances{{"12304", "395544"}};', monitor)

    def test_a_run_writes_the_headers_removes_stale_ones_and_lists_what_it_read(self):
        self.write("types.toml", 'types_namespace = "test::types"\n'
                                 '[[alias]]\nname = "Count"\ntype = "uint32"\n')
        path = self.write("a.toml", 'imports = ["types.toml"]\n' + VALID.replace(
            'type = "uint32"', 'type = "test::types::Count"'))
        out = self.root / "out"
        stale = out / "test" / "old" / "Old.h"
        stale.parent.mkdir(parents=True)
        stale.write_text("")
        stamp, depfile = self.root / "stamp", self.root / "stamp.d"
        status, errors = self.run_generator("--out", str(out), "--stamp", str(stamp),
                                            "--depfile", str(depfile), path)
        self.assertEqual(status, 0, errors)
        header = (out / "test" / "conversation" / "Conversation.h").read_text()
        self.assertIn('#include "test/types.h"', header)
        self.assertFalse(stale.exists())
        self.assertFalse((out / "test" / "types.h").exists())
        self.assertEqual(stamp.read_text(), "test/conversation/Conversation.h\n")
        listed = depfile.read_text().replace("\\\n", " ").split()
        self.assertEqual(listed[0], f"{stamp}:")
        self.assertEqual(sorted(listed[1:]), sorted([os.path.abspath(generate.__file__), path,
                                                     str(self.root / "types.toml")]))

    def test_a_failed_run_leaves_no_stamp(self):
        path = self.write("a.toml", VALID.replace("0x30002", "0x30001"))
        stamp = self.root / "stamp"
        status, _ = self.run_generator("--out", str(self.root / "out"), "--stamp", str(stamp),
                                       path)
        self.assertEqual(status, 1)
        self.assertFalse(stamp.exists())


if __name__ == "__main__":
    unittest.main()
