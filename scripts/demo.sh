#!/usr/bin/env bash
# Installs what is missing, builds, makes a sample encrypted "usb" image with generated key
# files, mounts it with orvel-fuse, lists it, reads a file, prints its free space with
# orvel-info, converts it to "mlc" with orvel-reencryptor, and unmounts.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

orvel_install_deps
orvel_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bin=$PWD/build

work=$(mktemp -d /tmp/orvel-demo.XXXXXX)
mnt=$work/mnt
fuse_pid=
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then
    fusermount -u "$mnt" || true
  elif [ -n "$fuse_pid" ]; then
    kill "$fuse_pid" 2>/dev/null || true  # never mounted: nothing would make it stop
  fi
  if [ -n "$fuse_pid" ]; then wait "$fuse_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== Making a sample usb image in $work"
"$bin/tests/orvel-make-sample" "$work" usb >/dev/null
image=$work/sample.img otp=$work/sample_otp.bin seeprom=$work/sample_seeprom.bin
mkdir -p "$mnt"

echo "== Mounting it with orvel-fuse"
"$bin/orvel-fuse" "$image" "$mnt" --type usb --otp "$otp" --seeprom "$seeprom" -f &
fuse_pid=$!
for _ in $(seq 100); do mountpoint -q "$mnt" && break; sleep 0.1; done
mountpoint -q "$mnt" || { echo "the mount did not come up" >&2; exit 1; }

echo "== ls -l of the mount (links are listed but cannot be followed)"
ls -l "$mnt" 2>/dev/null || true
echo "== ls -l $mnt/Docs"
ls -l "$mnt/Docs"
echo "== head -c 200 of README.md (read as readme.md: names are case-insensitive)"
head -c 200 "$mnt/readme.md" | od -A d -t x1 | head -4

echo "== Unmounting"
fusermount -u "$mnt"
wait "$fuse_pid" || true
fuse_pid=

echo "== orvel-info"
"$bin/orvel-info" --input "$image" --type usb --otp "$otp" --seeprom "$seeprom"

echo "== orvel-reencryptor: usb to mlc, into a new file"
# An mlc key is derived from the OTP file alone, so the usb image's OTP gives another key.
"$bin/orvel-reencryptor" --input "$image" --input-otp "$otp" --input-seeprom "$seeprom" \
  --output "$work/converted.img" --output-type mlc --output-otp "$otp" | tr '\r' '\n' | tail -n 2
"$bin/orvel-info" --input "$work/converted.img" --type mlc --otp "$otp" | head -n 3
echo "== Done"
