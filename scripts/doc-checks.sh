#!/usr/bin/env bash
# The documents' own tests, one at a time, for CTest (label "quick"):
#   doc-checks.sh map <source dir>
#               HACKING.md's map names every module (each src/*.h) and every
#               folder that holds files git tracks (or a folder above it;
#               src/ is mapped by its modules), and every name it gives is
#               tracked; the tiers and presets the map names are those of
#               scripts/setup.sh and CMakePresets.json
#   doc-checks.sh options <source dir>
#               HACKING.md's options table names each option( and VELKOR_*
#               cache variable of CMakeLists.txt and cmake/, and nothing else,
#               with CMake's default where that is a plain value; its testing
#               table names each tier once
#   doc-checks.sh examples <source dir> <velkor>
#               the sh examples of the manual page's EXAMPLES and of the
#               README's Usage and Recipes run on scratch files with <velkor>
#               and are checked against what they promise, and the
#               PowerShell and cmd lines give the arguments of the sh line
#   doc-checks.sh version <source dir>
#               the version of project() is the one the README's release
#               files and install lines name; the manual page and the
#               Windows read-me take it from the build (@PROJECT_VERSION@)
#               and type none
#
# What an example promises stands right above it, in comments a reader does
# not see (`.\" expect...` in the manual page, `<!-- expect... -->` in the
# README), one a line:
#   expect: <file>@<offset> <hex bytes>   the file holds these bytes there
#                                         (offset decimal, or hex after 0x)
#   expect stdout: <line>                 standard output is these lines
#   expect stderr: <line>                 standard error is these lines;
#                                         without any, it must stay empty
# Every example needs at least one; names in /tmp/ mean the scratch folder.
# Exits 77 (CTest's skip) after one line where it cannot look (no git
# checkout, a program missing).
set -euo pipefail
check=$1
source_dir=$(cd "$2" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/test-lib.sh"

skip() {
  echo "SKIPPED: $*"
  exit 77
}

# The rows of HACKING.md's table under the heading `$1`, each row's first
# cell.
first_cells() {
  awk -v heading="$1" '
    /^#/ { inside = ($0 == heading) }
    inside && /^\| `/ { split($0, cells, "|"); print cells[2] }
  ' "$source_dir/HACKING.md"
}

# The paths a map cell names: `src/velkor.h`, `velkor.cc` names src/velkor.h
# and src/velkor.cc (a name without a folder is in the folder of the first).
map_names() {
  first_cells "## The code" | while IFS= read -r cell; do
    folder=""
    first=1
    while IFS= read -r name; do
      if ((first)); then
        trimmed=${name%/}
        [[ $trimmed == */* ]] && folder=${trimmed%/*}/
        echo "$name"
      elif [[ $name == */* ]]; then
        echo "$name"
      else
        echo "$folder$name"
      fi
      first=0
    done < <(grep -o '`[^`]*`' <<<"$cell" | tr -d '`')
  done
}

check_map() {
  command -v git >/dev/null || skip "git is missing"
  git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 ||
    skip "$source_dir is no git checkout"
  local names tracked folders missing=() stale=() path name
  names=$(map_names)
  tracked=$(git -C "$source_dir" ls-files)
  folders=$(sed -n 's|/[^/]*$|/|p' <<<"$tracked" | sort -u)
  # Each module by its header; each folder by its own row or one above it.
  while IFS= read -r path; do
    [[ $path == src/ ]] && continue
    if [[ $path == */ ]]; then
      local found=0
      while IFS= read -r name; do
        [[ $name == */ && $path == "$name"* ]] && { found=1; break; }
      done <<<"$names"
      ((found)) || missing+=("$path")
    else
      grep -qxF "$path" <<<"$names" || missing+=("$path")
    fi
  done < <(grep -E '^src/[^/]*\.h$' <<<"$tracked"; echo "$folders")
  if ((${#missing[@]})); then
    fail "HACKING.md's map (## The code) has no row for:
$(printf '  %s\n' "${missing[@]}")"
  fi
  # Every name the map gives is a tracked file or a folder of them.
  while IFS= read -r name; do
    grep -qxF "$name" <<<"$tracked" || grep -qxF "$name" <<<"$folders" ||
      stale+=("$name")
  done <<<"$names"
  if ((${#stale[@]})); then
    fail "HACKING.md's map (## The code) names what git does not track:
$(printf '  %s\n' "${stale[@]}")"
  fi
  # The tiers the map gives scripts/setup.sh, and the presets it gives
  # CMakePresets.json, are theirs.
  local row
  row=$(grep '^| `scripts/` |' "$source_dir/HACKING.md")
  expect_equal "HACKING.md's map: the tiers of scripts/setup.sh" \
    "$(sed -nE 's/^tiers="([a-z0-9|-]+)"$/\1/p' "$source_dir/scripts/setup.sh" |
      tr '|' '\n' | sort)" \
    "$(grep -o '`setup.sh` ([^)]*)' <<<"$row" | grep -o '`[^`]*`' |
      sed 1d | tr -d '`' | sort)"
  command -v python3 >/dev/null || return 0
  row=$(grep '^| `CMakePresets.json` |' "$source_dir/HACKING.md")
  expect_equal "HACKING.md's map: the configure presets of CMakePresets.json" \
    "$(python3 -c 'import json, sys
print("\n".join(sorted(p["name"] for p in json.load(open(sys.argv[1]))["configurePresets"])))' \
      "$source_dir/CMakePresets.json")" \
    "$(grep -o '`[^`]*`' <<<"${row#*|*|}" | tr -d '`' | sort)"
}

check_options() {
  local in_cmake in_table
  in_cmake=$(cat "$source_dir/CMakeLists.txt" "$source_dir"/cmake/*.cmake |
    grep -oE 'option\(VELKOR_[A-Z0-9_]+|set\(VELKOR_[A-Z0-9_]+ .*CACHE' |
    grep -oE 'VELKOR_[A-Z0-9_]+' | sort -u)
  in_table=$(first_cells "## Building" | tr -d ' `' | sort -u)
  local only_cmake only_table
  only_cmake=$(comm -23 <(echo "$in_cmake") <(echo "$in_table"))
  only_table=$(comm -13 <(echo "$in_cmake") <(echo "$in_table"))
  [ -z "$only_cmake" ] ||
    fail "HACKING.md's options table (## Building) has no row for:
$only_cmake"
  [ -z "$only_table" ] ||
    fail "HACKING.md's options table names what CMake has no option for:
$only_table"
  # Each default CMake writes as a literal value is the table's: ON and OFF
  # as "on" and "off", "" as "empty", any other value as it is.
  local name value cell wrong=""
  while read -r name value; do
    case $value in
      ON) value=on ;;
      OFF) value=off ;;
      '""') value=empty ;;
      '"'*) value=${value#\"} value=${value%\"} ;;
      '${'*) continue ;;
    esac
    cell=$(awk -F' [|] ' -v name="\`$name\`" '
      /^#/ { inside = ($0 == "## Building") }
      inside && $1 == "| " name { print $2 }
    ' "$source_dir/HACKING.md")
    # An empty default that a preset fills in says so.
    [[ $value == empty && $cell == *preset* ]] && continue
    [[ $cell == "$value"* ]] || wrong+="  $name: CMake's default is $value, the table says $cell"$'\n'
  done < <(cat "$source_dir/CMakeLists.txt" "$source_dir"/cmake/*.cmake |
    sed -nE -e 's/^ *option\((VELKOR_[A-Z0-9_]+) "[^"]*" (.*)\)$/\1 \2/p' \
      -e 's/^ *set\((VELKOR_[A-Z0-9_]+) ("[^"]*"|[^ "]+) CACHE.*/\1 \2/p')
  [ -z "$wrong" ] || fail "HACKING.md's options table gives other defaults:
$wrong"
  # The testing table names each tier once.
  local twice
  twice=$(awk -F' [|] ' '
      /^#/ { inside = ($0 == "## Testing") }
      inside && /^[|] / && !/^[|] tier/ { print substr($1, 3) }
    ' "$source_dir/HACKING.md" | sort | uniq -d)
  [ -z "$twice" ] || fail "HACKING.md's testing table has more than one row for:
$twice"
}

# The example blocks (.EX to .EE) of the manual page's EXAMPLES section,
# unescaped, and the ``` blocks of the README's Usage and Recipes parts: each
# line as it stands, each block followed by a line "%%", each promise above
# a block as a line "%expect...".
man_blocks() {
  awk '
    /^\.SH / { inside = ($0 == ".SH EXAMPLES") }
    inside && /^\.\\" expect/ { print "%" substr($0, 5); next }
    inside && /^\.EX/ { block = 1; next }
    inside && /^\.EE/ { block = 0; print "%%"; next }
    block { print }
  ' "$source_dir/doc/velkor.1" |
    sed -e "s/\\\\(aq/'/g" -e 's/\\-/-/g' -e 's/\\e/\\/g' -e 's/\\&//g'
}
readme_blocks() {
  awk '
    /^## / { inside = ($0 == "## Recipes" || $0 == "## Usage") }
    inside && /^<!-- expect.* -->$/ {
      print "%" substr($0, 6, length($0) - 9)
      next
    }
    inside && /^```./ { block = 1; next }
    inside && /^```$/ { block = 0; print "%%"; next }
    block { print }
  ' "$source_dir/README.md"
}

# A scratch folder holding the files the examples name; prints its path.
scratch_files() {
  local dir
  dir=$(mktemp -d "$scratch/run.XXXXXX")
  (
    cd "$dir"
    printf 0123456789abcdefghij >t.bin
    printf abc >d.bin
    printf 0123456789abcdef0123456789abcdef >a.bin
    cp a.bin b.bin
    printf '%s\n' a.bin b.bin >files.txt
    head -c 4096 /dev/zero | tr '\0' x >fw.img
    printf '\336\255\276\357' | dd of=fw.img bs=1 seek=768 conv=notrunc 2>/dev/null
    printf PATCH >patch.bin
    cp "$(command -v sleep)" server
  )
  echo "$dir"
}

# The lines after "<prefix>: " of the promises in `$1`.
promised_lines() {
  local prefix=$2 line
  while IFS= read -r line; do
    [[ $line == "$prefix: "* ]] && printf '%s\n' "${line#"$prefix: "}"
  done <<<"$1"
}

# Runs one sh example in a fresh scratch folder, with velkor on the PATH, no
# display, and ./server (a copy of sleep) running for the recipe that
# replaces it; then checks what `promises` (lines "expect...") say.
run_example() {
  local what=$1 example=$2 promises=$3 dir code=0
  dir=$(scratch_files)
  example=${example//"/tmp/"/"$dir/"}
  (
    cd "$dir"
    ./server 60 &
    server=$!
    PATH="$bin:$PATH" env -u DISPLAY -u WAYLAND_DISPLAY \
      bash -eu -c "$example" >"$dir.out" 2>"$dir.err" || code=$?
    kill "$server" 2>/dev/null || code=1  # the program ran on meanwhile
    wait "$server" 2>/dev/null || true
    exit "$code"
  ) || fail "$what: this example failed:
$example
its standard error:
$(cat "$dir.err")"
  local line file offset hex held
  while IFS= read -r line; do
    [[ $line == "expect: "* ]] || continue
    read -r file hex <<<"${line#expect: }"
    offset=${file##*@}
    file=${file%@*}
    held=$(xxd -s "$((offset))" -l $((${#hex} / 2)) -p "$dir/$file" | tr -d '\n')
    [ "$held" = "${hex,,}" ] || fail "$what: after
$example
$file at $offset holds '$held', where its text promises '${hex,,}'"
  done <<<"$promises"
  expect_equal "$what: standard error of
$example" "$(promised_lines "$promises" "expect stderr")" "$(cat "$dir.err")"
  if grep -q '^expect stdout: ' <<<"$promises"; then
    expect_equal "$what: standard output of
$example" "$(promised_lines "$promises" "expect stdout")" "$(cat "$dir.out")"
  fi
}

# The words of an argument list as sh reads it, one a line.
sh_words() { eval "printf '%s\n' $1"; }

# Words split at blanks, one a line.
plain_words() { tr -s ' ' '\n' <<<"$1" | sed '/^$/d'; }

check_examples() {
  local velkor=$3
  for program in xxd cmp grep cp sleep; do
    command -v "$program" >/dev/null || skip "$program is missing"
  done
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  bin=$scratch/bin
  mkdir "$bin"
  ln -s "$(cd "$(dirname "$velkor")" && pwd)/$(basename "$velkor")" "$bin/velkor"
  local doc what example line sh_line ps_line cmd_line
  for doc in man readme; do
    what=$([ $doc = man ] && echo "velkor.1 EXAMPLES" || echo "README Usage and Recipes")
    local examples=0 promises=""
    example=""
    sh_line="" ps_line="" cmd_line=""
    while IFS= read -r line; do
      case $line in
        %expect*) promises+=${line#%}$'\n' ;;
        %%)
          if [ -n "$example" ]; then
            [ -n "$promises" ] || fail "$what: this example promises nothing:
$example
(a line \"expect: <file>@<offset> <hex bytes>\" above it says what it does)"
            run_example "$what" "$example" "$promises"
            examples=$((examples + 1))
          fi
          example="" promises=""
          ;;
        "PS> "*) ps_line=${line#PS> } ;;
        'C:\> '*) cmd_line=${line#'C:\> '} ;;
        *)
          line=${line#'$ '}
          example+=$line$'\n'
          [[ $line == "velkor fw.img '/O\$1F0'"* ]] && sh_line=${line%%#*}
          ;;
      esac
    done < <(${doc}_blocks)
    ((examples >= 5)) || fail "$what: only $examples sh examples found"
    echo "$what: $examples sh examples ran"
    # PowerShell keeps what single quotes hold as typed; cmd takes $ and @
    # as they are: each gives velkor the arguments of the sh line.
    [ -n "$sh_line" ] && [ -n "$ps_line" ] && [ -n "$cmd_line" ] ||
      fail "$what: the quoting example lacks its sh, PowerShell or cmd line"
    local want
    want=$(sh_words "${sh_line#velkor }")
    ps_line=${ps_line%%#*}
    expect_equal "$what: PowerShell's arguments" "$want" \
      "$(plain_words "$(tr -d "'" <<<"${ps_line#Velkor.exe }")")"
    cmd_line=${cmd_line%%&*}
    expect_equal "$what: cmd's arguments" "$want" \
      "$(plain_words "${cmd_line#Velkor.exe }")"
  done
}

check_version() {
  local version names name wanted
  version=$(sed -n 's/^project(velkor VERSION \([0-9.]*\)[ )].*/\1/p' \
    "$source_dir/CMakeLists.txt")
  [ -n "$version" ] || fail "CMakeLists.txt: no project(velkor VERSION ...)"
  # Every release file the README names carries that version.
  names=$(grep -oE '[Vv]elkor(-dialog)?[-_][0-9][0-9.]*[0-9][-_.a-z0-9]*' \
    "$source_dir/README.md" | sort -u)
  while IFS= read -r name; do
    [[ $name =~ ^[Vv]elkor(-dialog)?[-_]$version[-_.] ]] ||
      fail "README.md names $name: the version is $version (project() in CMakeLists.txt)"
  done <<<"$names"
  for wanted in "velkor-$version-linux-x86_64.tar.gz" \
    "velkor-$version-linux-arm64.tar.gz" "velkor-$version-linux-armhf.tar.gz" \
    "velkor_${version}_amd64.deb" "velkor_${version}_arm64.deb" \
    "velkor_${version}_armhf.deb" "velkor-dialog_${version}_amd64.deb" \
    "Velkor-$version-win32.zip"; do
    grep -qxF "$wanted" <<<"$names" ||
      fail "README.md's release table does not name $wanted"
  done
  # The documents the build fills in type no version of their own.
  local file
  for file in doc/velkor.1 packaging/README-windows.txt packaging/changelog.in; do
    grep -q "@PROJECT_VERSION@" "$source_dir/$file" ||
      fail "$file does not take the version from the build (@PROJECT_VERSION@)"
    ! grep -nE '(^|[^0-9.])[0-9]+\.[0-9]+\.[0-9]+' "$source_dir/$file" ||
      fail "$file types a version (above): write @PROJECT_VERSION@"
  done
  grep -q '^\.TH VELKOR 1 [-0-9]* "velkor @PROJECT_VERSION@"' \
    "$source_dir/doc/velkor.1" || fail "doc/velkor.1: its .TH line names no version"
  echo "version $version: README.md's release files agree; the manual page and read-mes take it from project()"
}

case $check in
  map) check_map ;;
  version) check_version ;;
  options) check_options ;;
  examples) check_examples "$@" ;;
  *) fail "unknown check $check" ;;
esac
