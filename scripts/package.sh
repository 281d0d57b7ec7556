#!/usr/bin/env bash
# Builds the release programs and the Debian package tavio-code_<version>_<arch>.deb; prints its
# path. Install it with: sudo apt install ./build/release/tavio-code_*.deb
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
if [ "${TAVIO_SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh; fi
cmake --preset release >/dev/null
cmake --build build/release
rm -f build/release/tavio-code_*.deb
(cd build/release && cpack -G DEB >/dev/null)
ls "$root"/build/release/tavio-code_*.deb
