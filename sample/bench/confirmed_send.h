// SPDX-License-Identifier: MIT
// The confirmed send of the sample's sender window, timed against the same
// road through the library without the GUI.
#pragma once

// Prints both medians and their ratios; 0 when both were measured.
int MeasureConfirmedSend(int argc, char** argv, int runs);
