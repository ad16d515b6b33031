# SPDX-License-Identifier: MIT
# The project's version (project() in the top CMakeLists.txt), which
# Python.ConstantsMatchTheSharedHeader holds this equal to. pyproject.toml reads
# it from here, so that pip and pybuild install the package under that version.
__version__ = "1.0.0"
