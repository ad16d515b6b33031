# SPDX-License-Identifier: MIT
"""The package's own copies of the body limits and the record widths say what
the library's public C header (KXCALL_HEADER names kxcall.h) and the shared C++
header (KX_MESSAGE_LIMITS) say, its envelope layout what the library's
(KX_ENVELOPE_HEADER) says, and its version is the project's
(KX_PROJECT_VERSION)."""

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

    def test_envelope_layout_matches_the_library(self):
        # A confirmation's body is an envelope: the package parses it on its own.
        with open(os.environ["KX_ENVELOPE_HEADER"], encoding="utf-8") as header:
            text = header.read()
        fields = {name: (int(offset), int(width)) for name, offset, width in
                  re.findall(r"inline constexpr EnvelopeField (k\w+)\{(\d+), (\d+)\}", text)}
        rows = [
            (kxcall._ENVELOPE_TIME, "kTimeField"),
            (kxcall._ENVELOPE_IP, "kIpField"),
            (kxcall._ENVELOPE_HOST, "kHostNameField"),
            (kxcall._ENVELOPE_CONFIRM_CHANNEL, "kConfirmChannelField"),
            (kxcall._ENVELOPE_OS_KIND, "kSenderOsKindField"),
        ]
        for ours, name in rows:
            with self.subTest(field=name):
                self.assertEqual(fields.get(name), ours)
        self.assertEqual(re.search(r"inline constexpr int32_t kEnvelopeSize = (\d+);", text).group(1),
                         str(kxcall._ENVELOPE_SIZE))

    def test_version_is_the_project_version(self):
        self.assertEqual(kxcall.__version__, os.environ["KX_PROJECT_VERSION"])


if __name__ == "__main__":
    unittest.main()
