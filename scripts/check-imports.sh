#!/usr/bin/env bash
# Every Windows executable we build must run when copied alone to a Windows
# machine: it may import only DLLs that ship with Windows.
set -euo pipefail
build_dir=$1

allowed='^(kernel32|user32|advapi32|ntdll|ws2_32|shell32|ole32|oleaut32|rpcrt4|msvcrt|ucrtbase|bcrypt|crypt32|userenv|secur32|shlwapi|version|api-ms-win-[a-z0-9-]+)\.dll$'
status=0
count=0
while IFS= read -r -d '' exe; do
    count=$((count + 1))
    while read -r dll; do
        lower=$(printf '%s' "$dll" | tr 'A-Z' 'a-z')
        if ! [[ $lower =~ $allowed ]]; then
            echo "check-imports: ${exe#"$build_dir"/} imports non-system DLL $dll" >&2
            status=1
        fi
    done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
done < <(find "$build_dir" -name '*.exe' -not -path '*/wineprefix/*' -not -path '*/CMakeFiles/*' -print0)

if ((count == 0)); then
    echo "check-imports: no executables found in $build_dir" >&2
    exit 1
fi
if ((status == 0)); then echo "check-imports: $count executables import only Windows system DLLs"; fi
exit $status
