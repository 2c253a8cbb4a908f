#!/usr/bin/env bash
# Drives the bash completion script the way readline does (COMP_WORDS,
# COMP_CWORD, then the completion function) over a folder of numbered
# frames, and compares what it offers with what a user should see.
# Usage: completion_test.sh COMPLETION_SCRIPT TOOL_FOLDER
set -uo pipefail
script=$1
tools=$(cd "$2" && pwd) || exit 1

[ -r /usr/share/bash-completion/bash_completion ] || {
  echo "bash-completion is not installed (scripts/setup.sh installs it)" >&2
  exit 1
}
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
source "$script"
# The tools' --help supplies the options: the build tree's tools come first.
PATH=$tools:$PATH

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
for n in 1001 1002 1003 1004 1005; do : >plate.$n.png; done
for n in 0001 0003 0005 0007; do : >shot.$n.TIF; done
for n in 1 2 3 7 9 10 11 12; do : >gap.$n.pam; done
: >single.0042.png
: >notes.txt
: >Velliq.vxx
: >'odd name.01.png'
: >'odd name.02.png'
mkdir sub

# Completes LINE (the cursor at its end; a trailing space starts a new word)
# and prints the offers sorted, one per line.
offers() {
  local line=$1 word='' quote='' c i
  # Split at blanks outside quotes, keeping the quotes, as readline does.
  COMP_WORDS=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ -n $quote ]]; then
      [[ $c == "$quote" ]] && quote=
    elif [[ $c == '\' ]]; then
      word+=$c${line:i+1:1}
      i=$((i + 1))
      continue
    elif [[ $c == [\'\"] ]]; then
      quote=$c
    elif [[ $c == ' ' ]]; then
      [[ -n $word ]] && COMP_WORDS+=("$word")
      word=
      continue
    fi
    word+=$c
  done
  COMP_WORDS+=("$word")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  _velliq "${COMP_WORDS[0]}" "$cur" "$prev" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort
}

failed=0
# Each case: the line typed, then the offers expected, one per argument.
check() {
  local line=$1 want got
  shift
  want=$(printf '%s\n' "$@" | sed '/^$/d' | LC_ALL=C sort)
  got=$(offers "$line")
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line'" >&2
    echo "  expected: $(tr '\n' '|' <<<"$want")" >&2
    echo "  got:      $(tr '\n' '|' <<<"$got")" >&2
    failed=1
  fi
}

# Options, from the tool's own --help.
check "velliq-render --rad" --radius
check "velliq-render --fr" --frames
check "velliq-render --he" --help
check "velliq-render --compr" --compression-level
check "velliq-render a.png b.png --compression-level " 0 1 2 3 4 5 6 7 8 9
check "velliq-info --he" --help
check "velliq-noise --s" --seed --side-by-side
# Numbered files offer their frame pattern next to themselves; a lone file
# and files that are no images do not.
check "velliq-render pl" plate.%04d.png plate.1001.png plate.1002.png plate.1003.png plate.1004.png plate.1005.png
check "velliq-render sh" shot.%04d.TIF shot.0001.TIF shot.0003.TIF shot.0005.TIF shot.0007.TIF
check "velliq-render si" single.0042.png
check "velliq-render no"
check "velliq-render s" shot.%04d.TIF shot.0001.TIF shot.0003.TIF shot.0005.TIF shot.0007.TIF single.0042.png sub
# Numbers of mixed widths are unpadded: %d.
check "velliq-render gap.1" gap.%d.pam gap.1.pam gap.10.pam gap.11.pam gap.12.pam
# Names with spaces stay whole, in the pattern too.
check "velliq-render od" "odd name.%02d.png" "odd name.01.png" "odd name.02.png"
check "velliq-render 'odd na" "odd name.%02d.png" "odd name.01.png" "odd name.02.png"
check "velliq-render 'odd name.%02d.png' out.%02d.png --frames " "1-2"
check "velliq-render odd\\ name.%02d.png out.%02d.png --frames " "1-2"
# --frames: the frames on disk for the line's pattern, in each pattern style.
check "velliq-render plate.%04d.png out.%04d.png --frames " 1001-1005
check "velliq-render -r 2 shot.####.TIF out.####.TIF --frames " 1-7x2
check "velliq-render gap.%d.pam out.%d.pam --frames " 1-3,7,9-12
check "velliq-render plate.%04d.png out.%04d.png --frames=" 1001-1005
check "velliq-render missing.%04d.png out.%04d.png --frames "
check "velliq-render --frames "
# Numbers take nothing; modules are .vxx files (and folders to look in).
check "velliq-render --radius "
check "velliq-render --module " Velliq.vxx sub
check "velliq-render --module=V" Velliq.vxx
check "velliq-info " Velliq.vxx sub
check "velliq-noise single.0042.png n"
# After --, every word is a file, even one that looks like an option.
check "velliq-render -- --rad"

exit $failed
