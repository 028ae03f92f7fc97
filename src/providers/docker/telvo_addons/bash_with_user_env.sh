#!/bin/bash
# The user's shell in the task's terminal: the image's own search path back, then a login shell.
if [ -n "${_TELVO_USER_ORIGINAL_PATH:-}" ]; then export PATH=$_TELVO_USER_ORIGINAL_PATH; fi
exec bash --login
