# Installs the Debian packages that the build and the tests need, when some are missing.
# Sourced by scripts/test.sh and scripts/demo.sh.

ORVEL_PACKAGES=(g++ cmake make pkg-config libcrypto++-dev libboost-program-options-dev
  libboost-iostreams-dev libfuse-dev fuse libfmt-dev libgtest-dev libgmock-dev)

orvel_install_deps() {
  local missing=()
  local package
  for package in "${ORVEL_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" </dev/null
}

orvel_build() {  # orvel_build BUILD_DIR [cmake options...]; ORVEL_TARGETS narrows what is built
  local dir=$1
  shift
  cmake -S . -B "$dir" -DORVEL_WERROR=ON "$@"
  local targets=()
  [ -n "${ORVEL_TARGETS:-}" ] && targets=(--target $ORVEL_TARGETS)
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
}
