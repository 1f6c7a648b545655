#!/bin/sh
# Checks one file of the installed system with the validator that the desktop or Debian uses
# for it. Any complaint fails, also those that the tool itself lets pass. Exits 77 (CTest:
# skipped) when the tool is not installed; scripts/install-deps installs them all.
set -u
kind=$1
file=$2

need() {
  if ! command -v "$1" >/dev/null 2>&1; then
    echo "$1 is not installed: skipped"
    exit 77
  fi
}

# Runs the command; passes when it succeeds without a word on either stream.
silent() {
  output=$("$@" 2>&1)
  status=$?
  if [ "$status" -ne 0 ] || [ -n "$output" ]; then
    printf '%s\n' "$output"
    echo "failed: $* (status $status)"
    exit 1
  fi
}

case "$kind" in
  desktop)
    need desktop-file-validate
    silent desktop-file-validate "$file"
    ;;
  metainfo)
    need appstreamcli
    # --strict fails on warnings and infos too; pedantic hints are only shown.
    appstreamcli validate --no-net --strict --pedantic --explain "$file"
    ;;
  unit)
    need systemd-analyze
    # A user manager's view, without one running; the man page is not installed here.
    runtime=$(mktemp -d)
    trap 'rm -rf "$runtime"' EXIT
    XDG_RUNTIME_DIR=$runtime silent systemd-analyze --user --man=no verify "$file"
    ;;
  man)
    need man
    # What lintian runs: groff's warnings about the page, on standard error.
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
      man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
      printf '%s\n' "$warnings"
      exit 1
    fi
    ;;
  *)
    echo "validate.sh: unknown kind $kind" >&2
    exit 2
    ;;
esac
