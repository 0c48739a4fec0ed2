#!/usr/bin/env python3
"""Turns the service interface descriptions (TOML files under idl/) into C++ headers.

A description file may hold types (enumerations, aliases, plain records, tag-length-value
records), application errors, kinds (interface templates), interfaces and tables (one interface
per row of a kind). The generator computes every method, event and notifier identifier and the
description word from the numbering rules and compares them with the ones the description states;
any difference, and any description it cannot read, stops it with a message naming the file and
the item. idl/README.md describes the format.
"""

import argparse
import copy
import json
import os
import re
import sys
import tomllib


class DescriptionError(Exception):
    def __init__(self, where, message):
        super().__init__(f"{where}: {message}")


class Where:
    """A place in a description: the file (as shown to people, and its path) and the item."""

    def __init__(self, source, item=""):
        self.source, self.item = source, item

    def __str__(self):
        return f"{self.source.shown}: {self.item}" if self.item else self.source.shown

    def child(self, item):
        return Where(self.source, f"{self.item}: {item}" if self.item else item)

    def fail(self, message):
        raise DescriptionError(self, message)


# --------------------------------------------------------------------------------------------
# Names

CPP_KEYWORDS = frozenset(
    """alignas alignof and and_eq asm auto bitand bitor bool break case catch char char16_t
    char32_t class compl const constexpr const_cast continue decltype default delete do double
    dynamic_cast else enum explicit export extern false float for friend goto if inline int long
    mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected public
    register reinterpret_cast return short signed sizeof static static_assert static_cast struct
    switch template this thread_local throw true try typedef typeid typename union unsigned using
    virtual void volatile wchar_t while xor xor_eq""".split())

# Names the generated classes use themselves: no interface member may have them.
RESERVED_MEMBER_NAMES = frozenset([
    "service_id", "description_word", "default_instance", "instances", "Arguments", "Output",
    "Get", "Set", "Notify", "name", "value_type", "method_id", "event_id", "notifier_id",
    "error_id", "HandleType", "Port", "GetHandle", "FindService", "StartFindService",
    "StopFindService", "OfferService", "StopOfferService", "GetApplicationErrorExceptionPtr",
])

IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def check_identifier(where, name):
    if not isinstance(name, str) or not IDENTIFIER.match(name) or name in CPP_KEYWORDS:
        where.fail(f"'{name}' is not a usable C++ name")
    return name


def check_namespace(where, namespace):
    for part in namespace.split("::"):
        check_identifier(where, part)
    return namespace


def check_unique(where, names, what):
    seen = set()
    for name in names:
        if name in seen:
            where.fail(f"{what} '{name}' appears twice")
        seen.add(name)


# --------------------------------------------------------------------------------------------
# TOML tables with a fixed set of keys

WORDS = {int: "a number", str: "a text", list: "a list", dict: "a table"}


class Table:
    """A TOML table whose keys are checked: an unknown key or a missing required one is an
    error, and so is a value of the wrong kind."""

    def __init__(self, where, data, required=(), optional=()):
        if not isinstance(data, dict):
            where.fail("expected a table")
        unknown = sorted(set(data) - set(required) - set(optional))
        if unknown:
            where.fail(f"unknown key '{unknown[0]}'")
        for key in required:
            if key not in data:
                where.fail(f"'{key}' is missing")
        self.where, self.data = where, data

    def get(self, key, kind, default=None):
        if key not in self.data:
            return default
        value = self.data[key]
        if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
            self.where.fail(f"'{key}' must be {WORDS[kind]}")
        return value

    def number(self, key, limit):
        value = self.get(key, int)
        if value is not None and not 0 <= value < limit:
            self.where.fail(f"'{key}' must be in 0..{limit - 1}")
        return value

    def texts(self, key, default=None):
        values = self.get(key, list, default)
        if values is not None and not all(isinstance(v, str) for v in values):
            self.where.fail(f"'{key}' must be a list of texts")
        return values

    def name(self, key="name"):
        return check_identifier(self.where, self.get(key, str))


def named_entries(where, entries, what, required, optional=()):
    """The tables of a list, each with a name: yields (its place, its checked table)."""
    if not isinstance(entries, list):
        where.fail(f"'{what}' must be a list of tables")
    for index, data in enumerate(entries):
        name = data.get("name") if isinstance(data, dict) else None
        place = where.child(f"{what} '{name}'" if isinstance(name, str) else
                            f"{what} {index + 1}")
        table = Table(place, data, required, optional)
        table.name()
        yield place, table


# --------------------------------------------------------------------------------------------
# Type expressions: uint8 .. uint64, int8 .. int64, bool, float, double, string, bytes,
# vector<T>, array<T, N>, map<K, V>, and declared types by name (qualified, or relative to the
# namespaces of the describing file).

SCALARS = {  # name: (C++ type, wire size, integer)
    "bool": ("bool", 1, False),
    "uint8": ("std::uint8_t", 1, True), "uint16": ("std::uint16_t", 2, True),
    "uint32": ("std::uint32_t", 4, True), "uint64": ("std::uint64_t", 8, True),
    "int8": ("std::int8_t", 1, True), "int16": ("std::int16_t", 2, True),
    "int32": ("std::int32_t", 4, True), "int64": ("std::int64_t", 8, True),
    "float": ("float", 4, False), "double": ("double", 8, False),
}
TOKEN = re.compile(r"\s*(?:((?:::)?[A-Za-z_]\w*(?:::[A-Za-z_]\w*)*)|(\d+)|([<>,]))")


class TypeExpr:
    def __init__(self, name, args=()):
        self.name, self.args = name, tuple(args)

    def __str__(self):
        return self.name + (f"<{', '.join(map(str, self.args))}>" if self.args else "")


def parse_type(where, text):
    tokens, position, text = [], 0, text.strip()
    while position < len(text):
        match = TOKEN.match(text, position)
        if not match:
            where.fail(f"cannot read the type '{text}'")
        tokens.append(match.group(1) or match.group(3) or int(match.group(2)))
        position = match.end()

    def expect(index, token):
        if index >= len(tokens) or tokens[index] != token:
            where.fail(f"cannot read the type '{text}'")

    def parse(index):
        if index >= len(tokens) or not isinstance(tokens[index], str) or tokens[index] in "<>,":
            where.fail(f"cannot read the type '{text}'")
        name, index, args = tokens[index], index + 1, []
        if index < len(tokens) and tokens[index] == "<":
            while True:
                if index + 1 < len(tokens) and isinstance(tokens[index + 1], int):
                    args.append(tokens[index + 1])
                    index += 2
                else:
                    argument, index = parse(index + 1)
                    args.append(argument)
                if index < len(tokens) and tokens[index] == ",":
                    continue
                expect(index, ">")
                index += 1
                break
        return TypeExpr(name, args), index

    expr, end = parse(0)
    if end != len(tokens):
        where.fail(f"cannot read the type '{text}'")
    return expr


