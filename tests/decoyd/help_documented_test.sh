#!/usr/bin/env bash
# Every flag that `decoyd --help` names is documented in doc/decoyd.md and in
# the man page doc/decoyd.8.
# Usage: help_documented_test.sh DECOYD SOURCE_DIR
set -euo pipefail
decoyd=$1
source_dir=$2
help=$("$decoyd" --help)
flags=$(grep -oE '(^|[ ,(])--?[a-z][a-z-]*' <<<"$help" | sed -E 's/^[ ,(]//' | sort -u)
[[ -n $flags ]] || { echo "no flags found in decoyd --help"; exit 1; }
# The man page's source writes a hyphen as \-.
man_text=$(sed 's/\\-/-/g' "$source_dir/doc/decoyd.8")
doc_text=$(cat "$source_dir/doc/decoyd.md")
status=0
for flag in $flags; do
  pattern="(^|[^a-z-])${flag}([^a-z-]|\$)"
  grep -qE -- "$pattern" <<<"$doc_text" || { echo "doc/decoyd.md lacks $flag"; status=1; }
  grep -qE -- "$pattern" <<<"$man_text" || { echo "doc/decoyd.8 lacks $flag"; status=1; }
done
((status == 0)) && echo "all $(wc -w <<<"$flags") flags of decoyd --help are documented"
exit "$status"
