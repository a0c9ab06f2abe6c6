#!/usr/bin/env bash
# Keeps the layers apart: the shell knows nothing of the program, and of the tools only the ones that run
# during the build may use shell code. Prints every offending include and fails when there is one.
#   tools/check-layering.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# Tools that run while the program is built and may use shell code.
build_helpers='^tools/(acl-gen|embed-assets|icon-art|icon-pixels|icon-scale)/'

fail=0
report() { # rule, grep -n lines as file:line:text
  local hit
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    echo "layering: $1: $hit"
    fail=1
  done <<<"$2"
}

sources() { git ls-files -- "$@" | grep -E '\.(c|cc|cpp|h|hpp|hpp\.in|cpp\.in)$' || true; }

# A quoted or angled include of one of the given top folders.
includes_of() { # folder-regex, files...
  local folders=$1; shift
  [ $# -gt 0 ] || return 0
  grep -nHE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($folders)/" "$@" || true
}

mapfile -t shell_files < <(sources shell)
report "shell/ includes the program" "$(includes_of 'src|manifest|ui' "${shell_files[@]}")"

mapfile -t tool_files < <(sources tools | grep -vE "$build_helpers" || true)
report "a tool that is not a build helper includes shell/" "$(includes_of 'shell' "${tool_files[@]}")"

if [ "$fail" -ne 0 ]; then
  exit 1
fi
echo "layering: ok"
