# cmake -DOUTPUT=<file> "-DFILES=<a;b>" -P write_sha256sums.cmake
# Writes one "<sha256>  <file name>" line per file, the form that
# `sha256sum -c` and PowerShell users can check against.
set(lines "")
foreach(file IN LISTS FILES)
    file(SHA256 "${file}" hash)
    get_filename_component(name "${file}" NAME)
    string(APPEND lines "${hash}  ${name}\n")
endforeach()
file(WRITE "${OUTPUT}" "${lines}")
