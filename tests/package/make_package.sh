#!/bin/sh
# Builds the Debian package once, for the package tests that read it, and
# unpacks it beside: DIR/NAME.deb and DIR/root.
#   make_package.sh CPACK CONFIG DIR
set -eu
cpack=$1
config=$2
dir=$3
rm -rf "$dir"
mkdir -p "$dir"
"$cpack" --config "$config" -G DEB -B "$dir"
for deb in "$dir"/*.deb; do
  [ -f "$deb" ] || { echo "cpack wrote no .deb into $dir" >&2; exit 1; }
  dpkg-deb -x "$deb" "$dir/root"
done
