#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent, and silent when everything is already present.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config git time
  clang libclang-rt-14-dev
  # the linker of the test command's builds
  lld
  # libraries the unit links
  zlib1g-dev nettle-dev libgmp-dev libssl-dev
  # the flash programmer's file classifier
  libmagic-dev file
  # the codec stand-ins: H.264 with libx264, JPEG with TurboJPEG
  libx264-dev libturbojpeg0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libexpat1-dev libpugixml-dev libevent-dev
  python3 libxml2-utils coreutils jq iproute2 locales socat tmux
  # the flash image makers the flash programming tests classify
  u-boot-tools util-linux-extra mtd-utils
  # the frozen clock under which the key-pair test starts its processes
  faketime
  python3-gammu python3-dnspython
  # the independent NMEA parser the GPS tests compare positions with
  python3-nmea2
  # the serial-port counterpart of the AT command benchmark
  python3-serial
  # the independent QMI decoder of the QMI framing check (python3 ctypes) and
  # the TLV lookup the QMI benchmark compares with
  libqmi-glib5 libqmi-glib-dev
  # the independent CRC-7 of the wireless-sensor frames (the dongle model and its test)
  python3-crcmod
  # the name server the resolver tests start on loopback (binary only, no service)
  dnsmasq-base
  # the DHCP client the network-configuration test starts against dnsmasq
  udhcpc
  # the Wi-Fi daemons that read the generated files, and OpenVPN for the
  # launcher's and the running unit's tunnel tests
  wpasupplicant
  hostapd
  openvpn
  # ifquery, which reads the interfaces file the control channel writes
  ifupdown
  # real clients and servers the conversation and network-time tests start
  # themselves (their services are not started by the install, see below)
  rtmpdump chrony python3-websockets
  # the XMPP server of the push-messaging tests, and the certificate tool
  # that makes their test certificates
  openssl prosody
  # the reference web server, load generator and TCP rate meter of the
  # benchmarks
  nginx wrk iperf3
  # the outside RTMP server the unit pushes its streams to in the push tests
  libnginx-mod-rtmp
  # ffmpeg and ffprobe make the media tests' streams and read the written
  # files back (and are the picture conversion's benchmark counterpart);
  # numpy checks the picture conversions; scipy is the ECG filters' and
  # peak finder's reference and makes the ECG sample files
  ffmpeg python3-numpy python3-scipy
  # reads the sensors' pages back in their tests
  python3-bs4
  # sound through alsa-lib (devices and the codec's mixer), the sound
  # classifier's FFT, the AAC encoder and the AAC and H.264 decoders behind
  # the codec stand-in; sox makes the sound tests' signals
  libasound2-dev libkissfft-dev libvo-aacenc-dev libavcodec-dev libavutil-dev sox
  # checks the recorded FLV files
  flvmeta
  # the independent checker of the media-file signatures (its own field and curve)
  pari-gp
  # checks the JPEG encoder's pictures
  jpeginfo
  # the FAT checker, reader and partition tools the volformat tests read back with
  dosfstools mtools fdisk file mount
  # the firewall the router script's NAT test fills inside its own namespaces
  iptables
  # the storage pages' Ext4 formatter and the checks of what it made (mkfs.ext4,
  # e2fsck, blkid), and the client that reads their chunked reply
  e2fsprogs util-linux curl
  # the TLS tests' second peer (gnutls-cli, gnutls-serv) and the constant-time
  # check of the record layer under memcheck
  gnutls-bin valgrind
  # the web front's browser test (a headless Chromium in a namespace of the
  # test's own) and the Digest server the HTTP client is checked against
  chromium-headless-shell apache2
  # node runs the browser test's playwright-core script (below) and checks the
  # embedded scripts
  nodejs
  # decrypts the TLS tests' captures with the unit's key
  tshark python3-cryptography
  # btmon reads the Bluetooth model's btsnoop captures (the daemon is never
  # started by a test)
  bluez
  # the administration pages' tests: a logged-in client, and a parse of the
  # pages as a browser parses them
  python3-requests python3-html5lib
)

# npm packages the tests use, installed globally by name and version: the
# browser driver (it downloads no browser and uses Debian's Chromium) and
# the FLV player the HTTP-FLV browser test loads into its page.
NPM_PACKAGES=(playwright-core@1.66.1 mpegts.js@1.8.2)

install_npm_packages() {
  command -v npm >/dev/null 2>&1 || return 0
  local root want name
  root=$(npm root -g)
  want=()
  for p in "${NPM_PACKAGES[@]}"; do
    name=${p%@*}
    [ -f "$root/$name/package.json" ] || want+=("$p")
  done
  [ ${#want[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing npm packages: ${want[*]} (run as root to install them)" >&2
    return 1
  fi
  echo "install-deps: installing npm packages ${want[*]}"
  npm install -g --no-fund --no-audit "${want[@]}" >/dev/null
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  install_npm_packages
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# The time server, the XMPP server, the web server and iperf3 are only run by the tests and
# benchmarks themselves: keep the install from starting their system
# services (a time daemon would set the machine's clock).
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod +x "$policy"
  own_policy=1
fi
trap '[ "$own_policy" -eq 1 ] && rm -f "$policy"' EXIT
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
install_npm_packages
