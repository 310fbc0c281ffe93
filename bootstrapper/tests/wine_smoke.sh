#!/usr/bin/env bash
# Runs the x86-64 build of the bootstrapper under wine64 in a throwaway prefix, with a stub
# msiexec that records its command line and opens the package as Windows Installer does: a
# fresh install and an upgrade, exit code passed on. The stub ends with 1620 (84 here) when
# the package could be opened for writing and 1619 (83) when it cannot open it itself.
# Usage: wine_smoke.sh <wine64> <build folder with Bootstrapper.exe and msiexec.exe> <product code>
set -euo pipefail
wine=$1 build=$2 code=$3
prefix=$(mktemp -d)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;msiexec.exe=n"
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$prefix"
}
trap cleanup EXIT

bounded() { timeout --kill-after=10 120 "$@"; }

wineserver=$(dirname "$wine")/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
# Our own server for this prefix, so that it is stopped by its PID.
"$wineserver" --persistent=5 &
server_pid=$!
bounded "$wine" wineboot --init >/dev/null 2>&1
sys=$prefix/drive_c/windows/system32
cp "$build/msiexec.exe" "$sys/msiexec.exe"
record_win='C:\msiexec-args.txt'
record=$prefix/drive_c/msiexec-args.txt
key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"

run() {  # run <exit code for the stub> <expected exit>; prints the recorded command line
  rm -f "$record"
  set +e
  ZAQ_STUB_RECORD=$record_win ZAQ_STUB_EXIT=$1 bounded "$wine" "$build/Bootstrapper.exe" /qn >/dev/null 2>&1
  local rc=$?
  set -e
  if [ "$rc" -ne "$2" ]; then echo "exit code $rc, expected $2"; exit 1; fi
  iconv -f UTF-16LE -t UTF-8 "$record"
}

fail=0
fresh=$(run 0 0) || { echo "fresh install: $fresh"; exit 1; }
case $fresh in
  'msiexec.exe /i "C:\users\'*'\Temp\qlxinstall80.msi" /l*v "C:\users\'*'\Temp\qlxinstall.log" /qn') ;;
  *) echo "fresh install: $fresh"; fail=1 ;;
esac

bounded "$wine" reg add "$key" /v VersionMajor /t REG_DWORD /d 9 /f /reg:64 >/dev/null 2>&1
bounded "$wine" reg add "$key" /v VersionMinor /t REG_DWORD /d 3 /f /reg:64 >/dev/null 2>&1
# Exit codes reach this side modulo 256.
upgrade=$(run 42 42) || { echo "upgrade: $upgrade"; exit 1; }
case $upgrade in
  *'/qn REINSTALLMODE=vamus REINSTALL=ALL MSIENFORCEUPGRADECOMPONENTRULES=1') ;;
  *) echo "upgrade: $upgrade"; fail=1 ;;
esac

WINEPREFIX=$prefix bounded "$wineserver" -k >/dev/null 2>&1 || true
wait "$server_pid" 2>/dev/null || true
server_pid=
[ "$fail" -eq 0 ] && echo "wine smoke: fresh install and upgrade passed"
exit "$fail"
