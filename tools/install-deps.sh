#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libpugixml-dev libcurl4-openssl-dev libssl-dev
  libboost-dev libmpg123-dev librapidxml-dev
  libavcodec-dev libavutil-dev libavformat-dev libswscale-dev
  libx11-dev libxrandr-dev
  libxcb1-dev libxcb-shm0-dev  # controls put their pictures into X windows of their own
  libxext-dev  # and cut those windows to what the page shows of their elements
  liburing-dev  # sends to many subscribers in one system call
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libsdl2-dev libcairo2-dev libpango1.0-dev fonts-dejavu-core
  # test peers and tools
  curl python3 python3-requests ffmpeg
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  lighttpd apache2-utils libxml2-utils
  xvfb xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils x11-utils xdotool
  python3-xlib  # the tests find a program's X connections by X-Resource and end them
  dbus dbus-x11 psmisc procps iproute2
  strace  # the order of the display program's shared-memory calls
  gir1.2-gst-rtsp-server-1.0 python3-gi gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad gstreamer1.0-libav
  vlc-bin vlc-plugin-base python3-pyftpdlib
  tzdata  # the zones time conversions are checked in, read by the C library and by Python zoneinfo
  libjpeg-turbo-progs  # djpeg: marked export pictures still decode
  xdg-utils  # xdg-open: the folders the utility control opens in the file manager
  # benchmarks
  nginx-light wrk libopencv-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
