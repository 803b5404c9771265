#!/usr/bin/python3
"""Validates the agent's reports and state files against the JSON Schemas in schema/.

Documents come from files given as arguments (each one JSON document), from
the output of `kestrelmoor-agent check` (--check-output FILE: the indented
documents one after the other; "-" reads standard input) and from the log of
tests/receiver.py (--receiver-log FILE: one request per line, the gunzipped
report in "body"). Each document is checked against the schema that its "type"
member names (heartbeat, rollup, event, inventory); a file named inventory.json
or webroot.json is taken for that state file; --schema NAME (a file name in the
schema directory without .schema.json) overrides both.

One line per failure goes to standard output: the document, the JSON path of
the offending value and the message; then the number of documents checked per
schema. --coverage adds, per schema, the members that the schema describes
against those the documents held, and the values seen of each enumeration.

Exit status: 0 when every document is valid, 1 when one is not, 2 for unusable
arguments or input, 77 when the jsonschema module is missing (install the
python3-jsonschema package).
"""

import argparse
import collections
import json
import os
import re
import sys
import urllib.parse

EXIT_INVALID = 1
EXIT_USAGE = 2
EXIT_NO_JSONSCHEMA = 77

REPORT_TYPES = ("heartbeat", "rollup", "event", "inventory")
STATE_FILES = {"inventory.json": "inventory-state", "webroot.json": "webroot-state", "status.json": "status-state"}
DEFAULT_SCHEMA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "schema")
SUFFIX = ".schema.json"
MESSAGE_LIMIT = 300  # a message quoting a large value is cut

try:
    import jsonschema
except ImportError:
    jsonschema = None


class Usage(Exception):
    """An argument or input that cannot be used at all."""


class Document:
    def __init__(self, label, value, file_name=None):
        self.label = label
        self.value = value
        self.file_name = file_name  # base name of the file it came from, for state files


class Failure:
    def __init__(self, label, path, message):
        self.label = label
        self.path = path
        self.message = message

    def __str__(self):
        return "%s: %s: %s" % (self.label, self.path, self.message)


# ---- Schemas --------------------------------------------------------------------------


class Schemas:
    """Every schema of a directory, by name and by $id, with a validator per name."""

    def __init__(self, directory):
        self.directory = directory
        self.by_name = {}
        self.by_id = {}
        try:
            names = sorted(os.listdir(directory))
        except OSError as e:
            raise Usage("schema directory %s: %s" % (directory, e.strerror))
        for file_name in names:
            if not file_name.endswith(SUFFIX):
                continue
            path = os.path.join(directory, file_name)
            try:
                with open(path, encoding="utf-8") as f:
                    schema = json.load(f)
            except (OSError, ValueError) as e:
                raise Usage("%s: %s" % (path, e))
            name = file_name[: -len(SUFFIX)]
            self.by_name[name] = schema
            self.by_id[schema.get("$id", file_name)] = schema
        self._validators = {}

    def validator(self, name):
        if name not in self._validators:
            schema = self.by_name[name]
            cls = jsonschema.validators.validator_for(schema, default=jsonschema.Draft202012Validator)
            cls.check_schema(schema)
            self._validators[name] = self._make(cls, schema)
        return self._validators[name]

    def _make(self, cls, schema):
        # jsonschema from 4.18 on resolves references through `referencing`;
        # Debian 12 has 4.10, which takes a RefResolver with a store.
        try:
            import referencing
            import referencing.jsonschema
        except ImportError:
            resolver = jsonschema.RefResolver.from_schema(schema, store=dict(self.by_id))
            return cls(schema, resolver=resolver)
        registry = referencing.Registry().with_resources(
            (uri, referencing.Resource.from_contents(s, default_specification=referencing.jsonschema.DRAFT202012))
            for uri, s in self.by_id.items()
        )
        return cls(schema, registry=registry)

    def resolve(self, base, ref):
        """The schema that `ref` names, seen from the schema whose id is `base`, and its own base."""
        url, _, fragment = urllib.parse.urljoin(base, ref).partition("#")
        schema = self.by_id[url]
        node = schema
        for token in fragment.split("/")[1:] if fragment else []:
            token = urllib.parse.unquote(token).replace("~1", "/").replace("~0", "~")
            node = node[int(token)] if isinstance(node, list) else node[token]
        return node, url