class CppType:
    """A resolved type: its C++ spelling, its wire size when it is a fixed-size number (0 for a
    length-delimited value), whether it is passed by value, and the declared types it names."""

    def __init__(self, cpp, fixed=0, scalar=False, named=()):
        self.cpp, self.fixed, self.scalar, self.named = cpp, fixed, scalar, tuple(named)

    def parameter(self):
        return self.cpp if self.scalar else f"const {self.cpp}&"


class Scope:
    """Where type names are looked up: unqualified names in the given namespaces, among the
    declarations of the describing file and of the files it imports."""

    def __init__(self, model, source, namespaces):
        self.model, self.source = model, source
        self.namespaces = list(dict.fromkeys(n for n in namespaces if n))

    def resolve(self, where, expr):
        if isinstance(expr, str):
            expr = parse_type(where, expr)
        name, args = expr.name, expr.args

        def types(count):
            if len(args) != count or not all(isinstance(a, TypeExpr) for a in args):
                where.fail(f"'{name}' takes {count} type(s): '{expr}'")
            return [self.resolve(where, a) for a in args]

        if name in SCALARS and not args:
            cpp, size, _ = SCALARS[name]
            return CppType(cpp, size, scalar=True)
        if name == "string" and not args:
            return CppType("std::string")
        if name == "bytes" and not args:
            return CppType("std::vector<std::uint8_t>")
        if name == "vector":
            (element,) = types(1)
            return CppType(f"std::vector<{element.cpp}>", named=element.named)
        if name == "map":
            key, value = types(2)
            return CppType(f"std::map<{key.cpp}, {value.cpp}>", named=key.named + value.named)
        if name == "array":
            if len(args) != 2 or not isinstance(args[0], TypeExpr) or \
                    not isinstance(args[1], int) or args[1] == 0:
                where.fail(f"an array is array<type, size>: '{expr}'")
            element = self.resolve(where, args[0])
            return CppType(f"std::array<{element.cpp}, {args[1]}>", named=element.named)
        if args:
            where.fail(f"'{name}' takes no arguments: '{expr}'")
        declared = self.lookup(where, name)
        target = declared.resolved()
        return CppType(declared.full, target.fixed, target.scalar, (declared,))

    def lookup(self, where, name):
        qualified = "::" in name
        candidates = [name.lstrip(":")] if qualified else [f"{n}::{name}" for n in self.namespaces]
        visible = self.model.visible(self.source)
        for full in candidates:
            declared = self.model.types.get(full)
            if declared is not None and declared.where.source in visible:
                return declared
        where.fail(f"unknown type '{name}'" + ("" if qualified else
                                                f" (looked in {', '.join(self.namespaces)})"))


def expand_members(where, entries, named):
    """Member lists: 'name: type', or only 'type' where members take no names. 'name: type * N'
    stands for N members name1 .. nameN, 'type * N' for N unnamed ones."""
    members = []
    for entry in entries:
        text, count = entry, None
        match = re.match(r"(.*?)\s*\*\s*(\d+)\s*\Z", entry)
        if match:
            text, count = match.group(1), int(match.group(2))
            if count == 0:
                where.fail(f"'{entry}' repeats nothing")
        if named:
            name, colon, text = text.partition(":")
            if not colon or text.startswith(":"):
                where.fail(f"'{entry}' is not 'name: type'")
            name = check_identifier(where, name.strip())
        else:
            name = None
            if ":" in text.replace("::", ""):
                where.fail(f"'{entry}' takes no member name")
        expr = parse_type(where, text)
        if count is None:
            members.append((name, expr))
        else:
            members.extend((name and f"{name}{i}", expr) for i in range(1, count + 1))
    return members


# --------------------------------------------------------------------------------------------
# Declared types

class Declared:
    """A named type: enumeration, alias, plain record or tag-length-value record."""

    def __init__(self, where, name, namespace):
        self.where, self.name, self.namespace = where, name, namespace
        self.full = f"{namespace}::{name}"
        self.header = None
        self.scope = None
        self._resolved, self._resolving = None, False

    def resolved(self):
        if self._resolved is None:
            if self._resolving:
                self.where.fail("the type contains itself")
            self._resolving = True
            self._resolved = self.resolve()
            self._resolving = False
        return self._resolved

    def resolve(self):
        return CppType(self.full)

    def dependencies(self):
        return []


class Enumeration(Declared):
    def __init__(self, where, name, namespace, table):
        super().__init__(where, name, namespace)
        self.underlying = table.get("type", str)
        if not SCALARS.get(self.underlying, (0, 0, False))[2]:
            where.fail("'type' of an enumeration is one of uint8 .. uint64, int8 .. int64")
        bits = SCALARS[self.underlying][1] * 8
        signed = self.underlying.startswith("int")
        low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
        self.values = table.get("values", dict, {})
        for key, value in self.values.items():
            check_identifier(where, key)
            if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= high:
                where.fail(f"value '{key}' does not fit {self.underlying}")

    def resolve(self):
        return CppType(self.full, SCALARS[self.underlying][1], scalar=True)


class Alias(Declared):
    def __init__(self, where, name, namespace, table):
        super().__init__(where, name, namespace)
        self.target = parse_type(where, table.get("type", str))

    def resolve(self):
        return self.scope.resolve(self.where, self.target)

    def dependencies(self):
        return list(self.resolved().named)


class Record(Declared):
    """A plain record: a 4-byte length, then its members in order."""

    def __init__(self, where, name, namespace, table):
        super().__init__(where, name, namespace)
        self.members = expand_members(where, table.texts("members", []), named=True)
        check_unique(where, [m for m, _ in self.members], "member")

    def resolve(self):
        self.typed = [(m, self.scope.resolve(self.where.child(f"member '{m}'"), e), None)
                      for m, e in self.members]
        return CppType(self.full)

    def dependencies(self):
        self.resolved()
        return [d for _, t, _ in self.typed for d in t.named]


