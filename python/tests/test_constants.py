# SPDX-License-Identifier: MIT
"""The package's own copies of the body limits and the record widths say what
the library's public C header (KXCALL_HEADER names kxcall.h) and the shared C++
header (KX_MESSAGE_LIMITS) say."""

import os
import re
import unittest

import kxcall


def header_constants(path, pattern):
    with open(path, encoding="utf-8") as header:
        return {name: int(value) for name, value in re.findall(pattern, header.read())}


class Constants(unittest.TestCase):
    def test_limits_and_record_widths_match_the_headers(self):
        public = header_constants(os.environ["KXCALL_HEADER"], r"\b(KX_\w+) = (\d+)\b")
        shared = header_constants(os.environ["KX_MESSAGE_LIMITS"], r"inline constexpr int32_t (k\w+) = (\d+);")
        # The package's value, and its names in kxcall.h and in the shared header.
        rows = [
            (kxcall.LOCAL_MAX, "KX_BODY_MAX_LOCAL", "kLocalBodyMax"),
            (kxcall.REMOTE_MAX, "KX_BODY_MAX_REMOTE", "kRemoteBodyMax"),
            (kxcall._INFO_TIME, "KX_RECVINFO_TIME", "kRecvInfoTimeWidth"),
            (kxcall._INFO_IP, "KX_RECVINFO_IP", "kRecvInfoIpWidth"),
            (kxcall._INFO_HOST, "KX_RECVINFO_HOSTNAME", "kRecvInfoHostNameWidth"),
        ]
        for ours, public_name, shared_name in rows:
            with self.subTest(name=public_name):
                self.assertEqual(public.get(public_name), ours)
                self.assertEqual(shared.get(shared_name), ours)
        self.assertEqual(kxcall._INFO_SIZE, kxcall._INFO_TIME + kxcall._INFO_IP + kxcall._INFO_HOST)


if __name__ == "__main__":
    unittest.main()
