"""The docs name only what exists: every file that architecture.md's "Where each rule is written"
table points to, and every design note it cites."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"


def rule_table():
    text = (DOCS / "architecture.md").read_text()
    section = text[text.index("\n## Where each rule is written\n"):]
    section = section[:section.index("\n## ", 1)]
    return [line for line in section.splitlines() if line.startswith("| ") and "---" not in line][1:]


def test_every_path_in_the_rule_table_exists():
    files = [p.relative_to(ROOT).as_posix() for top in ("src", "docs", "tools", "tests", "bench")
             for p in (ROOT / top).rglob("*") if p.is_file()]
    named, missing = [], []
    for row in rule_table():
        where = row.split("|")[2]
        for path in re.findall(r"`([\w./-]+\.(?:hpp|cpp|py|md))`", where):
            named.append(path)
            if not any(f == path or f.endswith("/" + path) for f in files):
                missing.append(path)
        for link in re.findall(r"\]\(([^)#]+)", where):
            if not (DOCS / link).is_file():
                missing.append(link)
    assert len(named) >= 10 and missing == []


def test_every_design_note_the_rule_table_cites_exists():
    notes = set(re.findall(r"^(\d+)\. \*\*", (DOCS / "design-notes.md").read_text(), flags=re.M))
    cited = {n for row in rule_table() for group in re.findall(r"design notes? ([\d, and]+)", row)
             for n in re.findall(r"\d+", group)}
    assert cited and cited <= notes, cited - notes


def test_the_sections_that_this_page_names_exist():
    text = (DOCS / "architecture.md").read_text()
    headings = set(re.findall(r"^#+ (.+)$", text, flags=re.M))
    for row in rule_table():
        for title in re.findall(r'this page, "([^"]+)"', row):
            assert title in headings, title
