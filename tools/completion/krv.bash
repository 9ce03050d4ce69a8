# SPDX-License-Identifier: ISC
# bash completion for krv-sign and krv-bundle. The option names come from each
# tool's own --help, so a new option completes without a change here; what
# follows an option (a folder, a file, a number) is known only here.

_krv_sign() {
  local cur prev words cword split
  _init_completion -s || return

  case $prev in
    --release-key | --state | --prometheus-file)
      _filedir
      return
      ;;
    -j | --exclude)
      return  # a number, a pattern: nothing to offer
      ;;
    --format)
      # The forms the help names; krv-sign takes them only as --format=FORM.
      $split || return
      COMPREPLY=($(compgen -W "$("$1" --help 2>/dev/null |
        grep -o -e '--format=[a-z]*' | sed 's/^--format=//' | sort -u)" -- "$cur"))
      return
      ;;
  esac
  $split && return

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '$(_parse_help "$1")' -- "$cur"))
    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    return
  fi
  _filedir -d  # DIR, the installation
}
complete -F _krv_sign krv-sign

_krv_bundle() {
  local cur prev words cword split
  _init_completion -s || return

  # After --run --, the words are the program's own.
  local i
  for ((i = 1; i < cword; i++)); do
    [[ ${words[i]} == -- ]] && return
  done

  case $prev in
    -I)
      _filedir -d
      return
      ;;
    --module)
      return  # a module's name: nothing to offer
      ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '$(_parse_usage "$1" --help) --help --version' -- "$cur"))
    return
  fi
  # SCRIPT is a file, DIR a folder: count the words that are neither an
  # option nor an option's argument.
  local operands=0
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      -I | --module) ((i++)) ;;
      -*) ;;
      *) ((operands++)) ;;
    esac
  done
  if ((operands == 0)); then
    _filedir
  else
    _filedir -d
  fi
}
complete -F _krv_bundle krv-bundle
