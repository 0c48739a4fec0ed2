# Settings the run scripts share (sourced, not run).

# The number of build jobs: --jobs N among the arguments, else TDIA_JOBS, else half the cores
# (at least one), so that a build leaves the machine usable.
tdia_jobs() {
  local jobs=${TDIA_JOBS:-}
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --jobs) jobs=${2:-}; shift ;;
      --jobs=*) jobs=${1#--jobs=} ;;
    esac
    shift
  done
  if [ -z "$jobs" ]; then
    jobs=$(( $(nproc) / 2 ))
    [ "$jobs" -ge 1 ] || jobs=1
  fi
  case "$jobs" in
    '' | *[!0-9]* | 0) echo "the jobs setting must be a positive number, not '$jobs'" >&2; return 1 ;;
  esac
  echo "$jobs"
}
