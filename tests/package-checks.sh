# What the package tests share, sourced by them: `check DESCRIPTION COMMAND...` runs the command quietly and
# counts it as passed or failed; `checks_end` prints the count and fails when any check did.
passes=0
failures=0
check() {
  local what="$1"; shift
  if "$@" >/dev/null 2>&1; then
    echo "ok: $what"
    passes=$((passes + 1))
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
checks_end() {
  echo "package: $passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
