"""Copies the rows with a goal and the notes of bench/results.md into the README, between the
bench markers, so the README shows what the last `make bench` on this machine gave."""
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main() -> None:
    results = (ROOT / "bench" / "results.md").read_text().splitlines()
    machine = next(line for line in results if line.startswith("Machine:"))
    rows = [line for line in results if line.startswith("| ") and (line.endswith("| yes |") or line.endswith("| no |"))]
    notes = [line for line in results if line.startswith("- ")]
    block = "\n".join([
        "<!-- bench:start -->",
        f"The last run on this machine kind (the rows that carry a goal; `bench/results.md` has every",
        f"row and `bench/results.png` the chart). {machine}",
        "",
        "| operation | ns/op | peer | peer ns/op | ratio | goal | met |",
        "|---|---:|---|---:|---:|---|---|",
        *rows,
        "",
        *notes,
        "<!-- bench:end -->",
    ])
    readme = ROOT / "README.md"
    text = readme.read_text()
    start, end = text.index("<!-- bench:start -->"), text.index("<!-- bench:end -->") + len("<!-- bench:end -->")
    readme.write_text(text[:start] + block + text[end:])


if __name__ == "__main__":
    main()
