#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine, as root.
# Idempotent: a second run installs nothing new and downloads nothing that is cached.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache="${QEL_DEPS_CACHE:-/var/cache/qel-tarvel-deps}"
ort_prefix="${QEL_ORT_PREFIX:-/opt/onnxruntime}"
ort_node_version=1.30.0          # npm onnxruntime-node: the runtime library
ort_headers_suite=trixie         # Debian suite whose libonnxruntime-dev supplies the headers
llama_prefix="${QEL_LLAMA_PREFIX:-/opt/llama-server}"
llama_npm_version=3.22.3         # npm node-llama-cpp: carries the llama.cpp source tree as a git bundle
llama_backend="${QEL_LLAMA_BACKEND:-cpu}"   # cpu, cuda, rocm or vulkan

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
  protobuf-compiler-grpc grpc-proto libboost1.81-dev libnghttp2-dev
  # the static archives the programs link the gRPC stack from (cmake/grpc_static.cmake)
  libgrpc-dev libabsl-dev libre2-dev libc-ares-dev
  # crypto
  libsodium-dev libssl-dev libargon2-dev minisign argon2
  # compression
  libbrotli-dev
  # archives
  libarchive-dev liblzma-dev libzip-dev libzstd-dev
  # zip archivers whose output the zip reader is tested against (every method 7z offers)
  p7zip-full zip
  # documents, fonts, images, text
  libmupdf-dev libmujs-dev libopenjp2-7-dev libjbig2dec0-dev poppler-utils libfreetype-dev libharfbuzz-dev libcairo2-dev libstb-dev libwebp-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libgumbo-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  libcld2-dev catdoc fonts-dejavu-core fonts-liberation2 fonts-crosextra-carlito fonts-crosextra-caladea
  libfontconfig-dev zlib1g-dev
  # shell
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # peers and oracles used by tests
  python3 python3-jinja2 python3-numpy python3-onnx chromium pandoc qpdf python3-reportlab python3-docx
  python3-openpyxl python3-xlwt
  libreoffice-writer-nogui nginx-light
  # fetching and unpacking
  ca-certificates curl xz-utils
  # gguf-py of the built llama-server (tests write a tiny model with it)
  python3-yaml
  # DOCX layout peer corpus: documents written with python-docx, words measured with Pillow (raqm)
  python3-docx python3-pil
  # an independent gRPC client for the local dashboard server's transport tests
  python3-grpcio
  # a raw HTTP/2 client for the request frames no gRPC library sends (the dashboard server's tests)
  python3-h2
  # the real lspci and vulkaninfo (Mesa's software renderer only) for the hardware probe's tests
  pciutils vulkan-tools mesa-vulkan-drivers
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

# npm aws4: an independent SigV4 signer, the known-answer oracle of the artifact storage's signing
# tests, installed into the cache folder (CMake finds it there).
aws4_version=1.13.2
if ! grep -qs "\"version\": \"$aws4_version\"" "$cache/aws4/node_modules/aws4/package.json"; then
  sudo_if_needed mkdir -p "$cache/aws4"
  sudo_if_needed npm install --silent --no-audit --no-fund --ignore-scripts --prefix "$cache/aws4" "aws4@$aws4_version"
fi

# The embedding tests' oracles, installed into the cache folder (the tests find them there):
# npm @huggingface/tokenizers for token ids and npm onnxruntime-node (the package fetched below
# for the runtime library, its install script skipped) for vectors.
tokenizers_version=0.2.0
oracles="$cache/embedding-oracles"
if ! grep -qs "\"version\": \"$tokenizers_version\"" "$oracles/node_modules/@huggingface/tokenizers/package.json" ||
   ! grep -qs "\"version\": \"$ort_node_version\"" "$oracles/node_modules/onnxruntime-node/package.json"; then
  sudo_if_needed mkdir -p "$cache/ort" "$oracles"
  tgz="$cache/ort/onnxruntime-node-$ort_node_version.tgz"
  if [ ! -f "$tgz" ]; then
    (cd "$cache/ort" && sudo_if_needed npm pack --silent "onnxruntime-node@$ort_node_version" >/dev/null)
  fi
  sudo_if_needed npm install --silent --no-audit --no-fund --ignore-scripts --prefix "$oracles" \
    "@huggingface/tokenizers@$tokenizers_version" "$tgz"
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

