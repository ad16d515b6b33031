# SPDX-License-Identifier: MIT
"""The package's own copies of the body limits and the record widths say what
the shared C++ header says (KX_MESSAGE_LIMITS names that header)."""

import os
import re
import unittest

import kxcall


def header_constants(path):
    with open(path, encoding="utf-8") as header:
        text = header.read()
    return {name: int(value) for name, value in
            re.findall(r"inline constexpr int32_t (k\w+) = (\d+);", text)}


class Constants(unittest.TestCase):
    def test_limits_and_record_widths_match_the_header(self):
        header = header_constants(os.environ["KX_MESSAGE_LIMITS"])
        pairs = {
            "kLocalBodyMax": kxcall.LOCAL_MAX,
            "kRemoteBodyMax": kxcall.REMOTE_MAX,
            "kRecvInfoTimeWidth": kxcall._INFO_TIME,
            "kRecvInfoIpWidth": kxcall._INFO_IP,
            "kRecvInfoHostNameWidth": kxcall._INFO_HOST,
        }
        for name, ours in pairs.items():
            with self.subTest(name=name):
                self.assertIn(name, header)
                self.assertEqual(ours, header[name])
        self.assertEqual(kxcall._INFO_SIZE, sum(pairs[n] for n in pairs if n.startswith("kRecvInfo")))


if __name__ == "__main__":
    unittest.main()
