# Sourced by the scripts: sets PY to the project's Python and puts its bin folder first on
# PATH, so that cmake, ninja and pytest are the ones installed for it.
# The project's Python packages live in its own virtual environment (.venv, or the folder
# ZELK_VENV names), whatever python3 is: the system's, pyenv's or conda's interpreter is never
# changed. Two exceptions: an active virtual environment is used as it is, and so is an
# interpreter named with PYTHON=... on purpose, unless its distribution manages it (PEP 668).
zelk_venv=${ZELK_VENV:-$PWD/.venv}

# True when pip must not install into the interpreter: its distribution manages it.
zelk_python_is_managed() {
  "$1" - <<'PYEOF'
import os, sys, sysconfig
managed = os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))
sys.exit(0 if managed and sys.prefix == sys.base_prefix else 1)
PYEOF
}

if [[ -n ${VIRTUAL_ENV:-} && -x $VIRTUAL_ENV/bin/python ]]; then
  PY=$VIRTUAL_ENV/bin/python
elif [[ -n ${PYTHON:-} ]] && ! zelk_python_is_managed "$PYTHON"; then
  PY=$("$PYTHON" -c 'import sys; print(sys.executable)')
else
  PY=$zelk_venv/bin/python
fi
export PATH="$(dirname "$PY"):$PATH"
export PIP_ROOT_USER_ACTION=ignore
