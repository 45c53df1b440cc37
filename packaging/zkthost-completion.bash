# Bash completion for zkthost: its subcommands and options, read from zkthost --help, and the
# plug-in's method names, read from zkthost describe (of the plug-in --plugin names, if any).

# The words of zkthost's usage lines: "SUBCOMMAND OPTION..." per line, the subcommand "-" for
# the lines that take none.
_zkthost_usage() {
  "$1" --help 2> /dev/null | awk '
    /^(usage:)? +zkthost / || /^usage: zkthost/ {
      sub(/^(usage:)? */, "")
      command = "-"; options = ""
      for (i = 2; i <= NF; i++) {
        word = $i
        gsub(/[][|]/, " ", word)
        n = split(word, part, " ")
        for (j = 1; j <= n; j++) {
          if (part[j] ~ /^--?[A-Za-z]/) options = options " " part[j]
          else if (command == "-" && part[j] ~ /^[a-z]+$/ && $i !~ /^\[/) command = part[j]
        }
      }
      print command options
    }'
}

# The options zkthost itself takes before the subcommand: those its help lists under "Options".
_zkthost_options() {
  "$1" --help 2> /dev/null | awk '
    /^Options/ { listing = 1; next }
    listing && !/^ / { exit }
    listing && /^  -/ {
      for (i = 1; i <= NF && $i ~ /^--?[A-Za-z]/; i++) { word = $i; sub(/,$/, "", word); print word }
    }'
}

# NAME, Class.Method and FolderItem.METHOD for every method the plug-in registered.
_zkthost_methods() {
  "$@" describe 2> /dev/null | awk '
    # A class is called by its shared methods, an extension by its methods.
    /^class / { owner = $2; kind = "  shared method "; next }
    /^extension of / { owner = $3; kind = "  method "; next }
    /^method / { name = $2; sub(/\(.*/, "", name); print name; next }
    owner != "" && index($0, kind) == 1 {
      name = substr($0, length(kind) + 1)
      sub(/[( ].*/, "", name)
      print owner "." name
    }' | sort -u
}

_zkthost() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local zkthost=${COMP_WORDS[0]} usage command="" plugin=() i
  usage=$(_zkthost_usage "$zkthost")
  if [[ $prev == --plugin ]]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return
  fi
  [[ $prev == --host-version ]] && return
  if [[ $prev == --without ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$("$zkthost" help services 2>/dev/null)" -- "$cur")
    return
  fi
  # The subcommand is the first word that is neither an option nor an option's value.
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --plugin) plugin=(--plugin "${COMP_WORDS[i + 1]}"); ((i++)) ;;
      --host-version | --without) ((i++)) ;;
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  if [[ -z $command ]]; then
    local words
    if [[ $cur == -* ]]; then
      words=$({ _zkthost_options "$zkthost"; awk '$1 == "-" { for (i = 2; i <= NF; i++) print $i }' <<< "$usage"; } | grep -- '^-' | sort -u)
    else
      words=$(awk '$1 != "-" { print $1 }' <<< "$usage" | sort -u)
    fi
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
    return
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(awk -v c="$command" '$1 == c { for (i = 2; i <= NF; i++) if ($i != "--plugin") print $i }' <<< "$usage" | sort -u)" -- "$cur")
    return
  fi
  # The word after call (and its options) is a method; the rest are arguments, often files.
  local name_given=0
  for ((i++; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -* ]] || name_given=1
  done
  if [[ $command == call && $name_given == 0 ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_zkthost_methods "$zkthost" "${plugin[@]}")" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}
complete -o filenames -F _zkthost zkthost
