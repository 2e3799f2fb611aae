# bash completion for qen, the shell tool of libQen_utils. Installed by cmake --install as
# share/bash-completion/completions/qen; in the tree: source tools/qen/completion/qen.bash.
# The commands and options are read from the tool's own help, so the completion always offers
# what the qen being completed takes.

# The commands "qen --help" lists, one a line.
_qen_commands() {
  "$1" --help 2>/dev/null | sed -n '/^Commands:$/,/^$/s/^  \([a-z][a-z]*\).*/\1/p'
}

# The options "qen COMMAND --help" (or "qen --help") lists: every spelling at the start of a
# line indented by two blanks ("  -r, -R, --recursive  ..."), each once.
_qen_options() {
  local qen=$1
  shift
  "$qen" "$@" --help 2>/dev/null |
    sed -n 's/^  \(-[^ ,]*\(, -[^ ,]*\)*\)\( .*\)\{0,1\}$/\1/p' | tr ',' '\n' | tr -d ' ' |
    sort -u
}

_qen() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local qen=${COMP_WORDS[0]}
  # The command is the first word after qen that is no option; "--" ends the common options.
  local command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --) ;;
      -*) ;;
      *)
        command=${COMP_WORDS[i]}
        break
        ;;
    esac
  done
  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$(_qen_options "$qen")" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$(_qen_commands "$qen")" -- "$cur")
    fi
    return
  fi
  if [[ $command == help ]]; then
    ((COMP_CWORD == i + 1)) &&
      mapfile -t COMPREPLY < <(compgen -W "$(_qen_commands "$qen")" -- "$cur")
    return
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_qen_options "$qen" "$command")" -- "$cur")
    return
  fi
  # Operands are paths: folders only where only folders make sense.
  case $command in
    hide | hash) ;;
    ls | mkdir | mirror) mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
    *) mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
  esac
}

complete -o filenames -F _qen qen