FIXED_WIRE_TYPES = {1: 0, 2: 1, 4: 2, 8: 3}


class TlvRecord(Record):
    """A tag-length-value record: every member optional, with its data identifier and wire
    type. The wire type may be left out; it then follows from the member's type."""

    def __init__(self, where, name, namespace, table):
        Declared.__init__(self, where, name, namespace)
        self.members = []
        for place, member in named_entries(where, table.get("members", list), "member",
                                           required=("id", "name", "type"), optional=("wire",)):
            self.members.append((member.name(), member.number("id", 4096),
                                 member.number("wire", 8), parse_type(place, member.get(
                                     "type", str)), place))
        if not self.members:
            where.fail("a tag-length-value record needs members")
        check_unique(where, [m[0] for m in self.members], "member")
        check_unique(where, [m[1] for m in self.members], "data identifier")

    def resolve(self):
        self.typed = []
        for name, data_id, wire, expr, place in self.members:
            member_type = self.scope.resolve(place, expr)
            fitting = FIXED_WIRE_TYPES.get(member_type.fixed)
            if member_type.fixed and fitting is None:
                place.fail("no wire type carries this type")
            if wire is None:
                wire = 7 if fitting is None else fitting
            elif fitting is None and wire < 4:
                place.fail(f"wire type {wire} carries a fixed-size number, but {member_type.cpp} "
                           "is length-delimited (wire type 4 to 7)")
            elif fitting is not None and wire != fitting:
                place.fail(f"wire type {wire} does not carry {member_type.cpp} (wire type "
                           f"{fitting} does)")
            self.typed.append((name, member_type, (wire << 12) | data_id))
        return CppType(self.full)


TYPE_KINDS = {  # key in the file: (class, required keys, optional keys)
    "enum": (Enumeration, ("name", "type"), ("namespace", "values")),
    "alias": (Alias, ("name", "type"), ("namespace",)),
    "record": (Record, ("name",), ("namespace", "members")),
    "tlv": (TlvRecord, ("name", "members"), ("namespace",)),
}


# --------------------------------------------------------------------------------------------
# Application errors, interfaces, kinds

class ApplicationError:
    def __init__(self, where, name, data):
        table = Table(where, data, required=("id", "members"))
        self.where, self.name = where, check_identifier(where, name)
        self.id = table.number("id", 256)
        self.members = expand_members(where, table.texts("members"), named=True)
        if not self.members:
            where.fail("an application error needs a member")
        check_unique(where, [m for m, _ in self.members], "member")
        self.scope = None

    def typed(self):
        typed = [(m, self.scope.resolve(self.where.child(f"member '{m}'"), e))
                 for m, e in self.members]
        if len(typed) == 1 and typed[0][1].cpp == "std::vector<std::uint8_t>":
            self.where.fail("a single byte-vector member cannot be told apart from the error "
                            "payload; wrap it in a record")
        return typed


class Method:
    def __init__(self, where, table, raisable):
        self.where, self.name = where, table.name()
        self.stated_id = table.number("id", 0x8000)
        self.arguments = expand_members(where, table.texts("arguments", []), named=True)
        check_unique(where, [a for a, _ in self.arguments], "argument")
        self.output = [e for _, e in expand_members(where, table.texts("output", []), False)]
        self.raises = []
        for name in table.texts("raises", []):
            if name not in raisable:
                where.fail(f"raises '{name}', which is not among the interface's 'errors'")
            self.raises.append(raisable[name])
        check_unique(where, [e.id for e in self.raises], "error identifier")


class Field:
    def __init__(self, where, table):
        self.where, self.name = where, table.name()
        self.type = parse_type(where, table.get("type", str))
        self.stated_event = table.number("event", 0x8000)
        self.stated_get = table.number("get", 0x8000)
        self.stated_set = table.number("set", 0x8000)
        self.settable = self.stated_set is not None


class Event:
    def __init__(self, where, table):
        self.where, self.name = where, table.name()
        self.type = parse_type(where, table.get("type", str))
        self.stated_id = table.number("id", 0x8000)


INTERFACE_KEYS = (("name", "namespace", "description_word", "instances"),
                  ("errors", "method", "field", "event"))


class Interface:
    def __init__(self, model, where, data):
        table = Table(where, data, *INTERFACE_KEYS)
        self.name = table.name()
        self.where = where = Where(where.source, f"{where.item} '{self.name}'"
                                   if where.item == "interface" else
                                   f"{where.item} (interface '{self.name}')")
        table = Table(where, data, *INTERFACE_KEYS)
        self.namespace = check_namespace(where, table.get("namespace", str))
        self.full = f"{self.namespace}::{self.name}"
        self.header = self.namespace.replace("::", "/") + f"/{self.name}.h"
        self.stated_word = table.number("description_word", 1 << 32)
        self.instances = table.texts("instances")
        if not self.instances or not all(self.instances):
            where.fail("'instances' must name at least one instance")
        self.errors = [model.error(where, name) for name in table.texts("errors", [])]
        check_unique(where, [e.name for e in self.errors], "error")
        raisable = {e.name: e for e in self.errors}
        self.methods = [Method(place, entry, raisable) for place, entry in named_entries(
            where, table.get("method", list, []), "method", ("name", "id"),
            ("arguments", "output", "raises"))]
        self.fields = [Field(place, entry) for place, entry in named_entries(
            where, table.get("field", list, []), "field", ("name", "type", "event", "get"),
            ("set",))]
        self.events = [Event(place, entry) for place, entry in named_entries(
            where, table.get("event", list, []), "event", ("name", "type", "id"))]
        names = [m.name for m in self.errors + self.methods + self.fields + self.events]
        check_unique(where, names, "member")
        for name in names:
            if name in RESERVED_MEMBER_NAMES or name == self.name:
                where.fail(f"'{name}' is a name the generated classes use themselves")
        self.number()

    def number(self):
        """Methods in ASCII order of their names, then each field's Get and Set in ASCII order
        of the field names; plain events in name order, then the field notifiers."""
        self.methods.sort(key=lambda m: m.name)
        self.fields.sort(key=lambda f: f.name)
        self.events.sort(key=lambda e: e.name)
        checks = []
        for index, method in enumerate(self.methods):
            method.id = index
            checks.append((method.where, "method id", method.stated_id, index))
        next_id = len(self.methods)
        for field in self.fields:
            field.get, next_id = next_id, next_id + 1
            checks.append((field.where, "Get method id", field.stated_get, field.get))
            if field.settable:
                field.set, next_id = next_id, next_id + 1
                checks.append((field.where, "Set method id", field.stated_set, field.set))
        for index, event in enumerate(self.events):
            event.id = index
            checks.append((event.where, "event id", event.stated_id, index))
        for index, field in enumerate(self.fields, start=len(self.events)):
            field.event = index
            checks.append((field.where, "notifier event id", field.stated_event, index))
        self.word = (next_id << 16) | (len(self.events) + len(self.fields))
        checks.append((self.where, "description word", f"0x{self.stated_word:X}",
                       f"0x{self.word:X}"))
        for where, what, stated, computed in checks:
            if stated != computed:
                where.fail(f"{what} {stated} is stated, but the numbering rules give {computed}")


