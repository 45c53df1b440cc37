# Bash completion for zkthost: at each position what goes there. Commands and options are read
# from zkthost --help, the plug-in's classes and methods from zkthost describe --json (of the
# plug-in --plugin names, if any); file names are offered only where a path goes.

# The words of zkthost's usage lines: "COMMAND OPTION..." per command, the command "-" for the
# lines that take none. A line that goes on from the one before (it starts with blanks and no
# "zkthost") adds its options to that one's command.
_zkthost_usage() {
  "$1" --help 2> /dev/null | awk '
    function options_of(from,    i, j, n, word, part) {
      for (i = from; i <= NF; i++) {
        word = $i
        gsub(/[][|]/, " ", word)
        n = split(word, part, " ")
        for (j = 1; j <= n; j++) {
          if (part[j] ~ /^--?[A-Za-z]/) options = options " " part[j]
          else if (command == "-" && part[j] ~ /^[a-z]+$/ && $i !~ /^\[/) command = part[j]
        }
      }
    }
    /^(usage:)? +zkthost / || /^usage: zkthost/ {
      if (usage != "") print usage
      sub(/^(usage:)? */, "")
      command = "-"; options = ""
      options_of(2)
      usage = command options
      next
    }
    usage != "" && /^ +[[-]/ { options_of(1); usage = command options; next }
    usage != "" { print usage; usage = "" }
    END { if (usage != "") print usage }'
}

# The options zkthost itself takes before the command: those its help lists under "Options".
_zkthost_options() {
  "$1" --help 2> /dev/null | awk '
    /^Options/ { listing = 1; next }
    listing && !/^ / { exit }
    listing && /^  -/ {
      for (i = 1; i <= NF && $i ~ /^--?[A-Za-z]/; i++) { word = $i; sub(/,$/, "", word); print word }
    }'
}

# What the plug-in registered, one line each: KIND NAME TYPES, where KIND is class, global,
# shared (NAME is Class.Method), extension (NAME is Class.Method, the class the host's), or
# instance (a method of an object, NAME bare), and TYPES the parameters' types, comma-separated
# ("-" for none). describe --json writes one line, which is read as a sequence of its keys.
_zkthost_surface() {
  "$@" describe --json 2> /dev/null |
    grep -oE '"(classes|extensions|methods|sharedMethods|properties|refused)": \[|"(name|hostClass|declaration)": "[^"]*"' |
    awk '
      function text(token) { sub(/^"[a-zA-Z]+": "/, "", token); sub(/"$/, "", token); return token }
      function method(kind, owner, declaration,    name, inside, n, i, w, param, types, words) {
        name = declaration; sub(/[( ].*/, "", name)
        types = ""
        if (match(declaration, /\(.*\)/)) {
          inside = substr(declaration, RSTART + 1, RLENGTH - 2)
          n = split(inside, param, ",")
          for (i = 1; i <= n; i++) {
            split(param[i], words, " ")
            for (w = 1; w in words; w++)
              if (words[w] == "as" && (w + 1) in words) {
                types = types (types == "" ? "" : ",") tolower(words[w + 1])
                break
              }
          }
        }
        print kind, (owner == "" ? name : owner "." name), (types == "" ? "-" : types)
      }
      /^"classes": \[/ { section = "classes"; part = ""; next }
      /^"extensions": \[/ { section = "extensions"; owner = ""; part = ""; next }
      /^"refused": \[/ { exit }
      /^"properties": \[/ { part = "properties"; next }
      /^"sharedMethods": \[/ { part = "shared"; next }
      /^"methods": \[/ {
        if (section == "classes") part = "instance"
        else if (section == "extensions" && owner != "") { part = "extension"; owner_seen = owner; owner = "" }
        else { section = "globals"; part = "global" }
        next
      }
      # The name of a class comes before its properties, the name of a property after.
      /^"name": / && section == "classes" && part != "properties" {
        class = text($0); print "class", class, "-"; part = ""; next
      }
      /^"hostClass": / { owner = text($0); next }
      /^"declaration": / {
        if (part == "shared") method("shared", class, text($0))
        else if (part == "instance") method("instance", "", text($0))
        else if (part == "extension") method("extension", owner_seen, text($0))
        else if (part == "global") method("global", "", text($0))
      }'
}

# File names starting with $2, each after the prefix $1 ("@" for @FILE).
_zkthost_files() {
  local prefix=$1 word=$2 file
  compopt -o filenames 2> /dev/null
  while IFS= read -r file; do
    COMPREPLY+=("$prefix$file")
  done < <(compgen -f -- "$word")
}

_zkthost_words() {
  mapfile -t COMPREPLY < <(compgen -W "$1" -- "$2")
}

_zkthost() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local zkthost=${COMP_WORDS[0]} usage command="" plugin=() i at
  COMPREPLY=()
  usage=$(_zkthost_usage "$zkthost")
  # The command is the first word that is neither an option nor an option's value.
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --plugin) plugin=(--plugin "${COMP_WORDS[i + 1]}"); ((i++)) ;;
      --host-version | --without) ((i++)) ;;
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  at=$i
  local commands
  commands=$(awk '$1 != "-" { print $1 }' <<< "$usage" | sort -u)
  if [[ -z $command ]]; then
    case $prev in
      --plugin) _zkthost_files "" "$cur"; return ;;
      --host-version) return ;;
      --without) _zkthost_words "$("$zkthost" help services 2> /dev/null)" "$cur"; return ;;
    esac
    if [[ $cur == -* ]]; then
      _zkthost_words "$({ _zkthost_options "$zkthost"; awk '$1 == "-" { for (i = 2; i <= NF; i++) print $i }' <<< "$usage"; } | grep -- '^-' | sort -u)" "$cur"
    else
      _zkthost_words "$commands" "$cur"
    fi
    return
  fi
  # The command's options, and the words after the command that are not options.
  local options given=()
  options=$(awk -v c="$command" '$1 == c { for (i = 2; i <= NF; i++) if ($i != "--plugin") print $i }' <<< "$usage" | sort -u)
  for ((i = at + 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --fuzz | --seed | --fuzz-skip) ((i++)) ;;
      -*) ;;
      *) given+=("${COMP_WORDS[i]}") ;;
    esac
  done
  if [[ $cur == -* ]]; then
    _zkthost_words "$options" "$cur"
    return
  fi
  case $command in
    help) ((${#given[@]} == 0)) && _zkthost_words "$commands" "$cur" ;;
    run) ((${#given[@]} == 0)) && _zkthost_files "" "$cur" ;;
    validate)
      case $prev in
        --fuzz | --seed) ;;
        # A method is left out of the fuzzing by its bare name, as is a class's constructor.
        --fuzz-skip) _zkthost_words "$(_zkthost_surface "$zkthost" "${plugin[@]}" | awk '{ name = $2; sub(/.*\./, "", name); print name }' | sort -u)" "$cur" ;;
        *) ((${#given[@]} == 0)) && _zkthost_files "" "$cur" ;;
      esac ;;
    call) _zkthost_call "$zkthost" "$cur" "${given[@]}" ;;
  esac
}

# call's words: the method's name (or new and a class), then each argument by the type of its
# parameter; a folder item's method takes the item's path first.
_zkthost_call() {
  local zkthost=$1 cur=$2 surface
  shift 2
  surface=$(_zkthost_surface "$zkthost" "${plugin[@]}")
  if (($# == 0)); then
    _zkthost_words "new $(awk '$1 == "global" || $1 == "shared" || $1 == "extension" { print $2 }' <<< "$surface")" "$cur"
    return
  fi
  local name=$1 position=$(($# - 1)) types type
  if [[ $name == new ]]; then
    ((position == 0)) && _zkthost_words "$(awk '$1 == "class" { print $2 }' <<< "$surface")" "$cur"
    return
  fi
  types=$(awk -v n="$name" '($1 == "global" || $1 == "shared" || $1 == "extension") && $2 == n { print $3; exit }' <<< "$surface")
  if [[ $name == FolderItem.* ]]; then
    if ((position == 0)); then
      _zkthost_files "" "$cur"
      return
    fi
    ((position--))
  fi
  type=$(tr ',' '\n' <<< "$types" | sed -n "$((position + 1))p")
  case $type in
    folderitem) _zkthost_files "" "$cur" ;;
    string | ptr | memoryblock)
      if [[ $cur == @* ]]; then _zkthost_files "@" "${cur#@}"; fi ;;
    "" | - | integer | uint32 | int64 | double | single | boolean | variant | color | uint8 | int8 | int16 | uint16 | uint64) ;;
    *)
      # An object parameter takes new:CLASS (or nil).
      if [[ $cur == new:* ]]; then
        _zkthost_words "$(awk '$1 == "class" { print "new:" $2 }' <<< "$surface")" "$cur"
      fi ;;
  esac
}
complete -F _zkthost zkthost