# ---- Reading documents ----------------------------------------------------------------


def read_text(path):
    try:
        if path == "-":
            return sys.stdin.read()
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise Usage("%s: %s" % (path, e))


def from_file(path, failures):
    try:
        value = json.loads(read_text(path))
    except ValueError as e:
        failures.append(Failure(path, "$", "not JSON: %s" % e))
        return []
    return [Document(path, value, os.path.basename(path))]


def from_check_output(path, failures):
    """The indented documents that `check` prints, one after the other."""
    text = read_text(path)
    decoder = json.JSONDecoder()
    docs = []
    at = 0
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at == len(text):
            return docs
        try:
            value, at = decoder.raw_decode(text, at)
        except ValueError as e:
            failures.append(Failure("%s#%d" % (path, len(docs) + 1), "$", "not JSON: %s" % e))
            return docs
        docs.append(Document("%s#%d" % (path, len(docs) + 1), value))


def from_receiver_log(path, failures, skipped):
    """The reports of a receiver log; requests that carried no whole body are counted in `skipped`."""
    docs = []
    for number, line in enumerate(read_text(path).splitlines(), 1):
        if not line.strip():
            continue
        label = "%s:%d" % (path, number)
        try:
            entry = json.loads(line)
        except ValueError as e:
            failures.append(Failure(label, "$", "log line is not JSON: %s" % e))
            continue
        # A body that broke off, did not decompress or is no text is the
        # delivery's matter, and the tests that provoke it look at it there.
        if entry.get("body_short") or entry.get("body_gzip_ok") is False or entry.get("body_base64"):
            skipped[0] += 1
            continue
        body = entry.get("body", "")
        if not body:
            skipped[0] += 1
            continue
        try:
            docs.append(Document(label, json.loads(body)))
        except ValueError as e:
            failures.append(Failure(label, "$", "body is not JSON: %s" % e))
    return docs


# ---- Validation -----------------------------------------------------------------------


def json_path(steps):
    out = "$"
    for step in steps:
        if isinstance(step, int):
            out += "[%d]" % step
        elif re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", step):
            out += "." + step
        else:
            out += "[%s]" % json.dumps(step)
    return out


def shorten(message):
    return message if len(message) <= MESSAGE_LIMIT else message[: MESSAGE_LIMIT - 1] + "…"


def explain(error):
    """(path, message) pairs that tell why a value failed. For an anyOf or
    oneOf, the errors of the one alternative that got furthest into the value
    (a list whose items fail, not the null beside it); when none did, one line
    naming what each alternative wanted."""
    if error.validator not in ("anyOf", "oneOf") or not error.context:
        return [(list(error.absolute_path), error.message)]
    branches = collections.OrderedDict()
    for sub in error.context:
        branches.setdefault(sub.relative_schema_path[0], []).extend(explain(sub))
    depth = len(error.absolute_path)
    deepest = max(max(len(path) for path, _ in found) for found in branches.values())
    furthest = [found for found in branches.values() if max(len(path) for path, _ in found) == deepest]
    if deepest > depth and len(furthest) == 1:
        return furthest[0]
    wanted = "; ".join(found[0][1] for found in branches.values())
    return [(list(error.absolute_path), "matches no alternative: " + wanted)]


def schema_for(doc, forced):
    if forced:
        return forced
    value = doc.value
    if isinstance(value, dict) and isinstance(value.get("type"), str):
        return value["type"] if value["type"] in REPORT_TYPES else None
    return STATE_FILES.get(doc.file_name)


def validate(doc, name, schemas, failures):
    found = False
    for error in sorted(schemas.validator(name).iter_errors(doc.value), key=lambda e: list(map(str, e.absolute_path))):
        found = True
        for path, message in explain(error):
            failures.append(Failure(doc.label, json_path(path), shorten(message)))
    return not found


# ---- Coverage ---------------------------------------------------------------------------


