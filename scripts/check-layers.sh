#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Fails, naming file:line, when a C++ file includes a header of a layer above
# its own. Layers, low to high (a folder may include its own layer and those
# below it):
#   0  container                       records, the checked reader
#   1  media                           picture and sound decoding, icons
#   2  engine, authoring               playback; the writer and the encoders
#   3  platform, qtdraw                the platform's services, Qt at the edge
#   4  export, record                  video and PNG export (draws with qtdraw); the
#                                      recorder's capture (X11, cursor, clicks, sound)
#   5  app, ui, recordui               the desktop player; the recorder's window
#   6  tools, web, tests, bench, fuzz  programs and checks
# Folders of one layer stay out of each other, except the pairs in `beside`.
# A folder is src/<name> or a top-level folder; "support/…" is tests/support;
# an include without a folder is a file of its own folder or a generated one.
set -euo pipefail
cd "$(dirname "$0")/.."

# The tree's C++ files, new ones not yet added included.
files=()
while IFS= read -r f; do
  [ -f "$f" ] && files+=("$f")
done < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.h' '*.c' '*.cc' '*.hpp' | sort -u)

awk '
BEGIN {
    n = split("container:0 media:1 engine:2 authoring:2 platform:3 qtdraw:3 export:4 record:4 app:5 ui:5 recordui:5 " \
              "tools:6 web:6 tests:6 bench:6 fuzz:6", entries, " ")
    for (i = 1; i <= n; ++i) {
        split(entries[i], kv, ":")
        rank[kv[1]] = kv[2]
    }
    # The form units of the desktop player call each other; the fuzz seeds
    # use the test fixtures, the verify fuzzer the tool, and the regression
    # tests replay the fuzz entries.
    beside["app ui"]; beside["ui app"]
    beside["fuzz tests"]; beside["fuzz tools"]; beside["tests fuzz"]
    faults = 0
}

# The layer of a path in the tree: src/<name>/… or <name>/….
function layerOf(path,    parts) {
    split(path, parts, "/")
    return parts[1] == "src" ? parts[2] : parts[1]
}

# "a/b/../c" → "a/c".
function normalise(path,    parts, kept, n, i, k, out) {
    n = split(path, parts, "/")
    k = 0
    for (i = 1; i <= n; ++i) {
        if (parts[i] == "." || parts[i] == "")
            continue
        if (parts[i] == ".." && k > 0)
            --k
        else
            kept[++k] = parts[i]
    }
    out = kept[1]
    for (i = 2; i <= k; ++i)
        out = out "/" kept[i]
    return out
}

# The layer an include of `name` from `file` reaches; "" for none.
function target(file, name,    dir) {
    if (name ~ /^\.\.?\//) {
        dir = file
        sub(/\/[^\/]*$/, "", dir)
        return layerOf(normalise(dir "/" name))
    }
    if (index(name, "/") == 0)
        return ""
    dir = substr(name, 1, index(name, "/") - 1)
    return dir == "support" ? "tests" : dir
}

function fault(where, text) {
    print where ": " text > "/dev/stderr"
    ++faults
}

/^[ \t]*#[ \t]*include[ \t]*"/ {
    name = $0; sub(/^[^"]*"/, "", name); sub(/".*/, "", name)
    from = layerOf(FILENAME)
    to = target(FILENAME, name)
    where = FILENAME ":" FNR
    if (!(from in rank)) {
        fault(where, "the folder " from " has no layer (add it to scripts/check-layers.sh)")
        next
    }
    if (to == "" || to == from)
        next
    if (!(to in rank))
        fault(where, from " includes \"" name "\", which lies in no known layer")
    else if (rank[to] > rank[from])
        fault(where, from " (layer " rank[from] ") reaches up into " to " (layer " rank[to] "): #include \"" name "\"")
    else if (rank[to] == rank[from] && !((from " " to) in beside))
        fault(where, from " and " to " stand side by side and do not include each other: #include \"" name "\"")
}

END {
    if (faults > 0) {
        print faults " includes break the layers (see scripts/check-layers.sh)" > "/dev/stderr"
        exit 1
    }
    print "every include points down the layers"
}' "${files[@]}"
