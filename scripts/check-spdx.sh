#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Fails, listing them, when source files lack the licence line
# "SPDX-License-Identifier: GPL-3.0-or-later" in their first three lines
# (C++ sources and headers, CMake files, shell scripts, JavaScript and HTML).
set -euo pipefail
cd "$(dirname "$0")/.."
missing=()
while IFS= read -r f; do
  head -n 3 "$f" | grep -q 'SPDX-License-Identifier: GPL-3.0-or-later' || missing+=("$f")
done < <(git ls-files '*.cpp' '*.h' '*.c' '*.cc' '*.hpp' '*.sh' '*.js' '*.mjs' '*.html' 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake' \
  | grep -v -E '(^|/)(third_party|vendor)/')
if [ ${#missing[@]} -gt 0 ]; then
  printf '%s\n' "${missing[@]}"
  echo "${#missing[@]} files lack the SPDX-License-Identifier line" >&2
  exit 1
fi
echo "every source file has its SPDX-License-Identifier line"