PLACEHOLDER = re.compile(r"\{(\w+)(?::([^{}]*))?\}")


class Kind:
    """An interface template. In its texts {param} (or {param:format}, a Python format such as
    04x) stands for a row's value; a text that is exactly $param is replaced by the row's value
    as it is (a list, a number). 'defaults' gives values for parameters a row may leave out."""

    def __init__(self, where, data):
        if not isinstance(data, dict):
            where.fail("expected a table")
        self.where = where
        self.defaults = data.get("defaults", {})
        if not isinstance(self.defaults, dict):
            where.fail("'defaults' must be a table")
        self.template = {k: v for k, v in data.items() if k != "defaults"}
        self.params = set()
        self.collect(self.template)

    def collect(self, value):
        if isinstance(value, dict):
            for entry in value.values():
                self.collect(entry)
        elif isinstance(value, list):
            for entry in value:
                self.collect(entry)
        elif isinstance(value, str):
            if value.startswith("$"):
                self.params.add(value[1:])
            self.params.update(m.group(1) for m in PLACEHOLDER.finditer(value))

    def instantiate(self, where, row):
        if not isinstance(row, dict):
            where.fail("a row is a table")
        for key in row:
            if key not in self.params:
                where.fail(f"'{key}' is not a parameter of {self.where.item}")
        values = {**self.defaults, **row}

        def value_of(param):
            if param not in values:
                where.fail(f"'{param}' is missing ({self.where.item} needs it)")
            return values[param]

        def replace(match):
            try:
                return format(value_of(match.group(1)), match.group(2) or "")
            except (ValueError, TypeError) as error:
                where.fail(f"cannot format '{match.group(0)}': {error}")

        def fill(value):
            if isinstance(value, dict):
                return {k: fill(v) for k, v in value.items()}
            if isinstance(value, list):
                return [fill(v) for v in value]
            if isinstance(value, str):
                if value.startswith("$"):
                    return copy.deepcopy(value_of(value[1:]))
                return PLACEHOLDER.sub(replace, value)
            return value

        return fill(self.template)


# --------------------------------------------------------------------------------------------
# Loading

FILE_KEYS = ("imports", "types_namespace", "types_header", "error", "kind", "interface", "table",
             *TYPE_KINDS)


class Source:
    """One description file: what it declares and which files it imports."""

    def __init__(self, path, shown):
        self.path, self.shown = path, shown
        self.imports, self.types, self.interfaces, self.errors = [], [], [], []
        self.types_header = None


class Model:
    def __init__(self, root=None):
        self.root = root
        self.sources, self.types, self.errors, self.kinds = {}, {}, {}, {}

    def visible(self, source):
        seen, pending = set(), [source]
        while pending:
            current = pending.pop()
            if current not in seen:
                seen.add(current)
                pending.extend(current.imports)
        return seen

    def error(self, where, name):
        error = self.errors.get(name)
        if error is None or error.where.source not in self.visible(where.source):
            where.fail(f"unknown application error '{name}'")
        return error

    def register(self, registry, key, value, where):
        if key in registry:
            where.fail(f"'{key}' is declared twice (also in {registry[key].where.source.shown})")
        registry[key] = value

    def load(self, path):
        path = os.path.abspath(path)
        if path in self.sources:
            return self.sources[path]
        source = Source(path, os.path.relpath(path, self.root) if self.root else path)
        top = Where(source)
        try:
            with open(path, "rb") as stream:
                data = tomllib.load(stream)
        except OSError as error:
            top.fail(f"cannot be read: {error.strerror}")
        except tomllib.TOMLDecodeError as error:
            top.fail(f"is not valid TOML: {error}")
        self.sources[path] = source
        table = Table(top, data, optional=FILE_KEYS)
        for name in table.texts("imports", []):
            imported = os.path.join(os.path.dirname(path), name)
            if not os.path.isfile(imported):
                top.child("imports").fail(f"'{name}' does not exist")
            source.imports.append(self.load(imported))

        for name, entry in table.get("error", dict, {}).items():
            where = top.child(f"error '{name}'")
            error = ApplicationError(where, name, entry)
            source.errors.append(error)
            self.register(self.errors, name, error, where)
        for name, entry in table.get("kind", dict, {}).items():
            where = top.child(f"kind '{name}'")
            self.register(self.kinds, check_identifier(where, name), Kind(where, entry), where)

        interfaces = table.get("interface", list, [])
        for index, entry in enumerate(interfaces):
            source.interfaces.append(Interface(self, top.child("interface"), entry))
        for index, entry in enumerate(table.get("table", list, [])):
            where = top.child(f"table {index + 1}")
            rows = Table(where, entry, required=("kind", "rows"))
            kind = self.kinds.get(rows.get("kind", str))
            if kind is None or kind.where.source not in self.visible(source):
                where.fail(f"unknown kind '{rows.get('kind', str)}'")
            for number, row in enumerate(rows.get("rows", list)):
                place = where.child(f"row {number + 1}")
                source.interfaces.append(Interface(self, place, kind.instantiate(place, row)))

        namespace = table.get("types_namespace", str)
        if namespace is None and len(source.interfaces) == 1:
            namespace = source.interfaces[0].namespace + "::datatypes"
        for key, (make, required, optional) in TYPE_KINDS.items():
            for where, entry in named_entries(top, table.get(key, list, []), key, required,
                                              optional):
                own = entry.get("namespace", str, namespace)
                if own is None:
                    where.fail("no namespace: give 'namespace' or the file's 'types_namespace'")
                declared = make(where, entry.name(), check_namespace(where, own), entry)
                declared.scope = Scope(self, source, [declared.namespace, namespace])
                source.types.append(declared)
                self.register(self.types, declared.full, declared, where)

        header = table.get("types_header", str)
        if header is None and source.types:
            if len(source.interfaces) == 1:
                header = source.interfaces[0].header
            elif not source.interfaces:
                header = (namespace or source.types[0].namespace).replace("::", "/") + ".h"
            else:
                top.fail("types of a file with several interfaces need a 'types_header'")
        source.types_header = header
        for declared in source.types:
            declared.header = header
        for error in source.errors:
            error.scope = Scope(self, source, [namespace])
        for interface in source.interfaces:
            interface.scope = Scope(self, source, [namespace, interface.namespace + "::datatypes",
                                                   interface.namespace])
        return source


