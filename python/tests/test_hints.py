# SPDX-License-Identifier: MIT
"""Every public function and method of the package says the types it takes and
gives, and the hints resolve (a type checker reads the installed package:
py.typed)."""

import inspect
import os
import typing
import unittest

import kxcall
import kxcall.aio

# The protocol methods a user calls through syntax (with, for).
PROTOCOL = {"__init__", "__enter__", "__exit__", "__iter__"}


def public_callables():
    names = [(name, getattr(kxcall, name)) for name in kxcall.__all__]
    names += [(f"aio.{name}", getattr(kxcall.aio, name)) for name in kxcall.aio.__all__]
    for name, item in names:
        if inspect.isfunction(item):
            yield name, item
        elif inspect.isclass(item) and not issubclass(item, BaseException):
            for method_name, method in vars(item).items():
                if inspect.isfunction(method) and (not method_name.startswith("_") or method_name in PROTOCOL):
                    yield f"{name}.{method_name}", method


class TypeHints(unittest.TestCase):
    def test_public_functions_are_annotated(self):
        checked = dict(public_callables())
        self.assertTrue({"Channel.messages", "aio.send", "aio.send_confirmed"} <= set(checked))
        for name, function in checked.items():
            with self.subTest(function=name):
                hints = typing.get_type_hints(function)
                parameters = [p for p in inspect.signature(function).parameters if p != "self"]
                self.assertEqual([p for p in parameters if p not in hints], [])
                self.assertIn("return", hints)

    def test_the_package_says_it_is_typed(self):
        self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(kxcall.__file__), "py.typed")))


if __name__ == "__main__":
    unittest.main()
