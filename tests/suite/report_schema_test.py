#!/usr/bin/python3
"""Validates report files against the report schema with a real validator:
one from a run of the built test_kestrel, the golden ones, hand-made ones,
and documents the schema must reject.

Usage: report_schema_test.py TEST_KESTREL SCHEMA GOLDEN_DIR
"""
import copy
import glob
import json
import os
import subprocess
import sys
import tempfile

import jsonschema

test_kestrel, schema_path, golden_dir = sys.argv[1:4]
with open(schema_path, encoding="utf-8") as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)

passed = failed = 0


def expect(valid, name, document):
    global passed, failed
    errors = list(validator.iter_errors(document))
    if (not errors) == valid:
        passed += 1
    else:
        failed += 1
        reason = errors[0].message if errors else "accepted"
        print(f"FAIL {name}: expected {'valid' if valid else 'rejected'}, got: {reason}")


with tempfile.TemporaryDirectory() as work:
    subprocess.run([test_kestrel], cwd=work, check=True, stdout=subprocess.DEVNULL)
    (report_path,) = glob.glob(os.path.join(work, "kestrel_test_report_*.json"))
    with open(report_path, encoding="utf-8") as f:
        real = json.load(f)
expect(True, "report of a real run", real)

for path in sorted(glob.glob(os.path.join(golden_dir, "report_*.json"))):
    with open(path, encoding="utf-8") as f:
        expect(True, os.path.basename(path), json.load(f))

hand_made = copy.deepcopy(real)
hand_made["performance_metrics"] = None
hand_made["test_categories"] = hand_made["test_categories"][:1]
expect(True, "metrics null, one category", hand_made)


def altered(change):
    document = copy.deepcopy(real)
    change(document)
    return document


rejected = {
    "total_tests as text": lambda d: d["summary"].update(total_tests="30"),
    "unknown member at the top": lambda d: d.update(extra=1),
    "unknown member in a category": lambda d: d["test_categories"][0].update(note=""),
    "unknown member in the metrics": lambda d: d["performance_metrics"].update(p99=1),
    "unknown category key": lambda d: d["test_categories"][0].update(category="timing"),
    "success rate above 100": lambda d: d["summary"].update(success_rate=100.5),
    "missing validation flag": lambda d: d["validation_summary"].pop("quantum_validation"),
    "numeric timestamp": lambda d: d.update(timestamp=int(d["timestamp"])),
    "flag as text": lambda d: d["system_info"].update(tsc_support="true"),
}
for name, change in rejected.items():
    expect(False, name, altered(change))

print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