# --------------------------------------------------------------------------------------------
# C++ text

def indent(lines, by=4):
    return [(" " * by + line) if line else "" for line in lines]


def member_functions(name, members):
    """for_each_member (both constnesses) and equality of a plain record."""
    lines = []
    for qualifier in ("", " const"):
        lines.append("template <class F>")
        lines.append(f"void for_each_member(F&&{' f' if members else ''}){qualifier} {{")
        lines.extend(f"    f({m});" for m in members)
        lines.append("}")
    return lines + equality(name, members)


def equality(name, members):
    compared = " && ".join(f"a.{m} == b.{m}" for m in members) or "true"
    parameters = f"const {name}& a, const {name}& b" if members else f"const {name}&, const {name}&"
    return [f"friend bool operator==({parameters}) {{ return {compared}; }}",
            f"friend bool operator!=(const {name}& a, const {name}& b) {{ return !(a == b); }}"]


def plain_record(name, members, flags):
    """A struct with value members, the given static flags, for_each_member and equality."""
    lines = [f"struct {name} {{"]
    lines += [f"    static constexpr bool {flag} = true;" for flag in flags] + [""]
    lines += [f"    {cpp} {member}{{}};" for member, cpp in members] + [""]
    lines += indent(member_functions(name, [m for m, _ in members]))
    return lines + ["};"]


def emit_type(declared):
    if isinstance(declared, Enumeration):
        values = [f"    {k} = {f'0x{v:X}' if v >= 0 else v}," for k, v in declared.values.items()]
        return [f"enum class {declared.name} : {SCALARS[declared.underlying][0]} {{"] + values + \
            ["};"]
    if isinstance(declared, Alias):
        return [f"using {declared.name} = {declared.resolved().cpp};"]
    declared.resolved()
    if not isinstance(declared, TlvRecord):
        return plain_record(declared.name, [(m, t.cpp) for m, t, _ in declared.typed],
                            ["someip_plain_record"])
    tags = ", ".join(f"0x{tag:04X}" for _, _, tag in declared.typed)
    lines = [f"struct {declared.name} {{"]
    lines += [f"    qm::com::optional<{t.cpp}> {m};" for m, t, _ in declared.typed]
    lines += [
        "",
        "    // Each member's wire type (bits 14..12) and data identifier (bits 11..0), in member",
        "    // order; built once, on first use.",
        "    static const std::vector<std::uint16_t>& get_tlv_tags() {",
        f"        static const std::vector<std::uint16_t> tags{{{tags}}};",
        "        return tags;",
        "    }",
    ]
    for qualifier in ("", " const"):
        lines += ["    template <class F>",
                  f"    void visit_tlv_member(std::size_t index, F&& f){qualifier} {{",
                  "        switch (index) {"]
        for index, (member, _, _) in enumerate(declared.typed):
            lines += [f"            case {index}:", f"                f({member});",
                      "                break;"]
        lines += ["            default:", "                break;", "        }", "    }"]
    lines += indent(equality(declared.name, [m for m, _, _ in declared.typed]))
    return lines + ["};"]


SERIALIZATION = "px::com::someip::serialization"


def emit_error(interface, error, typed):
    name = error.name
    parameters = ", ".join(f"{t.parameter()} {m}" for m, t in typed)
    initializers = ", ".join(f"m_{m}{{{m}}}" for m, _ in typed)
    lines = [
        f"class {name} : public px::com::Application_error_exception {{",
        "  public:",
        f"    static constexpr std::uint8_t error_id = {error.id};",
        "",
        f"    {'explicit ' if len(typed) == 1 else ''}{name}({parameters}) : {initializers} {{}}",
        "    // From the payload of an error reply; a payload too short for the members throws",
        "    // std::out_of_range.",
        f"    explicit {name}(const std::vector<std::uint8_t>& payload) {{",
        f"        {SERIALIZATION}::Deserializer in{{payload}};",
    ]
    lines += [f"        {SERIALIZATION}::deserialize(in, m_{m});" for m, _ in typed]
    lines += [
        "    }",
        "",
        f"    const char* what() const noexcept override {{ return \"{interface.name}::{name}::"
        f"{error.id}\"; }}",
        "    std::uint8_t error() const noexcept override { return error_id; }",
        f"    void serialize({SERIALIZATION}::Serializer& out) const override {{",
    ]
    lines += [f"        {SERIALIZATION}::serialize(out, m_{m});" for m, _ in typed]
    lines += ["    }", ""]
    lines += [f"    {t.parameter()} {m}() const noexcept {{ return m_{m}; }}" for m, t in typed]
    lines += ["", "  private:"] + [f"    {t.cpp} m_{m}{{}};" for m, t in typed] + ["};"]
    return lines


