#!/usr/bin/env bash
# Fails when a folder of src/kesto/ includes a header of a folder in a higher layer of the
# architecture, naming each such include by file and line. A folder may include its own layer and
# the layers below. A folder missing from the table fails too, so a new subsystem is placed in a
# layer before it is included from anywhere.
# Usage: scripts/check-layers.sh [SRC_DIR]   (SRC_DIR holds kesto/<folder>/; default: src/)
set -euo pipefail

# The layers, lowest first.
layers=(
  "core"
  "mcp azure llm chunking stores embedders graph sources preingest"
  "rerankers pipelines ingestion auth audit"
  "system snapshots"
  "eval admin cli server"
  "programs tools bench"
)

src=${1:-$(dirname "$0")/../src}
if [[ ! -d "$src/kesto" ]]; then
  echo "check-layers: no kesto/ folder in $src" >&2
  exit 2
fi
src=${src%/}
# Folders beside src/ (programs/, tools/, bench/) are reached only by a relative include.
root=$(cd "$src/.." && pwd -P)
src_abs=$(cd "$src" && pwd -P)

declare -A layer_of
for i in "${!layers[@]}"; do
  for folder in ${layers[i]}; do layer_of[$folder]=$((i + 1)); done
done

failed=0
report() {
  echo "$1"
  failed=1
}

# The folder a resolved absolute path lies in, or nothing when it is none of ours.
folder_of_path() {
  local path=$1 rest
  if [[ $path == "$src_abs"/kesto/*/* ]]; then
    rest=${path#"$src_abs"/kesto/}
    echo "${rest%%/*}"
  elif [[ $path == "$root"/*/* ]]; then
    rest=${path#"$root"/}
    rest=${rest%%/*}
    case " ${layers[-1]} " in *" $rest "*) echo "$rest" ;; esac
  fi
}

for dir in "$src"/kesto/*/; do
  folder=$(basename "$dir")
  if [[ -z ${layer_of[$folder]:-} ]]; then
    report "$src/kesto/$folder/: folder $folder is not in the layer table of scripts/check-layers.sh"
  fi
done

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"]'
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  [[ $text =~ $include_re ]] || continue
  target=${BASH_REMATCH[1]}
  relative=${file#"$src"/kesto/}
  own=${relative%%/*}
  [[ -n ${layer_of[$own]:-} ]] || continue

  include="#include <$target>" to=""
  [[ $text =~ \#[[:space:]]*include[[:space:]]*\" ]] && include="#include \"$target\""
  if [[ $target == kesto/*/* ]]; then
    to=${target#kesto/}
    to=${to%%/*}
  elif [[ $include == *\"* ]]; then
    # A quoted include is looked up beside the including file first.
    to=$(folder_of_path "$(realpath -m "$(dirname "$file")/$target")")
  fi
  [[ -n $to && $to != "$own" ]] || continue

  if [[ -z ${layer_of[$to]:-} ]]; then
    report "$file:$line: $include: folder $to is not in the layer table of scripts/check-layers.sh"
  elif ((layer_of[$to] > layer_of[$own])); then
    report "$file:$line: $include: $own/ (layer ${layer_of[$own]}) includes $to/ (layer ${layer_of[$to]})"
  fi
done < <(grep -rnHE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' --include='*.inc' \
  "$include_re" "$src/kesto" | sort -t: -k1,1 -k2,2n)

if ((failed)); then
  echo "check-layers: a folder includes only its own layer and the layers below (the table in scripts/check-layers.sh)" >&2
fi
exit "$failed"
