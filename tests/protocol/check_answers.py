#!/usr/bin/python3
"""Checks the protocol's page and schema against the code and the answers.

Run with Debian's python3-jsonschema (a validator kept by others, not ours):
  check_answers.py SOURCE_DIR [ANSWERS_DIR]

- The refusal codes of src/protocol/refusal.h, of the schema's list and of
  the code table in docs/protocol.md are the same.
- Every example line of docs/protocol.md fits the schema: a request its
  command's request, a response the response.
- Every answer the system tests received (ANSWERS_DIR: the files of
  tests/support/answer_record_win.h) fits the schema of the answer to its
  request's command, or of any response when that is not known.
Exits 1 naming every line that does not fit.
"""
import json
import pathlib
import re
import sys

import jsonschema

COMMANDS = ("start_clash", "stop_clash", "get_status", "get_version", "get_log")


def validator(schema, name):
    sub = {"$schema": schema["$schema"], "$defs": schema["$defs"], "$ref": "#/$defs/" + name}
    return jsonschema.Draft202012Validator(sub)


def command_of(request_text):
    try:
        request = json.loads(request_text)
    except ValueError:
        return None
    if not isinstance(request, dict):
        return None
    command = None
    for key, value in request.items():  # keys match without regard to case; the last one counts
        if key.lower() == "command":
            command = value
    return command if command in COMMANDS else None


def table_codes(text):
    """The codes of the table headed "| Code |": the first cell of each of its rows."""
    codes, inside = set(), False
    for line in text.splitlines():
        if line.startswith("| Code |"):
            inside = True
        elif inside and not line.startswith("|"):
            break
        elif inside:
            cell = re.match(r"^\| `([a-z_]+)` \|", line)
            if cell:
                codes.add(cell.group(1))
    return codes


def main():
    source = pathlib.Path(sys.argv[1])
    answers_dir = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else None
    schema = json.loads((source / "docs/protocol.schema.json").read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    faults = []

    header = (source / "src/protocol/refusal.h").read_text()
    code_list = re.findall(r'\{RefusalCode::\w+, "([a-z_]+)"', header)
    schema_codes = schema["$defs"]["refusal"]["properties"]["code"]["enum"]
    page = (source / "docs/protocol.md").read_text()
    if not code_list:
        faults.append("no codes found in src/protocol/refusal.h")
    for where, codes in (("the schema", set(schema_codes)), ("docs/protocol.md's table", table_codes(page))):
        if codes != set(code_list):
            faults.append("%s lists %s, the code %s" % (where, sorted(codes), sorted(set(code_list))))

    response = validator(schema, "response")
    requests = {c: validator(schema, "request_" + c) for c in ("start_clash", "get_log")}
    plain_request = validator(schema, "request_without_payload")
    answers = {c: validator(schema, "answer_" + c) for c in COMMANDS}

    def check(v, text, where):
        try:
            value = json.loads(text)
        except ValueError as error:
            faults.append("%s: not JSON (%s): %s" % (where, error, text[:300]))
            return
        problems = sorted(v.iter_errors(value), key=lambda e: list(e.path))
        if problems:
            faults.append("%s: %s: %s" % (where, problems[0].message[:300], text[:300]))

    examples = 0
    for number, line in enumerate(page.splitlines(), 1):
        text = line.strip()
        if text.startswith('{"success":'):
            check(response, text, "docs/protocol.md:%d" % number)
            examples += 1
        elif text.startswith('{"command":'):
            command = command_of(text)
            check(requests.get(command, plain_request), text, "docs/protocol.md:%d" % number)
            examples += 1
    if examples == 0:
        faults.append("docs/protocol.md holds no example lines")

    received = 0
    if answers_dir is not None and answers_dir.is_dir():
        for path in sorted(answers_dir.glob("answers-*.jsonl")):
            for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                try:
                    record = json.loads(line)
                except ValueError as error:
                    faults.append("%s:%d: a record that is not JSON (%s)" % (path.name, number, error))
                    continue
                command = command_of(record["request"])
                check(answers[command] if command else response, record["answer"], "%s:%d" % (path.name, number))
                received += 1

    print("%d example lines of docs/protocol.md and %d answers the system tests received, checked against "
          "docs/protocol.schema.json" % (examples, received))
    for fault in faults:
        print("FAULT " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