def emit_method(class_name, shown_name, method_id, arguments, output, raises):
    """A method class: identifier, name, argument types, Output and the rebuilding of its
    application errors. output is None for a method without result, a C++ type for a field's Get
    and Set, or the member types of an Output record."""
    lines = [
        f"class {class_name} {{",
        "  public:",
        f"    static constexpr std::uint16_t method_id = {method_id};",
        f"    static constexpr const char* name = \"{shown_name}\";",
        f"    using Arguments = std::tuple<{', '.join(t.cpp for t in arguments)}>;",
    ]
    if output is None:
        lines.append("    using Output = void;")
    elif isinstance(output, str):
        lines.append(f"    using Output = {output};")
    else:
        members = [(f"dataElement{i}", t.cpp) for i, t in enumerate(output, start=1)]
        lines += indent(plain_record("Output", members, ["someip_method_output",
                                                         "someip_plain_record"]))
    lines.append("")
    if not raises:
        return lines + [
            "    static std::exception_ptr GetApplicationErrorExceptionPtr(",
            "        std::uint8_t, const std::vector<std::uint8_t>&) {",
            "        return nullptr;",
            "    }",
            "};",
        ]
    lines += [
        "    // An error identifier the method does not declare, or a payload that does not hold",
        "    // the error, gives no application error: the caller reports a transport failure.",
        "    static std::exception_ptr GetApplicationErrorExceptionPtr(",
        "        std::uint8_t errorId, const std::vector<std::uint8_t>& payload) {",
        "        try {",
        "            switch (errorId) {",
    ]
    for error in raises:
        lines += [f"                case {error.name}::error_id:",
                  f"                    return std::make_exception_ptr({error.name}{{payload}});"]
    return lines + [
        "                default:",
        "                    return nullptr;",
        "            }",
        "        } catch (const std::out_of_range&) {",
        "            return nullptr;",
        "        }",
        "    }",
        "};",
    ]


def emit_interface(interface):
    name, uses = interface.name, set()

    def resolve(where, expr):
        result = interface.scope.resolve(where, expr)
        uses.update(result.named)
        return result

    body = [f"static constexpr const char* service_id = \"{interface.full}\";",
            f"static constexpr std::uint32_t description_word = 0x{interface.word:X};"]
    if len(interface.instances) == 1:
        body.append(f"static constexpr const char* default_instance = "
                    f"\"{interface.instances[0]}\";")
    instances = ", ".join(f'"{i}"' for i in interface.instances)
    body += [f"static constexpr std::array<const char*, {len(interface.instances)}> instances{{"
             f"{{{instances}}}}};", "", f"{name}() = delete;"]

    for error in interface.errors:
        typed = error.typed()
        uses.update(d for _, t in typed for d in t.named)
        body += [""] + emit_error(interface, error, typed)

    signatures = {}
    for method in interface.methods:
        arguments = [(a, resolve(method.where.child(f"argument '{a}'"), e))
                     for a, e in method.arguments]
        output = [resolve(method.where.child("output"), e) for e in method.output] or None
        signatures[method.name] = (arguments, output)
        body += [""] + emit_method(method.name, method.name, method.id,
                                   [t for _, t in arguments], output, method.raises)

    for field in interface.fields:
        value = resolve(field.where, field.type).cpp
        body += ["", f"class {field.name} {{", "  public:", f"    using value_type = {value};",
                 f"    static constexpr const char* name = \"{field.name}\";",
                 f"    static constexpr std::uint16_t notifier_id = {field.event};", ""]
        body += indent(emit_method("Get", f"{field.name}::Get", field.get, [], value, []))
        if field.settable:
            body += [""] + indent(emit_method("Set", f"{field.name}::Set", field.set,
                                              [resolve(field.where, field.type)], value, []))
        body += ["", "    class Notify {", "      public:", f"        using value_type = {value};",
                 f"        static constexpr const char* name = \"{field.name}\";",
                 f"        static constexpr std::uint16_t event_id = {field.event};", "    };",
                 "};"]

    for event in interface.events:
        value = resolve(event.where, event.type).cpp
        body += ["", f"class {event.name} {{", "  public:", f"    using value_type = {value};",
                 f"    static constexpr const char* name = \"{event.name}\";",
                 f"    static constexpr std::uint16_t event_id = {event.id};", "};"]

    lines = [f"class {name} {{", "  public:"] + indent(body) + ["};", ""]
    lines += emit_proxy(interface) + [""] + emit_skeleton(interface, signatures)
    return lines, uses


INTERNAL = "ara::com::internal"


def members_of(side, interface):
    """The field, event and method members of a proxy, or the field and event members of a
    skeleton, each named like the member it stands for."""
    kinds = [("Field", interface.fields), ("Event", interface.events)]
    if side == "proxy":
        kinds.append(("Method", interface.methods))
    return [f"    {INTERNAL}::{side}::{kind}<{interface.name}::{m.name}> {m.name}{{Port()}};"
            for kind, members in kinds for m in members]


def emit_proxy(interface):
    name = interface.name
    return [
        "namespace proxy {",
        "",
        f"class {name}Proxy : public {INTERNAL}::proxy::Proxy<{name}> {{",
        "  public:",
        "    using HandleType = px::com::Handle_type;",
        "",
        f"    explicit {name}Proxy(const HandleType& handle)",
        f"        : {INTERNAL}::proxy::Proxy<{name}>{{handle}} {{}}",
        "",
    ] + members_of("proxy", interface) + ["};", "", "}  // namespace proxy"]


def emit_skeleton(interface, signatures):
    name = interface.name
    lines = [
        "namespace skeleton {",
        "",
        f"class {name}Skeleton : public {INTERNAL}::skeleton::Skeleton<{name}> {{",
        "  public:",
        f"    {name}Skeleton(const qm::com::runtime::Instance_id& instance,",
        f"    {' ' * len(name)}         px::com::Method_call_processing_mode mode)",
        f"        : {INTERNAL}::skeleton::Skeleton<{name}>{{instance, mode}} {{}}",
        "    // No call may reach the method entries below once they are being torn down.",
        f"    ~{name}Skeleton() override {{ StopOfferService(); }}",
    ]
    virtuals, entries = [], []
    for method in interface.methods:
        arguments, output = signatures[method.name]
        result = "void" if output is None else f"{name}::{method.name}::Output"
        parameters = ", ".join(f"{t.parameter()} {a}" for a, t in arguments)
        virtuals.append(f"    virtual qm::com::Future<{result}> {method.name}({parameters}) = 0;")
        received = ", ".join(f"const {t.cpp}& {a}" for a, t in arguments)
        forwarded = ", ".join(a for a, _ in arguments)
        entries += [f"    {INTERNAL}::skeleton::Method<{name}::{method.name}> m_{method.name}{{",
                    f"        Port(), [this]({received}) {{ return {method.name}({forwarded}); "
                    "}};"]
    members = members_of("skeleton", interface)
    for group in (virtuals, members):
        if group:
            lines += [""] + group
    if entries:
        lines += ["", "  private:"] + entries
    return lines + ["};", "", "}  // namespace skeleton"]


