#!/usr/bin/env bash
# Renders the hicolor PNGs from tovarin.svg (needs rsvg-convert, from
# librsvg2-bin). The PNGs are committed, so a build needs no SVG renderer.
set -euo pipefail
cd "$(dirname "$0")"
for s in 16 22 24 32 48 64 128 256; do
  rsvg-convert -w "$s" -h "$s" tovarin.svg -o "tovarin-$s.png"
done
