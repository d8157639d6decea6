# Sourced by the tests of the source checks. run_planted_cases reads the array `cases`, four
# entries a case: its name; the lines it adds, one "file|line" per line (none: a clean tree);
# and the exit code and report the check must give. Each case starts from the caller's
# plant_clean_tree and is judged by the caller's check.
run_planted_cases() {
  local i name additions file line
  for ((i = 0; i < ${#cases[@]}; i += 4)); do
    name=${cases[i]} additions=${cases[i + 1]}
    plant_clean_tree "$work/$name"
    if [[ -n $additions ]]; then
      while IFS='|' read -r file line; do
        printf '%s\n' "$line" >>"$work/$name/$file"
      done <<<"$additions"
    fi
    check "$name" "${cases[i + 2]}" "${cases[i + 3]}"
  done
}
