# Shared by the package tests (sourced): counting checks, and where the
# package of this tree is.
failures=0
ok() { echo "ok: $*"; }
bad() { echo "FAILED: $*"; failures=$((failures + 1)); }
# expect DESCRIPTION COMMAND...: the command must succeed.
expect() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
# summary NAME: the closing line, and the status of the whole test.
summary() {
  if [ "$failures" -eq 0 ]; then echo "$1: all passed"; else echo "$1: $failures failed"; fi
  [ "$failures" -eq 0 ]
}

version=$(sed -n '1s/^kestrelmoor-agent (\([^)]*\)).*/\1/p' debian/changelog)
deb="dist/kestrelmoor-agent_${version}_amd64.deb"
