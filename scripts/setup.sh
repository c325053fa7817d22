#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on a fresh
# Debian 12 machine. Idempotent: each step checks whether its result is already
# present, so a second run on a ready machine takes a few seconds.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="${MORVANE_DEPS_DIR:-$root/build/deps}"
mkdir -p "$deps"

log() { printf '[setup] %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

# Every temporary folder made below is removed on the way out, failure or not.
tmp_dirs=()
cleanup() { local d; for d in "${tmp_dirs[@]}"; do rm -rf "$d"; done; }
trap cleanup EXIT
# Sets tmp to a new folder (not through $(...), whose subshell would lose the list).
new_tmp() { tmp="$(mktemp -d)"; tmp_dirs+=("$tmp"); }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null 2>&1; then
  die "not running as root and sudo is not installed: run ./dev setup as root, or install sudo"
fi
# Node and npm come with the machine; the ONNX Runtime library and the page's
# packages come from the npm registry.
for tool in node npm; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed: install Node.js 20 with npm, then run ./dev setup again"
done

# Debian packages: compilers and build tools, libraries, outside tools used at
# run time and by the tests (ExifTool, FFmpeg, heif-enc, dwebp, b3sum, vips, strace,
# djpeg for regenerating the golden hash table,
# mkfs from e2fsprogs, trash-list from trash-cli for the Trash tests), the
# Python ONNX package that generates the stand-in models, WebKitGTK with
# a virtual X server for the desktop's window and its tests, and a private
# session bus with a Python stand-in file manager for the reveal tests,
# and the validators of the agent's service files (systemd-analyze from
# systemd, desktop-file-validate).
debian_packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev sqlite3 libblkid-dev librust-blake3-dev
  libjpeg62-turbo-dev libpng-dev libtiff-dev libgif-dev libwebp-dev libheif-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libssl-dev openssl libcpp-httplib-dev libcurl4-openssl-dev
  nlohmann-json3-dev libcli11-dev libfmt-dev libbrotli-dev brotli libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libimage-exiftool-perl ffmpeg libheif-examples webp b3sum libvips-tools
  python3 python3-numpy python3-onnx python3-grpcio python3-h2 faketime
  dpkg-dev util-linux iproute2 strace e2fsprogs libjpeg-turbo-progs
  trash-cli
  libwebkit2gtk-4.1-dev xvfb xauth libx11-dev libxtst-dev
  dbus-daemon python3-dbus python3-gi
  systemd desktop-file-utils
)

missing=()
for p in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# BLAKE3: the official C implementation, shipped as sources inside Debian's
# Rust crate package, compiled here into a static library.
if [ ! -f "$deps/blake3/lib/libblake3.a" ]; then
  src="$(ls -d /usr/share/cargo/registry/blake3-*/c 2>/dev/null | sort -V | tail -n1)"
  [ -n "$src" ] || die "BLAKE3 C sources not found"
  log "building BLAKE3 from $src"
  b="$deps/blake3"
  rm -rf "$b"; mkdir -p "$b/lib" "$b/include" "$b/obj"
  cc=${CC:-cc}
  flags=(-O3 -fPIC -c)
  $cc "${flags[@]}" "$src/blake3.c" -o "$b/obj/blake3.o"
  $cc "${flags[@]}" "$src/blake3_dispatch.c" -o "$b/obj/blake3_dispatch.o"
  $cc "${flags[@]}" "$src/blake3_portable.c" -o "$b/obj/blake3_portable.o"
  $cc "${flags[@]}" -msse2 "$src/blake3_sse2.c" -o "$b/obj/blake3_sse2.o"
  $cc "${flags[@]}" -msse4.1 "$src/blake3_sse41.c" -o "$b/obj/blake3_sse41.o"
  $cc "${flags[@]}" -mavx2 "$src/blake3_avx2.c" -o "$b/obj/blake3_avx2.o"
  $cc "${flags[@]}" -mavx512f -mavx512vl "$src/blake3_avx512.c" -o "$b/obj/blake3_avx512.o"
  ar rcs "$b/lib/libblake3.a" "$b"/obj/*.o
  cp "$src/blake3.h" "$b/include/"
  rm -rf "$b/obj"
fi

# ONNX Runtime: the CPU library from the npm package, the C/C++ API headers
# from Debian's newer suite. The package file is fetched through a private
# sources list and state folder; the system's sources are never touched.
ort="$deps/onnxruntime"
if [ ! -f "$ort/lib/libonnxruntime.so.1" ]; then
  log "fetching the ONNX Runtime library (npm onnxruntime-node 1.30)"
  new_tmp
  (cd "$tmp" && npm pack --silent onnxruntime-node@1.30 >/dev/null)
  tar -xzf "$tmp"/onnxruntime-node-*.tgz -C "$tmp"
  mkdir -p "$ort/lib"
  lib="$(ls "$tmp"/package/bin/napi-v6/linux/x64/libonnxruntime.so.1* | head -n1)"
  cp "$lib" "$ort/lib/libonnxruntime.so.1"
  ln -sf libonnxruntime.so.1 "$ort/lib/libonnxruntime.so"
fi
if [ ! -f "$ort/include/onnxruntime_cxx_api.h" ]; then
  log "fetching the ONNX Runtime headers (Debian trixie libonnxruntime-dev)"
  new_tmp
  mkdir -p "$tmp/lists/partial" "$tmp/parts" "$tmp/archives/partial"
  # The same Debian mirror the system already uses, at the newer suite.
  mirror="$(grep -hE '^(URIs:|deb )' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null \
            | grep -v security | head -n1 | sed -E 's/^URIs:[[:space:]]*//; s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//; s/[[:space:]].*$//' || true)"
  [ -n "$mirror" ] || die "no Debian mirror found in the system's sources"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" > "$tmp/sources.list"
  apt_opts=(-o Dir::Etc::SourceList="$tmp/sources.list" -o Dir::Etc::SourceParts="$tmp/parts"
            -o Dir::State::Lists="$tmp/lists" -o Dir::Cache::Archives="$tmp/archives"
            -o Dir::Cache="$tmp/cache" -o APT::Get::List-Cleanup=0 -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  mkdir -p "$tmp/cache"
  apt-get "${apt_opts[@]}" update -qq
  (cd "$tmp" && apt-get "${apt_opts[@]}" download -qq libonnxruntime-dev)
  dpkg-deb -x "$tmp"/libonnxruntime-dev_*.deb "$tmp/x"
  hdr="$(dirname "$(find "$tmp/x" -name onnxruntime_cxx_api.h | head -n1)")"
  mkdir -p "$ort/include"
  cp "$hdr"/*.h "$ort/include/"
fi

# Stand-in descriptor models (deterministic projections with the real models'
# inputs and outputs), when the generator exists. The marker holds the
# generator's version: a new version regenerates them (real models placed in
# the folder are left alone by the generator).
generator="$root/scripts/make_standin_models.py"
models="$root/build/models"
if [ -x "$generator" ]; then
  version="$(python3 "$generator" --version)"
  if [ "$(cat "$models/.complete" 2>/dev/null || true)" != "$version" ]; then
    log "generating stand-in descriptor models (generator version $version)"
    mkdir -p "$models"
    python3 "$generator" "$models"
    printf '%s\n' "$version" > "$models/.complete"
  fi
fi

# The page's npm packages, when the page exists.
if [ -f "$root/desktop-ui/package-lock.json" ] && [ ! -d "$root/desktop-ui/node_modules" ]; then
  log "installing the page's npm packages"
  (cd "$root/desktop-ui" && npm ci --silent)
fi
log "ready"
