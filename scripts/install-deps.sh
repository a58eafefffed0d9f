#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine, as root.
# Idempotent: a second run installs nothing new and downloads nothing that is cached.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache="${QEL_DEPS_CACHE:-/var/cache/qel-tarvel-deps}"
ort_prefix="${QEL_ORT_PREFIX:-/opt/onnxruntime}"
ort_node_version=1.30.0          # npm onnxruntime-node: the runtime library
ort_headers_suite=trixie         # Debian suite whose libonnxruntime-dev supplies the headers

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth
  # common
  nlohmann-json3-dev libtomlplusplus-dev libicu-dev libspdlog-dev libfmt-dev librust-blake3-dev b3sum
  # database
  libsqlite3-dev libhnswlib-dev
  # network, protocols
  libcurl4-openssl-dev libcpp-httplib-dev libgrpc++-dev libprotobuf-dev protobuf-compiler
  protobuf-compiler-grpc grpc-proto libboost1.81-dev
  # crypto
  libsodium-dev libssl-dev libargon2-dev minisign argon2
  # compression
  libbrotli-dev
  # archives
  libarchive-dev libzip-dev
  # documents, fonts, images, text
  libmupdf-dev poppler-utils libfreetype-dev libharfbuzz-dev libcairo2-dev libstb-dev libwebp-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libgumbo-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  libcld2-dev fonts-dejavu-core
  # shell
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # peers and oracles used by tests
  python3 python3-jinja2 python3-numpy python3-onnx chromium pandoc qpdf python3-reportlab
  libreoffice-writer-nogui nginx-light
  # fetching and unpacking
  ca-certificates curl xz-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${#missing[@]} packages"
  export DEBIAN_FRONTEND=noninteractive
  sudo_if_needed apt-get update
  sudo_if_needed apt-get install -y --no-install-recommends "${missing[@]}"
fi

# nginx is started by the download tests with a configuration of their own; the system service
# that installing it may have started is stopped and disabled (only when this run installed it).
if [[ " ${missing[*]} " == *" nginx-light "* ]] && command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  sudo_if_needed systemctl disable --now nginx || true
fi

if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_if_needed apt-get install -y --no-install-recommends nodejs npm
fi

# npm s3rver: the S3 implementation the download tests probe presigned links against, installed
# into the cache folder (CMake finds it there).
s3rver_version=3.7.1
if ! grep -qs "\"version\": \"$s3rver_version\"" "$cache/s3rver/node_modules/s3rver/package.json"; then
  sudo_if_needed mkdir -p "$cache/s3rver"
  sudo_if_needed npm install --silent --no-audit --no-fund --prefix "$cache/s3rver" "s3rver@$s3rver_version"
fi

# ONNX Runtime: headers from Debian's libonnxruntime-dev of a newer suite (fetched through a
# private sources list so the system's own stay untouched), the library from the npm package.
if [ ! -f "$ort_prefix/.stamp-$ort_node_version" ]; then
  sudo_if_needed mkdir -p "$cache/ort" "$ort_prefix/include" "$ort_prefix/lib"
  apt_dir="$cache/ort/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
  echo "deb http://deb.debian.org/debian $ort_headers_suite main" > "$apt_dir/sources.list"
  apt_opts=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir" -o Debug::NoLocking=1
            -o APT::Sandbox::User=root)
  if ! ls "$cache"/ort/libonnxruntime-dev_*.deb >/dev/null 2>&1; then
    apt-get "${apt_opts[@]}" update
    (cd "$cache/ort" && apt-get "${apt_opts[@]}" download libonnxruntime-dev)
  fi
  rm -rf "$cache/ort/x" && mkdir -p "$cache/ort/x"
  dpkg -x "$(ls "$cache"/ort/libonnxruntime-dev_*.deb | head -n 1)" "$cache/ort/x"
  inc=$(dirname "$(find "$cache/ort/x" -name onnxruntime_c_api.h | head -n 1)")
  cp -r "$inc"/. "$ort_prefix/include/"
  tgz="$cache/ort/onnxruntime-node-$ort_node_version.tgz"
  if [ ! -f "$tgz" ]; then
    (cd "$cache/ort" && npm pack --silent "onnxruntime-node@$ort_node_version" >/dev/null)
  fi
  tar -xzf "$tgz" -C "$cache/ort/x" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  cp "$cache/ort/x/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ort_prefix/lib/"
  ln -sf libonnxruntime.so.1 "$ort_prefix/lib/libonnxruntime.so"
  rm -rf "$cache/ort/x"
  touch "$ort_prefix/.stamp-$ort_node_version"
fi

echo "install-deps: done (ONNX Runtime under $ort_prefix; project at $here)"
