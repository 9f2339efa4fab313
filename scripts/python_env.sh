# Sourced by the scripts: sets PY to the project's Python and puts its bin folder first on
# PATH, so that cmake, ninja and pytest are the ones installed for it.
# The project's Python packages live in its own virtual environment (.venv, or the folder
# ZELK_VENV names), which scripts/setup.sh makes from PYTHON (python3 when unset), whatever kind
# of interpreter that is: the system's, pyenv's, conda's or a tool installer's is never changed.
# An active virtual environment is used as it is.
zelk_venv=${ZELK_VENV:-$PWD/.venv}

if [[ -n ${VIRTUAL_ENV:-} && -x $VIRTUAL_ENV/bin/python ]]; then
  PY=$VIRTUAL_ENV/bin/python
else
  PY=$zelk_venv/bin/python
fi
export PATH="$(dirname "$PY"):$PATH"
export PIP_ROOT_USER_ACTION=ignore
