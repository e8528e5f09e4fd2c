#!/usr/bin/env bash
# Builds the Debian package from a copy of the source tree (debian/, `dpkg-buildpackage -us -uc
# -b`), checks it with lintian and its binary's hardening, installs it with dpkg, runs the
# installed /usr/bin/kalmorix redirected in a scratch directory, and removes the package again.
#
#   tests/package_test.sh SOURCE_DIR [VERSION]
#
# Exit status 77 (skipped) when not run as root, when dpkg is missing (no Debian system), or
# when a kalmorix package or a /usr/bin/kalmorix is already on the system (it is never
# replaced). The build uses CMAKE_BUILD_PARALLEL_LEVEL jobs when that is set.
set -euo pipefail

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

(($# >= 1)) || {
  echo "usage: $0 SOURCE_DIR [VERSION]" >&2
  exit 2
}
source_dir=$(cd "$1" && pwd)
version=${2:-}

[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
for tool in dpkg dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
for tool in dpkg-buildpackage dh lintian readelf; do
  command -v "$tool" >/dev/null || fail "$tool is missing (tools/install-test-deps installs it)"
done
[[ -x $source_dir/debian/rules ]] || fail "$source_dir has no debian/rules"
if dpkg-query -W -f='${Status}' kalmorix 2>/dev/null | grep -q "install ok"; then
  skip "a kalmorix package is already installed"
fi
[[ ! -e /usr/bin/kalmorix ]] || skip "/usr/bin/kalmorix exists and belongs to no package"

scratch=$(mktemp -d)
installed=false
cleanup() {
  if $installed; then dpkg -r kalmorix >/dev/null || echo "could not remove kalmorix" >&2; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
# lintian leaves its temporary files behind: they go where the cleanup removes them.
mkdir "$scratch/tmp"
export TMPDIR=$scratch/tmp

# --- the package ---------------------------------------------------------------------------
# dpkg-buildpackage writes into the source tree and beside it: it works on a copy of the files
# git tracks (as they are in the working tree), or of everything but build trees without git.
mkdir "$scratch/src"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z | while IFS= read -r -d '' name; do
    [[ -e $name || -L $name ]] && printf '%s\0' "$name"
  done | tar --null -cf - -T -) | tar -xf - -C "$scratch/src"
else
  tar -C "$source_dir" --exclude='./build*' --exclude='./obj-*' --exclude=./.git -cf - . |
    tar -xf - -C "$scratch/src"
fi
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-1}
(cd "$scratch/src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) \
  >"$scratch/build.log" 2>&1 || { tail -n 60 "$scratch/build.log" >&2; fail "dpkg-buildpackage failed"; }
debs=("$scratch"/kalmorix_*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "dpkg-buildpackage made no single kalmorix_*.deb"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kalmorix ]] || fail "Package is '$(field Package)'"
[[ -z $version || $(field Version) == "$version" ]] ||
  fail "Version is '$(field Version)', expected '$version'"
[[ $(field Section) == utils ]] || fail "Section is '$(field Section)'"
[[ $(field Maintainer) =~ ^[^\<\>@]+\ \<[^\<\>@\ ]+@[^\<\>@\ ]+\>$ ]] ||
  fail "Maintainer '$(field Maintainer)' is no name with an address"
[[ $(field Description) == *$'\n'* ]] || fail "the description has no long part"
# The long description's lines (those that start with a blank) fit 80 columns.
dpkg-deb -I "$deb" control |
  awk '/^ / && length > 80 { bad = 1; print "too long: " $0 } END { exit bad }' >&2 ||
  fail "the long description has lines over 80 columns"

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for path in ./usr/bin/kalmorix ./usr/share/man/man1/kalmorix.1.gz \
  ./usr/share/doc/kalmorix/copyright ./usr/share/doc/kalmorix/changelog.gz; do
  grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done

# --- lintian: no error, no warning, no hardening tag -------------------------------------
# (It says that it would rather not run as root; that notice is not one of its tags.)
lintian_status=0
lintian --pedantic --display-info --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 ||
  lintian_status=$?
if ((lintian_status != 0)) || grep -qE '^[EW]: |hardening' "$scratch/lintian.log"; then
  cat "$scratch/lintian.log" >&2
  fail "lintian found errors, warnings or hardening tags (status $lintian_status)"
fi

# --- the binary's hardening, read off the binary itself --------------------------------------
dpkg-deb -x "$deb" "$scratch/root"
binary=$scratch/root/usr/bin/kalmorix
readelf -hW "$binary" | grep -qE 'Type: +DYN' || fail "the binary is no position-independent executable"
readelf -dW "$binary" | grep -qE 'FLAGS_1.*\bPIE\b' || fail "the binary is not marked PIE"
readelf -dW "$binary" | grep -qE 'FLAGS_1.*\bNOW\b' || fail "the binary is not linked with -z now"
readelf -lW "$binary" | grep -q GNU_RELRO || fail "the binary has no read-only relocations (-z relro)"
symbols=$(readelf --dyn-syms -W "$binary")
grep -q __stack_chk_fail <<<"$symbols" || fail "the binary has no stack protector"
grep -qE '__[a-z0-9_]+_(chk|2)@' <<<"$symbols" || fail "the binary calls no fortified function"
cmp -s "$scratch/root/usr/share/doc/kalmorix/copyright" "$source_dir/doc/copyright" ||
  fail "the package's copyright is not doc/copyright"

# --- install, and every shared library of the binary comes from a declared dependency -------
dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i failed"; }
installed=true
[[ -x /usr/bin/kalmorix ]] || fail "/usr/bin/kalmorix is not installed"
gzip -t /usr/share/man/man1/kalmorix.1.gz || fail "the manual page is no valid gzip file"
zcat /usr/share/man/man1/kalmorix.1.gz | grep -q '^\.TH KALMORIX 1' || fail "not the manual page"
zcat /usr/share/doc/kalmorix/changelog.gz | head -n1 | grep -q "^kalmorix ($(field Version)) " ||
  fail "the changelog's newest entry is not version $(field Version)"

depends=$(dpkg-query -W -f='${Depends}' kalmorix)
declared=" "
IFS=',|' read -ra items <<<"$depends"
for item in "${items[@]}"; do
  read -r name _ <<<"$item"
  declared+="${name%%:*} "
done
while read -r library; do
  owner=$(dpkg -S "$(readlink -f "$library")" 2>/dev/null | head -n1 | cut -d: -f1) || true
  [[ -z $owner ]] && owner=$(dpkg -S "$library" 2>/dev/null | head -n1 | cut -d: -f1) || true
  [[ -n $owner ]] || continue # a library of no package (the vDSO, a local build)
  [[ $declared == *" $owner "* ]] ||
    fail "/usr/bin/kalmorix needs $library of $owner, which Depends ('$depends') lacks"
done < <(ldd /usr/bin/kalmorix 2>/dev/null | awk '/=> \// {print $3} /^\t\// {print $1}')

# --- one redirected run of the installed program ---------------------------------------------
run_dir="$scratch/run"
mkdir "$run_dir"
status=0
(cd "$run_dir" && printf 'MyMail\n' | /usr/bin/kalmorix puffer >"$scratch/out") || status=$?
((status == 0)) || fail "kalmorix ended with status $status"
[[ $(ls "$run_dir") == PUFFER ]] || fail "the run left '$(ls "$run_dir")' instead of PUFFER"

python3 - "$run_dir/PUFFER" "$scratch/out" <<'EOF' || fail "the buffer or the output is wrong"
import re
import sys

record = open(sys.argv[1], "rb").read()
output = open(sys.argv[2], "rb").read()
problems = []
lines = record.split(b"\r\n")
if not record.endswith(b"\r\n") or len(lines) != 10:
    problems.append("the buffer is not nine CR LF lines: %r" % record)
else:
    patterns = [rb"EMP: MyMail", rb"BET: Angelegt von Kalmorix 1\.1 by Tessu",
                rb"ABS: [^@\r\n]+@(\d+:\d+/\d+\.\d+)", rb"EDA: \d{8}120000W\+1",
                rb"MID: (\d+:\d+/\d+\.\d+) [0-9A-F]{1,6}", rb"ROT:", rb"LEN: 25", rb"",
                rb"Please delete me\.\.\. \|-\]"]
    matches = [re.fullmatch(p, l) for p, l in zip(patterns, lines)]
    for number, (match, line) in enumerate(zip(matches, lines), 1):
        if match is None:
            problems.append("line %d of the buffer is %r" % (number, line))
    if matches[2] and matches[4] and matches[2].group(1) != matches[4].group(1):
        problems.append("the ABS node and the MID node differ")
if b"\n" in output.replace(b"\r\n", b""):
    problems.append("the output has a line end other than CR LF")
if b"Name des zu erstellenden Brettes:MyMail\r\n" not in output:
    problems.append("the output lacks the prompt with the answer")
if b"\r\nDer Puffer PUFFER wurde erstellt. Bitte XP starten und den Puffer \x81ber\r\n" \
        b"/XPoint/Import/Puffer einlesen.\r\n\r\n" not in output:
    problems.append("the output lacks the confirmation in code page 437")
for problem in problems:
    print(problem, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF

# --- removal ---------------------------------------------------------------------------------
dpkg -r kalmorix >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -r failed"; }
installed=false
[[ ! -e /usr/bin/kalmorix ]] || fail "/usr/bin/kalmorix is still there after dpkg -r"
[[ ! -e /usr/share/man/man1/kalmorix.1.gz ]] || fail "the manual page is still there after dpkg -r"
[[ ! -e /usr/share/doc/kalmorix ]] || fail "/usr/share/doc/kalmorix is still there after dpkg -r"
echo "PASS: $(basename "$deb") built, installed, run and removed"