class Expansion:
    """What applies at one place of a document: the properties, map values and
    items of every schema reachable there through $ref, allOf, anyOf, oneOf,
    then and else, with the enumerations met on the way."""

    def __init__(self, schemas, nodes):
        self.properties = collections.OrderedDict()  # name to [(schema, base, conditional)]
        self.forbidden = set()  # members given the schema false
        self.values = []  # each an enumeration that applies
        self.maps = []  # schemas of map values (additionalProperties, patternProperties)
        self.items = []  # schemas of array items
        self.described = False
        required_consts = []
        for schema, base, conditional in self._walk(schemas, nodes):
            self.described = True
            for name, sub in schema.get("properties", {}).items():
                if sub is False:
                    self.forbidden.add(name)
                else:
                    self.properties.setdefault(name, []).append((sub, base, conditional))
            for key in ("additionalProperties", "unevaluatedProperties"):
                if isinstance(schema.get(key), dict):
                    self.maps.append((schema[key], base, conditional))
            for sub in schema.get("patternProperties", {}).values():
                self.maps.append((sub, base, conditional))
            if isinstance(schema.get("items"), dict):
                self.items.append((schema["items"], base, conditional))
            for sub in schema.get("prefixItems", []):
                self.items.append((sub, base, conditional))
            if isinstance(schema.get("enum"), list):
                self.values.append(set(map(json.dumps, schema["enum"])))
            if "const" in schema and not conditional:
                required_consts.append(json.dumps(schema["const"]))
        # A const that always applies narrows an enumeration met beside it
        # (the header's type beside the one each report pins).
        if self.values:
            union = set().union(*self.values)
            for const in required_consts:
                union &= {const}
            self.values = union
        else:
            self.values = set()

    @staticmethod
    def _walk(schemas, nodes):
        todo = list(nodes)
        seen = set()
        while todo:
            schema, base, conditional = todo.pop()
            if not isinstance(schema, dict) or (id(schema), base) in seen:
                continue
            seen.add((id(schema), base))
            base = schema.get("$id", base)
            yield schema, base, conditional
            if "$ref" in schema:
                target, target_base = schemas.resolve(base, schema["$ref"])
                todo.append((target, target_base, conditional))
            for sub in schema.get("allOf", []):
                todo.append((sub, base, conditional))
            for key in ("anyOf", "oneOf"):
                for sub in schema.get(key, []):
                    todo.append((sub, base, True))
            for key in ("then", "else"):
                if key in schema:
                    todo.append((schema[key], base, True))
            for sub in schema.get("dependentSchemas", {}).values():
                todo.append((sub, base, True))


class Coverage:
    def __init__(self, schemas):
        self.schemas = schemas
        self.documents = collections.Counter()
        self.seen = collections.defaultdict(set)  # schema name to member paths
        self.undescribed = collections.defaultdict(set)
        self.values = collections.defaultdict(lambda: collections.defaultdict(set))  # name, path to values

    def root(self, name):
        schema = self.schemas.by_name[name]
        return [(schema, schema.get("$id", name + SUFFIX), False)]

    def described(self, name):
        """Member paths the schema describes, and enumerations with more than one value by path."""
        members, values = set(), {}
        stack = [("", self.root(name), 0)]
        while stack:
            path, nodes, depth = stack.pop()
            here = Expansion(self.schemas, nodes)
            if len(here.values) > 1:
                values[path] = here.values
            if depth > 32:  # no schema here nests that deep; a cycle would
                continue
            for member, subs in here.properties.items():
                child = join(path, member)
                members.add(child)
                stack.append((child, subs, depth + 1))
            if here.maps:
                child = join(path, "*")
                members.add(child)
                stack.append((child, here.maps, depth + 1))
            if here.items:
                stack.append((path + "[]", here.items, depth + 1))
        return members, values

    def add(self, name, value):
        self.documents[name] += 1
        self._walk(name, value, "", self.root(name))

    def _walk(self, name, value, path, nodes):
        here = Expansion(self.schemas, nodes) if nodes else None
        if here and len(here.values) > 1 and not isinstance(value, (dict, list)):
            self.values[name][path].add(json.dumps(value))
        if isinstance(value, dict):
            for member, sub in value.items():
                subs = here.properties.get(member) if here else None
                if subs:
                    child = join(path, member)
                elif here and here.maps and member not in here.forbidden:
                    child, subs = join(path, "*"), here.maps
                else:
                    child, subs = join(path, member), None
                    self.undescribed[name].add(child)
                self.seen[name].add(child)
                self._walk(name, sub, child, subs)
        elif isinstance(value, list):
            for item in value:
                self._walk(name, item, path + "[]", here.items if here else None)

    def report(self, out):
        for name in sorted(self.documents):
            members, values = self.described(name)
            seen = self.seen[name] - self.undescribed[name]
            print(
                "coverage %s: %d members described, %d of them seen in %d documents"
                % (name, len(members), len(seen & members), self.documents[name]),
                file=out,
            )
            print("  not seen: %s" % (", ".join(sorted(members - seen)) or "none"), file=out)
            print("  seen but not described: %s" % (", ".join(sorted(self.undescribed[name])) or "none"), file=out)
            for path in sorted(values):
                got = self.values[name].get(path, set())
                print(
                    "  values of %s: %d of %d seen (%s); not seen: %s"
                    % (
                        path,
                        len(got & values[path]),
                        len(values[path]),
                        ", ".join(sorted(got)) or "none",
                        ", ".join(sorted(values[path] - got)) or "none",
                    ),
                    file=out,
                )


