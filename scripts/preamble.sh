# Sourced by the scripts (not run): the repository's root as working folder,
# the packages installed, and build_preset to configure and build a preset.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps

# build_preset PRESET [TARGET...]: configures PRESET (quietly) and builds it,
# only the TARGETs where given.
build_preset() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" --target "$@"
  else
    cmake --build --preset "$preset"
  fi
}
