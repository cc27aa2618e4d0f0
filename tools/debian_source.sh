#!/usr/bin/env bash
# `bash tools/debian_source.sh PACKAGE[=VERSION]` downloads a Debian source
# package (.dsc, orig and debian tarballs) into the current directory with
# `apt-get source --download-only`.
#
# Source indexes are not enabled on most machines. The script keeps a
# deb-src entry for each Debian entry of the machine's own apt sources
# (/etc/apt/sources.list and sources.list.d, one-line or deb822) that has none,
# with the same URIs, suites, components and keyring: the source then comes from
# the mirror the machine already uses, and from its security and updates suites,
# where Debian's newest build of a package may live. An entry is Debian's when
# the Release file apt holds for it says "Origin: Debian".
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 PACKAGE[=VERSION]" >&2; exit 2; }
package=$1
added=/etc/apt/sources.list.d/wkz-deb-src.sources

# Prints one line per (type, URI, suite) of the enabled entries in the given
# files: "TYPE URI SUITE SIGNED-BY COMPONENT...", with "-" for no Signed-By.
source_entries() {
  local f
  for f in "$@"; do
    [ -f "$f" ] || continue
    case $f in
      *.sources) awk '
        function flush(   t, u, s, nt, nu, ns, i, j, k) {
          if (enabled != "no" && types != "" && uris != "" && suites != "") {
            nt = split(types, t, " "); nu = split(uris, u, " "); ns = split(suites, s, " ")
            for (i = 1; i <= nt; i++) for (j = 1; j <= nu; j++) for (k = 1; k <= ns; k++)
              print t[i], u[j], s[k], (signed == "" ? "-" : signed), comps
          }
          types = uris = suites = comps = signed = enabled = field = ""
        }
        /^#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ {
          # A continuation line: only the list fields matter here (an inline
          # Signed-By key block is kept as "-", apt then uses its keyrings).
          if (field == "types") types = types " " $0
          else if (field == "uris") uris = uris " " $0
          else if (field == "suites") suites = suites " " $0
          else if (field == "components") comps = comps " " $0
          next
        }
        {
          name = tolower($0); sub(/:.*/, "", name)
          value = $0; sub(/^[^:]*:[ \t]*/, "", value); gsub(/[ \t]+/, " ", value)
          field = name
          if (name == "types") types = value
          else if (name == "uris") uris = value
          else if (name == "suites") suites = value
          else if (name == "components") comps = value
          else if (name == "enabled") enabled = tolower(value)
          else if (name == "signed-by") signed = (value ~ /^\// ? value : "")
        }
        END { flush() }' "$f" ;;
      *) awk '
        { sub(/#.*/, "") }
        $1 == "deb" || $1 == "deb-src" {
          type = $1; signed = "-"; i = 2
          if ($2 ~ /^\[/) {
            # Options: [ key=value ... ]
            opts = ""
            for (; i <= NF; i++) { opts = opts " " $i; if ($i ~ /\]$/) { i++; break } }
            if (match(opts, /signed-by=[^ \]]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
          }
          uri = $i; suite = $(i + 1); comps = ""
          for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
          if (uri != "" && suite != "") print type, uri, suite, signed, comps
        }' "$f" ;;
    esac
  done
}

# "URI SUITE" of every index whose Release file states Origin: Debian.
debian_releases() {
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(ORIGIN)' 2>/dev/null |
    awk '$3 == "Debian" { sub(/\/$/, "", $1); print $1, $2 }' | sort -u
}

add_debian_source_entries() {
  local files=() f
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ "$f" = "$added" ] || files+=("$f")
  done
  local entries
  entries=$(source_entries "${files[@]}")
  local releases
  releases=$(debian_releases)
  if [ -z "$releases" ]; then
    apt-get update -qq
    releases=$(debian_releases)
  fi
  local text="" type uri suite signed comps key
  declare -A have_src=()
  while read -r type uri suite signed comps; do
    [ "$type" = deb-src ] && have_src["${uri%/} $suite"]=1
  done <<<"$entries"
  while read -r type uri suite signed comps; do
    [ "$type" = deb ] || continue
    key="${uri%/} $suite"
    [ -z "${have_src[$key]:-}" ] || continue
    grep -qxF "$key" <<<"$releases" || continue
    have_src[$key]=1
    text+="Types: deb-src"$'\n'"URIs: $uri"$'\n'"Suites: $suite"$'\n'
    [ -n "$comps" ] && text+="Components: $comps"$'\n'
    [ "$signed" != - ] && text+="Signed-By: $signed"$'\n'
    text+=$'\n'
  done <<<"$entries"
  if [ -z "$text" ]; then
    # Every Debian entry has its deb-src twin already.
    if [ -f "$added" ]; then
      rm -f "$added"
      apt-get update -qq
    fi
  elif [ "$(cat "$added" 2>/dev/null)"$'\n' != "$text" ]; then
    printf '%s' "$text" >"$added"
    apt-get update -qq
  fi
}

add_debian_source_entries
# apt warns that a download into a directory its _apt user cannot write to runs
# as root; that is expected here.
apt-get source --download-only "$package" 2>&1 >/dev/null | { grep -v unsandboxed || true; } >&2
