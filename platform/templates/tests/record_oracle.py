#!/usr/bin/python3
"""Fills in the expected results of oracle_cases.json with Jinja2 (Debian's python3-jinja2).

Run after adding or changing a case:  /usr/bin/python3 record_oracle.py oracle_cases.json
Each case has "template" and "context"; "newline" (optional) selects Jinja2's newline_sequence for
templates written with CRLF line breaks, because Jinja2 rewrites every line break to that sequence
while our engine keeps the bytes as written. Results go to "expect" (the rendered text) or
"expect_error" ("syntax" or "render").
"""
import json
import sys

import jinja2

path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    cases = json.load(f)
for case in cases:
    case.pop("expect", None)
    case.pop("expect_error", None)
    env = jinja2.Environment(keep_trailing_newline=True, newline_sequence=case.get("newline", "\n"))
    try:
        template = env.from_string(case["template"])
    except jinja2.TemplateSyntaxError:
        case["expect_error"] = "syntax"
        continue
    try:
        case["expect"] = template.render(**case.get("context", {}))
    except Exception:  # every failure while rendering
        case["expect_error"] = "render"
with open(path, "w", encoding="utf-8") as f:
    json.dump(cases, f, ensure_ascii=False, indent=1)
    f.write("\n")
