# What the package tests share, sourced by them: `check DESCRIPTION COMMAND...` runs the command quietly
# (what it says is shown when it fails) and counts it as passed or failed; `check_lintian PACKAGE` checks the package with Debian's lintian, which must
# find no error and no warning (what it says is shown); `checks_end` prints the count and fails when any
# check did.
passes=0
failures=0
check() {
  local what="$1" said; shift
  if said="$("$@" 2>&1)"; then
    echo "ok: $what"
    passes=$((passes + 1))
  else
    echo "FAILED: $what"
    [ -z "$said" ] || printf '%s\n' "$said" | tail -n 20
    failures=$((failures + 1))
  fi
}
check_lintian() {
  "$root/scripts/setup" lintian >&2
  local said status=0
  said="$(lintian --fail-on error,warning --pedantic --display-info --tag-display-limit 0 "$1" 2>&1)" || status=$?
  # It warns that it runs as root, which these throw-away machines do.
  said="$(grep -v 'running with root privileges' <<<"$said" || true)"
  check "lintian finds no error or warning" test "$status" -eq 0
  [ -z "$said" ] || printf '%s\n' "$said"
}
checks_end() {
  echo "package: $passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
