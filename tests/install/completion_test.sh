#!/usr/bin/env bash
# The installed bash completion of picarello-convert: what each word position offers.
#   completion_test.sh ROOT WORKDIR
set -uo pipefail
root=$1
work=$2
rm -rf "$work" && mkdir -p "$work/pictures" && cd "$work"
touch pictures/a.png pictures/b.jpg photo.iff
mkdir -p out
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1091
source "$root/share/bash-completion/completions/picarello-convert"

# COMPREPLY for a command line whose last word is being completed, sorted, one line.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _picarello_convert picarello-convert "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
check() {  # EXPECTED WORDS...
  local expected=$1
  shift
  local actual
  actual=$(complete_line "$@")
  if [ "$actual" != "$expected" ]; then
    echo "FAIL: '$*' completes to '$actual', want '$expected'" >&2
    failures=$((failures + 1))
  fi
}

check "avif html iff jpeg jpg jxl png tif tiff webp" picarello-convert -f ""
check "jpeg jpg jxl" picarello-convert --format j
check "jpeg jpg jxl" picarello-convert --format=j
check "figures photos poor" picarello-convert -Q ""
check "photos poor" picarello-convert --scale p
check "keep no-location strip" picarello-convert --metadata ""
check "out pictures" picarello-convert a.png --output-dir ""
check "" picarello-convert -W ""
check "" picarello-convert --quality ""
check "--scale=" picarello-convert --sc
check "--output-dir= --overwrite" picarello-convert --o
check "out photo.iff pictures" picarello-convert ""
check "pictures/a.png pictures/b.jpg" picarello-convert -y pictures/
all=$(complete_line picarello-convert -)
for option in -f -W -H -p -q -s -Q -y -h -V --format= --width= --height= --percent= --quality= \
  --smooth= --scale= --overwrite --output-dir= --lossless --metadata= --help --version; do
  grep -qw -- "$option" <<<"$all" || { echo "FAIL: '-' does not offer $option" >&2; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] && echo "completion: ok"
exit "$failures"
