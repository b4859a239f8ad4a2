# Shared by scripts/run and scripts/test: the Debian packages the build, the
# app and the test peers need, installed only when missing.

BUILD_PACKAGES=(
  cmake ninja-build g++ ccache pkg-config clang libclang-rt-14-dev
  qt6-base-dev qt6-serialport-dev libqt6serialport6 libgl-dev
  libssh-dev libtelnet-dev libcurl4-openssl-dev libssl-dev
  libsdl2-mixer-dev nlohmann-json3-dev libvips-dev libzstd-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcrypt-dev libvterm-dev
)
RUNTIME_PACKAGES=(
  fonts-noto-color-emoji fonts-dejavu-core fonts-urw-base35 ca-certificates
)
TEST_PACKAGES=(
  openssh-server openssh-client busybox-static vsftpd socat openssl xvfb xauth mount
  python3-cryptography iproute2 procps sox iputils-ping poppler-utils
  dpkg-dev lintian desktop-file-utils appstream x11-utils file man-db
  vim less tmux
)

# ensure_packages pkg...: apt-get install only what dpkg does not report installed.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local SUDO=()
  if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq || true
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# configure_build dir [-DNAME=VALUE...]: configures a new folder; an existing
# one again only when its cache lacks one of the given settings, so that a
# setting added later (say -DTOVARIN_WERROR=ON) reaches old build folders too.
configure_build() {
  local dir=$1
  shift
  local stale=0
  if [ ! -f "$dir/build.ninja" ]; then
    stale=1
  else
    local arg name
    for arg in "$@"; do
      [[ $arg == -D*=* ]] || continue
      name=${arg#-D}
      name=${name%%=*}
      # The cache line is NAME:TYPE=VALUE; compared as text, not as a pattern.
      awk -v n="${name%%:*}" -v v="${arg#*=}" \
        'index($0, n ":") == 1 && substr($0, index($0, "=") + 1) == v { f = 1 } END { exit !f }' \
        "$dir/CMakeCache.txt" || stale=1
    done
  fi
  if [ $stale -eq 1 ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  fi
}