INTERFACE_INCLUDES = [
    "<array>", "<cstddef>", "<cstdint>", "<exception>", "<map>", "<stdexcept>", "<string>",
    "<tuple>", "<vector>", "",
    '"ara/com/internal/proxy.h"', '"ara/com/internal/skeleton.h"', '"px/com/exceptions.h"',
    '"px/com/someip/serialization.h"', '"px/com/types.h"', '"qm/com/future.h"',
    '"qm/com/optional.h"', '"qm/com/runtime/instance_id.h"',
]
TYPE_INCLUDES = ["<array>", "<cstddef>", "<cstdint>", "<map>", "<string>", "<vector>", "",
                 '"qm/com/optional.h"']


def sort_types(types):
    """Declaration order: every type after the types of its own header that it names."""
    ordered, state = [], {}

    def visit(declared):
        if state.get(declared.full) == "visiting":
            declared.where.fail("the type contains itself")
        if declared.full not in state:
            state[declared.full] = "visiting"
            for dependency in declared.dependencies():
                if dependency.header == declared.header:
                    visit(dependency)
            state[declared.full] = "done"
            ordered.append(declared)

    for declared in types:
        visit(declared)
    return ordered


def namespace_block(namespace, lines):
    return [f"namespace {namespace} {{", ""] + lines + ["", f"}}  // namespace {namespace}", ""]


def render_header(source, header, types, interface):
    body, uses, group, namespace = [], set(), [], None
    for declared in sort_types(types):
        uses.update(declared.dependencies())
        if declared.namespace != namespace and group:
            body += namespace_block(namespace, group[:-1])
            group = []
        namespace = declared.namespace
        group += emit_type(declared) + [""]
    if group:
        body += namespace_block(namespace, group[:-1])
    includes = TYPE_INCLUDES
    if interface is not None:
        lines, interface_uses = emit_interface(interface)
        uses |= interface_uses
        body += namespace_block(interface.namespace, lines)
        includes = INTERFACE_INCLUDES
    others = sorted({d.header for d in uses if d.header != header})
    text = [f"// Generated by idl/generate.py from {source.shown}: change the description, not "
            "this file.", "#pragma once", ""]
    text += [f"#include {i}" if i else "" for i in includes]
    text += [""] + [f'#include "{h}"' for h in others] if others else []
    return "\n".join(text + [""] + body).rstrip("\n") + "\n"


def headers_of(source):
    """The headers of a description file: one per interface, and its types' header (the same
    as its interface's when it has only one)."""
    headers = {}
    for interface in source.interfaces:
        if interface.header in headers:
            interface.where.fail(f"a second interface for the header {interface.header}")
        headers[interface.header] = interface
    if source.types and source.types_header not in headers:
        headers[source.types_header] = None
    return {header: render_header(source, header, source.types if header ==
                                  source.types_header else [], interface)
            for header, interface in headers.items()}


# --------------------------------------------------------------------------------------------
# Run-time catalog: every interface with its members, identifiers and types as JSON, for tools
# that encode and decode by name (tdia-peer). Types are "uint8" .. "double", "string", "bytes",
# {"vector": T}, {"array": T, "size": N}, {"map": [K, V]}, or the full name of a declared type,
# described once under "types".

def describe_type(scope, where, expr, types):
    if isinstance(expr, str):
        expr = parse_type(where, expr)
    name, args = expr.name, expr.args
    if not args and (name in SCALARS or name in ("string", "bytes")):
        return name
    if name == "vector":
        return {"vector": describe_type(scope, where, args[0], types)}
    if name == "map":
        return {"map": [describe_type(scope, where, a, types) for a in args]}
    if name == "array":
        return {"array": describe_type(scope, where, args[0], types), "size": args[1]}
    declared = scope.lookup(where, name)
    if declared.full not in types:
        types[declared.full] = None  # placeholder: a record may name itself through a vector
        types[declared.full] = describe_declared(declared, types)
    return declared.full


def describe_declared(declared, types):
    here = declared.where
    if isinstance(declared, Enumeration):
        return {"enum": declared.underlying, "values": declared.values}
    if isinstance(declared, Alias):
        return {"alias": describe_type(declared.scope, here, declared.target, types)}
    declared.resolved()
    if isinstance(declared, TlvRecord):
        return {"tlv": [[name, tag, describe_type(declared.scope, place, expr, types)]
                        for (name, _, tag), (_, _, _, expr, place) in
                        zip(declared.typed, declared.members)]}
    return {"record": [[name, describe_type(declared.scope, here.child(f"member '{name}'"),
                                           expr, types)] for name, expr in declared.members]}


def describe_interface(interface, types):
    scope = interface.scope
    methods = []
    for method in interface.methods:
        methods.append({
            "name": method.name, "id": method.id,
            "arguments": [[a, describe_type(scope, method.where, e, types)]
                          for a, e in method.arguments],
            "output": [describe_type(scope, method.where, e, types) for e in method.output],
            "errors": [{"name": e.name, "id": e.id,
                        "members": [[m, describe_type(e.scope, e.where, t, types)]
                                    for m, t in e.members]} for e in method.raises],
        })
    fields = []
    for field in interface.fields:
        entry = {"name": field.name, "type": describe_type(scope, field.where, field.type, types),
                 "event": field.event, "get": field.get}
        if field.settable:
            entry["set"] = field.set
        fields.append(entry)
    events = [{"name": e.name, "type": describe_type(scope, e.where, e.type, types), "id": e.id}
              for e in interface.events]
    return {"service": interface.full, "word": interface.word,
            "instances": interface.instances, "methods": methods, "fields": fields,
            "events": events}


def catalog(descriptions, root=None):
    """The run-time catalog of every interface in the descriptions, as a C++ source that defines
    the JSON text as `extern const char tdia_interface_catalog[]`."""
    model = Model(root)
    wanted = [model.load(path) for path in descriptions]
    types, interfaces, seen = {}, [], set()
    for source in wanted:
        for interface in source.interfaces:
            if interface.full not in seen:
                seen.add(interface.full)
                interfaces.append(describe_interface(interface, types))
    text = json.dumps({"interfaces": interfaces, "types": types}, separators=(",", ":"),
                      sort_keys=True)
    shown = ", ".join(s.shown for s in wanted)
    return ("// Generated by idl/generate.py from the interface descriptions: change them, not "
            "this file.\n"
            f"// {shown}\n"
            "extern const char tdia_interface_catalog[];\n"
            f"const char tdia_interface_catalog[] = R\"catalog({text})catalog\";\n",
            sorted(model.sources))


