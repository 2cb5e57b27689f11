#!/usr/bin/env bash
# The documentation check against a small repository of its own that holds
# one of each fault it must find, beside the forms it must accept: a link to
# a missing file, to a missing heading, out of the repository; a named path
# or file name that does not exist; a name of the code that is not in the
# sources; a link whose text goes on over a line; a repeated heading's anchor; a document
# nobody links to. Links to other sites and link-like text in code are not
# followed. The check must print exactly these faults and fail.
#
#   check_docs_test.sh <path of scripts/check-docs.py> [<python interpreter>]
set -uo pipefail
checker=$1
python=${2:-python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/docs" "$work/src" "$work/tests/support"
echo "struct Real { void name(); }; constexpr int kReal = 1;" >"$work/src/real.cpp"
cat >"$work/README.md" <<'EOF'
# Fixture
## Section one
[guide](docs/guide.md), [a heading](docs/guide.md#a-heading-with-code-and-punctuation), [own](#section-one)
[missing file](docs/nowhere.md)
[missing anchor](docs/guide.md#no-such-heading)
[outside](../elsewhere.md)
[site](https://example.org/gone.md) and `[code](#nowhere)`
`src/real.cpp`, `src/gone.cpp`; `real.cpp` and `gone.h` (`./src/real.cpp:12`), tests/support's helpers.
    build/windows/only_after_a_build.exe src/also_gone/
Names: `Real::name`, `kReal()`, `name`, `get_log`, `Real::gone`, `Gone::name`, `kGone`, `isReal()`.
[a link whose text goes on
over a line](docs/guide.md#gone-too)
EOF
cat >"$work/docs/guide.md" <<'EOF'
# Guide
## A heading with `code`, and punctuation!
## Repeated
## Repeated
[second](#repeated-1), [third](#repeated-2), [back](../README.md#fixture)
EOF
echo "# Orphan" >"$work/docs/orphan.md"

expected=$(
    cat <<'EOF'
README.md:4: link to docs/nowhere.md: no such file or folder
README.md:5: link to docs/guide.md#no-such-heading: no heading #no-such-heading in docs/guide.md
README.md:6: link to ../elsewhere.md: leads out of the repository
README.md:8: src/gone.cpp: no such file or folder in the repository
README.md:8: gone.h: no file of that name in the repository
README.md:9: src/also_gone/: no such file or folder in the repository
README.md:10: `Real::gone`: no such name in the code
README.md:10: `Gone::name`: no such name in the code
README.md:10: `kGone`: no such name in the code
README.md:10: `isReal()`: no such name in the code
README.md:12: link to docs/guide.md#gone-too: no heading #gone-too in docs/guide.md
docs/guide.md:5: link to #repeated-2: no heading #repeated-2 in docs/guide.md
docs/orphan.md:1: no other document links to this one
EOF
)

status=0
output=$("$python" "$checker" --root "$work" 2>"$work/stderr") || status=$?
failures=0
if [[ $output != "$expected" ]]; then
    echo "FAIL: the faults found differ from those planted:"
    diff <(echo "$expected") <(echo "$output")
    failures=1
fi
if ((status != 1)); then
    echo "FAIL: exit status $status, not 1, with faults: $(cat "$work/stderr")"
    failures=1
fi

# With the faults mended, the same repository passes.
sed -i -e '4,6d' -e 's/, `src\/gone.cpp`//' -e 's/ and `gone.h`//' -e 's/ src\/also_gone\///' \
    -e 's/, `Real::gone`, `Gone::name`, `kGone`, `isReal()`//' -e 's/#gone-too/#repeated/' "$work/README.md"
sed -i 's/, \[third\](#repeated-2)//' "$work/docs/guide.md"
echo "[orphan](docs/orphan.md)" >>"$work/README.md"
status=0
output=$("$python" "$checker" --root "$work" 2>&1) || status=$?
if ((status != 0)) || [[ -n $output ]]; then
    echo "FAIL: the mended repository did not pass (status $status): $output"
    failures=1
fi

((failures == 0)) && echo "PASS: every planted fault reported, and only those; the mended repository passes"
exit "$failures"
