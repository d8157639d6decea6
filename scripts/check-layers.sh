#!/usr/bin/env bash
# Fails when a folder of src/kesto/ includes a header of a folder in a higher layer of the
# architecture, naming each such include by file and line, and when folders include each other
# in a cycle (directly or through others, within one layer too), naming the folders and one
# include of each step. A folder may include its own layer and the layers below. A folder
# missing from the table fails too, so a new subsystem is placed in a layer before it is included
# from anywhere. The table is scripts/layers.txt.
# Usage: scripts/check-layers.sh [SRC_DIR]   (SRC_DIR holds kesto/<folder>/; default: src/)
set -euo pipefail

# The layers, lowest first, from the one table.
layers=()
while IFS= read -r row; do
  row=${row%%#*}
  [[ $row =~ [^[:space:]] ]] && layers+=("$(echo $row)")
done <"$(dirname "$0")/layers.txt"

src=${1:-$(dirname "$0")/../src}
if [[ ! -d "$src/kesto" ]]; then
  echo "check-layers: no kesto/ folder in $src" >&2
  exit 2
fi
src=${src%/}
# Folders beside src/ (programs/, tools/, bench/) are reached only by a relative include.
root=$(cd "$src/.." && pwd -P)
src_abs=$(cd "$src" && pwd -P)

declare -A layer_of edge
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
    report "$src/kesto/$folder/: folder $folder is not in the layer table scripts/layers.txt"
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
    report "$file:$line: $include: folder $to is not in the layer table scripts/layers.txt"
    continue
  elif ((layer_of[$to] > layer_of[$own])); then
    report "$file:$line: $include: $own/ (layer ${layer_of[$own]}) includes $to/ (layer ${layer_of[$to]})"
    continue
  fi
  # The first allowed include that makes the folder depend on the other, for the cycle report.
  [[ -n ${edge["$own $to"]:-} ]] || edge["$own $to"]="$file:$line"
done < <(grep -rnHE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' --include='*.inc' \
  "$include_re" "$src/kesto" | sort -t: -k1,1 -k2,2n)

# Folders that reach each other through allowed includes form a cycle (one within a layer, as
# an allowed include never goes up; an upward include is named above): the transitive closure of
# those includes, then each group of folders that reach one another, reported once.
folders=($(printf '%s\n' "${!layer_of[@]}" | sort))
declare -A reach
for key in "${!edge[@]}"; do reach[$key]=1; done
for k in "${folders[@]}"; do
  for i in "${folders[@]}"; do
    [[ -n ${reach["$i $k"]:-} ]] || continue
    for j in "${folders[@]}"; do
      [[ -n ${reach["$k $j"]:-} ]] && reach["$i $j"]=1
    done
  done
done
declare -A reported
for i in "${folders[@]}"; do
  [[ -n ${reach["$i $i"]:-} && -z ${reported[$i]:-} ]] || continue
  group=()
  for j in "${folders[@]}"; do
    if [[ $j == "$i" || (-n ${reach["$i $j"]:-} && -n ${reach["$j $i"]:-}) ]]; then
      group+=("$j")
      reported[$j]=1
    fi
  done
  steps=""
  for a in "${group[@]}"; do
    for b in "${group[@]}"; do
      [[ -n ${edge["$a $b"]:-} ]] && steps+="; ${edge["$a $b"]}: $a/ includes $b/"
    done
  done
  names=$(printf '%s/ ' "${group[@]}")
  report "cycle between folders ${names% }: ${steps#; }"
done

if ((failed)); then
  echo "check-layers: a folder includes only its own layer and the layers below, and no folders include each other (the table in scripts/layers.txt)" >&2
fi
exit "$failed"
