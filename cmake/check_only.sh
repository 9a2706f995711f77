#!/bin/sh
# Compiler launcher of the checking build: runs the compile CMake gives for
# its diagnostics only, then leaves an empty file at the object's name (after
# -o) so that ninja counts the source checked until it or a header changes.
out=
prev=
for a; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
case $out in
  *.gch) exec "$@" ;;  # the precompiled header itself is made for real
esac
"$@" -fsyntax-only || exit
[ -z "$out" ] || : >"$out"