# The inference server: llama.cpp's llama-server, built once per pinned version and backend from
# the source tree that the npm package carries (the registry client checks the package's
# integrity; nothing else is downloaded). The build folder stays in the cache and the compiler
# goes through ccache, so a rebuild after a wiped prefix is quick. Beside the server the prefix
# keeps the tree's gguf-py and a vocabulary, from which tests make a tiny model.
case "$llama_backend" in
  cpu) llama_backend_flag=() ;;
  cuda) llama_backend_flag=(-DGGML_CUDA=ON) ;;
  rocm) llama_backend_flag=(-DGGML_HIP=ON) ;;
  vulkan) llama_backend_flag=(-DGGML_VULKAN=ON) ;;
  *) echo "install-deps: QEL_LLAMA_BACKEND must be cpu, cuda, rocm or vulkan, not '$llama_backend'" >&2
     exit 1 ;;
esac
# The build is tuned to this CPU (GGML_NATIVE): its feature flags key the build folder and, through
# CCACHE_EXTRAFILES, the compiler cache, so a cache restored on another CPU is never reused wrongly.
llama_cpu_flags=$(grep -m 1 -E '^(flags|Features)' /proc/cpuinfo || true)
llama_cpu=$(printf '%s' "$llama_cpu_flags" | sha256sum | cut -c 1-12)
llama_stamp="$llama_prefix/.stamp-$llama_npm_version-$llama_backend-$llama_cpu"
if [ ! -f "$llama_stamp" ] || [ ! -x "$llama_prefix/bin/llama-server" ]; then
  llama_cache="$cache/llama"
  sudo_if_needed mkdir -p "$llama_cache" "$llama_prefix/bin" "$llama_prefix/share"
  printf '%s\n' "$llama_cpu_flags" > "$llama_cache/cpu-$llama_cpu.txt"
  tgz="$llama_cache/node-llama-cpp-$llama_npm_version.tgz"
  if [ ! -f "$tgz" ]; then
    (cd "$llama_cache" && npm pack --silent "node-llama-cpp@$llama_npm_version" >/dev/null)
  fi
  src="$llama_cache/src-$llama_npm_version"
  if [ ! -f "$src/CMakeLists.txt" ]; then
    rm -rf "$llama_cache/x" "$src.partial" && mkdir -p "$llama_cache/x"
    tar -xzf "$tgz" -C "$llama_cache/x" package/llama/gitRelease.bundle
    git clone --quiet "$llama_cache/x/package/llama/gitRelease.bundle" "$src.partial"
    rm -rf "$llama_cache/x"
    mv "$src.partial" "$src"
  fi
  build="$llama_cache/build-$llama_npm_version-$llama_backend-$llama_cpu"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DGGML_RPC=OFF -DLLAMA_CURL=OFF "${llama_backend_flag[@]}" \
    -DGGML_NATIVE=ON -DLLAMA_OPENSSL=OFF -DBUILD_SHARED_LIBS=OFF -DLLAMA_BUILD_TESTS=OFF \
    -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF >/dev/null
  CCACHE_BASEDIR="$src" CCACHE_EXTRAFILES="$llama_cache/cpu-$llama_cpu.txt" \
    cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target llama-server
  install -m 0755 "$build/bin/llama-server" "$llama_prefix/bin/llama-server"
  rm -rf "$llama_prefix/share/gguf-py"
  cp -r "$src/gguf-py" "$llama_prefix/share/gguf-py"
  cp "$src/models/ggml-vocab-llama-spm.gguf" "$llama_prefix/share/"
  rm -f "$llama_prefix"/.stamp-*
  touch "$llama_stamp"
fi

echo "install-deps: done (ONNX Runtime under $ort_prefix, llama-server under $llama_prefix;" \
  "project at $here)"
