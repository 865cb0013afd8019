"""One line for a wheel from `auditwheel show --json` on stdin: its platform tag and the shared
libraries outside the wheel that it needs (auditwheel's own report repeats advice for each)."""
import json
import sys

report = json.load(sys.stdin)
libs = ", ".join(report.get("external_libs", {})) or "none"
print(f"{report['wheel']}: {report['overall_tag']}; external libraries: {libs}")