# --------------------------------------------------------------------------------------------
# Command line

def generate(descriptions, root=None):
    """Reads the descriptions (and what they import); returns the headers they give by
    relative path, and the paths of every description file read."""
    model = Model(root)
    wanted = [model.load(path) for path in descriptions]
    for source in model.sources.values():
        for declared in source.types:
            declared.dependencies()
    outputs = {}
    for source in wanted:
        for header, text in headers_of(source).items():
            if header in outputs:
                Where(source).fail(f"the header {header} is also given by another description")
            outputs[header] = text
    return outputs, sorted(model.sources)


def dm_layout(interface, method):
    """How the Diagnostic Manager turns a method's reply into the bytes a tester reads: per
    output member its size when it is a number, 0 when it is a byte array or vector whose 4-byte
    length the wire puts first."""
    layout = []
    for expr in method.output:
        where = method.where.child("output")
        typed = interface.scope.resolve(where, expr)
        if typed.fixed:
            layout.append(typed.fixed)
        elif typed.cpp == "std::vector<std::uint8_t>" or \
                re.fullmatch(r"std::array<std::uint8_t, \d+>", typed.cpp):
            layout.append(0)
        else:
            where.fail(f"a tester cannot be answered the bytes of '{expr}'")
    return layout


DM_ITEM = re.compile(r"zul::services::diag::(d|r)_([0-9a-f]{4})\Z")


def dm_config(sources, settings):
    """The Diagnostic Manager's configuration: its settings as given, with one entry per data
    identifier and routine of the descriptions (their service, instance, method identifiers and
    reply layout, and the sessions and security level from the settings' defaults), the VIN
    source, the DTC monitors and the extended-data-record elements."""
    config = json.loads(json.dumps(settings))
    defaults = config.pop("defaults", {})
    dids, routines, monitors, elements = [], [], [], []
    for source in sources:
        for interface in source.interfaces:
            methods = {m.name: m for m in interface.methods}
            base = {"service": interface.full, "instance": interface.instances[0]}
            match = DM_ITEM.match(interface.namespace)
            if match and match.group(1) == "d" and "Read" in methods:
                entry = {"did": f"0x{match.group(2).upper()}", **base,
                         "read": methods["Read"].id, "cancel": methods["Cancel"].id,
                         "output": dm_layout(interface, methods["Read"])}
                dids.append({**entry, **defaults.get("data_identifier", {})})
            elif match and match.group(1) == "r" and "Start" in methods:
                entry = {"rid": f"0x{match.group(2).upper()}", **base,
                         "cancel": methods["Cancel"].id}
                for name, key in (("Start", "start"), ("Stop", "stop"),
                                  ("RequestResults", "results")):
                    if name in methods:
                        entry[key] = methods[name].id
                        entry[f"{key}_output"] = dm_layout(interface, methods[name])
                routines.append({**entry, **defaults.get("routine", {})})
            elif interface.full == "px::dm::doip::VINInformation":
                config["vin"] = {**base, "read": methods["Read"].id,
                                 "output": dm_layout(interface, methods["Read"])}
            elif interface.full == "px::dm::dem::DiagnosticMonitor":
                monitors.extend(interface.instances)
            elif interface.namespace.startswith("px::dm::data_element_") and "Read" in methods:
                for instance in interface.instances:
                    elements.append({"service": interface.full, "instance": instance,
                                     "read": methods["Read"].id,
                                     "output": dm_layout(interface, methods["Read"])})
    config["data_identifiers"] = sorted(dids, key=lambda e: int(e["did"], 16))
    config["routines"] = sorted(routines, key=lambda e: int(e["rid"], 16))
    config.setdefault("dtc", {})["monitors"] = sorted(monitors, key=int)
    elements.sort(key=lambda e: int(e["instance"]))
    for record in config["dtc"].get("extended_data_records", []):
        record["elements"] = [e for e in elements if e["instance"] in record.get("elements", [])]
    return json.dumps(config, indent=2) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as stream:
            if stream.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("descriptions", nargs="+", help="description files to generate")
    parser.add_argument("--out", help="directory of the generated headers; it belongs to the "
                        "generator: other .h files in it are removed")
    parser.add_argument("--root", help="files are named relative to this folder in messages")
    parser.add_argument("--stamp", help="file written after a successful run")
    parser.add_argument("--depfile", help="make-style list of the files read, for the build")
    parser.add_argument("--catalog", help="write the run-time catalog of the descriptions (a C++ "
                        "source) to this file instead of headers")
    parser.add_argument("--dm-config", help="also write the Diagnostic Manager's configuration "
                        "of these descriptions to this file")
    parser.add_argument("--dm-settings", help="the Diagnostic Manager's settings (JSON) that "
                        "--dm-config completes")
    args = parser.parse_args(argv)
    try:
        if args.catalog:
            text, read = catalog(args.descriptions, args.root)
            write_if_changed(args.catalog, text)
            outputs = {}
        else:
            outputs, read = generate(args.descriptions, args.root)
        if args.dm_config:
            with open(args.dm_settings, encoding="utf-8") as stream:
                settings = json.load(stream)
            model = Model(args.root)
            sources = [model.load(path) for path in args.descriptions]
            write_if_changed(args.dm_config, dm_config(sources, settings))
            read.append(os.path.abspath(args.dm_settings))
    except DescriptionError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    if args.out:
        for header, text in outputs.items():
            write_if_changed(os.path.join(args.out, header), text)
        for directory, _, names in os.walk(args.out):
            for name in names:
                relative = os.path.relpath(os.path.join(directory, name), args.out)
                if name.endswith(".h") and relative not in outputs:
                    os.remove(os.path.join(directory, name))
    if args.depfile:
        files = [os.path.abspath(__file__)] + read
        with open(args.depfile, "w", encoding="utf-8") as stream:
            stream.write(f"{args.stamp or args.depfile}: " +
                         " \\\n  ".join(f.replace(" ", "\\ ") for f in files) + "\n")
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as stream:
            stream.write("".join(f"{header}\n" for header in sorted(outputs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
