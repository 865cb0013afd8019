#!/usr/bin/env bash
# Prints the path of a CPython interpreter of the given major.minor version (default 3.12):
# pythonX.Y on PATH when it really is that version, otherwise the one that pyenv holds.
set -euo pipefail
want="${1:-3.12}"
check() { "$1" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$want'.split('.'))))" 2>/dev/null; }
if cand=$(command -v "python$want" 2>/dev/null) && check "$cand"; then
  echo "$cand"; exit 0
fi
if command -v pyenv >/dev/null 2>&1; then
  prefix=$(pyenv prefix "$want" 2>/dev/null || true)
  if [ -z "$prefix" ]; then
    # `pyenv prefix 3.12` wants an installed name; take the newest 3.12.x.
    prefix=$(pyenv root)/versions/$(pyenv versions --bare 2>/dev/null | grep -E "^${want//./\\.}(\.[0-9]+)?$" | sort -V | tail -n 1)
  fi
  if [ -x "$prefix/bin/python$want" ] && check "$prefix/bin/python$want"; then
    echo "$prefix/bin/python$want"; exit 0
  fi
fi
echo "no CPython $want found (neither python$want on PATH nor through pyenv)" >&2
exit 1
