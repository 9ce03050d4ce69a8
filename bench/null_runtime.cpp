// SPDX-License-Identifier: ISC
// A runtime that returns at once, so that a benchmark run measures the
// launcher's own start-up up to the hand-off.
extern "C" int RunPerl(int, char **, char **) { return 0; }
