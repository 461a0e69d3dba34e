#!/usr/bin/env bash
# The layer check rejects an include that reaches up the layer order and passes the real tree.
set -u
check="$1"; fixture="$2"; tree="$3"
out="$("$check" "$fixture" 2>&1)"; rc=$?
[ $rc -eq 1 ] || { echo "FAIL: fixture exit $rc, want 1"; echo "$out"; exit 1; }
want='server/Listener.cpp:4: layer '"'"'server'"'"' includes "app/WebController.h" from layer '"'"'app'"'"' above it'
grep -qxF "$want" <<<"$out" || { echo "FAIL: missing line: $want"; echo "$out"; exit 1; }
[ "$(grep -c 'above it$' <<<"$out")" -eq 1 ] || { echo "FAIL: only the one include is wrong"; echo "$out"; exit 1; }
out="$("$check" "$tree" 2>&1)"; rc=$?
[ $rc -eq 0 ] || { echo "FAIL: the source tree breaks the layer order"; echo "$out"; exit 1; }
echo "check-layers: fixture rejected, tree accepted"