def join(path, member):
    return member if not path else path + "." + member


# ---- Command line -------------------------------------------------------------------------


def run(argv, out=sys.stdout):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*", metavar="FILE", help="a JSON document (report or state file)")
    parser.add_argument("--check-output", action="append", default=[], metavar="FILE",
                        help="what `kestrelmoor-agent check` printed on standard output ('-': standard input)")
    parser.add_argument("--receiver-log", action="append", default=[], metavar="FILE",
                        help="the log of tests/receiver.py")
    parser.add_argument("--schema", metavar="NAME", help="validate every document against schema/NAME.schema.json")
    parser.add_argument("--schema-dir", default=DEFAULT_SCHEMA_DIR, metavar="DIR")
    parser.add_argument("--coverage", action="store_true", help="list the members described against those seen")
    args = parser.parse_args(argv)

    if jsonschema is None:
        print("the jsonschema module is missing (Debian: apt-get install python3-jsonschema)", file=sys.stderr)
        return EXIT_NO_JSONSCHEMA
    if not (args.files or args.check_output or args.receiver_log):
        parser.print_usage(sys.stderr)
        print("nothing to validate", file=sys.stderr)
        return EXIT_USAGE
    try:
        schemas = Schemas(os.path.normpath(args.schema_dir))
        if args.schema and args.schema not in schemas.by_name:
            raise Usage("no schema %s%s in %s" % (args.schema, SUFFIX, schemas.directory))
        failures = []
        skipped = [0]
        docs = []
        for path in args.files:
            docs += from_file(path, failures)
        for path in args.check_output:
            docs += from_check_output(path, failures)
        for path in args.receiver_log:
            docs += from_receiver_log(path, failures, skipped)
    except Usage as e:
        print(e, file=sys.stderr)
        return EXIT_USAGE

    checked = collections.Counter()
    coverage = Coverage(schemas) if args.coverage else None
    for doc in docs:
        name = schema_for(doc, args.schema)
        if name is None:
            kind = doc.value.get("type") if isinstance(doc.value, dict) else None
            failures.append(Failure(doc.label, "$", "no schema for this document (type %s)" % json.dumps(kind)))
            continue
        checked[name] += 1
        validate(doc, name, schemas, failures)
        if coverage:
            coverage.add(name, doc.value)

    for failure in failures:
        print(failure, file=out)
    counts = ", ".join("%d %s" % (checked[name], name) for name in sorted(checked)) or "no documents"
    extra = "; %d requests without a whole body left out" % skipped[0] if skipped[0] else ""
    print("checked %s%s: %d failures" % (counts, extra, len(failures)), file=out)
    if coverage:
        coverage.report(out)
    return EXIT_INVALID if failures else 0


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
