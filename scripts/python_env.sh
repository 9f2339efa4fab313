# Sourced by the scripts: sets PY to the project's Python and puts its bin folder first on
# PATH, so that cmake, ninja and pytest are the ones installed for it.
# An active virtual environment is used as it is; otherwise the project's virtual
# environment when there is one (setup.sh makes .venv for a system-managed interpreter,
# or ZELK_VENV names another folder); otherwise $PYTHON, else python3.
zelk_venv=${ZELK_VENV:-$PWD/.venv}
if [[ -n ${VIRTUAL_ENV:-} && -x $VIRTUAL_ENV/bin/python ]]; then
  PY=$VIRTUAL_ENV/bin/python
elif [[ -x $zelk_venv/bin/python ]]; then
  PY=$zelk_venv/bin/python
else
  PY=$("${PYTHON:-python3}" -c 'import sys; print(sys.executable)')
fi
export PATH="$(dirname "$PY"):$PATH"
export PIP_ROOT_USER_ACTION=ignore
