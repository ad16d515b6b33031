# SPDX-License-Identifier: MIT
# The project's version (project() in the top CMakeLists.txt). The test
# Python.VersionIsTheProjectVersion fails when the two differ; pyproject.toml
# reads this file, so that pip and pybuild install under the same version.
__version__ = "1.0.0"
