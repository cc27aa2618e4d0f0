# Sourced by the set-up and fuzz scripts. `ensure_apt_packages PKG...` installs
# the Debian packages among PKG that are not installed yet, saying so and
# setting apt_packages_installed=1; when all are, it does nothing (no apt-get
# update either).
ensure_apt_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  apt_packages_installed=1
  echo "${0##*/}: installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
}
