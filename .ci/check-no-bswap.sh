#!/usr/bin/env bash
# Fails if the plain build of the Cinepak frame decoder contains a byte-swap instruction.
# That build exists for processors without one, and the compiler may turn a shift-and-or
# byte reversal into it on its own. Usage: .ci/check-no-bswap.sh <build-dir>
# (meant for the 32-bit x86 build; works on any x86 build).
set -euo pipefail

if [[ $# -ne 1 || ! -d $1 ]]; then
  echo "usage: $0 <build-dir>" >&2
  exit 2
fi
build=$1

mapfile -t plain < <(find "$build" -path '*VUROCVID*' -name 'cvid_decode_plain.cpp.o' | sort)
mapfile -t bswap < <(find "$build" -path '*VUROCVID*' -name 'cvid_decode_bswap.cpp.o' | sort)
if [[ ${#plain[@]} -eq 0 || ${#bswap[@]} -eq 0 ]]; then
  echo "check-no-bswap: no decoder objects under $build (build VUROCVID first)" >&2
  exit 2
fi

# An instruction line of objdump -d: "  1a:<tab>bswap  %eax". The plain build is also
# refused movbe (a byte-swapping load, which -march settings from Haswell on may bring in).
insn='^[[:space:]]*[0-9a-f]+:[[:space:]]+bswap([[:space:]]|$)'
plain_insn='^[[:space:]]*[0-9a-f]+:[[:space:]]+(bswap|movbe)[a-z]*([[:space:]]|$)'

status=0
for obj in "${plain[@]}"; do
  format=$(objdump -f "$obj" | sed -n 's/.*file format //p')
  listing=$(objdump -d --no-show-raw-insn "$obj")
  count=$(grep -cE "$plain_insn" <<<"$listing" || true)
  if [[ $count -ne 0 ]]; then
    echo "FAIL: $obj ($format): $count byte-swap instruction(s) in the plain build:" >&2
    grep -E -B3 "$plain_insn" <<<"$listing" >&2
    status=1
  else
    echo "ok: $obj ($format): no bswap"
  fi
done

# The same search must find the instruction in the byte-swap build, or it proves nothing.
for obj in "${bswap[@]}"; do
  listing=$(objdump -d --no-show-raw-insn "$obj")
  if ! grep -qE "$insn" <<<"$listing"; then
    echo "FAIL: $obj: no bswap found in the byte-swap build; the search is broken" >&2
    status=1
  fi
done
exit $status
